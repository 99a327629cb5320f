/*
 * Converts a node's extra field between a list of typed entries and flat bytes, each entry being a
 * tag byte, a four-byte big-endian length and the value. Tags without a type of their own are
 * carried as opaque entries, so decoding and encoding again gives back the same bytes.
 * mount_unit_of_extra builds on the decoder to find the mount entry.
 */
#include <lockwren/core/node_extra.hpp>

#include <lockwren/core/faults.hpp>

#include <limits>

namespace lockwren::core {
namespace {

void put_entry(Bytes& out, std::uint8_t tag, ByteView value) {
  // The length has to fit in 32 bits, or the cast below would drop its upper part.
  if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
    internal_fault(faults::kExtraFieldTooLong);
  }
  const auto length = static_cast<std::uint32_t>(value.size());
  out.push_back(tag);
  // Highest byte first: a length of 300 becomes 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

Bytes encode_node_extra(const std::vector<ExtraEntry>& entries) {
  Bytes out;
  for (const ExtraEntry& entry : entries) {
    if (const auto* mount = std::get_if<MountEntry>(&entry)) {
      put_entry(out, kMountEntryTag, mount->unit_id);
    } else {
      const auto& opaque = std::get<OpaqueEntry>(entry);
      put_entry(out, opaque.tag, opaque.value);
    }
  }
  return out;
}

CoreResult<std::vector<ExtraEntry>> decode_node_extra(ByteView bytes) {
  std::vector<ExtraEntry> entries;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Tag and length take 5 bytes. The loop condition keeps at below the size, so the subtraction
    // cannot wrap.
    if (bytes.size() - at < 5) return tl::unexpected(CoreError::malformed());
    const std::uint8_t tag = bytes[at];
    const std::uint32_t length = (std::uint32_t{bytes[at + 1]} << 24) | (std::uint32_t{bytes[at + 2]} << 16) |
                                 (std::uint32_t{bytes[at + 3]} << 8) | std::uint32_t{bytes[at + 4]};
    at += 5;
    // Compared with the bytes left instead of adding length to at, so a huge length cannot
    // overflow the sum.
    if (length > bytes.size() - at) return tl::unexpected(CoreError::malformed());
    ByteView value = bytes.subspan(at, length);
    at += length;
    if (tag == kMountEntryTag) {
      if (length != 16) return tl::unexpected(CoreError::malformed());
      entries.emplace_back(MountEntry{to_array<16>(value)});
    } else {
      entries.emplace_back(OpaqueEntry{tag, Bytes(value.begin(), value.end())});
    }
  }
  return entries;
}

// Gives an error for malformed bytes, an empty optional when there is no mount entry, and
// otherwise the id of the first one. The whole field is decoded first, so damage after the mount
// entry also fails.
CoreResult<std::optional<ByteArray<16>>> mount_unit_of_extra(ByteView bytes) {
  auto entries = decode_node_extra(bytes);
  if (!entries) return tl::unexpected(entries.error());
  for (const ExtraEntry& entry : *entries) {
    if (const auto* mount = std::get_if<MountEntry>(&entry)) {
      return std::optional<ByteArray<16>>(mount->unit_id);
    }
  }
  return std::optional<ByteArray<16>>();
}

}  // namespace lockwren::core
