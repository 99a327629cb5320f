/*
 * Turns fetched chain items into checked links, indexes their hashes by sequence number and splits
 * off the genesis. An item is accepted only if it directly follows the previous one and its signed
 * change agrees on number, folder and hash.
 */
#include <lockwren/client/tree/verified_link.hpp>

#include <algorithm>

namespace lockwren::client::tree {

ClientResult<VerifiedLink> verify_fetched_link(const FolderId& folder_id, std::uint64_t previous_seq,
                                               wire::ChangeItem item) {
  const auto bad = [] { return tl::unexpected(integrity_error(kBadLinkText)); };
  if (item.seq != previous_seq + 1) return bad();
  auto change = core::decode_change(item.signed_change);
  if (!change) return bad();
  // The hash is computed from the decoded change, before that is moved into the result, and the
  // hash sent with the item is only compared with it.
  const LinkHash hash = core::link_hash(*change);
  if (change->change.seq != item.seq || change->change.folder_id != folder_id) return bad();
  if (item.hash.size() != hash.size() || !std::equal(hash.begin(), hash.end(), item.hash.begin())) {
    return bad();
  }
  return VerifiedLink{std::move(item.payload), std::move(*change), item.seq, hash};
}

LinkHashIndex link_hash_index(std::span<const VerifiedLink> links) {
  LinkHashIndex index;
  // For a repeated seq, emplace keeps the first hash. last_seq comes from the final element, so
  // the links must be in ascending order.
  for (const VerifiedLink& link : links) index.hashes.emplace(link.seq, link.hash);
  if (!links.empty()) index.last_seq = links.back().seq;
  return index;
}

ClientResult<GenesisParse> parse_genesis(std::span<const VerifiedLink> links) {
  if (links.empty()) return tl::unexpected(integrity_error("De server gaf een lege keten voor deze map."));
  const VerifiedLink& first = links.front();
  if (!first.payload) {
    return tl::unexpected(integrity_error("De genesis van deze map mist haar payload."));
  }
  auto decoded = core::decode_genesis_payload(*first.payload);
  if (!decoded) return tl::unexpected(integrity_error("De genesis van deze map is onleesbaar."));
  // The result points into the caller's links instead of copying the first one, so their storage
  // must outlive it.
  return GenesisParse{links.subspan(1), &first, core::ByteView(*first.payload), std::move(*decoded)};
}

}  // namespace lockwren::client::tree
