/*
 * Takes a rename or move of a synced item, decides whether it can go ahead, queues it with the
 * engine and then makes the same change in the local index. handle_rename turns the identity and
 * target path into a key and a relative folder, and answers some requests itself; rename_item does
 * the checks and the queueing. An empty result means there is nothing to refuse, which covers both
 * a queued rename and one that needs no work. The engine comes first and the index second, so the
 * index does not show a rename the engine turned down.
 */
#include <lockwren/provider/local_renames.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/provider/identity.hpp>
#include <lockwren/provider/local_changes.hpp>
#include <lockwren/provider/replacing_rename.hpp>
#include <lockwren/provider/win/names.hpp>
#include <lockwren/provider/win/paths.hpp>
#include "log_targets.hpp"

namespace lockwren::provider {
namespace {

// Unit roots lie a few levels up; more steps than this means a broken chain.
constexpr int kMaxRootSteps = 1024;

bool is_refused_name(const std::string& name) {
  return name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos;
}

}  // namespace

// A revoked device is also noted in the state, since it concerns more than this one item. Error
// kinds without a case of their own become TryLater.
Refusal refusal_from_engine_error(ProviderState& state, const std::string& key, const FfiError& error) {
  (void)key;
  switch (error.kind) {
    case FfiError::Kind::device_revoked: state.note_engine_error(error); return Refusal::TryLater;
    case FfiError::Kind::invalid_name: return Refusal::InvalidName;
    case FfiError::Kind::read_only: return Refusal::ReadOnly;
    default: return Refusal::TryLater;
  }
}

// The indexed version wins and costs no engine call. Without one, an item the engine lacks or has
// at version 0 gets base 0; otherwise the first listed version without moved_origin is taken. If
// the list starts with seq 9 that has a moved_origin and then seq 8 that has none, the base is 8.
// An empty result means no base could be determined.
BaseVersion base_version(ProviderState& state, const ItemRecord& record, const std::optional<ffi::ItemRecord>& info) {
  if (record.version != 0) return {true, record.version};
  if (!info || info->version == 0) return {true, 0};
  auto versions = state.engine().item_versions(record.key);
  if (!versions) return {};
  for (const auto& entry : *versions) {
    if (!entry.moved_origin) return {true, entry.seq};
  }
  return {};
}

// Climbs the parent links until it meets an ancestor that has no parent, and returns that
// ancestor's key. For a file in folder F under root R it looks at F, then R, and returns R. An
// item that is itself a root yields nothing, as does a failed lookup on the way.
std::optional<std::string> unit_root_key(ProviderState& state, const std::string& key) {
  auto at = state.engine().item_view(key);
  if (!at || !*at) return std::nullopt;
  ffi::ItemRecord current = std::move(**at);
  for (int step = 0; step < kMaxRootSteps; ++step) {
    if (!current.parent_key) return std::nullopt;
    auto parent = state.engine().item_view(*current.parent_key);
    if (!parent || !*parent) return std::nullopt;
    if (!(*parent)->parent_key) return (*parent)->key;
    current = std::move(**parent);
  }
  return std::nullopt;
}

bool apply_rename_in_index(ProviderState& state, const std::string& key, const std::string& parent_key,
                           const std::string& name) {
  return state.with_inner([&](ProviderInner& inner) {
    if (!inner.index) return false;
    auto found = inner.index->items.find(key);
    if (found == inner.index->items.end()) return false;
    // A copy, because the move changes the index entry and retry_numbered_children needs the
    // record as it stood before.
    const ItemRecord before = found->second;
    if (move_in_index(*inner.index, key, parent_key, name).kind != MoveResult::Kind::done) return false;
    retry_numbered_children(inner, before);
    return true;
  });
}

std::optional<Refusal> rename_item(ProviderState& state, const std::string& key, std::uint64_t version,
                                   const std::string& target_folder, const std::string& name) {
  if (is_refused_name(name)) return Refusal::InvalidName;
  struct Seen {
    std::optional<std::string> parent_key;
    std::optional<ItemRecord> parent;
    std::optional<ItemRecord> record;
  };
  // Everything is read in one with_inner call and copied out, so the engine calls below do not
  // rely on references into the index.
  auto seen = state.with_inner([&](ProviderInner& inner) -> std::optional<Seen> {
    if (!inner.index) return std::nullopt;
    Seen out;
    out.parent_key = inner.index->key_of_path(target_folder);
    auto find = [&](const std::string& k) -> std::optional<ItemRecord> {
      auto found = inner.index->items.find(k);
      if (found == inner.index->items.end()) return std::nullopt;
      return found->second;
    };
    if (out.parent_key) out.parent = find(*out.parent_key);
    out.record = find(key);
    return out;
  });
  if (!seen) return Refusal::TryLater;
  if (!seen->parent_key || !seen->parent) {
    // The target folder is not in the index yet. Putting its path up for retry lets a later round
    // look at it, after which the same rename can succeed.
    state.add_retry_path(target_folder);
    return Refusal::TryLater;
  }
  if (!seen->record) return Refusal::TryLater;
  const std::string parent_key = *seen->parent_key;
  const ItemRecord& record = *seen->record;
  // Already in place, so a repeated request does not queue a second rename.
  if (record.parent == parent_key && record.name == name) return std::nullopt;

  auto viewed = engine_item_or_forget(state, key);
  if (!viewed) return viewed.error();
  if (!*viewed) return std::nullopt;
  const ffi::ItemRecord info = **viewed;
  if (!info.parent_key) return Refusal::TryLater;

  const std::string unit = win::first_component(key);
  // A folder with a mount counts as part of the unit it mounts, not of the unit its own key starts
  // with.
  const std::string target_unit = seen->parent->mount ? *seen->parent->mount : win::first_component(parent_key);
  for (const auto& u : {unit, target_unit}) {
    // Both ends are checked, since a move changes the source unit as well as the target. Only a
    // definite yes refuses here; a read_only error from queue_rename still ends as ReadOnly.
    if (auto read_only = state.engine().unit_is_read_only(u); read_only && *read_only) return Refusal::ReadOnly;
  }
  const bool name_changed = record.name != name;
  const bool place_changed = !(record.parent && *record.parent == parent_key);

  auto occupant = state.with_inner([&](ProviderInner& inner) -> std::optional<std::string> {
    if (!inner.index) return std::nullopt;
    auto child = inner.index->child_key(parent_key, name);
    // The lookup may return the item being renamed, which does not stand in its own way.
    if (child && *child == key) return std::nullopt;
    return child;
  });
  if (occupant) {
    auto occupant_record = indexed_record(state, *occupant);
    // Only a file may replace a file; with a folder on either side the rename has to wait until
    // the name is free.
    if (!occupant_record || occupant_record->is_folder || record.is_folder) return Refusal::TryLater;
    return replace_by_rename(state, record, *occupant_record, target_folder, name);
  }
  // queue_rename below works within one unit, so a move to another unit goes to the hook, and
  // without a hook it is put off.
  if (unit != target_unit) {
    const auto& hooks = state.local_hooks;
    if (!hooks || !hooks->move_across_units) return Refusal::TryLater;
    return hooks->move_across_units(state, record, info, parent_key, target_unit, name);
  }

  // Base 0 stays for an item the engine has at version 0. Otherwise base_version decides, with the
  // caller's version as fallback: if it finds nothing and the caller passed 7, the base is 7; if
  // the caller passed 0, the rename is put off.
  std::uint64_t base = 0;
  if (info.version != 0) {
    const BaseVersion found = base_version(state, record, info);
    if (found.found) {
      base = found.version;
    } else if (version != 0) {
      base = version;
    } else {
      return Refusal::TryLater;
    }
  }
  // The mount folder of the item's own unit stands for that unit's root, so the engine gets the
  // root's key as parent. The index keeps using the mount folder's key.
  std::string engine_parent = parent_key;
  if (seen->parent->mount && *seen->parent->mount == unit) {
    auto root = unit_root_key(state, key);
    if (!root) return Refusal::TryLater;
    engine_parent = *root;
  }
  // Only what changed is passed: a plain rename sends no parent, and a move under the same name
  // sends no name.
  auto queued = state.engine().queue_rename(
      key, base, place_changed ? std::optional<std::string_view>(engine_parent) : std::nullopt,
      name_changed ? std::optional<std::string_view>(name) : std::nullopt);
  if (!queued) return refusal_from_engine_error(state, key, queued.error());
  // The rename is already queued, so a failure here must not become a refusal. The index drops the
  // subtree instead, and the key is put up for retry.
  if (!apply_rename_in_index(state, key, parent_key, name)) {
    client::log::warn(kLocalTarget, "boom volgde een hernoeming niet");
    forget_subtree(state, key);
    state.add_retry_key(key);
  }
  state.add_unit_to_send(unit);
  return std::nullopt;
}

std::optional<Refusal> handle_rename(ProviderState& state, std::span<const std::uint8_t> identity,
                                     const std::string& target_folder, const std::string& target_name) {
  auto parsed = parse_identity(identity);
  if (!parsed) return std::nullopt;
  const std::string root = state.win().root();
  const std::string relative_folder = win::relative_to_root(root, target_folder);
  // relative_to_root is taken to hand back a path outside the root unchanged, so a changed path
  // counts as inside; the root itself is tested separately.
  const bool inside = target_folder == root || relative_folder != target_folder;
  if (!inside) return Refusal::MoveNotPossible;
  const std::string relative = join_path(relative_folder, target_name);
  // A move recorded in own_moves is not queued again. The target must match as well as the key, so
  // moving the same item elsewhere is still handled as a new rename.
  const bool own_move = state.with_inner([&](ProviderInner& inner) {
    auto found = inner.own_moves.find(parsed->key);
    if (found == inner.own_moves.end()) return false;
    return win::same_path_key(found->second, relative);
  });
  if (own_move) return std::nullopt;
  if (win::is_ignored_name(target_name)) {
    state.with_inner([&](ProviderInner& inner) {
      // An ignored name is not sent to the engine. The item is parked with its new path and
      // version, replacing any earlier entry for the key; a later rename to an ordinary name
      // removes it below.
      inner.parked_items.insert_or_assign(parsed->key, std::make_pair(relative, parsed->version));
    });
    return std::nullopt;
  }
  state.with_inner([&](ProviderInner& inner) { inner.parked_items.erase(parsed->key); });
  return rename_item(state, parsed->key, parsed->version, relative_folder, target_name);
}

}  // namespace lockwren::provider
