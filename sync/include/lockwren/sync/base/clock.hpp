#pragma once
// The store's clock: "now" for every store operation that compares with
// stored times, and the local offset from UTC. Tests hand in their own.
#include <cstdint>
#include <memory>

namespace lockwren::sync {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 UTC.
  virtual std::int64_t now_ms() const = 0;
  // The local time zone's current offset from UTC in whole minutes.
  virtual std::int32_t utc_offset_minutes() const = 0;
};

// The system's calendar time and time zone.
std::shared_ptr<const Clock> system_clock();

// a + b for a time and a span in milliseconds, held at the int64 limits
// instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

}  // namespace lockwren::sync
