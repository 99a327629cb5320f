/*
 * Converts between RFC 3339 text, Unix milliseconds and DateTime, which holds whole seconds since
 * 1970 plus nanoseconds that count forward from that second. Parsing checks the fields, turns the
 * date into a day number and subtracts the zone offset; formatting runs the same calendar
 * arithmetic backwards and always writes UTC. Both directions round negative times down, so that
 * the nanoseconds and the time of day are never negative.
 */
#include <lockwren/client/wire/date_time.hpp>

#include <cstdio>

namespace lockwren::client::wire {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March, which puts the leap day at the end: January and February
  // belong to the year before. 1970-01-01 becomes day 306 of year 1969, in era 4 with yoe 369, and
  // 584388 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down. January of
  // year 0 is counted as year -1 and must land in era -1 with yoe 399, as yoe is unsigned.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Day 1460 is the leap day that ends the fourth
  // year: (1460 - 1) / 365 gives 3, where a plain division would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year in which they fall, undoing the shift in
  // days_from_civil.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

const std::int64_t kFirstSecond = days_from_civil(0, 1, 1) * 86400;
const std::int64_t kLastSecond = days_from_civil(9999, 12, 31) * 86400 + 86399;

// Reads exactly `count` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t count, unsigned& out) {
  // Checked before any character is read, so a short text is refused. On failure out may hold a
  // partial number and must not be used.
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

bool at(std::string_view text, std::size_t pos, char a, char b = '\0') {
  return pos < text.size() && (text[pos] == a || (b != '\0' && text[pos] == b));
}

}  // namespace

std::int64_t DateTime::unix_millis() const noexcept {
  return unix_seconds * 1000 + static_cast<std::int64_t>(nanos / 1'000'000);
}

DateTime DateTime::from_unix_millis(std::int64_t millis) noexcept {
  // -1 ms splits into 0 s and -1 ms, and is then moved to -1 s and 999 ms; unix_millis turns that
  // back into -1000 + 999 = -1.
  std::int64_t seconds = millis / 1000;
  std::int64_t rest = millis % 1000;
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  return DateTime{seconds, static_cast<std::uint32_t>(rest * 1'000'000)};
}

ReadResult<DateTime> parse_rfc3339(std::string_view text) {
  auto refuse = [] { return tl::unexpected(ReadError{ReadErrorKind::invalid_value, "geen geldige RFC 3339-tijd"}); };
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, 0, 4, year) || !at(text, 4, '-') || !digits(text, 5, 2, month) || !at(text, 7, '-') ||
      !digits(text, 8, 2, day) || !at(text, 10, 'T', 't') || !digits(text, 11, 2, hour) || !at(text, 13, ':') ||
      !digits(text, 14, 2, minute) || !at(text, 16, ':') || !digits(text, 17, 2, second)) {
    return refuse();
  }
  // The month is checked first because days_in_month uses it as an index. A second of 60, a leap
  // second, is refused.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return refuse();
  }
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (at(text, pos, '.')) {
    ++pos;
    const std::size_t start = pos;
    // The first digit counts for 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000.
    std::uint32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      scale /= 10;  // digits past the ninth add nothing
      ++pos;
    }
    if (pos == start) return refuse();
  }
  std::int64_t offset = 0;
  if (at(text, pos, 'Z', 'z')) {
    ++pos;
  } else if (at(text, pos, '+', '-')) {
    const bool minus = text[pos] == '-';
    unsigned oh = 0, om = 0;
    if (!digits(text, pos + 1, 2, oh) || !at(text, pos + 3, ':') || !digits(text, pos + 4, 2, om) || oh > 23 ||
        om > 59) {
      return refuse();
    }
    offset = (static_cast<std::int64_t>(oh) * 60 + om) * 60 * (minus ? -1 : 1);
    pos += 6;
  } else {
    return refuse();
  }
  if (pos != text.size()) return refuse();

  const std::int64_t local = days_from_civil(year, month, day) * 86400 + static_cast<std::int64_t>(hour) * 3600 +
                             minute * 60 + second;
  const std::int64_t utc = local - offset;
  // Checked after the offset is applied: 0000-01-01T00:00:00+01:00 has a valid local date but
  // falls before year 0 in UTC. An accepted time therefore always formats with a four-digit year.
  if (utc < kFirstSecond || utc > kLastSecond) return refuse();
  return DateTime{utc, nanos};
}

std::string format_rfc3339(const DateTime& time) {
  std::int64_t days = time.unix_seconds / 86400;
  std::int64_t secs = time.unix_seconds % 86400;
  // One second before 1970 gives secs -1, which becomes 86399 on day -1: 1969-12-31T23:59:59Z.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const Civil civil = civil_from_days(days);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(civil.year),
                        civil.month, civil.day, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                        static_cast<int>(secs % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  const std::uint32_t nanos = time.nanos % 1'000'000'000;
  if (nanos != 0) {
    // Uses the shortest of three, six or nine digits that loses nothing: 250,000,000 gives ".250"
    // and 1,500 gives ".000001500".
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out.push_back('Z');
  return out;
}

}  // namespace lockwren::client::wire
