#pragma once
// The file identity the provider gives every placeholder, stored by the
// Windows layer with the item and read back by every later run:
//
//   <unit uuid>/<node uuid>:<version>     UTF-8, no terminator, 75-94 bytes
//
// The version is plain decimal (0 for an item of this device whose first
// version is not known yet). Parsing splits at the last ':', so a key with a
// ':' in it still parses; it checks only that the key holds a '/', and the
// version that it is decimal u64 with at most one leading '+'.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lockwren::provider {

struct ItemIdentity {
  std::string key;
  std::uint64_t version = 0;
  friend bool operator==(const ItemIdentity&, const ItemIdentity&) = default;
};

std::string format_identity(std::string_view key, std::uint64_t version);
// None when the identity is unrecognised; never fails otherwise.
std::optional<ItemIdentity> parse_identity(std::span<const std::uint8_t> bytes);

}  // namespace lockwren::provider
