/*
 * Decides for one item key what the disk should show, and does it. apply_remote_item compares the
 * index record with the engine's view and then places, updates or removes; a removal that would
 * lose local content is answered with rescue, and the item is queued again as a new one.
 * settle_merges runs after the changed keys of a round and closes operations that have landed, if
 * need be under another key. The functions copy what they need out of the shared state, do engine
 * and disk work outside it, and look things up again before writing back.
 */
#include <lockwren/provider/remote_items.hpp>

#include <filesystem>
#include <set>
#include <span>
#include <system_error>

#include <lockwren/client/log.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/provider/full_compare.hpp>
#include <lockwren/provider/local_changes.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/provider/remote_apply.hpp>
#include <lockwren/provider/win/names.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include "lib/remote_common.hpp"
#include "log_targets.hpp"

namespace lockwren::provider {

using namespace remote;
using Kind = FfiError::Kind;

namespace {

// resolve_taken_place compares with the same number written out, so the two must change together.
constexpr std::uint8_t kPresenceUnknown = 2;

// A failed read gives false, so an engine that cannot answer is not taken as proof that the item
// does not exist.
bool engine_never_heard_of(ProviderState& state, const std::string& key) {
  auto presence = state.engine().item_state(key);
  return presence && *presence == kPresenceUnknown;
}

// Queues the local item again as a new item under `parent`.
tl::expected<ffi::QueuedOp, FfiError> queue_again(ProviderState& state, const ItemRecord& record,
                                                  const std::string& parent, const std::string& path,
                                                  bool& copy_failed) {
  // A folder has no content, so it needs no copy; its children are queued separately by
  // rescue_item.
  if (record.is_folder) return state.engine().queue_new_folder(parent, record.name);
  const std::filesystem::path tmp = state.next_temp_path();
  auto copied = state.win().copy_to_temp(path, tmp);
  std::error_code ignored;
  if (!copied) {
    // Sets a copy failure apart from an engine error, which could carry the same kind: the caller
    // retries the path and does not report it.
    copy_failed = true;
    std::filesystem::remove(tmp, ignored);
    return tl::unexpected(FfiError{Kind::storage});
  }
  auto queued = state.engine().queue_new_file(parent, record.name, tmp.string(), false);
  // Removed whatever the result, so the engine must be done with the copy when queue_new_file
  // returns.
  std::filesystem::remove(tmp, ignored);
  return queued;
}

}  // namespace

// Leaves pending_op and change_op unset; a caller whose item still has an open creation sets it
// itself. A folder gets an empty hash, and a modification time below zero becomes 0.
ItemRecord record_from_item(const ItemInfo& info, const std::string& parent, const std::string& name) {
  ItemRecord record;
  record.key = info.key;
  record.name = name;
  record.content_hash = info.is_folder ? std::string() : info.content_hash.value_or("");
  record.parent = parent;
  record.mount = info.mount;
  record.version = info.version;
  record.size = info.size;
  record.modified = modified_of(info.modified_ms);
  record.is_folder = info.is_folder;
  return record;
}

// The version goes into the identity, so pass the one whose content the placeholder stands for.
// The name may be empty when an existing placeholder is only being updated.
win::PlaceholderSpec placeholder_spec_from_item(const ItemInfo& info, const std::string& name, std::uint64_t version) {
  win::PlaceholderSpec spec;
  spec.name = name;
  spec.identity = identity_bytes(info.key, version);
  // Sizes are unsigned in the engine and signed here; a larger one is capped, as the cast would
  // turn it negative.
  spec.size = info.is_folder ? 0 : static_cast<std::int64_t>(std::min<std::uint64_t>(info.size, INT64_MAX));
  spec.modified = info.modified_ms;
  spec.is_dir = info.is_folder;
  spec.mark_in_sync = true;
  return spec;
}

// Entry point for a single key, reached again for parents and children. Record and live item:
// update. No record: place it. Record but no live item: remove it, after several checks. Neither:
// nothing to do.
void apply_remote_item(ProviderState& state, const std::string& key, std::uint32_t depth, HydrateList& hydrate) {
  if (depth > kMaxApplyDepth) return;
  struct Known {
    bool stop = true;
    std::optional<ItemRecord> record;
  };
  const Known known = state.with_inner([&](ProviderInner& inner) {
    // The root has no place or name to apply, and without an index there is nothing to compare
    // with.
    if (!inner.index || key == inner.index->root_key) return Known{};
    auto found = inner.index->items.find(key);
    return Known{false, found == inner.index->items.end() ? std::nullopt : std::optional(found->second)};
  });
  if (known.stop) return;
  auto read = state.engine().item_view(key);
  if (!read) {
    state.note_engine_error(read.error());
    state.add_retry_key(key);
    return;
  }
  std::optional<ItemInfo> info = *read;
  // Read before info is reset below, as a trashed item can still have operations open.
  const bool open_ops = info && info->busy;
  // Trashed or without a visible parent counts as not being here, the same as no view at all.
  if (info && (info->trashed || !info->parent_key)) info.reset();
  if (!known.record) {
    if (info) place_remote_item(state, *info, depth, hydrate);
    return;
  }
  if (info) {
    apply_remote_update(state, *known.record, *info, depth, hydrate);
    return;
  }
  // A local operation or a waiting identity write still owns this file; removing it now would
  // throw away what is being sent.
  if (known.record->pending_op || known.record->change_op || pending_identity_path(state, key)) return;
  if (open_ops) {
    state.add_retry_key(key);
    return;
  }
  auto again = state.engine().item_view(key);
  // A failed or empty view alone is no proof of removal: the engine must also say that it does not
  // know the key. Otherwise the item is asked for again later.
  if ((!again || !*again) && !engine_never_heard_of(state, key)) {
    state.add_retry_key(key);
    return;
  }
  if (remove_vanished_item(state, key) == VanishOutcome::rescue) rescue_item(state, key, std::nullopt);
}

// Gives an item without a record its place on disk. Anything that could already be its file is
// tried first, namely a waiting identity write, then unmatched placeholders, then whatever stands
// at the path, and only an empty place gets a new placeholder.
void place_remote_item(ProviderState& state, const ItemInfo& info, std::uint32_t depth, HydrateList& hydrate) {
  if (state.is_deletion_pending(info.key)) {
    // Looked at again: if the server turns the deletion down, this change
    // may come no more.
    state.add_retry_key(info.key);
    return;
  }
  // Queued for a local file whose identity write has to be tried again:
  // that file is its placeholder, not a second one beside it.
  if (auto waiting = pending_identity_path(state, info.key)) {
    auto there = state.win().read_placeholder_state(*waiting);
    // Only a read that finds nothing there drops the waiting write. An error or a file still
    // present keeps it and tries both again.
    if (!there || *there) {
      state.add_retry_path(*waiting);
      state.add_retry_key(info.key);
      return;
    }
    state.with_inner([&](ProviderInner& inner) { inner.pending_new_identities.erase(*waiting); });
  }
  auto parent = placement_parent(state, info.key, depth, hydrate);
  if (!parent) {
    state.add_retry_key(info.key);
    return;
  }
  auto unmatched = state.with_inner([&](ProviderInner& inner) -> std::optional<std::vector<DiskCopy>> {
    auto found = inner.unmatched_placeholders.find(info.key);
    if (found == inner.unmatched_placeholders.end()) return std::nullopt;
    std::vector<DiskCopy> copies;
    for (auto& [path, version] : found->second) copies.push_back(DiskCopy{path, version});
    // Taken out in the same call that reads them, so the copies are offered for matching once.
    inner.unmatched_placeholders.erase(found);
    return copies;
  });
  if (unmatched) {
    match_remote_item(state, *parent, info, std::move(*unmatched), hydrate);
    return;
  }
  struct Place {
    bool stop = true;
    std::optional<std::string> name, parent_path;
  };
  const Place place = state.with_inner([&](ProviderInner& inner) {
    if (!inner.index) return Place{};
    auto name = placement_name(inner, *parent, info);
    // No name is something other than no index: the holder of the name has an operation open, so
    // this item is retried.
    if (!name) return Place{false, std::nullopt, std::nullopt};
    return Place{false, name, inner.index->path_of_key(*parent)};
  });
  if (place.stop) return;
  if (!place.name) {
    state.add_retry_key(info.key);
    return;
  }
  if (!place.parent_path) return;
  const std::string path = join_path(*place.parent_path, *place.name);
  auto there = state.win().read_placeholder_state(path);
  // A failed look is not an empty place; creating here could collide with a file that is there.
  if (!there) {
    state.add_retry_key(info.key);
    return;
  }
  if (*there) {
    resolve_taken_place(state, info, *parent, *place.name, path, **there, depth, hydrate);
    return;
  }
  auto created = state.win().create_placeholders_in(*place.parent_path,
                                                    {placeholder_spec_from_item(info, *place.name, info.version)});
  if (!created) {
    client::log::info(kRemoteTarget, "plaatshouder maken lukte nu niet", {{"fout", created.error().text()}});
    state.add_retry_key(info.key);
    return;
  }
  // Children come after the folder's own record, because placing them looks their parent up in the
  // index.
  if (insert_record(state, record_from_item(info, *parent, *place.name))) {
    apply_children_or_keep_local(state, info, path, depth, hydrate);
  }
}

// A folder whose list is unavailable or not found is passed over without a retry; for other errors
// the folder's key is queued. Each child goes one level deeper, which bounds the recursion.
void apply_remote_children(ProviderState& state, const std::string& folder, std::uint32_t depth, HydrateList& hydrate) {
  auto children = state.engine().list_children(folder);
  if (!children) {
    const Kind kind = children.error().kind;
    if (kind == Kind::unavailable || kind == Kind::not_found) return;
    state.note_engine_error(children.error());
    state.add_retry_key(folder);
    return;
  }
  for (const auto& child : *children) apply_remote_item(state, child.key, deeper(depth), hydrate);
}

// For callers outside a round: it starts at depth 0 and hands over its own list of files to fetch,
// which remote_pass otherwise does at its end.
void apply_remote_subtree(ProviderState& state, const std::string& folder) {
  HydrateList hydrate;
  apply_remote_children(state, folder, 0, hydrate);
  if (state.local_steps.hydrate_kept_local) state.local_steps.hydrate_kept_local(std::move(hydrate));
}

// Removes an item the server no longer has. `removed` means no record is left, `deferred` that
// something is still in the way, and `rescue` that the item is still on disk and the caller should
// save it. The children of a folder are dealt with first, since only an empty folder can go.
VanishOutcome remove_vanished_item(ProviderState& state, const std::string& key) {
  struct Known {
    bool deferred = false;
    std::optional<ItemRecord> record;
    std::optional<std::string> path;
    std::vector<std::string> children;
  };
  const Known known = state.with_inner([&](ProviderInner& inner) {
    if (!inner.index) return Known{true, std::nullopt, std::nullopt, {}};
    auto found = inner.index->items.find(key);
    if (found == inner.index->items.end()) return Known{};
    return Known{false, found->second, inner.index->path_of_key(key), inner.index->children_of(key)};
  });
  if (known.deferred) return VanishOutcome::deferred;
  if (!known.record) return VanishOutcome::removed;
  if (!known.path) return VanishOutcome::deferred;
  std::vector<std::uint8_t> looked;  // what the removal is checked against; none for a folder
  if (known.record->is_folder) {
    // Walks a copy of the child list, because the calls below change the index.
    for (const auto& child : known.children) {
      auto info = state.engine().item_view(child);
      if (info && *info && !(*info)->trashed) {
        // The child lives on elsewhere: placed there before its old folder goes.
        HydrateList hydrate;
        apply_remote_item(state, child, 1, hydrate);
        if (state.local_steps.hydrate_kept_local) state.local_steps.hydrate_kept_local(std::move(hydrate));
        // Still here while its own change is in flight: it moves once that
        // lands; rescuing the folder now would send the child twice.
        const bool busy = (*info)->busy;
        const bool waits = state.with_inner([&](ProviderInner& inner) {
          if (!inner.index) return false;
          auto found = inner.index->items.find(child);
          return found != inner.index->items.end() && found->second.parent == key && (busy || found->second.pending_op);
        });
        if (waits) {
          state.add_retry_key(key);
          return VanishOutcome::deferred;
        }
        continue;
      }
      info = state.engine().item_view(child);
      // Trashed but with an operation still open: the outcome for the child is not settled, so the
      // folder waits with it.
      if (info && *info && (*info)->trashed && (*info)->busy) {
        state.add_retry_key(key);
        return VanishOutcome::deferred;
      }
      // A child answered with rescue does not stop the loop. It stays in the folder, and rescuing
      // the folder takes the children it still has along.
      if (remove_vanished_item(state, child) == VanishOutcome::deferred) {
        state.add_retry_key(key);
        return VanishOutcome::deferred;
      }
    }
  } else {
    // Gone already: what a rename over it in flight brings is not this
    // item's to remove.
    auto there = state.win().read_placeholder_state(*known.path);
    if (there && !*there) {
      forget_subtree(state, key);
      return VanishOutcome::removed;
    }
    if (there && (*there)->identity) looked = *(*there)->identity;
    // Another file was moved over this one here, not recorded yet: only the
    // record goes, and the moved file is looked at as the rename it is.
    if (!looked.empty() && moved_over_here(state, *known.path, key, looked)) {
      forget_subtree(state, key);
      state.add_retry_path(*known.path);
      return VanishOutcome::removed;
    }
    auto info = state.engine().item_view(key);
    // The engine has no view of the item at all while the file has content here, so removing it
    // could lose the last copy.
    if (info && !*info && there && (*there)->local) return VanishOutcome::rescue;
  }
  auto removed = state.delete_local(key, *known.path, looked);
  if (!removed) {
    if (removed.error().kind == ProviderErrorKind::occupied) state.add_retry_path(*known.path);
    // Already missing is what was wanted, so it goes on to drop the record. Other failures keep
    // record and key for a later round.
    if (removed.error().kind != ProviderErrorKind::missing) {
      state.add_retry_key(key);
      return VanishOutcome::deferred;
    }
  } else if (*removed == win::RemoveOutcome::kept || *removed == win::RemoveOutcome::not_empty) {
    return VanishOutcome::rescue;
  } else if (*removed == win::RemoveOutcome::in_use) {
    state.add_retry_key(key);
    return VanishOutcome::deferred;
  }
  forget_subtree(state, key);
  return VanishOutcome::removed;
}

// The waiting writes are kept by path, so finding one by item key means walking them all.
std::optional<std::string> pending_identity_path(ProviderState& state, const std::string& key) {
  return state.with_inner([&](ProviderInner& inner) -> std::optional<std::string> {
    for (const auto& [path, pending] : inner.pending_new_identities) {
      if (pending.created.item.key == key) return path;
    }
    return std::nullopt;
  });
}

// Queues a local item whose remote item is gone as a new one and gives its file the new identity.
// The parent is the override if there is one, else the old parent while it is still live, else the
// root. For a folder the children follow under its new key.
void rescue_item(ProviderState& state, const std::string& key, const std::optional<std::string>& parent_override) {
  // This item was queued anew before and only its identity write is outstanding; queueing again
  // would send it twice.
  if (pending_identity_path(state, key)) return;
  struct Known {
    std::optional<ItemRecord> record;
    std::optional<std::string> path;
    std::string root;
  };
  const Known known = state.with_inner([&](ProviderInner& inner) {
    if (!inner.index) return Known{};
    auto found = inner.index->items.find(key);
    if (found == inner.index->items.end()) return Known{};
    return Known{found->second, inner.index->path_of_key(key), inner.index->root_key};
  });
  if (!known.record || !known.path) return;
  const ItemRecord& record = *known.record;
  std::string parent = known.root;
  if (parent_override) {
    parent = *parent_override;
  } else if (record.parent && *record.parent != known.root) {
    auto info = state.engine().item_view(*record.parent);
    if (info && *info && !(*info)->trashed) parent = *record.parent;
  }
  bool copy_failed = false;
  auto queued = queue_again(state, record, parent, *known.path, copy_failed);
  if (copy_failed) {
    state.add_retry_path(*known.path);
    return;
  }
  if (!queued && queued.error().kind == Kind::not_found && parent != known.root) {
    auto info = state.engine().item_view(parent);
    // The root replaces the parent only when that parent is trashed or unknown to the engine. If
    // this cannot be shown, the error becomes busy and the item is tried again, so a passing
    // failure does not move it to the top.
    const bool gone = (info && *info && (*info)->trashed) || engine_never_heard_of(state, parent);
    if (gone) {
      queued = queue_again(state, record, known.root, *known.path, copy_failed);
      if (copy_failed) {
        state.add_retry_path(*known.path);
        return;
      }
    } else {
      queued = tl::unexpected(FfiError{Kind::busy});
    }
  }
  if (!queued) {
    const FfiError& error = queued.error();
    client::log::info(kRemoteTarget, "redden lukte nu niet",
                      {{"soort", client::account::ffi_error_kind_name(error.kind)}});
    state.note_path_failure(error, *known.path);
    // Where the user has to act first, trying the key each round would meet the same error.
    if (!waits_for_user(error.kind)) state.add_retry_key(key);
    return;
  }
  const std::string new_key = queued->item.key;
  if (!record.is_folder) state.add_notice(kNoticeLocalVersionKept);
  state.add_unit_to_send(win::first_component(new_key));
  const auto& apply_identity = state.local_steps.apply_new_identity;
  // Without the new identity the index does not have the folder under new_key, so its children
  // could not be found below.
  if (!apply_identity || !apply_identity(*known.path, key, new_key, queued->op_key)) return;
  if (record.is_folder) {
    auto children = state.with_inner([&](ProviderInner& inner) {
      return inner.index ? inner.index->children_of(new_key) : std::vector<std::string>{};
    });
    // The folder's new key is passed on as parent, so the tree keeps its shape.
    for (const auto& child : children) rescue_item(state, child, new_key);
    if (state.local_steps.handle_folder_children) state.local_steps.handle_folder_children(*known.path);
  }
}

namespace {

// A change of `key` that landed as `landed`: carried on as a new item, not
// yet known here, because the item was removed elsewhere.
bool carried_on_as_new(ProviderState& state, const std::string& key, const std::optional<ItemInfo>& landed) {
  if (!landed || landed->key == key || landed->trashed || !landed->parent_key) return false;
  // The old item must be shown to be gone: trashed, without a parent, or without a view. A failed
  // read gives false.
  auto info = state.engine().item_view(key);
  if (!info || (*info && !(*info)->trashed && (*info)->parent_key)) return false;
  return state.with_inner([&](ProviderInner& inner) { return inner.index && inner.index->items.count(landed->key) == 0; });
}

// The file a dropped creation merges into, placed here before under another
// name (its name was held by the creation): that placeholder goes, so the
// created file becomes the item. A folder, or a file with changes of its own,
// stays and the merge waits.
bool clear_merge_target(ProviderState& state, const std::string& key) {
  struct Placed {
    ItemRecord record;
    std::string path;
  };
  const auto placed = state.with_inner([&](ProviderInner& inner) -> std::optional<Placed> {
    if (!inner.index) return std::nullopt;
    auto found = inner.index->items.find(key);
    auto path = inner.index->path_of_key(key);
    if (found == inner.index->items.end() || !path) return std::nullopt;
    return Placed{found->second, *path};
  });
  // An operation of the target's own would be lost along with its placeholder.
  if (!placed || placed->record.is_folder || placed->record.pending_op || placed->record.change_op) return false;
  auto removed = state.delete_local(key, placed->path);
  // A file already missing counts as cleared; other errors, and outcomes such as kept or in_use,
  // leave the merge waiting.
  if (removed ? *removed != win::RemoveOutcome::removed : removed.error().kind != ProviderErrorKind::missing) {
    return false;
  }
  forget_subtree(state, key);
  return true;
}

}  // namespace

// Closes operations that have landed. A creation that landed under its own key is simply updated;
// one that landed under another key was merged, and the local entry takes over that key. A content
// change normally just clears its mark, unless it was carried on as a new item. Whatever cannot be
// settled keeps its mark and is seen again next round.
void settle_merges(ProviderState& state, HydrateList& hydrate) {
  struct Open {
    std::string key, op;
    bool change = false;  // a content change, not a creation
  };
  auto opens = state.with_inner([](ProviderInner& inner) {
    std::vector<Open> out;
    if (!inner.index) return out;
    // Collected beforehand because the loop below removes and renames entries in the index.
    for (const auto& [key, record] : inner.index->items) {
      if (record.pending_op) {
        out.push_back({key, *record.pending_op, false});
      } else if (record.change_op) {
        out.push_back({key, *record.change_op, true});
      }
    }
    return out;
  });
  auto clear_pending = [&](const std::string& key) {
    return state.with_inner([&](ProviderInner& inner) -> std::optional<ItemRecord> {
      if (!inner.index) return std::nullopt;
      auto found = inner.index->items.find(key);
      if (found == inner.index->items.end()) return std::nullopt;
      found->second.pending_op.reset();
      found->second.change_op.reset();
      return found->second;
    });
  };
  // An op still waiting in the outbox has not landed, and its item reads as
  // busy: only the others are read (a burst leaves thousands waiting).
  std::set<std::string> waiting;
  // Saves the engine call in a round with nothing open.
  if (opens.empty()) return;
  // If the list cannot be read the set stays empty; operations are then looked up one by one, and
  // the busy checks below still hold back open ones.
  if (auto ops = state.engine().list_upload_progress(std::nullopt)) {
    for (const auto& op : *ops) {
      if (sync::is_pending(static_cast<sync::OpState>(op.state))) waiting.insert(op.op_key);
    }
  }
  for (const auto& [key, op, change] : opens) {
    if (waiting.count(op) != 0) continue;
    auto landed = state.engine().op_item_view(op);
    if (!landed) {
      state.note_engine_error(landed.error());
      continue;
    }
    if (change && *landed && (*landed)->busy) continue;
    // Example: a change to A lands as B. If A is still live, B is a separate copy and A only loses
    // its mark. If A is gone and B is not in the index, the code runs on and A's file becomes B.
    if (change && !carried_on_as_new(state, key, *landed)) {
      // The change landed on the item itself, or went out as a copy beside
      // an item that is still there: what comes for the item applies again.
      clear_pending(key);
      state.add_retry_key(key);
      continue;
    }
    if (!*landed) {
      // The creation left no item. Only if the engine does not know the key either is the local
      // file queued anew; otherwise the mark stays and the question is asked again next round.
      if (engine_never_heard_of(state, key)) {
        clear_pending(key);
        rescue_item(state, key, std::nullopt);
      }
      continue;
    }
    const ItemInfo& info = **landed;
    if (info.busy) continue;
    if (info.key == key) {
      auto record = clear_pending(key);
      if (!record) continue;
      // Removed elsewhere since it landed: the change list passed it over
      // while its creation was open, so its removal is applied now.
      if (info.trashed || !info.parent_key) {
        apply_remote_item(state, key, 0, hydrate);
      } else {
        apply_remote_update(state, *record, info, 0, hydrate);
      }
      continue;
    }
    struct Known {
      std::optional<std::string> path;
      bool target_known = false;
    };
    const Known known = state.with_inner([&](ProviderInner& inner) {
      if (!inner.index) return Known{};
      return Known{inner.index->path_of_key(key), inner.index->items.count(info.key) != 0};
    });
    if (!known.path) continue;
    // Two entries cannot have the same key, so a target placed here earlier has to make way before
    // the entry is renamed.
    if (known.target_known && !clear_merge_target(state, info.key)) {
      client::log::info(kRemoteTarget, "samenvoeging: het doel staat al elders; wacht");
      continue;
    }
    // A folder has no content that could differ. A file still holds the bytes made here, which
    // need not equal the merged item's, so it is not marked in sync.
    const win::InSyncMode mode{info.is_folder ? win::InSyncMode::Tag::in_sync : win::InSyncMode::Tag::not_in_sync};
    // Disk before index: if this fails the entry keeps its old key and its mark, and the merge is
    // tried again next round.
    if (!state.win().set_identity(*known.path, identity_bytes(info.key, info.version), mode)) continue;
    // The entry keeps its older version, so the update step below (or its
    // retry) still gives it the merged item's name and place: a folder made
    // here as `Map` and merged into `map` must end as `map`.
    auto record = state.with_inner([&](ProviderInner& inner) -> std::optional<ItemRecord> {
      if (!inner.index || !rekey_entry(*inner.index, key, info.key)) return std::nullopt;
      ItemRecord& entry = inner.index->items.at(info.key);
      entry.pending_op.reset();
      entry.change_op.reset();
      return entry;
    });
    if (!record) continue;
    apply_remote_update(state, *record, info, 0, hydrate);
    // The merged folder may have children at the server that this side has not placed yet.
    if (info.is_folder) apply_remote_children(state, info.key, 0, hydrate);
  }
}

}  // namespace lockwren::provider
