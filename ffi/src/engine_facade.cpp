/*
 * Answers the host's calls on items, units, the outbox and the changes feed from the engine's
 * local store. The usual path through a method is to parse the text key, call one sync function,
 * and convert its result into a plain record or its error into an FfiError. The feed methods work
 * as a pair: changes_feed_cursor gives a starting cursor, and changes_since takes it and returns
 * the next. That cursor holds as long as the store keeps the anchor generation it was made under.
 */
#include <lockwren/ffi/engine_facade.hpp>

#include <utility>

#include <lockwren/core/bytes.hpp>
#include <lockwren/ffi/ffi_errors.hpp>
#include <lockwren/ffi/text_forms.hpp>
#include <lockwren/sync/intake/outbox_cancel.hpp>
#include <lockwren/sync/intake/outbox_edits.hpp>
#include <lockwren/sync/intake/outbox_queue.hpp>
#include <lockwren/sync/moves/owner_confirmation.hpp>
#include <lockwren/sync/reads/engine_reads.hpp>
#include <lockwren/sync/reads/facade_reads.hpp>
#include <lockwren/sync/reads/feed_ops.hpp>
#include <lockwren/sync/reads/item_checks.hpp>
#include <lockwren/sync/reads/item_context.hpp>
#include <lockwren/sync/reads/item_records.hpp>
#include <lockwren/sync/reads/unit_reads.hpp>
#include <lockwren/sync/reads/unit_restore.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/changes_feed.hpp>
#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include "facade_internal.hpp"

namespace lockwren::ffi {

namespace asio = boost::asio;
using Kind = FfiError::Kind;
using sync::SyncError;

namespace {

FfiError not_found() { return FfiError{Kind::not_found}; }

// Answer for a key that does not parse: the caller gets not_found, before the store is asked
// anything.
template <class T>
FfiResult<T> refused() {
  return tl::unexpected(not_found());
}

}  // namespace

// Consumes the item: its name is moved out, so the caller must not read it afterwards.
ItemRecord item_record_from_engine(sync::ItemRecord&& item) {
  ItemRecord out;
  out.key = format_item_key(item.folder_id, item.node_id);
  // The parent brings its own unit id, so the key is built from that and not from the item's
  // folder_id.
  if (item.parent) out.parent_key = format_item_key(item.parent->first, item.parent->second);
  // The engine's item has a hash field for folders as well; leaving it out here is what keeps
  // content_hash to files.
  if (!item.is_folder) out.content_hash = core::to_hex(item.content_hash);
  if (item.mount) out.mount = format_unit_key(*item.mount);
  out.name = std::move(item.name);
  out.version = item.version;
  out.meta_version = item.meta_version;
  out.size = item.size;
  out.modified_ms = item.modified_ms;
  out.is_folder = item.is_folder;
  out.trashed = item.trashed;
  out.corrupt = item.corrupt;
  out.appended = item.appended;
  out.detached = item.detached;
  out.materialized = item.materialized;
  out.busy = item.busy;
  out.policy = item.policy;
  return out;
}

// Four engine states end up as blocked and differ by their reason text, which the host matches on.
// The visitor has no catch-all, so a new alternative in FolderStatus will not compile until it is
// mapped here. session_rejected does not come from this function; unit_status adds it.
UnitStatus unit_status_from_folder_status(const sync::FolderStatus& status) {
  using S = sync::FolderStatus;
  struct Map {
    UnitStatus operator()(const S::Ok&) { return {}; }
    UnitStatus operator()(const S::Waiting& w) {
      return {UnitStatus::Kind::waiting, static_cast<std::uint8_t>(w.kind), {}, {}};
    }
    UnitStatus operator()(const S::Blocked&) { return {UnitStatus::Kind::blocked, 0, "tamper", {}}; }
    UnitStatus operator()(const S::KeyChanged&) { return {UnitStatus::Kind::blocked, 0, "key_changed", {}}; }
    UnitStatus operator()(const S::OwnKeyChanged&) { return {UnitStatus::Kind::blocked, 0, "own_key_changed", {}}; }
    UnitStatus operator()(const S::NeedsOwnerConfirmation& n) {
      return {UnitStatus::Kind::blocked, 0, "needs_owner_confirmation", n.fingerprint};
    }
  };
  return std::visit(Map{}, status.value);
}

EngineFacade::EngineFacade(client::Runtime& runtime, std::shared_ptr<sync::Engine> engine)
    : runtime_(runtime), engine_(std::move(engine)) {}

// --- reads ---------------------------------------------------------------

FfiResult<std::optional<ItemRecord>> EngineFacade::op_item_view(std::string_view op_key) {
  auto op_id = parse_op_key(op_key);
  // An unreadable op key answers none here, the same as an operation without an item, whereas
  // cancel_outbox_op refuses it with not_found.
  if (!op_id) return std::optional<ItemRecord>{};
  auto item = sync::read_op_item_view(*engine_->store, *op_id);
  if (!item) return tl::unexpected(ffi_error_from_sync(item.error()));
  // Two layers: the outer result tells whether the read worked, the inner optional whether there
  // is an item.
  if (!*item) return std::optional<ItemRecord>{};
  return std::optional<ItemRecord>(item_record_from_engine(std::move(**item)));
}

FfiResult<std::uint8_t> EngineFacade::item_state(std::string_view item_key) {
  auto ids = parse_item_key(item_key);
  if (!ids) return refused<std::uint8_t>();
  auto presence = sync::read_node_presence(*engine_->store, ids->first, ids->second);
  if (!presence) return tl::unexpected(ffi_error_from_sync(presence.error()));
  // The numeric value of the presence enum is what the host sees, so its order is part of the
  // interface.
  return static_cast<std::uint8_t>(*presence);
}

FfiResult<void> EngineFacade::set_node_policy(std::string_view item_key, std::uint8_t policy) {
  auto ids = parse_item_key(item_key);
  if (!ids) return refused<void>();
  // 2 inherits; 0 stays 0; any other value counts as 1.
  const std::uint8_t code = policy == sync::kPolicyInherited || policy == sync::kPolicyOnlineOnly
                                ? policy
                                : sync::kPolicyKeptLocal;
  auto stored = sync::set_node_policy_store(*engine_->store, ids->first, ids->second, code);
  if (!stored) return tl::unexpected(ffi_error_from_sync(stored.error()));
  return {};
}

FfiResult<std::vector<UploadProgressEntry>> EngineFacade::list_upload_progress(
    std::optional<std::string_view> unit_key) {
  std::optional<Uuid> unit;
  if (unit_key) {
    unit = parse_unit_key(*unit_key);
    // An unreadable key must stop here. If it went on, unit would be none and the call would be
    // the same as one made without a unit.
    if (!unit) return refused<std::vector<UploadProgressEntry>>();
  }
  auto progress = sync::upload_progress(*engine_->store, unit);
  if (!progress) return tl::unexpected(ffi_error_from_sync(progress.error()));
  std::vector<UploadProgressEntry> entries;
  entries.reserve(progress->size());
  for (const auto& p : *progress) {
    UploadProgressEntry entry;
    entry.op_key = format_op_key(p.op_id);
    entry.item_key = format_item_key(p.unit, p.node);
    if (p.mount_unit) entry.mount_unit = format_unit_key(*p.mount_unit);
    // Kind and state cross as the raw values of their enums, so renumbering either one changes
    // what the host reads.
    entry.kind = static_cast<std::uint8_t>(p.kind);
    entry.state = static_cast<std::uint8_t>(p.state);
    entry.attempts = p.attempts;
    entry.confirmed_blocks = p.confirmed_blocks;
    entry.recorded_blocks = p.recorded_blocks;
    entry.error = p.error;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Compares against the user the engine is signed in as, using what the local store knows; no
// server is asked.
FfiResult<bool> EngineFacade::unit_is_owned(std::string_view unit_key) {
  auto unit = parse_unit_key(unit_key);
  if (!unit) return refused<bool>();
  auto owned = sync::read_is_unit_owner(*engine_->store, *unit, engine_->identity.user_id);
  if (!owned) return tl::unexpected(ffi_error_from_sync(owned.error()));
  return *owned;
}

FfiResult<std::uint64_t> EngineFacade::pending_op_count() {
  auto count = sync::pending_work_read(*engine_->store);
  if (!count) return tl::unexpected(ffi_error_from_sync(count.error()));
  return *count;
}

FfiResult<UnitStatus> EngineFacade::unit_status(std::string_view unit_key) {
  auto unit = parse_unit_key(unit_key);
  if (!unit) return refused<UnitStatus>();
  // Loaded first even when the session is gone, so an unknown unit stays not_found.
  auto status = sync::read_unit_status(*engine_->store, *unit);
  if (!status) return tl::unexpected(ffi_error_from_sync(status.error()));
  // A rejected session overrides whatever the store says: a unit stored as blocked is reported as
  // session_rejected for as long as the session is gone.
  if (session_rejected()) return UnitStatus{UnitStatus::Kind::session_rejected, 0, {}, {}};
  return unit_status_from_folder_status(*status);
}

FfiResult<std::string> EngineFacade::changes_feed_cursor() {
  // Generation and position are read in one transaction, so they belong to the same state of the
  // store. Read separately, a change of generation in between could pair a position with the wrong
  // one.
  auto cursor = sync::with_read_tx(*engine_->store, [](sync::Transaction& tx) -> tl::expected<std::string, SyncError> {
    auto generation = sync::get_meta(tx.db(), sync::kAnchorGenerationKey);
    if (!generation) return tl::unexpected(generation.error());
    // Without a generation no usable cursor can be made, so this is a storage error and not an
    // empty answer.
    if (!*generation) return tl::unexpected(SyncError(SyncError::Storage(std::string(sync::kNoAnchorGenerationText))));
    auto position = sync::feed_cursor(tx.db());
    if (!position) return tl::unexpected(position.error());
    return format_changes_cursor(**generation, *position);
  });
  if (!cursor) return tl::unexpected(ffi_error_from_sync(cursor.error()));
  return std::move(*cursor);
}

// Ends in one of three ways: a page of entries, anchor_expired when the host's cursor can no
// longer be continued from, or another error when the store itself fails. The read transaction
// only establishes which case applies; marking the anchor comes after it.
FfiResult<ChangesPage> EngineFacade::changes_since(std::string_view cursor_text, std::uint32_t limit) {
  // An anchor of no use at all (unreadable, of another generation, beyond
  // the counter) is marked before it is answered expired; one below the
  // floor only fell behind.
  const auto expired = [&](bool unusable) -> FfiResult<ChangesPage> {
    if (unusable) {
      // If the mark cannot be written, the host gets that error instead of anchor_expired.
      if (auto marked = sync::mark_anchor_expired(*engine_->store); !marked) {
        return tl::unexpected(ffi_error_from_sync(marked.error()));
      }
    }
    return tl::unexpected(FfiError{Kind::anchor_expired});
  };
  using Page = std::variant<sync::FeedPage, sync::FeedExpired>;
  // Kept outside the transaction because the next cursor reuses its generation. It is filled in
  // whenever a FeedPage comes back, since the lambda returns before the read if parsing fails.
  std::optional<ChangesCursor> cursor;
  auto page = sync::with_read_tx(*engine_->store, [&](sync::Transaction& tx) -> tl::expected<Page, SyncError> {
    // The generation first: without one no cursor is judged, and nothing marked.
    auto generation = sync::get_meta(tx.db(), sync::kAnchorGenerationKey);
    if (!generation) return tl::unexpected(generation.error());
    if (!*generation) return tl::unexpected(SyncError(SyncError::Storage(std::string(sync::kNoAnchorGenerationText))));
    cursor = parse_changes_cursor(cursor_text);
    // Both an unreadable cursor and one of another generation count as unusable, hence the true,
    // which leads to the mark.
    if (!cursor || **generation != cursor->generation) return Page(sync::FeedExpired{true});
    auto read = sync::feed_since(tx.db(), cursor->position, limit);
    if (!read) {
      // Only AnchorExpired is looked into further; other errors leave the transaction as they are.
      if (read.error().get_if<SyncError::AnchorExpired>() == nullptr) return tl::unexpected(read.error());
      auto counter = sync::feed_cursor(tx.db());
      if (!counter) return tl::unexpected(counter.error());
      // Separates the two reasons for expiry. With the counter at 40, a cursor at 50 gives 40 <
      // 50, true, and is marked; an expired cursor at 3 gives false and is answered without a
      // mark.
      return Page(sync::FeedExpired{*counter < cursor->position});
    }
    return Page(std::move(*read));
  });
  if (!page) return tl::unexpected(ffi_error_from_sync(page.error()));
  // Runs after the read transaction has ended, so the write in expired does not happen inside it.
  if (const auto* gone = std::get_if<sync::FeedExpired>(&*page)) return expired(gone->beyond_counter);
  auto& feed = std::get<sync::FeedPage>(*page);
  ChangesPage out;
  out.entries.reserve(feed.entries.size());
  for (const auto& entry : feed.entries) {
    out.entries.push_back({format_item_key(entry.folder_id, entry.node_id), entry.kind, entry.cursor, entry.seq});
  }
  // The host passes this back for the next page. The generation stays the same and the position is
  // the one the feed reports: generation "g" with feed cursor 42 gives "g:42".
  out.next_cursor = format_changes_cursor(cursor->generation, feed.cursor);
  out.more = feed.more;
  return out;
}

// Gives the same answer as node_parent, including none when the tree has no parent for the item.
FfiResult<std::optional<std::string>> EngineFacade::visible_parent_key(std::string_view item_key) {
  return node_parent(item_key);
}

FfiResult<std::uint8_t> EngineFacade::effective_policy(std::string_view item_key) {
  auto ids = parse_item_key(item_key);
  if (!ids) return refused<std::uint8_t>();
  // The engine's always_local setting goes into the lookup together with the stored policies.
  // may_release passes the same setting, so the two judge an item on the same basis.
  auto policy = sync::read_effective_policy(*engine_->store, ids->first, ids->second, engine_->config.always_local);
  if (!policy) return tl::unexpected(ffi_error_from_sync(policy.error()));
  return *policy;
}

FfiResult<bool> EngineFacade::unit_is_read_only(std::string_view unit_key) {
  auto unit = parse_unit_key(unit_key);
  if (!unit) return refused<bool>();
  // Read-only is judged for the engine's own user, so the same unit can give another answer under
  // another account.
  auto read_only = sync::read_unit_read_only(*engine_->store, *unit, engine_->identity.user_id);
  if (!read_only) return tl::unexpected(ffi_error_from_sync(read_only.error()));
  return *read_only;
}

// Sets the mark for one item and passes on whatever error the store gives, not_found included;
// set_nodes_materialized skips that one.
FfiResult<void> EngineFacade::set_node_materialized(std::string_view item_key, bool materialized) {
  auto ids = parse_item_key(item_key);
  if (!ids) return refused<void>();
  auto stored = sync::set_node_materialized_store(*engine_->store, ids->first, ids->second, materialized);
  if (!stored) return tl::unexpected(ffi_error_from_sync(stored.error()));
  return {};
}

// Sets the mark for a batch of items in one write transaction. The keys are parsed before it
// starts, so a single unreadable key refuses the whole call with nothing written.
FfiResult<void> EngineFacade::set_nodes_materialized(const std::vector<std::string>& item_keys, bool materialized) {
  std::vector<sync::Item> items;
  items.reserve(item_keys.size());
  for (const auto& key : item_keys) {
    auto ids = parse_item_key(key);
    if (!ids) return refused<void>();
    items.push_back(*ids);
  }
  auto stored = sync::with_write_tx(*engine_->store, [&](sync::Transaction& tx) -> tl::expected<void, SyncError> {
    for (const auto& [unit, node] : items) {
      auto set = sync::set_node_materialized(tx.db(), unit, node, materialized);
      // A node that is no longer there is skipped, so one vanished item does not fail the rest.
      // Another error ends the loop and fails the call. With three keys of which the second is
      // unknown, the first and third are still set.
      if (!set && set.error().kind() != sync::SyncErrorKind::not_found) return set;
    }
    return {};
  });
  if (!stored) return tl::unexpected(ffi_error_from_sync(stored.error()));
  return {};
}

FfiResult<std::string> EngineFacade::hash_local_file(std::string_view path) {
  // A relative path is refused before the file system is touched, so the result does not depend on
  // the working directory of the process.
  auto absolute = require_absolute_path(path);
  if (!absolute) return tl::unexpected(std::move(absolute.error()));
  auto hash = sync::hash_local_file(*engine_->fs, std::filesystem::path(*absolute));
  if (!hash) return tl::unexpected(ffi_error_from_sync(hash.error()));
  // The same hex form as ItemRecord::content_hash, so the host can compare the two as text.
  return core::to_hex(*hash);
}

FfiResult<std::optional<ItemRecord>> EngineFacade::item_view(std::string_view item_key) {
  auto ids = parse_item_key(item_key);
  if (!ids) return refused<std::optional<ItemRecord>>();
  auto item = sync::read_item_view(*engine_->store, ids->first, ids->second);
  if (!item) return tl::unexpected(ffi_error_from_sync(item.error()));
  // A well-formed key without an item in the store answers none, while a key that does not parse
  // was refused above with not_found.
  if (!*item) return std::optional<ItemRecord>{};
  return std::optional<ItemRecord>(item_record_from_engine(std::move(**item)));
}

FfiResult<std::vector<ItemRecord>> EngineFacade::list_children(std::string_view item_key) {
  auto ids = parse_item_key(item_key);
  if (!ids) return refused<std::vector<ItemRecord>>();
  auto children = sync::read_shown_children(*engine_->store, ids->first, ids->second);
  if (!children) return tl::unexpected(ffi_error_from_sync(children.error()));
  std::vector<ItemRecord> out;
  out.reserve(children->size());
  // Each child is moved into its record, which is why the loop variable is not const; the order of
  // the store's answer is kept.
  for (auto& child : *children) out.push_back(item_record_from_engine(std::move(child)));
  return out;
}

FfiResult<std::vector<VersionRecord>> EngineFacade::item_versions(std::string_view item_key) {
  auto ids = parse_item_key(item_key);
  if (!ids) return refused<std::vector<VersionRecord>>();
  // Unlike the plain store reads here, the history comes from a coroutine, and the calling thread
  // is held until it is done.
  auto history = block_on(runtime_, sync::node_history(engine_, ids->first, ids->second));
  if (!history) return tl::unexpected(ffi_error_from_sync(history.error()));
  std::vector<VersionRecord> out;
  out.reserve(history->size());
  for (const auto& entry : *history) {
    VersionRecord record;
    // Taken from the history row and not from the requested key, so one answer can contain more
    // than one item key.
    record.item_key = format_item_key(entry.row.folder_id, entry.row.node_id);
    record.seq = entry.row.seq;
    record.timestamp_ms = entry.row.timestamp_ms;
    record.author = format_unit_key(entry.row.author);
    record.author_writer = format_unit_key(entry.row.author_writer);
    // Without opened metadata the name, size, modification time and hash stay none, but the
    // version is still listed with its sequence number, time and author from the row.
    if (entry.meta) {
      record.name = entry.meta->name;
      record.size = entry.meta->size;
      record.modified_ms = static_cast<std::int64_t>(entry.meta->modified_ms);
      // A folder's version leaves the hash empty, in line with item_record_from_engine.
      if (entry.meta->kind == core::NodeKind::File) record.content_hash = core::to_hex(entry.meta->content_hash);
    }
    record.moved_origin = entry.moved_origin;
    record.corrupt = entry.row.corrupt;
    record.purged = entry.row.purged;
    out.push_back(std::move(record));
  }
  return out;
}

FfiResult<void> EngineFacade::cancel_outbox_op(std::string_view op_key) {
  auto op_id = parse_op_key(op_key);
  // Here an unreadable key is an error, so the host does not take it for a cancelled operation.
  if (!op_id) return refused<void>();
  auto cancelled = sync::cancel_op(*engine_->store, *engine_->fs, *op_id);
  if (!cancelled) return tl::unexpected(ffi_error_from_sync(cancelled.error()));
  return {};
}

FfiResult<bool> EngineFacade::may_release(std::string_view item_key) {
  auto ids = parse_item_key(item_key);
  if (!ids) return refused<bool>();
  auto may = sync::node_state_read(*engine_->store, ids->first, ids->second, engine_->config.always_local);
  if (!may) return tl::unexpected(ffi_error_from_sync(may.error()));
  return *may;
}

// Finds the root in steps: the stored root folder, then the rows that describe its item, then the
// ordinary item_view. A missing result at any of these steps answers none; a failed read is an
// error.
FfiResult<std::optional<ItemRecord>> EngineFacade::root_item_view() {
  auto root = sync::with_read_tx(*engine_->store,
                                 [](sync::Transaction& tx) { return sync::stored_root_folder(tx.db()); });
  if (!root) return tl::unexpected(ffi_error_from_sync(root.error()));
  if (!*root) return std::optional<ItemRecord>{};
  auto rows = sync::describe_root_item(*engine_->store);
  if (!rows) return tl::unexpected(ffi_error_from_sync(rows.error()));
  if (!*rows) return std::optional<ItemRecord>{};
  // Goes through the text key and item_view so that the root gets its record in the same way as
  // other items.
  return item_view(format_item_key((*rows)->node.folder_id, (*rows)->node.node_id));
}

FfiResult<std::vector<SharerWaitRecord>> EngineFacade::sharer_waits() {
  auto waits = sync::read_sharer_waits(*engine_->store);
  if (!waits) return tl::unexpected(ffi_error_from_sync(waits.error()));
  std::vector<SharerWaitRecord> out;
  for (auto& wait : *waits) {
    // Fingerprint and name are moved out of the engine's answer, which is not used again.
    out.push_back({format_unit_key(wait.unit), std::move(wait.status.fingerprint), std::move(wait.status.unit_name)});
  }
  return out;
}

// Needs just the stored root folder, so it can give an id while root_item_view still answers none
// because the rows for the item are missing.
FfiResult<std::optional<std::string>> EngineFacade::root_folder_id() {
  auto root = sync::with_read_tx(*engine_->store,
                                 [](sync::Transaction& tx) { return sync::stored_root_folder(tx.db()); });
  if (!root) return tl::unexpected(ffi_error_from_sync(root.error()));
  if (!*root) return std::optional<std::string>{};
  return std::optional<std::string>(format_unit_key(**root));
}

FfiResult<std::optional<std::string>> EngineFacade::node_parent(std::string_view item_key) {
  auto ids = parse_item_key(item_key);
  if (!ids) return refused<std::optional<std::string>>();
  auto parent = sync::tree_parent(*engine_->store, ids->first, ids->second);
  if (!parent) return tl::unexpected(ffi_error_from_sync(parent.error()));
  if (!*parent) return std::optional<std::string>{};
  // Unit and node both come from the tree's answer, so the unit in the result is the parent's and
  // is not copied from item_key.
  return std::optional<std::string>(format_item_key((*parent)->first, (*parent)->second));
}

}  // namespace lockwren::ffi
