#pragma once
// Points in time of the server's records: RFC 3339 date-times with an offset
// from UTC ("Z" or +hh:mm / -hh:mm), held in UTC with nanosecond precision.
// Only times from 0000-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z are
// held, so that every value read can be written back in the same form.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <lockwren/client/wire/read_error.hpp>

namespace lockwren::client::wire {

struct DateTime {
  std::int64_t unix_seconds = 0;  // seconds since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;        // 0 to 999999999

  // Milliseconds since 1970, as the local state keeps times (rounded down).
  std::int64_t unix_millis() const noexcept;
  static DateTime from_unix_millis(std::int64_t millis) noexcept;

  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; "t" and "z" may be
// lower-case; fraction digits past the ninth are dropped.
ReadResult<DateTime> parse_rfc3339(std::string_view text);

// UTC with "Z"; 3, 6 or 9 fraction digits, and only when the fraction is not 0.
std::string format_rfc3339(const DateTime& time);

}  // namespace lockwren::client::wire
