#pragma once
// Marks the library's public interface. The library is built with hidden visibility, so only
// what carries QV_EXPORT (public classes, free functions and exported variables) is visible to
// programs that link it; everything else, the JSON and standard-library instantiations
// included, stays inside.
#if defined(QVCORE_STATIC_DEFINE)
#define QV_EXPORT
#else
#define QV_EXPORT __attribute__((visibility("default")))
#endif
