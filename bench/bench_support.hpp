#pragma once
// What the benchmarks share: ids from a counter, a temp directory, the
// process's peak memory and heap in use and (process_usage.hpp) its CPU
// time and switches.
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <lockwren/sync/base/uuid.hpp>

#include "../client/testing/include/lockwren/client/testing/temp_dir.hpp"
#include "process_usage.hpp"

namespace lockwren::bench {

using client::testing::TempDir;

// A distinct id per (n, tag): tag in the first byte, n big-endian at the end.
inline sync::Uuid id_from(std::uint64_t n, std::uint8_t tag) {
  sync::Uuid id{};
  id[0] = tag;
  for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

// A memory line of /proc/self/status ("VmHWM:", "VmRSS:"), or of another
// process's, in MiB.
inline double status_mib(const std::string& key, const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}
// Peak resident memory since the last reset_peak, and resident memory now.
inline double peak_mib() { return status_mib("VmHWM:"); }
inline double rss_mib() { return status_mib("VmRSS:"); }
inline double rss_mib_of(int pid) { return status_mib("VmRSS:", std::to_string(pid)); }
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Bytes the heap has handed out and not had back, in MiB.
inline double heap_in_use_mib() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// With PERF_CTL naming perf's control fifo (perf record --control=fifo:...
// -D -1), only the measured part is sampled, not the setup.
inline void perf_switch(bool on) {
  static const char* fifo = std::getenv("PERF_CTL");
  if (fifo != nullptr) std::ofstream(fifo) << (on ? "enable\n" : "disable\n") << std::flush;
}

}  // namespace lockwren::bench
