/*
 * Brings placeholders that carry an identity but have no index record back into step with the
 * engine. handle_unindexed_placeholder asks the engine for the item and picks one of three paths:
 * unknown, trashed or known. Depending on the case the item is recorded in the index and its local
 * edits passed on, moved or removed on disk, or its path put on the retry list because an answer
 * or a place is lacking. A record is inserted before renames, remote changes or local edits of the
 * item are handled.
 */
#include <lockwren/provider/unknown_placeholders.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/core/utf8.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/provider/full_compare.hpp>
#include <lockwren/provider/kept_local.hpp>
#include <lockwren/provider/local_changes.hpp>
#include <lockwren/provider/local_modifications.hpp>
#include <lockwren/provider/local_renames.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/provider/remote_items.hpp>
#include <lockwren/provider/win/names.hpp>
#include <lockwren/provider/win/paths.hpp>
#include "log_targets.hpp"

namespace lockwren::provider {
namespace {

constexpr std::uint8_t kNeverHeardOf = 2;

// The folder under which the engine shows the item; an error counts as none.
std::optional<std::string> engine_parent_of(ProviderState& state, const std::string& key) {
  auto parent = state.engine().visible_parent_key(key);
  if (!parent) return std::nullopt;
  return *parent;
}

// The record of an item the engine knows, at a place of the provider's
// choosing, showing the placeholder's version.
ItemRecord record_at(ProviderState& state, const ItemInfo& info, const std::string& parent, const std::string& name,
                     std::uint64_t version) {
  ItemRecord record = record_from_item(info, parent, name);
  record.version = version;
  record.content_hash = content_hash_for_version(state, info.key, version, info);
  return record;
}

// A leftover the engine never knew: deleted when it holds nothing (an empty
// folder, a file whose content is not on disk and that is in sync).
enum class Leftover : std::uint8_t { gone, retry, keep };

Leftover delete_leftover(ProviderState& state, const std::string& path, const win::PlaceholderInfo& placeholder,
                         const std::string& key) {
  bool empty = false;
  if (placeholder.is_dir) {
    auto listed = state.win().list_directory(path);
    // A folder that cannot be listed counts as not empty and is kept.
    empty = listed && listed->empty();
  } else {
    // Both are needed: content on disk, or a change not yet in sync, may exist nowhere else.
    empty = !placeholder.local && placeholder.in_sync;
  }
  if (!empty) return Leftover::keep;
  auto removed = state.delete_local(key, path);
  if (removed) {
    switch (*removed) {
      case win::RemoveOutcome::removed: return Leftover::gone;
      case win::RemoveOutcome::in_use: return Leftover::retry;
      default: return Leftover::keep;
    }
  }
  switch (removed.error().kind) {
    case ProviderErrorKind::missing: return Leftover::gone;
    case ProviderErrorKind::in_use:
    case ProviderErrorKind::no_access: return Leftover::retry;
    default: return Leftover::keep;
  }
}

void handle_unknown_item(ProviderState& state, const std::string& path, const win::PlaceholderInfo& placeholder,
                         const std::string& key, const std::string& parent_key) {
  auto presence = state.engine().item_state(key);
  // Only a clear answer that the engine never had the item opens the way to deletion; an error or
  // another state is looked at again later.
  if (!presence || *presence != kNeverHeardOf) {
    state.add_retry_path(path);
    return;
  }
  switch (delete_leftover(state, path, placeholder, key)) {
    case Leftover::gone: return;
    case Leftover::retry: state.add_retry_path(path); return;
    case Leftover::keep: break;
  }
  // The local content is all there is of it: queued again as a new item.
  ItemRecord record;
  record.key = key;
  record.parent = parent_key;
  record.name = last_component(path);
  record.is_folder = placeholder.is_dir;
  if (insert_record(state, record)) {
    rescue_item(state, key, parent_key);
  } else {
    state.add_retry_path(path);
  }
}

void handle_known_item(ProviderState& state, const std::string& path, const win::PlaceholderInfo& placeholder,
                       const ItemIdentity& identity, const ItemInfo& info, const std::string& parent_key) {
  const std::string name = last_component(path);
  const std::string parent_folder = parent_path(path);
  const auto tree_parent = engine_parent_of(state, identity.key);
  const std::string safe = win::windows_safe_name(info.name);
  // Starts from the place on disk; the engine's place replaces it when that is free in the index,
  // so that the difference shows up as a rename below.
  std::pair<std::string, std::string> place{parent_key, name};
  if (tree_parent) {
    const bool engine_folder_free = state.with_inner([&](ProviderInner& inner) {
      return inner.index && inner.index->items.count(*tree_parent) != 0 && !inner.index->child_key(*tree_parent, safe);
    });
    const bool same_place = *tree_parent == parent_key && win::same_path_key(safe, name);
    // With version 4 on both sides and another place on disk, this counts as a local move and the
    // rename goes to the engine. With 4 here and 6 there, the engine has changed the item too, so
    // its place wins.
    if (info.version == identity.version || same_place) {
      if (engine_folder_free) place = {*tree_parent, safe};
    } else {
      // Elsewhere and of another version: first to the engine's place, then
      // looked at there as a local change.
      std::optional<std::string> destination;
      if (engine_folder_free) {
        if (auto folder = indexed_path_of(state, *tree_parent))
          destination = free_place(state, join_path(*folder, safe));
      }
      if (!destination) {
        state.add_retry_path(path);
        return;
      }
      if (!state.move_local(identity.key, path, *destination)) {
        state.add_retry_path(path);
        return;
      }
      handle_local_change(state, *destination, false);
      return;
    }
  }
  const ItemRecord record = record_at(state, info, place.first, place.second, identity.version);
  if (!insert_record(state, record)) {
    state.add_retry_path(path);
    return;
  }
  // The record sits at the engine's place, so rename_item sees an ordinary move from there to the
  // place on disk.
  if (record.parent != parent_key || record.name != name) {
    auto refused = rename_item(state, identity.key, identity.version, parent_folder, name);
    if (refused) {
      client::log::info(kLocalTarget, "hernoeming van buiten de app geweigerd",
                        {{"reden", std::string(refusal_name(*refused))}});
      // put_back needs the engine's place to be free in the index, and the record just inserted
      // occupies it; without this step the item would only be retried.
      forget_subtree(state, identity.key);
      put_back(state, info, path);
      return;
    }
  }
  if (info.is_folder) {
    apply_remote_subtree(state, identity.key);
  } else if (!placeholder.in_sync) {
    record_local_modification(state, path, indexed_record(state, identity.key).value_or(record));
  }
}

// A watcher's report counts as the user bringing the item back, so it is restored in the engine; a
// scan's find is adopted and then given the engine's trashed state.
void handle_trashed_item(ProviderState& state, const std::string& path, const win::PlaceholderInfo& placeholder,
                         const ItemIdentity& identity, const ItemInfo& info, const std::string& parent_key,
                         bool from_watcher) {
  const std::string name = last_component(path);
  if (!from_watcher) {
    // Found by a scan, not brought back by the user: the disk follows the
    // engine's trash.
    if (info.busy) {
      state.add_retry_path(path);
      return;
    }
    // The records go into the index first, so that apply_remote_item finds the item and what is
    // under it.
    if (!adopt_subtree(state, path, parent_key, identity.key, identity.version)) {
      state.add_retry_path(path);
      return;
    }
    HydrateList hydrate;
    apply_remote_item(state, identity.key, 0, hydrate);
    hydrate_kept_local(state, std::move(hydrate));
    return;
  }
  const std::string unit = win::first_component(identity.key);
  // Only a confirmed read-only unit stops here, without a retry; when the question fails, the
  // restore is tried and its own result decides. A mount skips the check.
  if (!info.mount) {
    if (auto read_only = state.engine().unit_is_read_only(unit); read_only && *read_only) {
      state.add_notice(kNoticeReadOnly);
      return;
    }
  }
  auto restored = state.engine().queue_restore_items({identity.key});
  if (!restored) {
    state.note_engine_error(restored.error());
    state.add_retry_path(path);
    // The next attempt counts as the watcher's report again.
    state.with_inner([&](ProviderInner& inner) { inner.watcher_paths.insert(path); });
    return;
  }
  const ItemRecord record = record_at(state, info, parent_key, name, identity.version);
  (void)insert_record(state, record);
  state.add_unit_to_send(unit);
  // Restored where the engine has it; another place on disk is looked at again.
  if (engine_parent_of(state, identity.key) != parent_key || info.name != name) state.add_retry_path(path);
  if (!placeholder.is_dir && !placeholder.in_sync) record_local_modification(state, path, record);
}

}  // namespace

void handle_unindexed_placeholder(ProviderState& state, const std::string& path,
                                  const win::PlaceholderInfo& placeholder, const ItemIdentity& identity,
                                  bool from_watcher) {
  // The one early exit here without a retry: trying again would not change the name.
  if (!core::is_utf8(last_component(path))) return;
  // Forgotten with its deletion on its way (moved over a recorded file, whose
  // identity is not written here yet): taking it back would send a rename
  // after that deletion.
  if (state.is_deletion_pending(identity.key)) {
    state.add_retry_path(path);
    return;
  }
  // An item can only be recorded under a parent that has a key, so a child waits until its folder
  // is known.
  const auto parent_key = resolve_path_key(state, parent_path(path));
  if (!parent_key) {
    state.add_retry_path(path);
    return;
  }
  auto info = state.engine().item_view(identity.key);
  if (!info) {
    state.note_engine_error(info.error());
    state.add_retry_path(path);
    return;
  }
  if (!*info) {
    handle_unknown_item(state, path, placeholder, identity.key, *parent_key);
  } else if ((*info)->trashed) {
    handle_trashed_item(state, path, placeholder, identity, **info, *parent_key, from_watcher);
  } else {
    handle_known_item(state, path, placeholder, identity, **info, *parent_key);
  }
}

// True means that this item itself was recorded; children are taken along as far as they can be
// read, and a failing child does not change the result.
bool adopt_subtree(ProviderState& state, const std::string& path, const std::string& parent_key, const std::string& key,
                   std::uint64_t version) {
  const std::string name = last_component(path);
  if (!core::is_utf8(name)) return false;
  auto there = state.win().read_placeholder_state(path);
  if (!there || !*there) return false;
  const win::PlaceholderInfo placeholder = **there;
  auto info = state.engine().item_view(key);
  ItemRecord record;
  record.key = key;
  record.parent = parent_key;
  record.name = name;
  record.is_folder = placeholder.is_dir;
  record.version = version;
  // Without an answer from the engine the record is still made, but mount and content hash are not
  // filled in.
  if (info && *info) {
    record.mount = (*info)->mount;
    record.content_hash = content_hash_for_version(state, key, version, **info);
  }
  if (!insert_record(state, std::move(record))) return false;
  if (!placeholder.is_dir) return true;
  auto entries = state.win().list_directory(path);
  if (!entries) return true;
  for (const win::ListedEntry& entry : *entries) {
    const std::string child_path = join_path(path, entry.name);
    auto child = state.win().read_placeholder_state(child_path);
    if (!child || !*child || !(*child)->identity) continue;
    auto child_identity = parse_identity(*(*child)->identity);
    if (!child_identity) continue;
    const bool known = state.with_inner(
        [&](ProviderInner& inner) { return inner.index && inner.index->items.count(child_identity->key) != 0; });
    // An indexed child keeps its record, and its own subtree is not walked.
    if (known) continue;
    (void)adopt_subtree(state, child_path, key, child_identity->key, child_identity->version);
  }
  return true;
}

// Moves an item back to where the engine shows it and indexes it there. The caller must have
// forgotten any record at that place first; a failure up to and including the move puts the old
// path on the retry list.
void put_back(ProviderState& state, const ItemInfo& info, const std::string& path) {
  const auto tree_parent = engine_parent_of(state, info.key);
  if (!tree_parent) {
    state.add_retry_path(path);
    return;
  }
  const std::string safe = win::windows_safe_name(info.name);
  auto destination = state.with_inner([&](ProviderInner& inner) -> std::optional<std::string> {
    if (!inner.index) return std::nullopt;
    auto folder = inner.index->path_of_key(*tree_parent);
    if (!folder || inner.index->child_key(*tree_parent, safe)) return std::nullopt;
    return join_path(*folder, safe);
  });
  // The index and the disk are both asked: either may know of an occupant the other lacks.
  if (!destination || !free_place(state, *destination)) {
    state.add_retry_path(path);
    return;
  }
  if (!state.move_local(info.key, path, *destination)) {
    state.add_retry_path(path);
    return;
  }
  ItemRecord record = record_from_item(info, *tree_parent, safe);
  // The version is read from the moved placeholder, which may be behind the engine: with 4 in it
  // and 6 there, 4 is recorded. If it cannot be read, the values from info stay.
  auto moved = state.win().read_placeholder_state(*destination);
  if (moved && *moved && (*moved)->identity) {
    if (auto identity = parse_identity(*(*moved)->identity)) {
      record.version = identity->version;
      record.content_hash = content_hash_for_version(state, info.key, identity->version, info);
    }
  }
  if (insert_record(state, std::move(record)) && info.is_folder) apply_remote_subtree(state, info.key);
}

std::optional<std::string> free_place(ProviderState& state, const std::string& path) {
  auto there = state.win().read_placeholder_state(path);
  // A failed read is no proof of an empty place, so it counts as taken.
  if (there && !*there) return path;
  return std::nullopt;
}

}  // namespace lockwren::provider
