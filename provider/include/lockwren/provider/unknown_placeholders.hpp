#pragma once
// Placeholders whose identity names an item the index does not hold: the
// index dropped it (after a refused move or a rename it could not follow),
// the engine has it in its trash, or the engine never knew it. Local change
// handling hands them here (LocalHooks::unindexed_placeholder), and this
// brings index, engine and disk back in line: the item is recorded again
// (with a rename queued when the user put it elsewhere), restored from the
// trash when the watcher saw the user bring it back, deleted when it is an
// empty leftover, or its local content rescued as a new item. An item the
// user moved where the provider must refuse is put back where the engine
// has it.
//
// Paths are relative to the root. Every case that cannot be decided now ends
// in add_retry_path; nothing else changes then. The caller holds apply_lock;
// the state lock is taken only for index lookups and watcher_paths.
#include <cstdint>
#include <optional>
#include <string>

#include <lockwren/provider/identity.hpp>
#include <lockwren/provider/remote_apply.hpp>
#include <lockwren/provider/win/placeholders.hpp>

namespace lockwren::provider {

class ProviderState;

// from_watcher: the directory watcher reported the path.
void handle_unindexed_placeholder(ProviderState& state, const std::string& path,
                                  const win::PlaceholderInfo& placeholder, const ItemIdentity& identity,
                                  bool from_watcher);

// Records the placeholder at `path` under `parent_key`, and for a folder
// every placeholder below it whose item the index lacks; whether the item
// itself was recorded.
bool adopt_subtree(ProviderState& state, const std::string& path, const std::string& parent_key, const std::string& key,
                   std::uint64_t version);

// Moves the item at `path` back under the folder where the engine has it,
// with its Windows-safe name, and records it there.
void put_back(ProviderState& state, const ItemInfo& info, const std::string& path);

// The path itself when nothing stands there on disk; none otherwise (or
// when that cannot be read).
std::optional<std::string> free_place(ProviderState& state, const std::string& path);

}  // namespace lockwren::provider
