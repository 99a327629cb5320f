#pragma once
#include <lockwren/core/faults.hpp>

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace lockwren::core::detail {

// libsodium must be initialised once before use; cheap after the first call.
inline void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium kon niet starten\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

// Internal faults (a caller broke a size contract) stop the program.
[[noreturn]] inline void fault(const char* text) { internal_fault(text); }

inline void require(bool ok, const char* text) {
  if (!ok) fault(text);
}

}  // namespace lockwren::core::detail
