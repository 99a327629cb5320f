/*
 * Packs a batch of node entries, in their given order, into groups that each stay within the entry
 * count and byte budget of one link, and finds a place for the batch's removed ids. Each entry's
 * cost rests on sealed_meta_size; the running size is compared with the budget before the entry
 * joins the open group. Entries too large for a group of their own are reported back by index, and
 * the rest go on.
 */
#include <lockwren/sync/push/link_groups.hpp>

#include <algorithm>

#include <lockwren/sync/base/session_errors.hpp>

namespace lockwren::sync {

// The encoded metadata plus 4 bytes is rounded up to a multiple of 512, then 42 is added: 508
// encoded bytes give 512 + 42 = 554, while 509 give 1024 + 42 = 1066.
tl::expected<std::size_t, SyncError> sealed_meta_size(const core::NodeMeta& meta) {
  auto encoded = core::encode_node_meta(meta);
  if (!encoded) return tl::unexpected(sync_crypto_error(encoded.error()));
  const std::size_t padded = (encoded->size() + 4 + 511) & ~std::size_t{511};
  return padded + 42;
}

tl::expected<LinkGrouping, SyncError> group_link_entries(std::vector<NodeEntry> entries, std::vector<Uuid> removed) {
  LinkGrouping out;
  // Too many removed ids to share a group with entries: they get groups of
  // their own after the entries, instead of failing the whole batch.
  const bool removal_groups = removed.size() > kMaxRemovedPerLink;
  bool placed = removed.empty() || removal_groups;
  const std::size_t removed_size = 16 * removed.size();
  LinkGroup current;
  std::size_t size = kLinkBaseSize;

  // The removed ids go whole into the first closing group with room for them; placed then keeps
  // later groups from carrying them again.
  auto close = [&] {
    if (!placed && size + removed_size <= kLinkBudget) {
      current.removed = removed;
      placed = true;
    }
    out.groups.push_back(std::move(current));
    current = LinkGroup{};
    size = kLinkBaseSize;
  };

  for (std::size_t i = 0; i < entries.size(); ++i) {
    NodeEntry& entry = entries[i];
    auto meta_size = sealed_meta_size(entry.meta);
    if (!meta_size) return tl::unexpected(meta_size.error());
    const std::size_t cost = *meta_size + 32 * entry.chunk_ids.size() + kEntryOverhead;
    if (kLinkBaseSize + cost > kLinkBudget) {
      out.refused.push_back(RefusedEntry{i, entry.node_id, std::string(kEntryTooLargeText)});
      continue;
    }
    // The check for an empty group keeps close from pushing a group without entries.
    if (!current.entries.empty() && (current.entries.size() >= kMaxLinkEntries || size + cost > kLinkBudget)) close();
    // A group holds up to kMaxLinkEntries: room for them at once, not by doubling.
    if (current.entries.empty()) current.entries.reserve(std::min(kMaxLinkEntries, entries.size() - i));
    current.entries.push_back(std::move(entry));
    size += cost;
  }

  // With nothing left to place, an empty open group is dropped; otherwise the ids join the last
  // group or, if they would overrun the budget, follow it in their own.
  if (placed) {
    if (!current.entries.empty()) out.groups.push_back(std::move(current));
  } else if (size + removed_size > kLinkBudget) {
    out.groups.push_back(std::move(current));
    out.groups.push_back(LinkGroup{{}, std::move(removed)});
  } else {
    current.removed = std::move(removed);
    out.groups.push_back(std::move(current));
  }
  if (removal_groups) {
    for (std::size_t start = 0; start < removed.size(); start += kMaxRemovedPerLink) {
      const std::size_t end = std::min(removed.size(), start + kMaxRemovedPerLink);
      out.groups.push_back(LinkGroup{{},
                                     std::vector<Uuid>(removed.begin() + static_cast<std::ptrdiff_t>(start),
                                                       removed.begin() + static_cast<std::ptrdiff_t>(end))});
    }
  }
  return out;
}

}  // namespace lockwren::sync
