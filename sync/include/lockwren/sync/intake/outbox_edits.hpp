#pragma once
// Queueing the removal of items and their renames and moves within a unit.
// A subtree is deleted in one transaction, every deletion tied to the node
// the caller deleted (delete_groups), so it is later withdrawn as one. An
// item that exists only as a creation never sent gets nothing new: a
// deletion cancels the creation, a rename rewrites it. Moves between units
// are refused here. Synchronous and blocking, like the rest of queueing.
#include <cstdint>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/intake/outbox_queue.hpp>

namespace lockwren::sync {

inline constexpr std::string_view kRootNotDeletableText = "De wortelmap kan niet verwijderd worden.";
inline constexpr std::string_view kRootNotMovableText = "De wortelmap kan niet hernoemd of verplaatst worden.";

// The item and everything below it, each node after its contents and the
// item last; the op ids in that order, none when its deletion is pending
// already. Nothing is queued when a creation below a folder is still
// unfinished or a node is in a move across units: busy for the unit.
tl::expected<std::vector<std::int64_t>, SyncError> enqueue_delete_tree(const QueueSite& site, const Item& item,
                                                                       std::uint64_t base_version);

// One item alone: the Delete's op id, or the id of the never-sent creation
// it cancelled.
tl::expected<std::int64_t, SyncError> enqueue_delete(const QueueSite& site, const Item& item,
                                                     std::uint64_t base_version);

// A rename or a move under another folder of the same unit: the Rename's op
// id, or the id of the never-sent creation rewritten in place.
tl::expected<std::int64_t, SyncError> enqueue_rename(const QueueSite& site, const Item& item,
                                                     std::uint64_t base_version, const Item& destination,
                                                     core::ByteView new_name);

}  // namespace lockwren::sync
