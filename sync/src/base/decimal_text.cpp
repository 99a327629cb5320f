/*
 * Parses a whole string as an unsigned 64-bit decimal, or gives nullopt.
 */
#include <lockwren/sync/base/decimal_text.hpp>

#include <charconv>

namespace lockwren::sync {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  // from_chars accepts no plus sign, so one is dropped: "+12" gives 12, "++1" fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace lockwren::sync
