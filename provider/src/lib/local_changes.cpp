#include <lockwren/provider/local_changes.hpp>
#include <lockwren/provider/remote_items.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <lockwren/client/in_parallel.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/core/utf8.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/platform/cf/windows_names.hpp>
#include <lockwren/provider/holds.hpp>
#include <lockwren/provider/local_modifications.hpp>
#include <lockwren/provider/local_renames.hpp>
#include <lockwren/provider/replacing_rename.hpp>
#include <lockwren/provider/win/names.hpp>
#include <lockwren/provider/win/paths.hpp>
#include "log_targets.hpp"

namespace lockwren::provider {

using Kind = FfiError::Kind;

std::string last_component(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_path(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string join_path(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

std::vector<std::uint8_t> identity_bytes(std::string_view key, std::uint64_t version) {
  const std::string text = format_identity(key, version);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

win::InSyncMode in_sync_if_unchanged(const win::FileStamp& stamp) {
  return win::InSyncMode{win::InSyncMode::Tag::in_sync_if_unchanged, stamp.size, stamp.last_write};
}

std::optional<std::string> resolve_path_key(ProviderState& state, const std::string& path) {
  return state.with_inner([&](ProviderInner& inner) -> std::optional<std::string> {
    if (!inner.index) return std::nullopt;
    return inner.index->key_of_path(path);
  });
}

std::optional<std::string> indexed_path_of(ProviderState& state, const std::string& key) {
  return state.with_inner([&](ProviderInner& inner) -> std::optional<std::string> {
    if (!inner.index) return std::nullopt;
    return inner.index->path_of_key(key);
  });
}

std::optional<ItemRecord> indexed_record(ProviderState& state, const std::string& key) {
  return state.with_inner([&](ProviderInner& inner) -> std::optional<ItemRecord> {
    if (!inner.index) return std::nullopt;
    auto found = inner.index->items.find(key);
    if (found == inner.index->items.end()) return std::nullopt;
    return found->second;
  });
}

std::optional<std::string> indexed_child_key(ProviderState& state, const std::string& parent_key,
                                             const std::string& name) {
  return state.with_inner([&](ProviderInner& inner) -> std::optional<std::string> {
    if (!inner.index) return std::nullopt;
    return inner.index->child_key(parent_key, name);
  });
}

void take_content_fields(ItemRecord& record, const ffi::ItemRecord& item) {
  record.content_hash = item.content_hash.value_or("");
  record.size = item.size;
  record.modified = item.modified_ms > 0 ? static_cast<std::uint64_t>(item.modified_ms) : 0;
}

bool upsert_record(ProviderState& state, ItemRecord record) {
  return state.with_inner([&](ProviderInner& inner) {
    if (!inner.index) return false;
    put_record(*inner.index, std::move(record));
    return true;
  });
}

void forget_subtree(ProviderState& state, const std::string& key) {
  state.with_inner([&](ProviderInner& inner) {
    if (!inner.index) return;
    auto removed = remove_subtree(*inner.index, key);
    if (!removed.empty()) retry_numbered_children(inner, removed.back());
  });
}

tl::expected<std::optional<ffi::ItemRecord>, Refusal> engine_item_or_forget(ProviderState& state,
                                                                            const std::string& key) {
  constexpr std::uint8_t kNeverHeard = 2;
  auto viewed = state.engine().item_view(key);
  if (!viewed) {
    state.note_engine_error(viewed.error());
    return tl::unexpected(Refusal::TryLater);
  }
  if (*viewed) return std::move(*viewed);
  auto presence = state.engine().item_state(key);
  if (!presence || *presence != kNeverHeard) return tl::unexpected(Refusal::TryLater);
  forget_subtree(state, key);
  return std::optional<ffi::ItemRecord>{};
}

std::string unit_of_new_child(ProviderState& state, const std::string& parent_key) {
  auto record = indexed_record(state, parent_key);
  if (record && record->mount) return *record->mount;
  return win::first_component(parent_key);
}

UnitAccess parent_unit_access(ProviderState& state, const std::string& unit) {
  auto read_only = state.engine().unit_is_read_only(unit);
  if (read_only) return *read_only ? UnitAccess::read_only : UnitAccess::writable;
  return read_only.error().kind == Kind::not_found ? UnitAccess::unknown : UnitAccess::writable;
}

namespace {

EngineAnswer<ffi::QueuedOp> with_root_fallback(
    ProviderState& state, const std::string& parent_key, const std::string& root_key,
    const std::function<EngineAnswer<ffi::QueuedOp>(const std::string&)>& queue) {
  auto queued = queue(parent_key);
  if (queued || queued.error().kind != Kind::not_found || parent_key == root_key) return queued;
  auto info = state.engine().item_view(parent_key);
  auto presence = state.engine().item_state(parent_key);
  const bool never_heard = presence && *presence == 2;
  const bool trashed = info && *info && (*info)->trashed;
  if (never_heard || trashed) return queue(root_key);
  return tl::unexpected(FfiError{Kind::busy, 0, {}});
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// A new item gone before it became a placeholder: withdrawn, since a
// creation nobody keeps would land and be placed again on every device.
void withdraw_vanished_creation(ProviderState& state, const ffi::QueuedOp& created) {
  forget_subtree(state, created.item.key);
  if (auto cancelled = state.engine().cancel_outbox_op(created.op_key); !cancelled) {
    state.note_engine_error(cancelled.error());
  }
}

// A new item left unconverted for another try: a removal meanwhile goes
// unreported (no callback), so the look that finds nothing acts on it.
void keep_unplaced(ProviderState& state, const std::string& path, const std::string& key) {
  state.with_inner([&](ProviderInner& inner) { inner.unplaced_creations.insert_or_assign(win::path_key(path), key); });
}

void forget_unplaced(ProviderState& state, const std::string& path) {
  state.with_inner([&](ProviderInner& inner) { inner.unplaced_creations.erase(win::path_key(path)); });
}

// A new item removed while its conversion waited: its creation withdrawn,
// or, once it landed, its deletion queued. Looked at again while the
// creation commits or its landing is still to be pulled, so that the item
// stays in the index meanwhile and no remote pass places it again; and
// while the index still files children under it: a folder moved away
// (no callback tells of that either) takes them along, and they are
// recorded in their new place first. False when no such item is recorded
// at path.
bool withdraw_unplaced_creation(ProviderState& state, const std::string& path) {
  const std::string at = win::path_key(path);
  bool has_children = false;
  auto key = state.with_inner([&](ProviderInner& inner) -> std::optional<std::string> {
    auto found = inner.unplaced_creations.find(at);
    if (found == inner.unplaced_creations.end()) return std::nullopt;
    std::optional<std::string> key = found->second;
    if (!inner.index || inner.index->key_of_path(path) != key) {
      inner.unplaced_creations.erase(found);
      return std::nullopt;
    }
    has_children = !inner.index->children_of(*key).empty();
    return key;
  });
  if (!key) return false;
  const auto later = [&] {
    state.add_retry_path(path);
    return true;
  };
  if (has_children) return later();
  if (auto op = open_creation_of(state, *key)) {
    if (auto cancelled = state.engine().cancel_outbox_op(*op); !cancelled) {
      state.note_engine_error(cancelled.error());
      return later();
    }
  }
  auto info = state.engine().item_view(*key);
  if (!info) {
    state.note_engine_error(info.error());
    return later();
  }
  if (*info && (*info)->version == 0) return later();
  if (*info) {
    if (auto queued = state.engine().queue_delete_tree(*key, (*info)->version); !queued) {
      state.note_engine_error(queued.error());
      retry_deletion(state, *key, (*info)->version);
    }
  }
  forget_unplaced(state, path);
  forget_subtree(state, *key);
  return true;
}

struct TempCopy {
  std::filesystem::path path;
  win::FileStamp stamp;
};

// A consistent copy of the file in a new temporary file, or nothing after
// filing the path (a file that is gone is not filed).
std::optional<TempCopy> copy_for_queueing(ProviderState& state, const std::string& path) {
  auto tmp = state.next_temp_path();
  auto stamp = state.win().copy_to_temp(path, tmp);
  if (!stamp) {
    remove_quietly(tmp);
    if (stamp.error().kind != ProviderErrorKind::missing) state.add_retry_path(path);
    return std::nullopt;
  }
  return TempCopy{std::move(tmp), *stamp};
}

}  // namespace

std::optional<std::string> open_creation_of(ProviderState& state, const std::string& key) {
  auto ops = state.engine().list_upload_progress(std::nullopt);
  if (!ops) return std::nullopt;
  auto creations = ffi::open_creations(*ops);
  auto found = creations.find(key);
  if (found == creations.end()) return std::nullopt;
  return found->second;
}

EngineAnswer<ffi::QueuedOp> queue_new_folder_with_fallback(ProviderState& state, const std::string& parent_key,
                                                           const std::string& root_key, const std::string& name) {
  return with_root_fallback(state, parent_key, root_key,
                            [&](const std::string& parent) { return state.engine().queue_new_folder(parent, name); });
}

EngineAnswer<ffi::QueuedOp> queue_new_file_with_fallback(ProviderState& state, const std::string& parent_key,
                                                         const std::string& root_key, const std::string& name,
                                                         const std::filesystem::path& source, bool fold_repeats) {
  return with_root_fallback(state, parent_key, root_key, [&](const std::string& parent) {
    return state.engine().queue_new_file(parent, name, source.string(), fold_repeats);
  });
}

std::optional<ffi::QueuedOp> check_create_result(ProviderState& state, EngineAnswer<ffi::QueuedOp> result,
                                                 const std::string& path) {
  if (result) return std::move(*result);
  client::log::info(kLocalTarget, "aanmaken lukte niet",
                    {{"soort", std::string(engine_kind_name(result.error().kind))}});
  state.note_path_failure(result.error(), path);
  return std::nullopt;
}

std::optional<QueuedCopy> queue_copy_as_new_file(ProviderState& state, const std::string& path,
                                                 const std::string& parent_key, const std::string& root_key,
                                                 const std::string& name, bool fold_repeats) {
  auto copy = copy_for_queueing(state, path);
  if (!copy) return std::nullopt;
  auto queued = queue_new_file_with_fallback(state, parent_key, root_key, name, copy->path, fold_repeats);
  remove_quietly(copy->path);
  auto created = check_create_result(state, std::move(queued), path);
  if (!created) return std::nullopt;
  return QueuedCopy{std::move(*created), copy->stamp};
}

void handle_folder_children(ProviderState& state, const std::string& path) {
  auto entries = state.win().list_directory(path);
  if (!entries) return;
  for (const auto& entry : *entries) handle_local_change(state, join_path(path, entry.name), false);
}

void write_queued_identity(ProviderState& state, const std::string& path) {
  auto queued = state.with_inner([&](ProviderInner& inner) -> std::optional<QueuedIdentityWrite> {
    auto found = inner.queued_identity_writes.find(path);
    if (found == inner.queued_identity_writes.end()) return std::nullopt;
    return found->second;
  });
  if (!queued) return;
  const std::vector<std::uint8_t> bytes(queued->identity.begin(), queued->identity.end());
  auto parsed = parse_identity(bytes);
  auto there = state.win().read_placeholder_state(path);
  // Nothing shown may be a rename over it in flight: written now, the
  // identity would land unchecked on the file that comes.
  if (!there || !*there) {
    state.add_retry_path(path);
    return;
  }
  // Another item renamed over it since: that one keeps its own identity and
  // is looked at as a replacement of its own.
  if ((*there)->identity) {
    auto shown = parse_identity(*(*there)->identity);
    if (shown && shown->key != queued->shown && !(parsed && shown->key == parsed->key)) {
      (void)take_queued_identity(state, path);
      return;
    }
  }
  // Checked again as it is written: a rename over it may come in between.
  std::span<const std::uint8_t> over;
  if ((*there)->identity) over = *(*there)->identity;
  auto written = state.win().set_identity(path, bytes, in_sync_if_unchanged(queued->stamp), over);
  if (!written) {
    if (written.error().kind == ProviderErrorKind::occupied) {
      (void)take_queued_identity(state, path);
    } else {
      state.add_retry_path(path);
    }
    return;
  }
  (void)take_queued_identity(state, path);
}

std::optional<QueuedIdentityWrite> take_queued_identity(ProviderState& state, const std::string& path) {
  return state.with_inner([&](ProviderInner& inner) -> std::optional<QueuedIdentityWrite> {
    auto found = inner.queued_identity_writes.find(path);
    if (found == inner.queued_identity_writes.end()) return std::nullopt;
    auto taken = std::move(found->second);
    inner.queued_identity_writes.erase(found);
    const std::vector<std::uint8_t> bytes(taken.identity.begin(), taken.identity.end());
    if (auto parsed = parse_identity(bytes)) inner.queued_identity_keys.erase(parsed->key);
    return taken;
  });
}

namespace {

// A child the new local item could take over: same kind, shown under this
// name, not shown by a placeholder yet, no deletion waiting.
bool may_adopt(ProviderState& state, const ffi::ItemRecord& child, const std::string& name, bool is_folder) {
  if (child.is_folder != is_folder) return false;
  if (win::windows_safe_name(child.name) != name) return false;
  const bool shown = state.with_inner(
      [&](ProviderInner& inner) { return inner.index && inner.index->items.count(child.key) != 0; });
  return !shown && !state.is_deletion_pending(child.key);
}

// Whether a recent listing of the folder already shows that no child can be
// taken over. Many new files in one folder would otherwise each list all the
// others (which the index holds) and the cost per file would grow with the
// folder. A listing counts only while the feed stands where it stood, so no
// remote arrival is missed; one with a candidate is never trusted.
bool recent_listing_rules_out(ProviderState& state, const std::string& parent_key, const std::string& name,
                              bool is_folder, const std::optional<std::string>& cursor) {
  if (!cursor) return false;
  auto candidates = state.with_inner([&](ProviderInner& inner) -> std::optional<std::vector<std::string>> {
    const auto& kept = inner.child_listing;
    if (!kept || kept->parent_key != parent_key || kept->feed_cursor != *cursor ||
        kept->stale(std::chrono::steady_clock::now())) {
      return std::nullopt;
    }
    std::vector<std::string> keys;
    const auto [first, last] = kept->by_shown_name.equal_range(name);
    for (auto it = first; it != last; ++it) {
      const auto& [key, folder] = it->second;
      if (folder == is_folder && !(inner.index && inner.index->items.count(key) != 0)) keys.push_back(key);
    }
    return keys;
  });
  if (!candidates) return false;
  return std::none_of(candidates->begin(), candidates->end(),
                      [&](const std::string& key) { return !state.is_deletion_pending(key); });
}

}  // namespace

bool adopt_remote_child(ProviderState& state, const std::string& parent_key, const std::string& name,
                        const std::string& path, bool is_folder) {
  std::optional<std::string> cursor;
  if (auto at = state.engine().changes_feed_cursor()) cursor = std::move(*at);
  if (recent_listing_rules_out(state, parent_key, name, is_folder, cursor)) return false;
  const auto taken = std::chrono::steady_clock::now();
  auto children = state.engine().list_children(parent_key);
  if (!children) return false;
  std::optional<ProviderInner::ChildListing> listing;
  if (cursor) {
    listing.emplace(ProviderInner::ChildListing{parent_key, *cursor, taken, {}});
    for (const auto& child : *children) {
      listing->by_shown_name.emplace(win::windows_safe_name(child.name), std::make_pair(child.key, child.is_folder));
    }
  }
  state.with_inner([&](ProviderInner& inner) {
    ++inner.child_listings_made;
    inner.child_listing = std::move(listing);
  });
  for (const auto& child : *children) {
    if (!may_adopt(state, child, name, is_folder)) continue;
    // What adopting queues comes after the burst's earlier new files.
    queue_new_file_batch(state);
    if (is_folder) {
      auto converted = state.win().convert_to_placeholder(path, identity_bytes(child.key, child.version),
                                                          win::InSyncMode{});
      if (!converted) return false;
      ItemRecord record = record_from_item(child, parent_key, name);
      if (child.version == 0) record.pending_op = open_creation_of(state, child.key);
      if (!upsert_record(state, std::move(record))) return false;
      state.add_retry_key(child.key);
      handle_folder_children(state, path);
      return true;
    }
    const auto& hooks = state.local_hooks;
    if (!hooks || !hooks->adopt_local_file || !hooks->adopt_local_file(state, child, path)) continue;
    state.add_retry_key(child.key);
    return true;
  }
  return false;
}

void place_new_file(ProviderState& state, const std::string& path, const std::string& parent_key,
                    const ffi::QueuedOp& created, const win::FileStamp& stamp, bool mark_materialized) {
  ItemRecord record = record_from_item(created.item, parent_key, last_component(path));
  record.pending_op = created.op_key;
  if (!upsert_record(state, std::move(record))) {
    state.add_retry_path(path);
    return;
  }
  if (mark_materialized) (void)state.engine().set_node_materialized(created.item.key, true);
  auto converted = state.win().convert_to_placeholder(path, identity_bytes(created.item.key, 0),
                                                      in_sync_if_unchanged(stamp));
  if (!converted && converted.error().kind == ProviderErrorKind::missing) {
    client::log::info(kLocalTarget, "nieuw bestand verdween voor het een plaatshouder werd");
    withdraw_vanished_creation(state, created);
  } else if (!converted || !*converted) {
    keep_unplaced(state, path, created.item.key);
    state.add_retry_path(path);
  }
  client::log::debug(kLocalTarget, "nieuw bestand vastgelegd");
  state.add_unit_to_send(win::first_component(created.item.key));
}

namespace {

// New files sent on their way at once: small enough for a hold of changes
// to fill several batches, whose work overlaps.
constexpr std::size_t kNewFilesPerBatch = 128;
// Changes of a burst handled under one hold of apply_lock: between holds a
// round can push what the burst queued so far.
constexpr std::size_t kChangesPerHold = 512;
// Copies made at once: each mostly waits for its own flush to disk.
constexpr std::size_t kCopiesAtOnce = 16;
// Placements made at once: their platform calls overlap in good part.
constexpr std::size_t kPlacementsAtOnce = 8;
// How long a batch waits for the push that carries its folder's creation.
constexpr std::chrono::seconds kFolderLandingWait{10};

void send_new_file_batch(ProviderState& state);

// The engine turns a new file away while its folder's creation was sent and
// its landing is not pulled yet (as busy, or as not found while the push
// records what it committed); the push that sent it pulls that at its end.
// Those files are asked once more once that push has ended, instead of each
// being handled anew in a later round. A copy the engine took before it
// turned the file away is made anew.
void ask_again_once_folders_land(ProviderState& state, const std::vector<NewFileBatch::Entry>& files,
                                 const std::vector<std::size_t>& copied, std::vector<std::optional<TempCopy>>& copies,
                                 std::vector<ffi::NewFileRequest>& requests,
                                 std::vector<EngineAnswer<ffi::QueuedOp>>& queued) {
  std::vector<std::size_t> again;
  std::set<std::string> units;
  for (std::size_t k = 0; k < requests.size(); ++k) {
    if (queued[k]) continue;
    const Kind kind = queued[k].error().kind;
    if (kind != Kind::busy && (kind != Kind::not_found || requests[k].parent_key == files[copied[k]].root_key)) {
      continue;
    }
    again.push_back(k);
    units.insert(win::first_component(requests[k].parent_key));
  }
  if (again.empty()) return;
  for (const auto& unit : units) state.wait_for_push_of(unit, kFolderLandingWait);
  std::vector<char> ready(again.size(), 1);
  client::in_parallel(
      again.size(), 1,
      [&](std::size_t a) {
        const std::size_t k = again[a];
        std::error_code error;
        if (std::filesystem::exists(requests[k].spool_source, error)) return;
        auto fresh = copy_for_queueing(state, files[copied[k]].path);
        if (!fresh) {
          ready[a] = 0;
          return;
        }
        requests[k].spool_source = fresh->path.string();
        copies[copied[k]] = std::move(fresh);
      },
      kCopiesAtOnce);
  std::vector<std::size_t> asked_of;
  std::vector<ffi::NewFileRequest> asked;
  for (std::size_t a = 0; a < again.size(); ++a) {
    if (!ready[a]) continue;
    asked_of.push_back(again[a]);
    asked.push_back(requests[again[a]]);
  }
  if (asked.empty()) return;
  auto answers = state.engine().queue_new_files(asked, true);
  for (std::size_t i = 0; i < asked_of.size() && i < answers.size(); ++i) queued[asked_of[i]] = std::move(answers[i]);
}

// The unit's access, asked of the engine once a burst.
UnitAccess burst_unit_access(ProviderState& state, const std::string& unit) {
  if (state.new_files == nullptr) return parent_unit_access(state, unit);
  auto [at, fresh] = state.new_files->unit_access.try_emplace(unit, UnitAccess::writable);
  if (fresh) at->second = parent_unit_access(state, unit);
  return at->second;
}

// Filed under the parent the engine took: the root when it fell back.
void place_created_file(ProviderState& state, const std::string& path, const std::string& parent_key,
                        const std::string& root_key, const ffi::QueuedOp& created, const win::FileStamp& stamp,
                        bool mark_materialized = true) {
  place_new_file(state, path, created.item.parent_key == root_key ? root_key : parent_key, created, stamp,
                 mark_materialized);
}

// Within a burst, the unit is not sent until the children the burst meets
// are queued: a push of the folder alone would be on its way while they are
// queued, and the engine would turn them away. Marked before the folder is
// queued, so that no round meanwhile sends it alone.
void hold_unit_while_filling(ProviderState& state, const std::string& unit) {
  if (state.new_files == nullptr) return;
  state.with_inner([&](ProviderInner& inner) { inner.units_filling.insert(unit); });
}

void handle_new_folder(ProviderState& state, const std::string& path, const std::string& parent_key,
                       const std::string& root_key) {
  queue_new_file_batch(state);
  hold_unit_while_filling(state, unit_of_new_child(state, parent_key));
  auto created = check_create_result(
      state, queue_new_folder_with_fallback(state, parent_key, root_key, last_component(path)), path);
  if (!created) return;
  hold_unit_while_filling(state, win::first_component(created->item.key));
  // Filed under the parent the engine took: the root when it fell back.
  const std::string placed_under = created->item.parent_key == root_key ? root_key : parent_key;
  ItemRecord record = record_from_item(created->item, placed_under, last_component(path));
  record.pending_op = created->op_key;
  if (!upsert_record(state, std::move(record))) {
    state.add_retry_path(path);
    return;
  }
  auto converted = state.win().convert_to_placeholder(path, identity_bytes(created->item.key, 0), win::InSyncMode{});
  if (!converted && converted.error().kind == ProviderErrorKind::missing) {
    withdraw_vanished_creation(state, *created);
    return;
  }
  if (!converted) {
    keep_unplaced(state, path, created->item.key);
    state.add_retry_path(path);
  }
  state.add_unit_to_send(win::first_component(created->item.key));
  handle_folder_children(state, path);
}

void handle_new_file(ProviderState& state, const std::string& path, const std::string& parent_key,
                     const std::string& root_key) {
  if (state.new_files != nullptr) {
    // Once: handling the file's folder may have taken it already.
    if (!state.new_files->paths.insert(platform::cf::fold_case(path)).second) return;
    state.new_files->files.push_back({path, parent_key, root_key});
    if (state.new_files->files.size() >= kNewFilesPerBatch) send_new_file_batch(state);
    return;
  }
  auto copied = queue_copy_as_new_file(state, path, parent_key, root_key, last_component(path), true);
  if (!copied) return;
  place_created_file(state, path, parent_key, root_key, copied->created, copied->stamp);
}

void handle_new_item(ProviderState& state, const std::string& path, const win::PlaceholderInfo& info) {
  const bool is_folder = info.is_dir;
  const std::string parent = parent_path(path);
  const std::string name = last_component(path);
  auto parent_key = resolve_path_key(state, parent);
  if (!parent_key) {
    if (parent.empty()) {
      state.add_retry_path(path);
      return;
    }
    auto parent_state = state.win().read_placeholder_state(parent);
    if (!parent_state || !*parent_state || !(*parent_state)->is_dir || (*parent_state)->is_placeholder) {
      state.add_retry_path(path);
      return;
    }
    handle_local_change(state, parent, false);
    parent_key = resolve_path_key(state, parent);
    if (!parent_key) {
      state.add_retry_path(path);
      return;
    }
  }
  struct Seen {
    std::optional<ItemRecord> same_name;
    std::string root_key;
  };
  auto seen = state.with_inner([&](ProviderInner& inner) -> std::optional<Seen> {
    if (!inner.index) return std::nullopt;
    Seen out{std::nullopt, inner.index->root_key};
    if (auto key = inner.index->child_key(*parent_key, name)) {
      if (auto found = inner.index->items.find(*key); found != inner.index->items.end()) out.same_name = found->second;
    }
    return out;
  });
  if (!seen) return;
  // A file saved by a rename over one just deleted is that file's next
  // version, based on the version it replaced.
  if (!seen->same_name && !is_folder) seen->same_name = take_back_replaced_file(state, path);
  if (seen->same_name && seen->same_name->is_folder == is_folder) {
    queue_new_file_batch(state);
    const auto& record = *seen->same_name;
    const auto identity = identity_bytes(record.key, record.version);
    if (is_folder) {
      if (state.win().convert_to_placeholder(path, identity, win::InSyncMode{})) {
        forget_unplaced(state, path);
      } else {
        state.add_retry_path(path);
      }
      return;
    }
    auto converted = state.win().convert_to_placeholder(path, identity,
                                                        win::InSyncMode{win::InSyncMode::Tag::not_in_sync});
    if (converted) {
      forget_unplaced(state, path);
      record_local_modification(state, path, record);
      // Saved under another spelling of the name: that spelling is sent too.
      if (record.name != name) (void)rename_item(state, record.key, record.version, parent, name);
    } else {
      state.add_retry_path(path);
    }
    return;
  }
  std::string under = *parent_key;
  switch (burst_unit_access(state, unit_of_new_child(state, under))) {
    case UnitAccess::read_only: state.add_notice(kNoticeReadOnly); return;
    case UnitAccess::unknown: under = seen->root_key; break;
    case UnitAccess::writable: break;
  }
  if (adopt_remote_child(state, under, name, path, is_folder)) return;
  if (is_folder) {
    handle_new_folder(state, path, under, seen->root_key);
  } else {
    handle_new_file(state, path, under, seen->root_key);
  }
}

// A pending new identity of this path, or one whose old key the placeholder
// still carries under another path (the item was renamed meanwhile).
bool apply_pending_identity(ProviderState& state, const std::string& path) {
  bool none_waiting = false;
  auto pending = state.with_inner([&](ProviderInner& inner) -> std::optional<PendingNewIdentity> {
    none_waiting = inner.pending_new_identities.empty();
    auto found = inner.pending_new_identities.find(path);
    if (found == inner.pending_new_identities.end()) return std::nullopt;
    return found->second;
  });
  if (none_waiting) return true;
  if (!pending) {
    auto current = state.win().read_placeholder_state(path);
    if (!current || !*current || !(*current)->identity) return true;
    auto parsed = parse_identity(*(*current)->identity);
    if (!parsed) return true;
    pending = state.with_inner([&](ProviderInner& inner) -> std::optional<PendingNewIdentity> {
      for (auto it = inner.pending_new_identities.begin(); it != inner.pending_new_identities.end(); ++it) {
        if (it->first == path || it->second.old_key != parsed->key) continue;
        PendingNewIdentity moved = std::move(it->second);
        inner.pending_new_identities.erase(it);
        inner.pending_new_identities[path] = moved;
        return moved;
      }
      return std::nullopt;
    });
    if (!pending) return true;
  }
  return apply_new_identity(state, path, pending->old_key, pending->created, pending->mode) != IdentityWrite::failed;
}

// The last component of path as the folder holds it; the path's own when
// the folder cannot be listed or holds no such entry.
std::string disk_spelling(ProviderState& state, const std::string& path) {
  const std::string asked = last_component(path);
  auto listed = state.win().list_directory(parent_path(path));
  if (!listed) return asked;
  std::string other = asked;
  for (const auto& entry : *listed) {
    if (entry.name == asked) return asked;
    if (other == asked && win::same_path_key(entry.name, asked)) other = entry.name;
  }
  return other;
}

void handle_placeholder(ProviderState& state, const std::string& path, bool from_watcher) {
  if (!apply_pending_identity(state, path)) return;
  write_queued_identity(state, path);
  auto current = state.win().read_placeholder_state(path);
  if (!current || !*current) return;
  const win::PlaceholderInfo info = **current;
  std::optional<ItemIdentity> identity;
  if (info.identity) identity = parse_identity(*info.identity);
  if (!identity) {
    client::log::info(kLocalTarget, "plaatshouder zonder herkenbare identiteit overgeslagen");
    return;
  }
  struct Seen {
    std::optional<ItemRecord> record;
    std::optional<std::string> at_path;
  };
  auto seen = state.with_inner([&](ProviderInner& inner) -> std::optional<Seen> {
    if (!inner.index) return std::nullopt;
    Seen out;
    if (auto found = inner.index->items.find(identity->key); found != inner.index->items.end()) {
      out.record = found->second;
    }
    out.at_path = inner.index->key_of_path(path);
    return out;
  });
  if (!seen) return;
  if (!seen->record) {
    const auto& hooks = state.local_hooks;
    if (hooks && hooks->unindexed_placeholder) hooks->unindexed_placeholder(state, path, info, *identity, from_watcher);
    return;
  }
  // key_of_path ignores case; the item is in place only under its exact name,
  // as the disk spells it: a path asked for in another spelling (a rename
  // announced over it) is not a rename of the item there.
  const std::string name = last_component(path);
  const bool in_place = seen->at_path == identity->key &&
                        (name == seen->record->name || disk_spelling(state, path) == seen->record->name);
  if (in_place) {
    if (info.in_sync) return;
    if (info.is_dir) {
      (void)state.win().set_in_sync(path, win::InSyncMode{});
    } else {
      record_local_modification(state, path, *seen->record);
    }
    return;
  }
  if (is_second_copy(state, path, identity->key)) {
    handle_second_copy(state, path);
    return;
  }
  auto refused = rename_item(state, identity->key, identity->version, parent_path(path), last_component(path));
  if (!refused) {
    if (!info.is_dir && !info.in_sync) {
      if (auto moved = indexed_record(state, identity->key)) record_local_modification(state, path, *moved);
    }
    return;
  }
  client::log::info(kLocalTarget, "verplaatsing zonder terugroep geweigerd",
                    {{"reden", std::string(refusal_name(*refused))}});
  // Not yet is no refusal: the item stays where it was put and is looked at
  // again in a later round.
  if (*refused == Refusal::TryLater) {
    state.add_waiting_path(path);
    return;
  }
  auto old_place = indexed_path_of(state, identity->key);
  if (!old_place || *old_place == path) return;
  auto there = state.win().read_placeholder_state(*old_place);
  if (there && !*there) (void)state.move_local(identity->key, path, *old_place);
}

}  // namespace

void handle_local_change(ProviderState& state, const std::string& path, bool from_watcher) {
  const std::string name = last_component(path);
  if (name.empty() || !core::is_utf8(name) || win::is_ignored_name(name)) return;
  if (state.new_files != nullptr) {
    const std::string folded = platform::cf::fold_case(path);
    // Already waiting in the burst's batch (a new folder's handling took it).
    if (state.new_files->paths.count(folded) != 0) return;
    // On its way: looked at once it is placed.
    if (state.new_files->on_their_way.count(folded) != 0) queue_new_file_batch(state);
  }
  auto current = state.win().read_placeholder_state(path);
  if (!current) {
    state.add_retry_path(path);
    return;
  }
  if (!*current) {
    if (!withdraw_unplaced_creation(state, path)) retire_vacated(state, path);
    return;
  }
  if ((*current)->is_placeholder) {
    queue_new_file_batch(state);
    handle_placeholder(state, path, from_watcher);
  } else {
    handle_new_item(state, path, **current);
  }
}

namespace {

// The engine's queueing of one batch on its way, after that of the batch
// sent before it: the outbox keeps the burst's order. Given back at the
// latest when the batch ends, whatever ends it.
class QueueTurn {
 public:
  QueueTurn(std::mutex& lock, std::condition_variable& moved, std::uint64_t& queued, std::uint64_t ticket)
      : lock_(lock), moved_(moved), queued_(queued), ticket_(ticket) {}
  QueueTurn(const QueueTurn&) = delete;
  QueueTurn& operator=(const QueueTurn&) = delete;
  ~QueueTurn() { give_back(); }
  void take() {
    if (taken_) return;
    std::unique_lock held(lock_);
    moved_.wait(held, [&] { return queued_ == ticket_; });
    taken_ = true;
  }
  void give_back() {
    if (given_) return;
    take();
    {
      std::lock_guard held(lock_);
      ++queued_;
    }
    given_ = true;
    moved_.notify_all();
  }

 private:
  std::mutex& lock_;
  std::condition_variable& moved_;
  std::uint64_t& queued_;
  const std::uint64_t ticket_;
  bool taken_ = false;
  bool given_ = false;
};

// Copies the batch's files, queues them in the engine in its turn, then
// places them.
void queue_and_place(ProviderState& state, const std::vector<NewFileBatch::Entry>& files, QueueTurn& turn) {
  std::vector<std::optional<TempCopy>> copies(files.size());
  client::in_parallel(
      files.size(), 1, [&](std::size_t i) { copies[i] = copy_for_queueing(state, files[i].path); }, kCopiesAtOnce);
  std::vector<std::size_t> copied;  // file index of each request
  std::vector<ffi::NewFileRequest> requests;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!copies[i]) continue;
    copied.push_back(i);
    // The copy is made for the queue alone: taken over, not copied again.
    requests.push_back({files[i].parent_key, last_component(files[i].path), copies[i]->path.string(), true});
  }
  if (requests.empty()) return;
  turn.take();
  state.with_inner([](ProviderInner& inner) { ++inner.new_file_batches_queued; });
  auto queued = state.engine().queue_new_files(requests, true);
  ask_again_once_folders_land(state, files, copied, copies, requests, queued);
  std::vector<std::optional<ffi::QueuedOp>> created(copied.size());
  std::vector<std::string> keys;
  for (std::size_t k = 0; k < copied.size(); ++k) {
    const auto& file = files[copied[k]];
    auto& copy = *copies[copied[k]];
    auto result = std::move(queued[k]);
    remove_quietly(copy.path);
    // A parent the engine does not know: this one alone, from a new copy
    // (the queue may have taken the first), with the root fallback.
    if (!result && result.error().kind == Kind::not_found && file.parent_key != file.root_key) {
      auto again = queue_copy_as_new_file(state, file.path, file.parent_key, file.root_key, last_component(file.path),
                                          true);
      if (!again) continue;
      copy.stamp = again->stamp;
      result = std::move(again->created);
    }
    created[k] = check_create_result(state, std::move(result), file.path);
    if (created[k]) keys.push_back(created[k]->item.key);
  }
  turn.give_back();
  // Marked in one transaction, not one each.
  (void)state.engine().set_nodes_materialized(keys, true);
  // Each file's placement touches its own path and index record alone.
  client::in_parallel(
      copied.size(), 1,
      [&](std::size_t k) {
        const auto& file = files[copied[k]];
        if (!created[k]) return;
        place_created_file(state, file.path, file.parent_key, file.root_key, *created[k], copies[copied[k]]->stamp,
                           false);
      },
      kPlacementsAtOnce);
}

}  // namespace

// Batches of new files on their way, each on a thread of its own, so that
// a batch's copies and placement overlap with its neighbours' queueing and
// with the handling of the changes after it.
class NewFilesOnTheirWay {
 public:
  NewFilesOnTheirWay() = default;
  NewFilesOnTheirWay(const NewFilesOnTheirWay&) = delete;
  NewFilesOnTheirWay& operator=(const NewFilesOnTheirWay&) = delete;
  ~NewFilesOnTheirWay() { (void)end_all(); }

  // At most kBatchesOnTheirWay at once: the oldest may end first, and its
  // failure is rethrown.
  void send(ProviderState& state, std::vector<NewFileBatch::Entry> files) {
    while (running_.size() >= kBatchesOnTheirWay) {
      auto oldest = std::move(running_.front());
      running_.pop_front();
      if (auto failure = end(*oldest)) {
        for (const auto& file : files) state.add_retry_path(file.path);
        std::rethrow_exception(failure);
      }
    }
    auto batch = std::make_unique<Running>();
    batch->files = std::move(files);
    const std::uint64_t ticket = sent_++;
    Running& running = *batch;
    const auto go = [this, &state, &running, ticket] {
      QueueTurn turn(lock_, moved_, queued_, ticket);
      try {
        queue_and_place(state, running.files, turn);
      } catch (...) {
        // Looked at again, whatever of the batch is done already.
        for (const auto& file : running.files) state.add_retry_path(file.path);
        running.failure = std::current_exception();
      }
    };
    try {
      running.thread = std::thread(go);
    } catch (const std::system_error&) {
      go();  // no thread to be had: on the burst's own
    }
    running_.push_back(std::move(batch));
  }

  // Waits for every batch; the first failure is rethrown.
  void wait_all() {
    if (auto failure = end_all()) std::rethrow_exception(failure);
  }
  // Waits for every batch; a failure was filed for another look already.
  std::exception_ptr end_all() {
    std::exception_ptr first;
    while (!running_.empty()) {
      auto failure = end(*running_.front());
      running_.pop_front();
      if (!first) first = failure;
    }
    return first;
  }

 private:
  // A few batches on their way: more would only wait for their turn while
  // their copies wait on disk.
  static constexpr std::size_t kBatchesOnTheirWay = 3;

  struct Running {
    std::vector<NewFileBatch::Entry> files;
    std::thread thread;
    std::exception_ptr failure;
  };

  static std::exception_ptr end(Running& running) {
    if (running.thread.joinable()) running.thread.join();
    return running.failure;
  }

  std::mutex lock_;
  std::condition_variable moved_;
  std::uint64_t queued_ = 0;  // batches whose queueing ended, under lock_
  std::uint64_t sent_ = 0;
  std::deque<std::unique_ptr<Running>> running_;
};

namespace {

// Sends the files gathered on their way.
void send_new_file_batch(ProviderState& state) {
  NewFileBatch& batch = *state.new_files;
  if (batch.files.empty()) return;
  auto files = std::exchange(batch.files, {});
  batch.paths.clear();
  for (const auto& file : files) batch.on_their_way.insert(platform::cf::fold_case(file.path));
  if (!batch.batches) batch.batches = std::make_shared<NewFilesOnTheirWay>();
  batch.batches->send(state, std::move(files));
}

}  // namespace

void queue_new_file_batch(ProviderState& state) {
  if (state.new_files == nullptr) return;
  NewFileBatch& batch = *state.new_files;
  if (!batch.files.empty()) send_new_file_batch(state);
  if (!batch.batches) return;
  struct Landed {
    NewFileBatch& batch;
    ~Landed() { batch.on_their_way.clear(); }
  } landed{batch};
  batch.batches->wait_all();
}

void in_new_file_batch(ProviderState& state, const std::function<void()>& handle) {
  if (state.new_files != nullptr) return handle();
  // Whatever the batch leaves unqueued, on an exception, is looked at again.
  struct Burst {
    ProviderState& state;
    NewFileBatch batch;
    ~Burst() {
      // Those on their way end first: their units are still filling.
      if (batch.batches) (void)batch.batches->end_all();
      for (const auto& file : batch.files) state.add_retry_path(file.path);
      state.new_files = nullptr;
      // The new folders' children it met are queued: their units go out.
      auto filled = state.with_inner([](ProviderInner& inner) { return std::exchange(inner.units_filling, {}); });
      for (const auto& unit : filled) state.add_unit_to_send(unit);
    }
  } burst{state, {}};
  state.new_files = &burst.batch;
  handle();
  queue_new_file_batch(state);
}

namespace {

void handle_one_local_change(ProviderState& state, const LocalChange& change) {
  if (change.tag == LocalChange::Tag::pin_changed) {
    queue_new_file_batch(state);
    std::vector<std::string> fetch;
    apply_pin_change(state, change.path, fetch);
    const auto& hooks = state.local_hooks;
    if (!fetch.empty() && hooks && hooks->fetch_pinned) hooks->fetch_pinned(state, std::move(fetch));
    return;
  }
  handle_local_change(state, change.path, true);
}

}  // namespace

void handle_local_changes(ProviderState& state, const LocalChange& change) {
  handle_local_changes(state, std::span<const LocalChange>(&change, 1));
}

void handle_local_changes(ProviderState& state, std::span<const LocalChange> changes) {
  struct Running {
    ProviderState& state;
    bool outer = !state.burst_running.exchange(true);
    ~Running() {
      if (!outer) return;
      state.burst_running.store(false);
      if (state.round_after_burst.exchange(false)) state.wake.notify();
    }
  } running{state};
  for (std::size_t from = 0; from < changes.size(); from += kChangesPerHold) {
    const auto part = changes.subspan(from, std::min(kChangesPerHold, changes.size() - from));
    std::lock_guard apply(state.apply_lock);
    const bool indexed = state.with_inner([](ProviderInner& inner) { return inner.index.has_value(); });
    if (!indexed) return;
    std::size_t next = 0;
    try {
      in_new_file_batch(state, [&] {
        for (; next < part.size(); ++next) handle_one_local_change(state, part[next]);
      });
    } catch (...) {
      for (std::size_t rest = from + next + 1; rest < changes.size(); ++rest) state.add_retry_path(changes[rest].path);
      throw;
    }
  }
}

}  // namespace lockwren::provider
