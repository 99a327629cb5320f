#pragma once
// Held deletions: the short-lived records that tie together the separate
// deletion requests Windows sends for one deleted tree.
//
// - A hold on a unit (5 s, renewed by every further hold): after a deletion
//   was queued there; the round does not push a held unit, and a deletion of
//   never-sent work waits for the hold (a deferred deletion) instead of
//   forcing a push. Each hold marks the unit for sending and starts a timer
//   that wakes the loop 20 ms after the hold would end.
// - Hold entries (10 s): a folder whose deletion was refused (requests under
//   it are refused too, and what was queued or deferred under it is
//   withdrawn), and shared units dropped from this device (requests in them
//   are allowed without the server).
// - Refused folders: under them vanished items are put back
//   (restore_held_deletions).
//
// A hold or entry whose deadline is now or earlier has ended; ends are seen
// lazily, by the readers. Nothing is stored: a restart forgets every hold.
//
// Threads: any. The state lock is taken only for the records' own reads and
// writes, never across an engine call; lists are taken out, worked on
// unlocked and the rest put back after entries added meanwhile.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/ffi/records.hpp>
#include <lockwren/provider/item_index.hpp>

namespace lockwren::provider {

class ProviderState;

inline constexpr std::chrono::milliseconds kHoldLength{5'000};

// Starts or renews the unit's hold, marks it for sending, and starts a
// timer (on the state's clock, keeping only a weak reference) that wakes
// the loop kHoldLength + 20 ms from now.
void hold_unit(ProviderState& state, const std::string& unit);

// Drops the ended holds and gives the units still held.
std::set<std::string> current_holds(ProviderState& state);

// After the folder's deletion was refused: withdraws the queued deletions
// and the deferred deletions strictly under the folder (not the folder's
// own), logs how many, adds a refused-folder entry for twice the hold
// length and the folder to refused_folders, and wakes the loop. An engine
// error while listing the outbox skips that withdrawal only.
void hold_under_refused_folder(ProviderState& state, const std::string& folder_key);

// After shared units were dropped from this device: withdraws the queued
// and deferred deletions in those units and adds an abandoned-unit entry per
// unit for twice the hold length. An empty list does nothing.
void hold_in_abandoned_units(ProviderState& state, const std::vector<std::string>& units);

// Records a deletion that waits for its unit's hold (once per key) and
// marks the unit for sending.
void defer_deletion(ProviderState& state, const std::string& key, const std::string& unit);
// The same for a deletion on base whose queueing failed: the round tries it
// again until it is queued or can never be.
void retry_deletion(ProviderState& state, const std::string& key, std::uint64_t base);

// Cancels the item's queued deletion through the engine: true when one was
// cancelled. An engine error is logged and counts as false.
bool withdraw_deletion(ProviderState& state, const std::string& key);

// After a file's deletion was allowed: remembers it by its relative path for
// twice the hold length. A file that appears there meanwhile replaced it (an
// editor's save by a rename over it) and is its next version, not a new item.
void remember_replaced_file(ProviderState& state, const std::string& path, const ItemRecord& record);

// The file remembered at `path`, back in the index with its deletion (queued
// or deferred) withdrawn; none when none is remembered there, its time has
// passed, or the index or the engine no longer takes it back.
std::optional<ItemRecord> take_back_replaced_file(ProviderState& state, const std::string& path);

// Whether `key` stands below the folder item `folder`, following the parents
// the engine gives (across a shared unit's top to its mount point) for at
// most 256 steps. `key` itself is not compared with `folder`; an engine
// error or an unknown item is false.
bool is_under(ProviderState& state, const std::string& key, const std::string& folder);

// The unit id of an item key: its text before the first "/".
std::string unit_of_key(std::string_view key);

// Puts back, once per round, what left the disk although its deletion was
// refused, under apply_lock (nothing while stopping):
// - each key of refused_deletions whose item is missing on disk: recreated
//   from the engine's item (notice 12), dropped when the engine has it
//   trashed or never knew it, kept while its outbox work is open or the
//   engine cannot be asked; a key without a path leaves at once;
// - each refused folder that still stands as a directory: its subtree is
//   walked (at most 10,000 folders) and the engine's children put back.
//   Every refused folder leaves the set at its first visit.
void restore_held_deletions(ProviderState& state);

// Recreates one vanished item at the relative path from the engine's view
// of it (a folder with its vanished children); true when the placeholder
// was made or something already stands there.
bool restore_item(ProviderState& state, const std::string& key, const std::string& path, const ffi::ItemRecord& info);

}  // namespace lockwren::provider
