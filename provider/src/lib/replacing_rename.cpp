#include <lockwren/provider/replacing_rename.hpp>

#include <algorithm>
#include <system_error>

#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/provider_calls.hpp>
#include <lockwren/provider/callbacks.hpp>
#include <lockwren/provider/holds.hpp>
#include <lockwren/provider/identity.hpp>
#include <lockwren/provider/local_changes.hpp>
#include <lockwren/provider/local_renames.hpp>
#include <lockwren/provider/win/names.hpp>

namespace lockwren::provider {
namespace {

enum class Shown { unreadable, nothing, item, other };

// What stands at path: the item's placeholder (the rename has happened on
// disk), nothing, or another file.
Shown shown_at(ProviderState& state, const std::string& path, const std::string& key) {
  auto there = state.win().read_placeholder_state(path);
  if (!there) return Shown::unreadable;
  if (!*there) return Shown::nothing;
  if (!(*there)->identity) return Shown::other;
  auto parsed = parse_identity(*(*there)->identity);
  return parsed && parsed->key == key ? Shown::item : Shown::other;
}

// Deletes the moved item's node, or withdraws its creation when it never
// landed. A deletion that cannot be queued now is left to the round: the
// rename itself is recorded.
void retire_moved_node(ProviderState& state, const ItemRecord& moved) {
  std::optional<ffi::ItemRecord> info;
  if (auto viewed = state.engine().item_view(moved.key); viewed) info = std::move(*viewed);
  if (info && info->busy && info->version == 0) {
    if (auto op = moved.pending_op ? moved.pending_op : open_creation_of(state, moved.key)) {
      if (auto cancelled = state.engine().cancel_outbox_op(*op); !cancelled) state.note_engine_error(cancelled.error());
      return;
    }
  }
  if (!info || info->version == 0) return;
  const BaseVersion base = base_version(state, moved, info);
  const std::uint64_t on = base.found ? base.version : info->version;
  if (auto queued = state.engine().queue_delete_tree(moved.key, on); !queued) {
    state.note_engine_error(queued.error());
    retry_deletion(state, moved.key, on);
  }
}

void wait_for_replacement(ProviderState& state, const std::string& path, const ItemRecord& moved) {
  state.with_inner([&](ProviderInner& inner) {
    auto& waiting = inner.waiting_replacements[path];
    std::erase_if(waiting, [&](const ItemRecord& entry) { return entry.key == moved.key; });
    waiting.push_back(moved);
  });
}

// Items that waited to replace the file at path, now shown by another: each
// one no longer at its old place while path still shows the other was
// renamed over in turn, and is gone. Path is read after the old place: one
// renamed there since the caller looked is the file there, not gone.
void retire_replaced_in_turn(ProviderState& state, const std::string& path, const std::string& shown) {
  auto waiting = state.with_inner([&](ProviderInner& inner) {
    auto found = inner.waiting_replacements.find(path);
    if (found == inner.waiting_replacements.end()) return std::vector<ItemRecord>{};
    auto out = std::move(found->second);
    inner.waiting_replacements.erase(found);
    return out;
  });
  for (const ItemRecord& earlier : waiting) {
    if (earlier.key == shown) continue;
    auto old_place = indexed_path_of(state, earlier.key);
    if (!old_place || shown_at(state, *old_place, earlier.key) != Shown::nothing) continue;
    if (shown_at(state, path, shown) != Shown::item) continue;
    retire_moved_node(state, earlier);
    forget_subtree(state, earlier.key);
  }
}

// The other places where the moved item waits to replace a file.
std::vector<std::string> waiting_places(ProviderState& state, const std::string& moved_key, const std::string& path) {
  return state.with_inner([&](ProviderInner& inner) {
    std::vector<std::string> out;
    for (const auto& [place, waiting] : inner.waiting_replacements) {
      if (win::same_path_key(place, path)) continue;
      if (std::any_of(waiting.begin(), waiting.end(), [&](const ItemRecord& entry) { return entry.key == moved_key; })) {
        out.push_back(place);
      }
    }
    return out;
  });
}

}  // namespace

std::optional<Refusal> replace_by_rename(ProviderState& state, const ItemRecord& moved, const ItemRecord& occupant,
                                         const std::string& target_folder, const std::string& name) {
  std::lock_guard settling(state.replacement_lock);
  if (!indexed_path_of(state, moved.key)) return Refusal::TryLater;
  const std::string new_path = join_path(target_folder, name);
  // Announced but not carried out yet: queueing now would send the
  // replacement even when the rename then fails. The target is looked at
  // again, and the watcher reports it once the rename happened.
  if (shown_at(state, new_path, moved.key) != Shown::item) {
    wait_for_replacement(state, new_path, moved);
    state.add_retry_path(new_path);
    return std::nullopt;
  }
  retire_replaced_in_turn(state, new_path, moved.key);
  auto occupant_info = state.engine().item_view(occupant.key);
  if (!occupant_info || !*occupant_info || (*occupant_info)->trashed) return Refusal::TryLater;
  if (auto read_only = state.engine().unit_is_read_only(win::first_component(occupant.key)); read_only && *read_only) {
    return Refusal::ReadOnly;
  }
  auto parked = state.with_inner([&](ProviderInner& inner) -> std::optional<std::uint64_t> {
    auto found = inner.parked_items.find(occupant.key);
    if (found == inner.parked_items.end()) return std::nullopt;
    return found->second.second;
  });
  std::uint64_t base = 0;
  if (parked) {
    base = *parked;
  } else {
    const BaseVersion found = base_version(state, occupant, *occupant_info);
    if (!found.found) return Refusal::TryLater;
    base = found.version;
  }
  const auto tmp = state.next_temp_path();
  auto drop_temp = [&] {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
  };
  auto retire = [&] {
    retire_moved_node(state, moved);
    forget_subtree(state, moved.key);
  };
  auto stamp = state.win().copy_to_temp(new_path, tmp);
  // Recorded meanwhile by another thread that saw the same rename.
  if (!indexed_path_of(state, moved.key) || !indexed_record(state, occupant.key)) {
    drop_temp();
    return Refusal::TryLater;
  }
  // A callback may have put it back to wait here since it was looked at.
  state.with_inner([&](ProviderInner& inner) {
    auto found = inner.waiting_replacements.find(new_path);
    if (found == inner.waiting_replacements.end()) return;
    std::erase_if(found->second, [&](const ItemRecord& entry) { return entry.key == moved.key; });
    if (found->second.empty()) inner.waiting_replacements.erase(found);
  });
  // Replaced in turn by a later rename over the same name (which also ends
  // a fetch for the copy): the copy may hold the later file's bytes. The
  // moved item is gone; the later one is looked at as its own replacement of
  // the occupant.
  const Shown now = shown_at(state, new_path, moved.key);
  if (now == Shown::other) {
    drop_temp();
    retire();
    state.add_retry_path(new_path);
    return std::nullopt;
  }
  if (!stamp || now != Shown::item) {
    drop_temp();
    wait_for_replacement(state, new_path, moved);
    return Refusal::TryLater;
  }
  auto modified = state.engine().queue_modify(occupant.key, base, tmp.string());
  if (!modified) {
    drop_temp();
    return refusal_from_engine_error(state, occupant.key, modified.error());
  }
  retire();
  state.with_inner([&](ProviderInner& inner) {
    if (!inner.index) return;
    if (auto found = inner.index->items.find(occupant.key); found != inner.index->items.end()) {
      take_content_fields(found->second, modified->item);
      found->second.version = base;
      found->second.change_op = modified->op_key;
    }
    if (!parked) inner.queued_identity_keys.insert(occupant.key);
    inner.queued_identity_writes.insert_or_assign(
        new_path, QueuedIdentityWrite{format_identity(occupant.key, base), *stamp, moved.key});
  });
  // Already let move on over another file that still shows: the occupant's
  // identity goes along, so that move is the occupant's. Where nothing shows,
  // the file there was replaced and left with the moved one: that place is
  // looked at again, or nothing may ever retire the file it held.
  for (const std::string& place : waiting_places(state, moved.key, new_path)) {
    if (shown_at(state, place, moved.key) == Shown::nothing) {
      state.add_retry_path(place);
      continue;
    }
    state.with_inner([&](ProviderInner& inner) {
      inner.queued_identity_writes.insert_or_assign(
          place, QueuedIdentityWrite{format_identity(occupant.key, base), *stamp, moved.key});
    });
    state.add_retry_path(place);
  }
  state.add_retry_path(new_path);
  state.add_unit_to_send(win::first_component(occupant.key));
  drop_temp();
  return std::nullopt;
}

void retire_vacated(ProviderState& state, const std::string& path) {
  auto waiting = state.with_inner([&](ProviderInner& inner) {
    auto found = inner.waiting_replacements.find(path);
    if (found == inner.waiting_replacements.end()) return std::vector<ItemRecord>{};
    return found->second;
  });
  if (waiting.empty() || shown_at(state, path, {}) != Shown::nothing) return;
  state.with_inner([&](ProviderInner& inner) { inner.waiting_replacements.erase(path); });
  auto key = state.with_inner([&](ProviderInner& inner) -> std::optional<std::string> {
    if (!inner.index) return std::nullopt;
    return inner.index->key_of_path(path);
  });
  if (!key || std::any_of(waiting.begin(), waiting.end(), [&](const ItemRecord& entry) { return entry.key == *key; })) {
    return;
  }
  auto replaced = indexed_record(state, *key);
  if (!replaced || replaced->is_folder) return;
  retire_moved_node(state, *replaced);
  forget_subtree(state, *key);
}

namespace {

// When another file is recorded where the placeholder of `moved` stands at
// rel (moved over it, not yet looked at), settles that move now. False when
// there was none or it could not be settled.
bool settle_move_over(ProviderState& state, const ItemIdentity& moved, const std::string& rel) {
  const bool over_another = state.with_inner([&](ProviderInner& inner) {
    if (!inner.index) return false;
    auto there = inner.index->key_of_path(rel);
    if (!there || *there == moved.key) return false;
    auto occupant = inner.index->items.find(*there);
    auto record = inner.index->items.find(moved.key);
    return occupant != inner.index->items.end() && !occupant->second.is_folder && record != inner.index->items.end() &&
           !record->second.is_folder;
  });
  return over_another && !rename_item(state, moved.key, moved.version, parent_path(rel), last_component(rel));
}

// The identity the placeholder at rel carries now, when the callback was
// given that of a file moved over the item recorded there and retired since:
// the callback read it before the occupant's identity was written.
std::optional<std::vector<std::uint8_t>> written_over_retired(ProviderState& state, const ItemIdentity& given,
                                                              const std::string& rel) {
  const auto recorded = state.with_inner([&](ProviderInner& inner) -> std::optional<std::string> {
    if (!inner.index || inner.index->items.count(given.key) != 0) return std::nullopt;
    return inner.index->key_of_path(rel);
  });
  if (!recorded) return std::nullopt;
  auto shown = state.win().read_placeholder_state(rel);
  if (!shown || !*shown || !(*shown)->identity) return std::nullopt;
  auto parsed = parse_identity(*(*shown)->identity);
  if (!parsed || parsed->key != *recorded) return std::nullopt;
  return *(*shown)->identity;
}

}  // namespace

IdentityInEffect identity_in_effect(ProviderState& state, std::span<const std::uint8_t> identity,
                                    const std::string& path) {
  std::lock_guard settled(state.replacement_lock);
  IdentityInEffect out{std::vector<std::uint8_t>(identity.begin(), identity.end()), std::nullopt};
  const auto rel = relative_to_root(state, path);
  const auto parsed = parse_identity(identity);
  if (!rel || rel->empty() || !parsed) return out;
  out.queued = take_queued_identity(state, *rel);
  if (!out.queued) {
    if (!settle_move_over(state, *parsed, *rel)) {
      if (auto now = written_over_retired(state, *parsed, *rel)) out.identity = std::move(*now);
      return out;
    }
    out.queued = take_queued_identity(state, *rel);
    if (!out.queued) return out;
  }
  out.identity.assign(out.queued->identity.begin(), out.queued->identity.end());
  return out;
}

void settle_replaced_target(ProviderState& state, const std::string& path) {
  const auto rel = relative_to_root(state, path);
  if (!rel || rel->empty()) return;
  auto there = state.win().read_placeholder_state(*rel);
  if (!there || !*there || !(*there)->identity) return;
  if (auto parsed = parse_identity(*(*there)->identity)) (void)settle_move_over(state, *parsed, *rel);
}

void put_back_identity_write(ProviderState& state, const IdentityInEffect& effect, const std::string& path) {
  if (!effect.queued) return;
  const auto rel = relative_to_root(state, path);
  if (!rel) return;
  const auto occupant = parse_identity(effect.identity);
  state.with_inner([&](ProviderInner& inner) {
    if (occupant) inner.queued_identity_keys.insert(occupant->key);
    inner.queued_identity_writes.insert_or_assign(*rel, *effect.queued);
  });
  state.add_retry_path(*rel);
}

}  // namespace lockwren::provider
