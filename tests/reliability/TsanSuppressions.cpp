// ThreadSanitizer sees the accesses of the loopback server's library (Debian builds cpp-httplib
// as a shared library, uninstrumented) only through the interceptors it calls, and not the
// synchronisation around them, so it reports races that are not there. Reports from inside that
// library are left out; everything of our own stays checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif
