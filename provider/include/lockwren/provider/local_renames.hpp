#pragma once
// Renames and moves in the folder. Both roads end in rename_item: the rename
// callback (handle_rename, before Windows carries the rename out) and local
// change handling (a placeholder the watcher shows somewhere else than the
// index has it). rename_item checks the move, queues the rename or move of
// the node in the engine's outbox and moves the item in the index. A move
// into another unit goes to LocalHooks::move_across_units, a rename onto a
// recorded file to replace_by_rename.
//
// A decision is an optional Refusal; none means allowed. The callback road
// does not hold apply_lock; the state lock is taken only for lookups.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <lockwren/ffi/records.hpp>
#include <lockwren/provider/engine_calls.hpp>
#include <lockwren/provider/item_index.hpp>
#include <lockwren/provider/provider_state.hpp>

namespace lockwren::provider {

// target_folder: absolute, in its long form.
std::optional<Refusal> handle_rename(ProviderState& state, std::span<const std::uint8_t> identity,
                                     const std::string& target_folder, const std::string& target_name);
// target_folder relative ("" for the top); version: the placeholder identity's.
std::optional<Refusal> rename_item(ProviderState& state, const std::string& key, std::uint64_t version,
                                   const std::string& target_folder, const std::string& name);
Refusal refusal_from_engine_error(ProviderState& state, const std::string& key, const FfiError& error);

struct BaseVersion {
  bool found = false;
  std::uint64_t version = 0;
};
// The version an operation on the item is based on: the record's when it is
// not 0, 0 for an item never committed, else its lowest own version.
BaseVersion base_version(ProviderState& state, const ItemRecord& record, const std::optional<ffi::ItemRecord>& info);
// The root node of the item's unit; none for a root itself or when unknown.
std::optional<std::string> unit_root_key(ProviderState& state, const std::string& key);
// Whether the index took the move.
bool apply_rename_in_index(ProviderState& state, const std::string& key, const std::string& parent_key,
                           const std::string& name);

}  // namespace lockwren::provider
