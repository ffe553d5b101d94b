#pragma once
// Marks the library's public interface. The library is built with hidden visibility, so only
// what carries QV_EXPORT (public classes, free functions and exported variables) is visible to
// programs that link it; everything else, the JSON and standard-library instantiations
// included, stays inside.
//
// QV_NO_EXPORT marks what a public class declares but keeps to itself (a nested Impl that only
// the .cpp defines): nested classes would otherwise take the enclosing class's visibility.
#if defined(QVCORE_STATIC_DEFINE)
#define QV_EXPORT
#define QV_NO_EXPORT
#else
#define QV_EXPORT __attribute__((visibility("default")))
#define QV_NO_EXPORT __attribute__((visibility("hidden")))
#endif
