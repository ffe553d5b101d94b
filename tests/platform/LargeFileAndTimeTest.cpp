// What a 32-bit build (armhf) gets wrong without 64-bit file offsets and time, checked on every
// build: a directory whose entries have 64-bit positions is listed whole, and the system clock
// reads times past 2038-01-19T03:14:07Z, when 32-bit signed seconds run out.
#include <qvcore/platform/QVClock.h>
#include <qvcore/platform/linux/QVLinuxFileSystem.h>

#include "support/TempLibrary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <vector>

// The system clock past 2038, for the library alone. QVSystemClock reads the real-time clock
// through glibc's clock_gettime; this program defines that entry point itself, so the library's
// call comes here. Unarmed, a call goes on to glibc's own. Armed, a CLOCK_REALTIME read shows the
// armed time, as glibc would show it on such a day: through the 64-bit-time entry point in full,
// through a 32-bit time_t one (a 32-bit build without _TIME_BITS=64) as EOVERFLOW, which is what
// glibc answers when the seconds do not fit.
namespace {

std::atomic<bool> fakeArmed{false};
std::atomic<std::int64_t> fakeSeconds{0};
std::atomic<std::int32_t> fakeNanoseconds{0};
std::atomic<int> fakeReads{0};

template <typename Timespec>
using ClockGettime = int (*)(clockid_t, Timespec*);

template <typename Timespec>
ClockGettime<Timespec> glibcs(const char* name) {
  return reinterpret_cast<ClockGettime<Timespec>>(::dlsym(RTLD_NEXT, name));
}

// The armed time in the caller's struct timespec, or EOVERFLOW where its seconds do not fit;
// unarmed, glibc's own answer.
template <typename Timespec>
int armedOrGlibcs(ClockGettime<Timespec> glibc, clockid_t clock, Timespec* ts) {
  if (clock != CLOCK_REALTIME || !fakeArmed.load()) return glibc(clock, ts);
  ++fakeReads;
  using Seconds = decltype(ts->tv_sec);
  const std::int64_t seconds = fakeSeconds.load();
  if (seconds != static_cast<Seconds>(seconds)) {
    errno = EOVERFLOW;
    return -1;
  }
  *ts = Timespec{};
  ts->tv_sec = static_cast<Seconds>(seconds);
  ts->tv_nsec = fakeNanoseconds.load();
  return 0;
}

}  // namespace

#if __TIMESIZE == 32 && defined(__USE_TIME_BITS64)
#error "the replacements below are written for a program built with the platform's own time_t"
#endif

extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) noexcept {
  static const auto glibc = glibcs<struct timespec>("clock_gettime");
  return armedOrGlibcs(glibc, clock, ts);
}

#if __TIMESIZE == 32
// On a 32-bit target a program built with _TIME_BITS=64 (the library) calls __clock_gettime64
// instead, with glibc's 64-bit-time layout of struct timespec.
namespace {
struct Timespec64 {
  std::int64_t tv_sec;
  std::int32_t tv_nsec;
  std::int32_t padding;
};
}  // namespace

extern "C" int qvClockGettime64(clockid_t clock, Timespec64* ts) noexcept __asm__("__clock_gettime64");
extern "C" int qvClockGettime64(clockid_t clock, Timespec64* ts) noexcept {
  static const auto glibc = glibcs<Timespec64>("__clock_gettime64");
  return armedOrGlibcs(glibc, clock, ts);
}
#endif

namespace {

class ArmedRealtimeClock {
 public:
  ArmedRealtimeClock(std::int64_t seconds, std::int32_t nanoseconds) {
    fakeSeconds = seconds;
    fakeNanoseconds = nanoseconds;
    fakeReads = 0;
    fakeArmed = true;
  }
  ~ArmedRealtimeClock() { fakeArmed = false; }
  ArmedRealtimeClock(const ArmedRealtimeClock&) = delete;
  ArmedRealtimeClock& operator=(const ArmedRealtimeClock&) = delete;
};

TEST(SystemClockPast2038Test, NowShowsTheSystemTimeBeforeAndAfterThe32BitSecondsRunOut) {
  struct Case {
    const char* when;
    std::int64_t seconds;
    std::int32_t nanoseconds;
  };
  const Case cases[] = {
      {"2026-12-25T10:00:00.5Z, before", 1798192800, 500000000},
      {"2038-01-19T03:14:07Z, the last signed 32-bit second", 2147483647, 0},
      {"2038-01-19T03:14:08.25Z, the first second past it", 2147483648, 250000000},
      {"2106-02-07T06:28:16Z, past unsigned 32-bit seconds", 4294967296, 0},
      {"2262-04-11T00:00:00Z", 9223286400, 0},
  };
  QVSystemClock clock;
  for (const Case& c : cases) {
    double now;
    {
      ArmedRealtimeClock armed(c.seconds, c.nanoseconds);
      now = clock.now();
    }
    ASSERT_GT(fakeReads.load(), 0) << "the system clock did not read the time through clock_gettime";
    EXPECT_DOUBLE_EQ(now, static_cast<double>(c.seconds) + c.nanoseconds / 1e9) << c.when;
  }
}

// The directory's entries as the kernel hands them out (getdents64, whatever this program's
// off_t): true when a position does not fit in 32 bits, which is where a 32-bit readdir() without
// large-file support fails with EOVERFLOW.
bool handsOut64BitPositions(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct Entry64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
  };
  alignas(8) char buffer[16384];
  bool wide = false;
  for (;;) {
    long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      Entry64 entry;
      std::memcpy(&entry, buffer + at, offsetof(Entry64, d_name));
      if (entry.d_off != static_cast<std::int32_t>(entry.d_off) ||
          entry.d_ino != static_cast<std::uint32_t>(entry.d_ino))
        wide = true;
      at += entry.d_reclen;
    }
  }
  ::close(fd);
  return wide;
}

bool present(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(LargeFileTest, AtomicWriteRemovesStaleTemporariesInADirectoryWith64BitPositions) {
  qvtest::TempLibrary temp;
  const std::string dir = temp.library();
  const std::string target = dir + "/offlineHits";
  // Temporaries that writers killed half way left behind (another pid, no lock held), and files
  // that are none of them.
  std::vector<std::string> stale, others;
  const std::string otherPid = std::to_string(::getpid() + 1);
  for (int i = 0; i < 24; ++i) {
    stale.push_back(dir + "/.offlineHits.tmp-" + otherPid + "-" + std::to_string(1000 + i) + "abcdef");
    others.push_back(dir + "/settings-" + std::to_string(i));
  }
  others.push_back(dir + "/.other.tmp-" + otherPid + "-0123456789abcdef");
  for (const auto* names : {&stale, &others}) {
    for (const std::string& path : *names) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
      ASSERT_EQ(::write(fd, "x", 1), 1);
      ::close(fd);
    }
  }
  if (!handsOut64BitPositions(dir)) {
    GTEST_SKIP() << "the file system of " << dir
                 << " hands out 32-bit directory positions and inode numbers, where every build lists it whole";
  }

  ASSERT_TRUE(QVLinuxFileSystem().writeFileAtomically(target, "hits"));

  for (const std::string& path : stale) EXPECT_FALSE(present(path)) << path << " was not found and removed";
  for (const std::string& path : others) EXPECT_TRUE(present(path)) << path << " was removed";
  EXPECT_EQ(QVLinuxFileSystem().readFile(target), "hits");
}

}  // namespace
