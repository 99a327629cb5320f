#pragma once
// The extra field of node metadata: a sequence of typed entries, each a tag
// byte, a u32 big-endian value length and the value. Tag 1 is a mount entry
// (16-byte unit id: the unit that a mount node stands for); other tags are
// kept as they are and written back unchanged.
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace lockwren::core {

inline constexpr std::uint8_t kMountEntryTag = 1;

struct MountEntry {
  ByteArray<16> unit_id{};
  friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

struct OpaqueEntry {
  std::uint8_t tag = 0;
  Bytes value;
  friend bool operator==(const OpaqueEntry&, const OpaqueEntry&) = default;
};

using ExtraEntry = std::variant<MountEntry, OpaqueEntry>;

// A value longer than u32::MAX stops the program.
Bytes encode_node_extra(const std::vector<ExtraEntry>& entries);

// Malformed for a header shorter than 5 bytes, a value running past the end
// or a mount entry whose length is not 16. Empty input is an empty list.
CoreResult<std::vector<ExtraEntry>> decode_node_extra(ByteView bytes);

// The unit id of the first mount entry, if any; the whole input must decode.
CoreResult<std::optional<ByteArray<16>>> mount_unit_of_extra(ByteView bytes);

}  // namespace lockwren::core
