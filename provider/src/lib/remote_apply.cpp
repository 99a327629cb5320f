/*
 * Brings server changes to the placeholders on disk and to the index. remote_pass gathers changed
 * keys page by page, adds those left for retry and hands each to apply_remote_item, which calls
 * back here for items already known and for places already taken. The disk is changed first and
 * the index follows, so a failed disk step leaves the record old and the change still visible as
 * undone. What has to wait goes back as a retry key for the item or a retry path for the file, and
 * the changes cursor is stored only after the keys have been worked through.
 */
#include <lockwren/provider/remote_apply.hpp>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include <lockwren/client/log.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/provider_calls.hpp>
#include <lockwren/provider/full_compare.hpp>
#include <lockwren/provider/kept_local.hpp>
#include <lockwren/provider/local_changes.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/provider/remote_items.hpp>
#include <lockwren/provider/win/names.hpp>
#include <lockwren/sync/reads/item_records.hpp>
#include "lib/remote_common.hpp"
#include "log_targets.hpp"

namespace lockwren::provider {

using namespace remote;
using win::InSyncMode;
using win::UpdateOutcome;

namespace {

bool index_holds(ProviderState& state, const std::string& key) {
  return state.with_inner([&](ProviderInner& inner) { return inner.index && inner.index->items.count(key) != 0; });
}

// The number in the pair is used below as the version to write into the identity of the file that
// took the item's place.
std::optional<std::pair<std::string, std::uint64_t>> parked_copy(ProviderState& state, const std::string& key) {
  return state.with_inner([&](ProviderInner& inner) -> std::optional<std::pair<std::string, std::uint64_t>> {
    auto found = inner.parked_items.find(key);
    if (found == inner.parked_items.end()) return std::nullopt;
    return found->second;
  });
}

const InSyncMode kInSync{InSyncMode::Tag::in_sync};
const InSyncMode kNotInSync{InSyncMode::Tag::not_in_sync};

// The record of an item whose placeholder shows `version`.
ItemRecord record_at_version(ProviderState& state, const ItemInfo& info, const std::string& parent,
                             const std::string& name, std::uint64_t version) {
  ItemRecord record = record_from_item(info, parent, name);
  record.version = version;
  // Looked up for the version shown, not copied from info: apply_remote_update compares this hash
  // with the incoming one to see whether the content changed.
  record.content_hash = content_hash_for_version(state, info.key, version, info);
  return record;
}

// What the placeholder at path carries now; none when it cannot be read or
// carries nothing.
std::optional<std::vector<std::uint8_t>> identity_shown_at(ProviderState& state, const std::string& path) {
  auto there = state.win().read_placeholder_state(path);
  if (!there || !*there || !(*there)->identity) return std::nullopt;
  return std::move(*(*there)->identity);
}

}  // namespace

// True when the file at path carries another item's identity and no queued write explains it.
// Asked for A while the file shows B: without a queued write true; with one that names A and was
// decided on seeing B false; with one for A decided on seeing C true again. An identity that
// cannot be parsed gives false.
bool moved_over_here(ProviderState& state, const std::string& path, const std::string& key,
                     std::span<const std::uint8_t> identity) {
  auto shown = parse_identity(identity);
  if (!shown || shown->key == key) return false;
  return state.with_inner([&](ProviderInner& inner) {
    auto queued = inner.queued_identity_writes.find(path);
    if (queued == inner.queued_identity_writes.end()) return true;
    const std::vector<std::uint8_t> bytes(queued->second.identity.begin(), queued->second.identity.end());
    auto named = parse_identity(bytes);
    // A write decided for the file that stood there before does not make
    // this one the item's.
    return !named || named->key != key || queued->second.shown != shown->key;
  });
}

ItemIndex new_index(ItemRecord root) {
  ItemIndex index;
  index.root_key = root.key;
  // Copied out first, so the map key does not depend on a record that is being moved.
  ItemKey key = root.key;
  index.items.emplace(std::move(key), std::move(root));
  return index;
}

// False both without an index and when the index refuses the record; only a refusal is logged,
// after with_inner has returned. Callers go on to children or retries only on true.
bool insert_record(ProviderState& state, ItemRecord record) {
  std::optional<AddRefused> refused;
  const bool inserted = state.with_inner([&](ProviderInner& inner) {
    if (!inner.index) return false;
    refused = add_record(*inner.index, std::move(record));
    return !refused;
  });
  if (refused) {
    client::log::debug(kRemoteTarget, "knoop niet in de boom",
                       {{"fout", std::to_string(static_cast<int>(refused->why))}});
  }
  return inserted;
}

// Finds the folder an item belongs in and, if the index lacks it, applies that folder first. Each
// step up adds one to depth, so the limit in apply_remote_item ends a long or circular chain. No
// result means not now, and the callers here queue the item's key again.
std::optional<std::string> placement_parent(ProviderState& state, const std::string& key, std::uint32_t depth,
                                            HydrateList& hydrate) {
  auto parent = state.engine().visible_parent_key(key);
  if (!parent || !*parent) return std::nullopt;
  if (!index_holds(state, **parent)) apply_remote_item(state, **parent, deeper(depth), hydrate);
  // Asked again because applying the parent reports no result: it may have been put off itself.
  if (!index_holds(state, **parent)) return std::nullopt;
  return **parent;
}

// Picks the name an item gets in its folder. If another item holds the safe name, numbers from 2
// upward are tried until one is free or already this item's own. Call it within with_inner, and
// use the name together with paths read in that same call.
std::optional<std::string> placement_name(const ProviderInner& inner, const std::string& parent, const ItemInfo& info) {
  if (!inner.index) return std::nullopt;
  const ItemIndex& index = *inner.index;
  const std::string safe = win::windows_safe_name(info.name);
  auto free = [&](const std::string& name) {
    auto holder = index.child_key(parent, name);
    return !holder || *holder == info.key;
  };
  if (auto holder = index.child_key(parent, safe); holder && *holder != info.key) {
    auto record = index.items.find(*holder);
    // The holder has an operation under way and may yet turn out to be this very item, see
    // settle_merges. Numbering now would put a second copy beside it, so the caller waits.
    if (record != index.items.end() && (record->second.pending_op || record->second.change_op)) return std::nullopt;
  }
  if (free(safe)) return safe;
  for (std::uint64_t n = 2;; ++n) {
    const std::string numbered = win::numbered_name(safe, n);
    // The upper bound only ends the loop; the name returned there may be taken.
    if (free(numbered) || n >= std::numeric_limits<std::uint32_t>::max()) return numbered;
  }
}

// Call it once the disk shows the version, or when only metadata was held back. Name and parent
// are left alone, as move_in_index keeps those; a folder takes over just version and mount.
void record_applied(ProviderState& state, const ItemInfo& info) {
  state.with_inner([&](ProviderInner& inner) {
    if (!inner.index) return;
    auto found = inner.index->items.find(info.key);
    if (found == inner.index->items.end()) return;
    ItemRecord& record = found->second;
    record.version = info.version;
    record.mount = info.mount;
    if (!record.is_folder) {
      record.content_hash = info.content_hash.value_or("");
      record.size = info.size;
      record.modified = modified_of(info.modified_ms);
    }
  });
}

// Works in fixed order: place first, then content, then the record. With version 4 recorded and 6
// incoming everything is applied; with 6 and 6 only a numbered name may be taken back; with 7 and
// 6 nothing happens. `record` is a copy from before the call and is not refreshed by the move.
void apply_remote_update(ProviderState& state, const ItemRecord& record, const ItemInfo& info, std::uint32_t depth,
                         HydrateList& hydrate) {
  if (info.busy) {
    state.add_retry_key(info.key);
    return;
  }
  // No retry key is needed: settle_merges comes back to the item once its creation has landed.
  if (record.pending_op) return;
  // A name numbered while another item held it is taken back once free.
  const bool renumber = record.version == info.version && record.parent &&
                        win::is_numbered_form(record.name, win::windows_safe_name(info.name));
  if (!(record.version < info.version || renumber)) return;
  auto parent = placement_parent(state, info.key, depth, hydrate);
  if (!parent) {
    state.add_retry_key(info.key);
    return;
  }
  struct Place {
    std::optional<std::string> name, parent_path, current;
  };
  // Name and both paths are read in one call, so they belong to the same state of the index.
  const Place place = state.with_inner([&](ProviderInner& inner) {
    if (!inner.index) return Place{};
    return Place{placement_name(inner, *parent, info), inner.index->path_of_key(*parent),
                 inner.index->path_of_key(info.key)};
  });
  if (!place.name || !place.parent_path || !place.current) {
    state.add_retry_key(info.key);
    return;
  }
  // Taking a name back happens only within the same folder, and there is nothing to do while the
  // plain name is still held.
  if (renumber && (record.parent != parent || record.name == *place.name)) return;
  // Only a move the server asked for waits for its place; a name taken back
  // is tried again when another name is left.
  auto wait = [&] {
    if (!renumber) state.add_retry_key(info.key);
  };
  // Another file moved over this one here, the move not recorded yet: the
  // move goes first, or this version would take the moved file's place. The
  // write below is checked against this same look: a file moved here after
  // it is not written over either. A look that finds no placeholder (a
  // rename over it may be in flight) waits.
  std::vector<std::uint8_t> looked;  // none for a folder: nothing is checked
  if (!info.is_folder) {
    auto shown = identity_shown_at(state, *place.current);
    if (!shown) {
      wait();
      return;
    }
    if (moved_over_here(state, *place.current, info.key, *shown)) {
      state.add_retry_path(*place.current);
      wait();
      return;
    }
    looked = std::move(*shown);
  }
  std::string path = *place.current;
  if (record.parent != parent || record.name != *place.name) {
    const std::string target = join_path(*place.parent_path, *place.name);
    auto there = state.win().read_placeholder_state(target);
    // A failed read does not count as a free place. Something found at the target blocks the move,
    // except when both paths are the same but for case: `Map` going to `map` finds itself there.
    if (!there || (*there && !win::same_path_key(target, *place.current))) {
      wait();
      return;
    }
    if (!state.move_local(info.key, *place.current, target)) {
      wait();
      return;
    }
    state.with_inner([&](ProviderInner& inner) {
      if (!inner.index) return;
      if (move_in_index(*inner.index, info.key, *parent, *place.name).kind != MoveResult::Kind::done) {
        client::log::debug(kRemoteTarget, "boom volgde een verplaatsing niet");
      } else {
        // Given the old record on purpose: the name it had is the one just left, and items
        // numbered because of it may now take it.
        retry_numbered_children(inner, record);
      }
    });
    path = target;
  }
  // The version was equal already, so a name taken back has no content or metadata to write.
  if (renumber) return;
  const win::PlaceholderSpec spec = placeholder_spec_from_item(info, *place.name, info.version);
  const bool content_changed = !info.is_folder && info.content_hash.value_or("") != record.content_hash;
  // The bytes looked at go along, so a file that was moved here in the meantime is reported as
  // occupied and looked at as a local change instead of being overwritten.
  auto updated = state.win().update_placeholder_from_node(path, spec, content_changed, looked);
  if (!updated) {
    if (updated.error().kind == ProviderErrorKind::occupied) state.add_retry_path(path);
    state.add_retry_key(info.key);
    return;
  }
  switch (*updated) {
    case UpdateOutcome::updated:
      // The placeholder now carries the newer version; an identity write
      // still queued there from a replacing rename would put the older back.
      (void)take_queued_identity(state, path);
      record_applied(state, info);
      if (content_changed) {
        (void)state.engine().set_node_materialized(info.key, false);
        if (is_kept_local(state, info.key)) hydrate.push_back(path);
      }
      break;
    // With changed content the record keeps its old version, so the next attempt still sees a
    // newer one. With metadata only, nothing is left to fetch and the version is recorded at once.
    case UpdateOutcome::kept:
      // The local edit goes first; the newer version is tried again once
      // it is settled, or the file would keep the edit that lost.
      if (content_changed) {
        state.add_retry_key(info.key);
      } else {
        record_applied(state, info);
      }
      state.add_retry_path(path);
      break;
    case UpdateOutcome::in_use:
      if (content_changed) {
        state.add_retry_key(info.key);
      } else {
        record_applied(state, info);
      }
      break;
  }
}

void apply_children_or_keep_local(ProviderState& state, const ItemInfo& info, const std::string& path,
                                  std::uint32_t depth, HydrateList& hydrate) {
  if (info.is_folder) {
    apply_remote_children(state, info.key, depth, hydrate);
  } else if (is_kept_local(state, info.key)) {
    hydrate.push_back(path);
  }
}

// Gives the operation key to wait for, or none when the list cannot be read or holds no open
// creation of the item.
std::optional<std::string> first_pending_create(ProviderState& state, const std::string& key) {
  auto ops = state.engine().list_upload_progress(std::nullopt);
  if (!ops) return std::nullopt;
  // Ops come in id order; the first open creation of the item wins.
  for (const auto& op : *ops) {
    if (op.item_key != key) continue;
    // The test takes a list; passing one operation at a time shows which one matched.
    std::vector<ffi::UploadProgressEntry> one{op};
    if (!ffi::open_creations(one).empty()) return op.op_key;
  }
  return std::nullopt;
}

// Makes an ordinary file at the item's place the item itself, without a new download. Equal hashes
// are enough. A different hash is accepted only while the item's own creation is still open at
// version 0, and then goes out as a change; against version 3 it returns false and leaves the file
// as it was.
bool adopt_local_file(ProviderState& state, const ItemInfo& info, const std::string& parent, const std::string& name,
                      const std::string& path) {
  if (state.is_deletion_pending(info.key)) return false;
  const std::filesystem::path tmp = state.next_temp_path();
  // Removes the copy on every return below, also when the copying itself failed halfway.
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } cleanup{tmp};
  auto stamp = state.win().copy_to_temp(path, tmp);
  if (!stamp) return false;
  // Hashes the copy, not the file, so the hash and the content queued below are the same bytes
  // even if the file is being written.
  auto hash = state.engine().hash_local_file(tmp.string());
  if (!hash) return false;
  const bool fresh = info.busy && info.version == 0;
  const bool same = *hash == info.content_hash.value_or("");
  if (!same && !fresh) return false;
  ItemRecord record = record_from_item(info, parent, name);
  if (fresh) {
    record.pending_op = first_pending_create(state, info.key);
    if (!same) {
      auto queued = state.engine().queue_modify(info.key, 0, tmp.string());
      if (!queued) return false;
      record.content_hash = queued->item.content_hash.value_or("");
      record.size = queued->item.size;
    }
  }
  // Size and write time are those of the moment of copying. If the file has changed since, it must
  // not be marked in sync, and the path is looked at once more.
  const InSyncMode mode{InSyncMode::Tag::in_sync_if_unchanged, stamp->size, stamp->last_write};
  auto converted = state.win().convert_to_placeholder(path, identity_bytes(info.key, record.version), mode);
  if (!converted) return false;
  if (insert_record(state, std::move(record))) {
    (void)state.engine().set_node_materialized(info.key, true);
    if (!*converted) state.add_retry_path(path);
    state.add_unit_to_send(win::first_component(info.key));
  }
  // True even if the index refused the record: the file has been converted by now and the caller
  // must not treat it as foreign.
  return true;
}

// Settles what to do when something already stands where the item belongs. A placeholder of the
// item itself is taken into the index, one of a vanished item may be taken over, and a plain
// folder or file is converted where possible. If nothing fits, the occupant stays and the item is
// tried again.
void resolve_taken_place(ProviderState& state, const ItemInfo& info, const std::string& parent, const std::string& name,
                         const std::string& path, const win::PlaceholderInfo& occupant, std::uint32_t depth,
                         HydrateList& hydrate) {
  if (occupant.is_placeholder) {
    std::optional<ItemIdentity> identity;
    if (occupant.identity) identity = parse_identity(*occupant.identity);
    if (!identity) {
      state.add_retry_key(info.key);
      return;
    }
    if (identity->key == info.key) {
      // Recorded with the version the placeholder shows, not the server's: showing 3 while the
      // server has 5, the update that follows still sees the difference and applies it.
      ItemRecord record = record_at_version(state, info, parent, name, identity->version);
      const ItemRecord copy = record;
      if (insert_record(state, std::move(record))) apply_remote_update(state, copy, info, depth, hydrate);
      return;
    }
    const std::string other = identity->key;
    auto parked = parked_copy(state, info.key);
    auto other_info = state.engine().item_view(other);
    if (parked && !info.is_folder && (!other_info || !*other_info || (*other_info)->trashed)) {
      // An editor saved a new file in place of the item, whose own
      // placeholder stands aside under a temporary name.
      auto written = state.win().set_identity(path, identity_bytes(info.key, parked->second), kNotInSync);
      if (written) {
        (void)state.win().set_in_sync(path, kNotInSync);
        if (insert_record(state, record_at_version(state, info, parent, name, parked->second))) {
          state.add_retry_path(path);
        }
        return;
      }
    }
    bool taken = false;
    if (info.is_folder == occupant.is_dir) {
      other_info = state.engine().item_view(other);
      bool may = false;
      if (!other_info) {
        may = false;
      } else if (!*other_info) {
        auto presence = state.engine().item_state(other);
        // An item without a view is given up only if the engine reports its state as unknown, and
        // a file only if it has no content here.
        may = presence && *presence == 2 && (occupant.is_dir || !occupant.local);
      } else {
        may = (*other_info)->trashed;
      }
      // As long as the index still has the other item, its own removal must go first.
      if (may && index_holds(state, other)) may = false;
      if (may) {
        const win::PlaceholderSpec spec = placeholder_spec_from_item(info, {}, info.version);
        if (info.is_folder) {
          taken = state.win().set_identity(path, spec.identity, kInSync).has_value();
        } else {
          // Passed as changed content, so the new item does not show the old item's bytes. Only
          // `updated` counts; a kept or busy file stays what it was.
          auto updated = state.win().update_placeholder_from_node(path, spec, true);
          taken = updated && *updated == UpdateOutcome::updated;
        }
      }
    }
    if (taken) {
      if (insert_record(state, record_from_item(info, parent, name))) {
        apply_children_or_keep_local(state, info, path, depth, hydrate);
      }
    } else {
      state.add_retry_key(info.key);
    }
    return;
  }
  if (info.is_folder && occupant.is_dir) {
    auto converted = state.win().convert_to_placeholder(path, identity_bytes(info.key, info.version), kInSync);
    if (!converted) {
      state.add_retry_key(info.key);
      return;
    }
    if (insert_record(state, record_from_item(info, parent, name))) {
      // Remote children are placed first, then what was already in the folder is handled as local
      // changes.
      apply_remote_children(state, info.key, depth, hydrate);
      if (state.local_steps.handle_folder_children) state.local_steps.handle_folder_children(path);
    }
    return;
  }
  const bool both_files = !info.is_folder && !occupant.is_dir;
  if (both_files && adopt_local_file(state, info, parent, name, path)) return;
  auto parked = parked_copy(state, info.key);
  // The content matched nothing the server has, but the item was parked: the file takes its
  // identity at the parked version and is then looked at as an edit.
  if (both_files && parked) {
    auto converted = state.win().convert_to_placeholder(path, identity_bytes(info.key, parked->second), kNotInSync);
    if (converted) {
      if (insert_record(state, record_at_version(state, info, parent, name, parked->second))) {
        state.add_retry_path(path);
      }
      return;
    }
  }
  // Both are queued: handling the occupant may free the place or give it an identity, after which
  // the item can be placed.
  state.add_retry_path(path);
  state.add_retry_key(info.key);
}

// Runs one round of server changes, or a full comparison when there is no cursor yet. An error
// while reading pages returns before anything is applied, with the stored cursor unchanged, so the
// next round reads the same pages again.
tl::expected<void, ProviderError> remote_pass(ProviderState& state, std::uint32_t page_limit,
                                              const std::function<void()>& between_pages) {
  auto cursor = state.with_inner([](ProviderInner& inner) { return inner.changes_cursor; });
  if (!cursor) return reconcile(state);
  std::vector<std::string> changed;
  std::string at = *cursor;
  for (;;) {
    auto page = state.engine().changes_since(at, page_limit);
    if (!page) {
      if (page.error().kind == FfiError::Kind::anchor_expired) {
        client::log::info(kRemoteTarget, "anker verlopen: alles opnieuw vergelijken");
        // The comparison records the anchor it read itself; putting the
        // expired cursor back would make every later round compare all.
        return reconcile(state);
      }
      state.note_engine_error(page.error());
      return tl::unexpected(provider_error_from_engine(page.error()));
    }
    for (auto& entry : page->entries) changed.push_back(std::move(entry.item_key));
    at = page->next_cursor;
    if (!page->more) break;
    // Called only when another page follows, so not after the last one.
    if (between_pages) between_pages();
  }
  auto take_retry = [&] {
    return state.with_inner([](ProviderInner& inner) { return std::exchange(inner.retry_keys, {}); });
  };
  // Taken only after all pages were read, so an error return above loses none of them.
  for (const auto& key : take_retry()) changed.push_back(key);
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (auto& key : changed) {
    // The first mention sets the order: a, b, a becomes a, b. Applying a key reads the item's
    // present state, so once is enough.
    if (seen.insert(key).second) keys.push_back(std::move(key));
  }
  client::log::debug(kRemoteTarget, "wijzigingen toepassen", {{"aantal", static_cast<std::uint64_t>(keys.size())}});
  HydrateList hydrate;
  for (const auto& key : keys) apply_remote_item(state, key, 0, hydrate);
  settle_merges(state, hydrate);
  // A second chance for keys put off during this round, for instance because another item held the
  // name. What fails again stays in the set for the next round.
  for (const auto& key : take_retry()) apply_remote_item(state, key, 0, hydrate);
  // The cursor may pass items that were put off, because their keys are kept in retry_keys.
  state.with_inner([&](ProviderInner& inner) { inner.changes_cursor = at; });
  if (state.local_steps.hydrate_kept_local) state.local_steps.hydrate_kept_local(std::move(hydrate));
  return {};
}

}  // namespace lockwren::provider
