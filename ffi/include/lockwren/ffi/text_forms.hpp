#pragma once
// The text forms in which identifiers cross the facade, both ways:
//
//   unit key        canonical UUID text only: 36 characters, lower-case hex,
//                   hyphenated; any other spelling is refused
//   item key        "<unit key>/<node key>", split at the first "/"
//   op key          decimal signed 64-bit: one optional "+" or "-", then
//                   only digits; empty, a lone sign or an overflow is refused
//   changes cursor  "<anchor generation>:<feed position>", split at the first
//                   ":"; the position is unsigned decimal with an optional "+"
//
// Parsers answer none for a refused text; the caller picks the error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <lockwren/sync/base/uuid.hpp>

namespace lockwren::ffi {

using sync::Uuid;
using ItemIds = std::pair<Uuid, Uuid>;  // (unit, node)

std::optional<Uuid> parse_unit_key(std::string_view text);
std::optional<ItemIds> parse_item_key(std::string_view text);
std::optional<std::int64_t> parse_op_key(std::string_view text);

std::string format_unit_key(const Uuid& unit);
std::string format_item_key(const Uuid& unit, const Uuid& node);
std::string format_op_key(std::int64_t op_id);

struct ChangesCursor {
  std::string generation;
  std::uint64_t position = 0;
  bool operator==(const ChangesCursor&) const = default;
};
// Only the split and the number; the generation is compared by the caller.
std::optional<ChangesCursor> parse_changes_cursor(std::string_view text);
std::string format_changes_cursor(std::string_view generation, std::uint64_t position);

}  // namespace lockwren::ffi
