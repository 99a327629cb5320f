#pragma once
// The full comparison of the engine's remote tree with the disk. It builds
// the item index anew from the engine, walking from the account's root
// folder down (each unit entered once, so a unit shown inside itself ends),
// and gives every remote item its placeholder: the one on disk carrying its
// identity, moved into place, or a new one. Then every item on disk goes
// once through the local change handling, pin states are checked against
// the keep-local policies, and changes_cursor becomes the feed cursor read
// when the comparison began.
//
// Contract for the local side: after reconcile answers success the index
// holds every remote item that has a placeholder at its place; items on
// disk that no remote item claimed are not in it. The local pass over every
// item on disk and the pin checks go through the state's LocalSteps
// (handle_local_change, apply_pin_change, hydrate_kept_local), called with
// apply_lock held and the state lock free. An error (before the index is
// rebuilt) changes nothing but device_revoked.
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/provider/remote_apply.hpp>
#include <lockwren/provider/win/placeholders.hpp>

namespace lockwren::provider {

struct DiskEntry {
  std::string path;  // relative to the root
  win::PlaceholderInfo state;
};

// A placeholder on disk carrying an item's identity.
struct DiskCopy {
  std::string path;
  std::uint64_t version = 0;
};

// The caller holds apply_lock.
tl::expected<void, ProviderError> reconcile(ProviderState& state);
// Takes apply_lock for the run.
tl::expected<void, ProviderError> reconcile_locked(ProviderState& state);

// Every item below the root, each folder before what it holds, same-depth
// entries in the order found; unreadable entries are left out.
std::vector<DiskEntry> scan_disk(ProviderState& state);

// A remote item the index lacks, with its placeholders on disk: the right
// one is moved to the item's place and updated to the item's version.
void match_remote_item(ProviderState& state, const std::string& parent, const ItemInfo& info,
                       std::vector<DiskCopy> copies, HydrateList& hydrate);
// The content hash a placeholder of `version` shows ("" when unknown).
std::string content_hash_for_version(ProviderState& state, const std::string& key, std::uint64_t version,
                                     const ItemInfo& info);
void give_back_copies(ProviderState& state, const std::string& key, std::vector<DiskCopy> copies);

}  // namespace lockwren::provider
