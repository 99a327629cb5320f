/*
 * Supplies wall-clock time and the local UTC offset through one shared, stateless Clock, and adds
 * 64-bit integers with clamping instead of wrapping.
 */
#include <lockwren/sync/base/clock.hpp>

#include <chrono>
#include <ctime>
#include <limits>

namespace lockwren::sync {

namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  std::int32_t utc_offset_minutes() const override {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return 0;
    // tm_gmtoff counts seconds east of UTC, so 7200 becomes 120 and zones west give a negative
    // result.
    return static_cast<std::int32_t>(local.tm_gmtoff / 60);
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Addition only overflows when both operands share a sign, so the sign of b alone picks the
  // limit.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace lockwren::sync
