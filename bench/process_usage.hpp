#pragma once
// The process's CPU time, context switches and page faults, for counters
// beside wall time.
#include <sys/resource.h>

namespace lockwren::bench {

// CPU seconds, user and system, of the whole process (every thread, the
// in-process server's too) or, with RUSAGE_THREAD, of the calling thread: a
// figure that a loaded machine disturbs less than wall time.
inline double cpu_seconds(int who = RUSAGE_SELF) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}
// Context switches: every thread that sleeps and is woken counts once.
inline double context_switches(int who = RUSAGE_SELF) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}
// Minor page faults of the whole process so far.
inline double minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_minflt);
}

}  // namespace lockwren::bench
