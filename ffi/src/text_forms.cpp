/*
 * Reads and writes the text forms of unit, item and op keys and of the changes cursor. The parsers
 * answer malformed text with nullopt. Unit keys have one accepted spelling; op keys and cursor
 * positions are looser, so "+17" reads as 17 and is written back without the sign.
 */
#include <lockwren/ffi/text_forms.hpp>

#include <limits>

#include <lockwren/client/wire/uuid_text.hpp>
#include <lockwren/sync/base/decimal_text.hpp>

namespace lockwren::ffi {

std::optional<Uuid> parse_unit_key(std::string_view text) {
  auto id = client::wire::parse_hyphenated_uuid(text);
  // The parser takes upper-case digits too; only the form we write is a key.
  if (!id || client::wire::format_uuid(*id) != text) return std::nullopt;
  return id;
}

// A second slash ends up in the node text, which then is no UUID.
std::optional<ItemIds> parse_item_key(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto unit = parse_unit_key(text.substr(0, slash));
  auto node = parse_unit_key(text.substr(slash + 1));
  if (!unit || !node) return std::nullopt;
  return ItemIds{*unit, *node};
}

std::optional<std::int64_t> parse_op_key(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Magnitudes up to 2^63 fit the negative side; the positive side one less.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value never passes limit. With limit 9223372036854775807 and
    // value 922337203685477580, a digit 7 still fits and an 8 is refused.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(value);
  if (value == 0) return 0;
  // Magnitude 17 goes through -16 to -17; 2^63 goes through -(2^63 - 1) to INT64_MIN.
  return static_cast<std::int64_t>(-(value - 1)) - 1;
}

std::string format_unit_key(const Uuid& unit) { return client::wire::format_uuid(unit); }

std::string format_item_key(const Uuid& unit, const Uuid& node) {
  // One allocation and no text in between: a listing formats a key or two per entry.
  std::string key(2 * client::wire::kUuidTextSize + 1, '/');
  // write_uuid returns the end of its text; the + 1 steps over the '/' left by the fill.
  client::wire::write_uuid(node, client::wire::write_uuid(unit, key.data()) + 1);
  return key;
}

std::string format_op_key(std::int64_t op_id) { return std::to_string(op_id); }

std::optional<ChangesCursor> parse_changes_cursor(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto position = sync::parse_unsigned_decimal(text.substr(colon + 1));
  if (!position) return std::nullopt;
  return ChangesCursor{std::string(text.substr(0, colon)), *position};
}

std::string format_changes_cursor(std::string_view generation, std::uint64_t position) {
  std::string text(generation);
  text += ':';
  text += std::to_string(position);
  return text;
}

}  // namespace lockwren::ffi
