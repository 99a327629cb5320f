#pragma once
// The states of an outbox operation, by their stored numbers.
#include <cstdint>

namespace lockwren::sync {

enum class OpState : std::uint8_t {
  queued = 1,
  uploading = 2,
  committing = 3,
  done = 4,
  conflict = 5,
  failed = 6,
  cancelled = 7,
};

}  // namespace lockwren::sync
