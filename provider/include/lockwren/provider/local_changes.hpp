#pragma once
// Local changes: what the watcher's worker (and the round, for paths to look
// at again) reports about one path in the synchronised folder becomes outbox
// work in the engine. A new plain file or folder is queued as a new item and
// turned into a placeholder with the new item's identity; a placeholder where
// the index has it is a modification (local_modifications.hpp); a placeholder
// found elsewhere is a second copy or a rename done without asking
// (local_renames.hpp).
//
// Paths are relative to the synchronised folder, '/'-separated. Nothing here
// talks to the server, and no failure ends the caller: a path that cannot be
// decided now goes to retry_paths. handle_local_changes takes apply_lock; the
// other functions expect the caller to hold it (or to be the rename callback,
// which does not take it). The state lock is taken only for single lookups.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <lockwren/ffi/records.hpp>
#include <lockwren/provider/engine_calls.hpp>
#include <lockwren/provider/identity.hpp>
#include <lockwren/provider/item_index.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/provider/reconciliation.hpp>

namespace lockwren::provider {

// The steps local changes hand to other parts of the provider. Each may be
// absent; what an absent hook means is said per hook.
struct LocalHooks {
  // Whether a new local file takes over the remote file `remote` of the same
  // name (a content comparison). Absent: it does not.
  std::function<bool(ProviderState&, const ffi::ItemRecord& remote, const std::string& path)> adopt_local_file;
  // Saves local content whose node the engine no longer knows. Absent: the
  // path is looked at again later, so the content stays where it is.
  std::function<void(ProviderState&, const std::string& path, const ItemRecord& record)> rescue;
  // A placeholder whose node the index does not know. Absent: left alone.
  std::function<void(ProviderState&, const std::string& path, const win::PlaceholderInfo& info,
                     const ItemIdentity& identity, bool from_watcher)>
      unindexed_placeholder;
  // A move into another unit (decide_unit_move, unit_moves.hpp); `info` is
  // the engine's view of the item. Absent: TryLater.
  std::function<std::optional<Refusal>(ProviderState&, const ItemRecord& moved, const ffi::ItemRecord& info,
                                       const std::string& parent_key, const std::string& target_unit,
                                       const std::string& name)>
      move_across_units;
  // Fetches the files a pin asks to keep local. Absent: not fetched now.
  std::function<void(ProviderState&, std::vector<std::string> paths)> fetch_pinned;
};

// One watcher change, under apply_lock. Dropped before the first comparison
// built the index.
void handle_local_changes(ProviderState& state, const LocalChange& change);
// The watcher's changes of one burst, in order, a few hundred under each
// hold of apply_lock. New files are queued together (NewFileBatch), before
// any other change and at the end of each hold, so every change is queued
// once and in order.
void handle_local_changes(ProviderState& state, std::span<const LocalChange> changes);
// One path; from_watcher: the watcher reported it (recursive calls pass false).
void handle_local_change(ProviderState& state, const std::string& path, bool from_watcher);

// Makes the new local item the placeholder of a not yet shown remote item of
// the same name under the parent; whether it did.
bool adopt_remote_child(ProviderState& state, const std::string& parent_key, const std::string& name,
                        const std::string& path, bool is_folder);

// Queue under the parent; an unknown parent that the engine never heard of,
// or that is in the trash, queues under the root instead; one it still
// knows answers busy.
EngineAnswer<ffi::QueuedOp> queue_new_folder_with_fallback(ProviderState& state, const std::string& parent_key,
                                                           const std::string& root_key, const std::string& name);
EngineAnswer<ffi::QueuedOp> queue_new_file_with_fallback(ProviderState& state, const std::string& parent_key,
                                                         const std::string& root_key, const std::string& name,
                                                         const std::filesystem::path& source, bool fold_repeats);
// The created item, or nothing after logging the failure and filing the path.
std::optional<ffi::QueuedOp> check_create_result(ProviderState& state, EngineAnswer<ffi::QueuedOp> result,
                                                 const std::string& path);
// A consistent copy of the file at `path` queued as a new file (with the
// root fallback), the copy removed again: the created item with the stamp
// the copy was taken at, or nothing after filing the path (a file that is
// gone is not filed).
struct QueuedCopy {
  ffi::QueuedOp created;
  win::FileStamp stamp;
};
std::optional<QueuedCopy> queue_copy_as_new_file(ProviderState& state, const std::string& path,
                                                 const std::string& parent_key, const std::string& root_key,
                                                 const std::string& name, bool fold_repeats);

// After a new file was queued from a copy with `stamp`: indexes the item and
// turns the file into its placeholder. A file gone by then withdraws the
// queued creation again, so nothing of it reaches the server.
// mark_materialized false: the caller marked the node materialized already.
void place_new_file(ProviderState& state, const std::string& path, const std::string& parent_key,
                    const ffi::QueuedOp& created, const win::FileStamp& stamp, bool mark_materialized = true);

void handle_folder_children(ProviderState& state, const std::string& path);

// The unit a child of the parent belongs to: the unit a mount point shows,
// else the parent's own.
std::string unit_of_new_child(ProviderState& state, const std::string& parent_key);
enum class UnitAccess : std::uint8_t { writable, read_only, unknown };
UnitAccess parent_unit_access(ProviderState& state, const std::string& unit);

class NewFilesOnTheirWay;

// The new files of the burst being handled (ProviderState::new_files):
// copied together, then queued through the engine's batch intake. A full
// batch goes on its way while the burst is handled further; the files of
// batches on their way are placeholders once the burst waits for them.
struct NewFileBatch {
  struct Entry {
    std::string path;
    std::string parent_key;
    std::string root_key;
  };
  std::vector<Entry> files;
  std::set<std::string> paths;                    // fold_case of each entry's path
  std::map<std::string, UnitAccess> unit_access;  // by unit, asked once a burst
  std::set<std::string> on_their_way;             // fold_case of each path of the batches below
  std::shared_ptr<NewFilesOnTheirWay> batches;    // touched by the burst's thread alone
};
// Queues the burst's new files now and places them, and waits for the
// batches on their way; nothing without a burst.
void queue_new_file_batch(ProviderState& state);
// Runs `handle` under apply_lock with the new files it meets gathered and
// queued together at its end (within a running batch: in that one).
void in_new_file_batch(ProviderState& state, const std::function<void()>& handle);

// Writes the identity a replacing rename queued for this path.
void write_queued_identity(ProviderState& state, const std::string& path);
// Takes the identity write queued for path out, unwritten.
std::optional<QueuedIdentityWrite> take_queued_identity(ProviderState& state, const std::string& path);
// The open creation (its op key) of an item that never landed; none when
// there is none or the outbox cannot be read.
std::optional<std::string> open_creation_of(ProviderState& state, const std::string& key);
// Removes the item and everything below it from the index; never the root.
void forget_subtree(ProviderState& state, const std::string& key);
// The engine's record of an item a callback decides on. Nothing when the
// engine never heard of it: the item is then forgotten in the index and the
// change may go ahead. TryLater when the engine cannot tell now.
tl::expected<std::optional<ffi::ItemRecord>, Refusal> engine_item_or_forget(ProviderState& state,
                                                                            const std::string& key);

// Single lookups under the state lock; nothing without an index.
std::optional<std::string> resolve_path_key(ProviderState& state, const std::string& path);
std::optional<std::string> indexed_path_of(ProviderState& state, const std::string& key);
std::optional<ItemRecord> indexed_record(ProviderState& state, const std::string& key);
std::optional<std::string> indexed_child_key(ProviderState& state, const std::string& parent_key,
                                             const std::string& name);

// Index edits. The record of an engine item as it stands on disk under the
// index parent, with the name on disk.
// The record takes the item's content hash, size and modification time.
void take_content_fields(ItemRecord& record, const ffi::ItemRecord& item);
// Adds or replaces the record and files it under its parent; false without
// an index.
bool upsert_record(ProviderState& state, ItemRecord record);

// Identities as the placeholder calls take them.
std::vector<std::uint8_t> identity_bytes(std::string_view key, std::uint64_t version);
// In sync only while the file still has the stamp's size and last-write time.
win::InSyncMode in_sync_if_unchanged(const win::FileStamp& stamp);
// The path's last component and its folder ("" at the top).
std::string last_component(const std::string& path);
std::string parent_path(const std::string& path);
std::string join_path(const std::string& folder, const std::string& name);

}  // namespace lockwren::provider
