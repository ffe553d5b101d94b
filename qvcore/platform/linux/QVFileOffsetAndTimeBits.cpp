// The library is compiled with 64-bit file offsets, inode numbers and time on every target, the
// 32-bit ones included (CMakeLists.txt sets _FILE_OFFSET_BITS=64 and _TIME_BITS=64 there). On a
// 32-bit target built without them, readdir() stops with EOVERFLOW in a directory whose entries
// have 64-bit positions (stale temporaries and damaged settings files are then never found),
// stat() fails on 64-bit inode numbers and on files over 2 GiB, and the system clock stops in
// 2038. These checks stop such a build instead. No public header uses these types, so a program
// compiled with the platform's defaults links and works with the library all the same.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

static_assert(sizeof(off_t) == 8, "the library must be built with _FILE_OFFSET_BITS=64");
static_assert(sizeof(ino_t) == 8, "the library must be built with _FILE_OFFSET_BITS=64");
static_assert(sizeof(dirent::d_off) == 8, "the library must be built with _FILE_OFFSET_BITS=64");
// glibc has 64-bit time on 32-bit targets from 2.34 on; an older one has no way to it.
#if defined(__GLIBC__)
#define QV_TIME_BITS_AVAILABLE __GLIBC_PREREQ(2, 34)
#else
#define QV_TIME_BITS_AVAILABLE 1
#endif
#if QV_TIME_BITS_AVAILABLE
static_assert(sizeof(time_t) == 8, "the library must be built with _TIME_BITS=64");
static_assert(sizeof(timespec::tv_sec) == 8, "the library must be built with _TIME_BITS=64");
#endif
