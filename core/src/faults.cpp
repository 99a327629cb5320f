/*
 * Writes a message to stderr and aborts; the flush comes first because abort need not flush.
 */
#include <lockwren/core/faults.hpp>

#include <cstdio>
#include <cstdlib>

namespace lockwren::core {

void internal_fault(std::string_view text) noexcept {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace lockwren::core
