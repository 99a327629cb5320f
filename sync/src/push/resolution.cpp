/*
 * Names a conflict answer and derives the id of a recreated item. Both are pure functions of their
 * arguments, with no clock, randomness or store involved.
 */
#include "push/resolution.hpp"

#include <algorithm>
#include <array>

#include <lockwren/core/primitives.hpp>

namespace lockwren::sync {

std::string_view resolution_name(const Resolution& resolution) {
  static constexpr std::array<std::string_view, 7> kNames{"apply",      "apply_merged", "conflict_copy", "remote_wins",
                                                          "merge_into", "recreate",     "drop"};
  // The index is the alternative's position in the variant, so kNames must keep the variant's
  // order: MergeInto is at 4 and gives "merge_into".
  return kNames[resolution.value.index()];
}

Uuid recreate_id(const Uuid& folder_id, const Uuid& node_id, std::int64_t op_id) {
  std::array<std::uint8_t, 40> material{};
  std::copy(folder_id.begin(), folder_id.end(), material.begin());
  std::copy(node_id.begin(), node_id.end(), material.begin() + 16);
  const auto op = static_cast<std::uint64_t>(op_id);
  // Lowest byte first, whatever the machine's byte order: op id 258 puts 2 in material[32], 1 in
  // material[33] and 0 in the rest.
  for (int i = 0; i < 8; ++i) material[32 + i] = static_cast<std::uint8_t>(op >> (8 * i));
  const core::Key32 derived = core::primitives::blake3_derive_key("lockwren-sync conflict recreate v1", material);
  Uuid id{};
  std::copy(derived.data(), derived.data() + 16, id.begin());
  // Keeps the low four bits and sets the version: 0xAB becomes 0x4B. The next line does the same
  // for the variant's top two bits: 0xFF becomes 0xBF.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

}  // namespace lockwren::sync
