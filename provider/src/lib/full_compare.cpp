/*
 * Rebuilds the index by comparing everything on disk with the engine's tree. reconcile sorts the
 * placeholders found on disk by item key, then walks the tree from the root; each child claims its
 * copies and is matched to one of them, or is placed anew if it has none. A second scan runs the
 * local steps and collects files to hydrate. The copies still to be matched are kept in the inner
 * state during the walk. Callers of reconcile hold the apply lock.
 */
#include <lockwren/provider/full_compare.hpp>

#include <algorithm>
#include <map>
#include <set>

#include <lockwren/core/utf8.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/provider_calls.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/provider/remote_items.hpp>
#include <lockwren/provider/win/names.hpp>
#include <lockwren/sync/reads/item_records.hpp>
#include "lib/remote_common.hpp"

namespace lockwren::provider {

using namespace remote;

namespace {

using CopyList = std::vector<std::pair<std::string, std::uint64_t>>;

std::size_t depth_of(const std::string& path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

bool is_parked_name(const std::string& path) {
  const std::string name = last_component(path);
  return core::is_utf8(name) && win::is_ignored_name(name);
}

}  // namespace

std::vector<DiskEntry> scan_disk(ProviderState& state) {
  std::vector<DiskEntry> out;
  // Used as a stack that starts with the empty path, the root, which is not itself part of the
  // result.
  std::vector<std::string> folders{std::string()};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    auto listed = state.win().list_directory(folder);
    // A folder that cannot be listed is passed over, so its contents are missing from the result
    // while the scan goes on.
    if (!listed) continue;
    for (const auto& entry : *listed) {
      std::string path = join_path(folder, entry.name);
      auto read = state.win().read_placeholder_state(path);
      if (!read || !*read) continue;
      // Taken out now because the state is moved into the entry next.
      const bool is_dir = (*read)->is_dir;
      out.push_back(DiskEntry{path, std::move(**read)});
      if (is_dir) folders.push_back(std::move(path));
    }
  }
  // Depth is the number of slashes, so "a" (0) comes before "a/b" (1), and a folder always before
  // its contents.
  std::stable_sort(out.begin(), out.end(),
                   [](const DiskEntry& a, const DiskEntry& b) { return depth_of(a.path) < depth_of(b.path); });
  return out;
}

std::string content_hash_for_version(ProviderState& state, const std::string& key, std::uint64_t version,
                                     const ItemInfo& info) {
  if (info.is_folder) return {};
  if (version == info.version) return info.content_hash.value_or("");
  auto versions = state.engine().item_versions(key);
  if (!versions) return {};
  for (const auto& entry : *versions) {
    // Version 0 takes the first entry without moved_origin; any other version must equal the
    // entry's seq.
    const bool fits = version == 0 ? !entry.moved_origin : entry.seq == version;
    if (fits) return entry.content_hash.value_or("");
  }
  return {};
}

// Undoes the claim made in reconcile, which took the copies out of the map. The list replaces
// whatever stands under the key.
void give_back_copies(ProviderState& state, const std::string& key, std::vector<DiskCopy> copies) {
  CopyList list;
  for (auto& copy : copies) list.emplace_back(std::move(copy.path), copy.version);
  state.with_inner([&](ProviderInner& inner) { inner.unmatched_placeholders[key] = std::move(list); });
}

void match_remote_item(ProviderState& state, const std::string& parent, const ItemInfo& info,
                       std::vector<DiskCopy> copies, HydrateList& hydrate) {
  struct Place {
    bool stop = true;
    std::optional<std::string> name, parent_path;
  };
  const Place place = state.with_inner([&](ProviderInner& inner) {
    if (!inner.index) return Place{};
    return Place{false, placement_name(inner, parent, info), inner.index->path_of_key(parent)};
  });
  if (place.stop) return;
  if (!place.name || !place.parent_path) {
    state.add_retry_key(info.key);
    return;
  }
  if (copies.empty()) return;
  const std::string target = join_path(*place.parent_path, *place.name);
  // Prefers the copy already at the target by path key, else takes the first. The exact comparison
  // below can still differ, and the copy is then moved to the target's exact spelling.
  auto chosen = std::find_if(copies.begin(), copies.end(),
                             [&](const DiskCopy& copy) { return win::same_path_key(copy.path, target); });
  if (chosen == copies.end()) chosen = copies.begin();
  const DiskCopy copy = *chosen;
  if (copy.path != target) {
    const bool temporary = is_parked_name(copy.path);
    const bool same_folder = parent_path_of(copy.path) == parent_path_of(target);
    // A copy at version 5 in another folder, while the remote is also at 5, counts as the user's
    // move. At version 4 the remote item has changed since, so the copy may be moved to the
    // target.
    const bool placed_by_us = temporary || copy.version != info.version ||
                              (same_folder && win::matches_remote_name(last_component(copy.path), info.name));
    if (!placed_by_us) {
      // A rename or move by the user not recorded yet: the local pass takes it.
      give_back_copies(state, info.key, std::move(copies));
      return;
    }
    auto there = state.win().read_placeholder_state(target);
    bool free = there && !*there;
    if (there && *there) {
      // An occupied target is still free when it has the copy's own path key: what stands there is
      // the copy itself.
      free = win::same_path_key(target, copy.path);
      if (!free && temporary) {
        place_remote_item(state, info, 0, hydrate);
        return;
      }
    }
    if (!free || !state.move_local(info.key, copy.path, target)) {
      give_back_copies(state, info.key, std::move(copies));
      state.add_retry_key(info.key);
      return;
    }
    state.with_inner([&](ProviderInner& inner) { inner.parked_items.erase(info.key); });
  }
  ItemRecord record = record_from_item(info, parent, *place.name);
  // The record describes what is on disk, not the remote state. With a copy at version 4 and the
  // remote at 5 it says 4, and apply_remote_update receives both.
  record.version = copy.version;
  record.content_hash = content_hash_for_version(state, info.key, copy.version, info);
  if (!info.is_folder && copy.version != info.version) {
    if (auto versions = state.engine().item_versions(info.key)) {
      for (const auto& entry : *versions) {
        if (entry.seq == copy.version && entry.size) {
          record.size = *entry.size;
          break;
        }
      }
    }
  }
  // Kept because the record is moved into insert_record, while the update still needs it.
  const ItemRecord applied = record;
  if (insert_record(state, std::move(record))) apply_remote_update(state, applied, info, 0, hydrate);
}

tl::expected<void, ProviderError> reconcile(ProviderState& state) {
  ffi::EngineFacade& engine = state.engine();
  auto root = engine.root_item_view();
  if (!root) {
    state.note_engine_error(root.error());
    return tl::unexpected(provider_error_from_engine(root.error()));
  }
  if (!*root) return tl::unexpected(ProviderError::of(ProviderErrorKind::not_ready));
  // Read before the tree is listed and stored only at the end, so a change that arrives during the
  // walk lies after the cursor and is not skipped.
  auto anchor = engine.changes_feed_cursor();
  if (!anchor) return tl::unexpected(provider_error_from_engine(anchor.error()));
  // The last engine call that can end the reconcile with an error; it comes before the index is
  // replaced, so a failure leaves the old index in place.
  auto ops = engine.list_upload_progress(std::nullopt);
  if (!ops) return tl::unexpected(provider_error_from_engine(ops.error()));
  const std::map<std::string, std::string> pending_creates = ffi::open_creations(*ops);

  std::map<std::string, std::pair<std::string, std::uint64_t>> parked;
  std::map<std::string, CopyList> unmatched;
  for (const auto& entry : scan_disk(state)) {
    if (!entry.state.identity) continue;
    auto identity = parse_identity(*entry.state.identity);
    if (!identity) continue;
    if (is_parked_name(entry.path)) {
      // Keeps the first parked copy of a key, whereas the unmatched list below collects every
      // copy.
      parked.emplace(identity->key, std::make_pair(entry.path, identity->version));
    } else {
      unmatched[identity->key].emplace_back(entry.path, identity->version);
    }
  }

  ItemRecord root_record = record_from_item(**root, std::string(), std::string());
  root_record.parent.reset();
  const std::string root_key = root_record.key;
  state.with_inner([&](ProviderInner& inner) {
    inner.index = new_index(std::move(root_record));
    inner.parked_items = parked;
    inner.unmatched_placeholders = std::move(unmatched);
    // Cleared before the walk, since the walk adds the keys that need another try.
    inner.retry_keys.clear();
  });

  HydrateList hydrate;
  // Each unit is entered once: a unit shown inside its own tree would
  // otherwise be listed without end.
  std::set<std::string> units{win::first_component(root_key)};
  std::vector<std::string> folders{root_key};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    auto children = engine.list_children(folder);
    if (!children) {
      state.note_engine_error(children.error());
      continue;
    }
    for (const auto& child : *children) {
      auto claimed = state.with_inner([&](ProviderInner& inner) -> std::pair<bool, std::optional<CopyList>> {
        const bool known = inner.index && inner.index->items.count(child.key) != 0;
        auto found = inner.unmatched_placeholders.find(child.key);
        if (found == inner.unmatched_placeholders.end()) return {known, std::nullopt};
        CopyList list = std::move(found->second);
        inner.unmatched_placeholders.erase(found);
        return {known, std::move(list)};
      });
      if (!claimed.second) {
        // A parked copy is used only when the item has no copy under an ordinary name.
        if (auto one = parked.find(child.key); one != parked.end()) claimed.second = CopyList{one->second};
      }
      if (!claimed.first) {
        if (!claimed.second) {
          place_remote_item(state, child, 0, hydrate);
        } else {
          std::vector<DiskCopy> copies;
          for (auto& [path, version] : *claimed.second) copies.push_back(DiskCopy{path, version});
          match_remote_item(state, folder, child, std::move(copies), hydrate);
        }
      }
      // Placing or matching may leave the item out of the index. Its folder is then not entered,
      // so no child is handled under a parent without a record.
      const bool placed = state.with_inner([&](ProviderInner& inner) {
        if (!inner.index) return false;
        auto found = inner.index->items.find(child.key);
        if (found == inner.index->items.end()) return false;
        if (auto op = pending_creates.find(child.key); op != pending_creates.end())
          found->second.pending_op = op->second;
        return true;
      });
      // The placed test comes first, so a mount that could not be placed does not use up its
      // unit's single entry.
      if (placed && child.is_folder && (!child.mount || units.insert(*child.mount).second)) {
        folders.push_back(child.key);
      }
    }
  }
  state.with_inner([](ProviderInner& inner) { inner.unmatched_placeholders.clear(); });

  for (const auto& entry : scan_disk(state)) {
    if (state.local_steps.handle_local_change) state.local_steps.handle_local_change(entry.path);
    // Read again because the local step just before may have changed the entry since the scan.
    auto read = state.win().read_placeholder_state(entry.path);
    if (!read || !*read || !(*read)->is_placeholder || !(*read)->identity) continue;
    auto identity = parse_identity(*(*read)->identity);
    if (!identity) continue;
    auto info = engine.item_view(identity->key);
    const bool keep_local = info && *info && (*info)->policy == sync::kPolicyKeptLocal;
    const win::PlaceholderInfo& now = **read;
    // The pin on disk and the engine's policy disagree: pinned but not kept local, or unpinned but
    // kept local. When they agree, a pinned file whose content is not local yet is only queued for
    // hydration.
    if ((now.pinned && !keep_local) || (now.unpinned && keep_local)) {
      if (state.local_steps.apply_pin_change) state.local_steps.apply_pin_change(entry.path, hydrate);
    } else if (now.pinned && !now.is_dir && !now.local) {
      hydrate.push_back(entry.path);
    }
  }
  state.with_inner([&](ProviderInner& inner) { inner.changes_cursor = *anchor; });
  settle_merges(state, hydrate);
  if (state.local_steps.hydrate_kept_local) state.local_steps.hydrate_kept_local(std::move(hydrate));
  return {};
}

// For callers that do not hold apply_lock yet; first_sync takes it itself and calls reconcile
// directly.
tl::expected<void, ProviderError> reconcile_locked(ProviderState& state) {
  std::lock_guard lock(state.apply_lock);
  return reconcile(state);
}

}  // namespace lockwren::provider
