/*
 * Turns what happened to a synced file on this machine into engine operations and matching index
 * records: changed content, a second file carrying the same identity, or a changed pin state. A
 * content change is copied to a temp file, compared with the engine's view, then queued as a
 * modification or, when there is nothing to modify, as a new file. In each of these flows the
 * engine accepts the operation first, and the placeholder and index follow. Work that cannot be
 * finished goes back on the state as a path or key to look at again, so these functions return no
 * errors.
 */
#include <lockwren/provider/local_modifications.hpp>

#include <system_error>
#include <utility>

#include <lockwren/client/log.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/provider/identity.hpp>
#include <lockwren/provider/item_index.hpp>
#include <lockwren/provider/local_changes.hpp>
#include <lockwren/provider/local_renames.hpp>
#include <lockwren/provider/remote_items.hpp>
#include <lockwren/provider/win/names.hpp>
#include <lockwren/provider/win/paths.hpp>
#include "log_targets.hpp"

namespace lockwren::provider {
namespace {

using Kind = FfiError::Kind;

// The error is swallowed on purpose: the file may never have been created, as after a failed copy,
// and a leftover must not stop the flow.
void drop_temp(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Without a rescue the content stays where it is and the path comes back.
void rescue_content(ProviderState& state, const std::string& path, const ItemRecord& record) {
  const auto& hooks = state.local_hooks;
  if (hooks && hooks->rescue) {
    hooks->rescue(state, path, record);
  } else {
    state.add_retry_path(path);
  }
}

// Does nothing when there is no index or the key is gone, so variables captured by the change keep
// the values they had before the call.
void update_record(ProviderState& state, const std::string& key, const std::function<void(ItemRecord&)>& change) {
  state.with_inner([&](ProviderInner& inner) {
    if (!inner.index) return;
    if (auto found = inner.index->items.find(key); found != inner.index->items.end()) change(found->second);
  });
}

}  // namespace

// Every exit after the copy must drop the temp file. The order of checks matters: a read-only unit
// only yields a notice, an unknown unit sends the content to rescue, and any other engine error
// falls through, to surface again at the later calls.
void record_local_modification(ProviderState& state, const std::string& path, const ItemRecord& record) {
  const std::string unit = win::first_component(record.key);
  auto read_only = state.engine().unit_is_read_only(unit);
  if (read_only && *read_only) {
    state.add_notice(kNoticeReadOnly);
    return;
  }
  if (!read_only && read_only.error().kind == Kind::not_found) {
    rescue_content(state, path, record);
    return;
  }
  // Hashing and queueing both use this copy, so they see the same bytes even if the user keeps
  // writing. The stamp ties later in-sync marks to the state that was copied.
  const auto tmp = state.next_temp_path();
  auto stamp = state.win().copy_to_temp(path, tmp);
  if (!stamp) {
    // A file that has vanished has no content left to record, so only other failures earn a retry.
    if (stamp.error().kind != ProviderErrorKind::missing) state.add_retry_path(path);
    drop_temp(tmp);
    return;
  }
  std::optional<ffi::ItemRecord> info;
  if (auto viewed = state.engine().item_view(record.key); viewed) info = std::move(*viewed);
  // Equal content needs no operation: the file just takes over the engine's version. Version 0 is
  // excluded, as it is what this code writes for items it has only just queued. A failed hash also
  // falls through to queueing.
  if (info && info->version != 0) {
    auto hash = state.engine().hash_local_file(tmp.string());
    if (hash && info->content_hash && *hash == *info->content_hash) {
      auto written = state.win().set_identity(path, identity_bytes(record.key, info->version),
                                              in_sync_if_unchanged(*stamp));
      if (written && *written) {
        // A version that also moved the file is the remote side's to apply:
        // claimed here, the file would stay where it is for good.
        auto parent = state.engine().visible_parent_key(record.key);
        const std::string safe = win::windows_safe_name(info->name);
        bool moved = false;
        update_record(state, record.key, [&](ItemRecord& r) {
          // Without a known parent the item counts as moved, the cautious choice. A local name
          // that is a numbered form of the safe name is not a rename.
          moved = !parent || *parent != r.parent || (r.name != safe && !win::is_numbered_form(r.name, safe));
          if (!moved) r.version = info->version;
          take_content_fields(r, *info);
        });
        if (moved) state.add_retry_key(record.key);
      } else {
        state.add_retry_path(path);
      }
      drop_temp(tmp);
      return;
    }
  }
  // Without a base version there is nothing to modify against, and the content goes straight to
  // the new-file path below.
  const BaseVersion base = base_version(state, record, info);
  if (base.found) {
    auto queued = state.engine().queue_modify(record.key, base.version, tmp.string());
    if (queued) {
      update_record(state, record.key, [&](ItemRecord& r) {
        take_content_fields(r, queued->item);
        r.change_op = queued->op_key;
      });
      // The change is already queued here, so a failed or refused mark loses nothing; the path is
      // merely looked at again.
      auto marked = state.win().set_in_sync(path, in_sync_if_unchanged(*stamp));
      if (!marked || !*marked) state.add_retry_path(path);
      state.add_unit_to_send(unit);
      drop_temp(tmp);
      return;
    }
    if (queued.error().kind != Kind::not_found) {
      client::log::info(kLocalTarget, "wijziging nu niet vastgelegd",
                        {{"soort", std::string(engine_kind_name(queued.error().kind))}});
      state.note_path_failure(queued.error(), path);
      drop_temp(tmp);
      return;
    }
    // The modification found no item, so the item's state decides: 2 hands the content to rescue,
    // 0 continues to a new file, and any other value or a failed query leaves the path for a
    // retry.
    auto presence = state.engine().item_state(record.key);
    if (presence && *presence == 2) {
      drop_temp(tmp);
      rescue_content(state, path, record);
      return;
    }
    if (!presence || *presence != 0) {
      state.add_retry_path(path);
      drop_temp(tmp);
      return;
    }
  }
  record_as_new_file(state, path, record, tmp, *stamp);
  drop_temp(tmp);
}

// Queues the content under the old record's parent and then moves the local file over to the new
// key. The temp file stays the caller's to drop. Without a parent or an index nothing is queued.
void record_as_new_file(ProviderState& state, const std::string& path, const ItemRecord& record,
                        const std::filesystem::path& tmp, const win::FileStamp& stamp) {
  if (!record.parent) return;
  auto root_key = state.with_inner([](ProviderInner& inner) -> std::optional<std::string> {
    if (!inner.index) return std::nullopt;
    return inner.index->root_key;
  });
  if (!root_key) return;
  auto created = queue_new_file_with_fallback(state, *record.parent, *root_key, record.name, tmp, false);
  if (!created) {
    state.note_path_failure(created.error(), path);
    return;
  }
  state.add_notice(kNoticeLocalVersionKept);
  // The unit comes from the created key, not the old one, because the fallback may have placed the
  // file elsewhere.
  state.add_unit_to_send(win::first_component(created->item.key));
  // Once the file carries the new key, the old key has no local file and is looked at again. After
  // a failed write the file still belongs to the old key, so that key is left alone.
  if (apply_new_identity(state, path, record.key, *created, in_sync_if_unchanged(stamp)) != IdentityWrite::failed) {
    state.add_retry_key(record.key);
  }
}

// The placeholder is written before the index, so the index never claims a key the file does not
// carry. A failure keeps the mode, old key and queued operation under the path, so the creation
// need not be queued again.
IdentityWrite apply_new_identity(ProviderState& state, const std::string& path, const std::string& old_key,
                                 const ffi::QueuedOp& created, win::InSyncMode mode) {
  auto written = state.win().set_identity(path, identity_bytes(created.item.key, 0), mode);
  if (!written) {
    client::log::info(kLocalTarget, "nieuwe identiteit lukte nu niet", {{"fout", written.error().text()}});
    state.with_inner([&](ProviderInner& inner) {
      inner.pending_new_identities.insert_or_assign(path, PendingNewIdentity{mode, old_key, created});
    });
    state.add_retry_path(path);
    return IdentityWrite::failed;
  }
  state.with_inner([&](ProviderInner& inner) {
    inner.pending_new_identities.erase(path);
    if (!inner.index || !rekey_entry(*inner.index, old_key, created.item.key)) return;
    auto& record = inner.index->items[created.item.key];
    // Matches the version 0 just written into the identity; the old item's version means nothing
    // for the new key.
    record.version = 0;
    take_content_fields(record, created.item);
  });
  if (!*written) {
    state.add_retry_path(path);
    return IdentityWrite::not_in_sync;
  }
  return IdentityWrite::in_sync;
}

// True only if the indexed path is a different one and the placeholder there still carries this
// key. If that file is gone or has another identity, this path is more likely a move than a copy,
// and the answer is false.
bool is_second_copy(ProviderState& state, const std::string& path, const std::string& key) {
  auto other = indexed_path_of(state, key);
  if (!other || win::same_path_key(*other, path)) return false;
  auto there = state.win().read_placeholder_state(*other);
  if (!there || !*there || !(*there)->is_placeholder || !(*there)->identity) return false;
  auto parsed = parse_identity(*(*there)->identity);
  return parsed && parsed->key == key;
}

namespace {

// The copy becomes a file of its own: queued as new where it stands and
// given the new node's identity. A failed identity write withdraws the
// creation, so the next look at the path starts afresh instead of queueing
// the copy twice; that look waits for a later round, since a file in use
// often stays so for a while.
void record_copy_as_new(ProviderState& state, const std::string& path) {
  const std::string name = last_component(path);
  auto parent_key = resolve_path_key(state, parent_path(path));
  auto root_key = state.with_inner([](ProviderInner& inner) -> std::optional<std::string> {
    if (!inner.index) return std::nullopt;
    return inner.index->root_key;
  });
  if (!parent_key || !root_key) {
    state.add_retry_path(path);
    return;
  }
  auto copied = queue_copy_as_new_file(state, path, *parent_key, *root_key, name, false);
  if (!copied) return;
  const ffi::QueuedOp& created = copied->created;
  // The engine may have put the item under the root instead of the requested parent, and the
  // record must follow: asked for parent A but created under the root, it is filed under the root
  // key.
  const std::string under = created.item.parent_key == *root_key ? *root_key : *parent_key;
  ItemRecord record = record_from_item(created.item, under, name);
  record.pending_op = created.op_key;
  auto written = state.win().set_identity(path, identity_bytes(created.item.key, 0),
                                          in_sync_if_unchanged(copied->stamp));
  // The index is touched only once the identity write succeeded. On either failure the index entry
  // is removed and the queued creation cancelled.
  if (!written || !upsert_record(state, std::move(record))) {
    client::log::info(kLocalTarget, "tweede kopie nu niet vastgelegd",
                      {{"fout", written ? std::string("index") : written.error().text()}});
    forget_subtree(state, created.item.key);
    if (auto cancelled = state.engine().cancel_outbox_op(created.op_key); !cancelled) {
      state.note_engine_error(cancelled.error());
    }
    state.add_waiting_path(path);
    return;
  }
  client::log::info(kLocalTarget, "tweede kopie als nieuw bestand vastgelegd");
  if (!*written) state.add_retry_path(path);
  state.add_unit_to_send(win::first_component(created.item.key));
}

}  // namespace

void handle_second_copy(ProviderState& state, const std::string& path) {
  auto current = state.win().read_placeholder_state(path);
  if (!current || !*current || !(*current)->is_placeholder || !(*current)->identity) return;
  if (!parse_identity(*(*current)->identity)) return;
  // Folders are never copied with their identity; one that is stays as it is.
  if ((*current)->is_dir) {
    client::log::info(kLocalTarget, "tweede kopie blijft staan (eigen wijziging of inhoud)");
    return;
  }
  record_copy_as_new(state, path);
}

// Stores the pin choice in the engine, then applies it to every file below the item. Files to
// download are only appended to the fetch list; releasing happens here.
void apply_pin_change(ProviderState& state, const std::string& path, std::vector<std::string>& fetch_list) {
  auto current = state.win().read_placeholder_state(path);
  if (!current || !*current || !(*current)->is_placeholder || !(*current)->identity) return;
  auto identity = parse_identity(*(*current)->identity);
  if (!identity) return;
  // Pinned wins if both flags are set, giving 1; unpinned alone gives 0, and neither gives 2.
  const bool pinned = (*current)->pinned;
  const bool unpinned = (*current)->unpinned;
  // The engine's codes: 0 online only, 1 kept local, 2 inherited.
  const std::uint8_t policy = pinned ? 1 : unpinned ? 0 : 2;
  if (auto stored = state.engine().set_node_policy(identity->key, policy); !stored) {
    state.note_engine_error(stored.error());
    state.add_retry_path(path);
    return;
  }
  // An inherited policy is stored but starts no download or release.
  if (!pinned && !unpinned) return;
  // The paths are collected first, so the slower file and engine calls below run outside the state
  // access.
  auto files = state.with_inner([&](ProviderInner& inner) -> std::vector<std::pair<std::string, std::string>> {
    if (!inner.index) return {};
    auto keys = inner.index->subtree_keys(identity->key);
    if (!keys) return {};
    return files_with_paths(*inner.index, std::move(*keys));
  });
  for (const auto& [key, at] : files) {
    auto there = state.win().read_placeholder_state(at);
    if (!there || !*there) continue;
    const bool hydrated = (*there)->local;
    if (pinned) {
      if (!hydrated) fetch_list.push_back(at);
      continue;
    }
    // The engine is told the content is present before being asked whether it may go. The flag
    // returns to false only after a real dehydration, so a refused or failed release leaves it
    // true.
    if (!hydrated) continue;
    (void)state.engine().set_node_materialized(key, true);
    auto releasable = state.engine().may_release(key);
    if (!releasable || !*releasable) continue;
    auto freed = state.win().dehydrate_file(at);
    if (freed && *freed == win::DehydrateOutcome::dehydrated) (void)state.engine().set_node_materialized(key, false);
  }
}

}  // namespace lockwren::provider
