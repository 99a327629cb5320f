/*
 * Reads and writes rows of the folders table and appends to the changes feed when a write alters
 * how a unit's items are shown. The setters that can alter it, and upsert_folder_with_feed, run
 * inside under_presentation_rule, which looks at the unit before and after the write and feeds its
 * nodes or its mount points. folder_row_status lets a tamper detail outrank the status columns. No
 * function here opens a transaction: a write and its feed entries are separate statements, so a
 * caller that needs them to land together has to hold one open.
 */
#include <lockwren/sync/tables/folder_rows.hpp>

#include <string>
#include <tuple>

#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/sync/store/row_reads.hpp>
#include <lockwren/sync/store/stored_columns.hpp>
#include <lockwren/sync/store/stored_number.hpp>
#include <lockwren/sync/tables/changes_feed.hpp>
#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/snapshot.hpp>
#include <lockwren/sync/tables/tamper_log.hpp>

namespace lockwren::sync {

namespace {

using detail::StoredFlag;

const std::string& select_folder_sql() {
  static const std::string sql = "SELECT " + std::string(kFolderColumns) + " FROM folders WHERE folder_id = ?1";
  return sql;
}

// The key folder_id is the one column the update part leaves out. The nineteen placeholders follow
// the order of kFolderColumns, so a new column has to be added there, here, in the values bound by
// upsert_folder and in the types of read_folder_row.
const std::string& upsert_folder_sql() {
  static const std::string sql =
      "INSERT INTO folders (" + std::string(kFolderColumns) +
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19) "
      "ON CONFLICT (folder_id) DO UPDATE SET known_seq = excluded.known_seq, known_hash = excluded.known_hash, "
      "snapshot = excluded.snapshot, ring_blob = excluded.ring_blob, my_grant = excluded.my_grant, "
      "info_json = excluded.info_json, status = excluded.status, status_detail = excluded.status_detail, "
      "is_root = excluded.is_root, read_only = excluded.read_only, last_pull_ms = excluded.last_pull_ms, "
      "next_retry_ms = excluded.next_retry_ms, published_seq = excluded.published_seq, "
      "feed_floor = excluded.feed_floor, tamper = excluded.tamper, pull_count = excluded.pull_count, "
      "unlisted = excluded.unlisted, released = excluded.released";
  return sql;
}

// Runs statement between two looks at the unit and feeds its items when
// the way they are shown changed, or its mount points when a unit without a
// presentation became stopped.
template <class Statement>
auto under_presentation_rule(sqlite::Connection& db, const Uuid& folder_id, Statement statement)
    -> decltype(statement()) {
  // Both looks have to come before the statement, since afterwards the old state is gone. An
  // absent unit gives nullopt for both, so inserting a new row feeds nothing.
  auto before = folder_presentation(db, folder_id);
  if (!before) return tl::unexpected(before.error());
  auto before_stopped = folder_stopped(db, folder_id);
  if (!before_stopped) return tl::unexpected(before_stopped.error());

  auto result = statement();
  if (!result) return result;

  // From here on the write has already happened. An error returned below does not undo it; that
  // takes a rollback by the caller.
  auto after = folder_presentation(db, folder_id);
  if (!after) return tl::unexpected(after.error());
  // A unit that goes from writable to read-only, for example, has its nodes and mount points fed.
  // A presentation that stays equal falls to the branch below, which then finds no change in
  // stopped either.
  if (*before && *after && **before != **after) {
    if (auto fed = feed_folder_nodes(db, folder_id); !fed) return tl::unexpected(fed.error());
  } else if (*before_stopped && !**before_stopped) {
    auto now_stopped = folder_stopped(db, folder_id);
    if (!now_stopped) return tl::unexpected(now_stopped.error());
    // Reached with a presentation missing on one side, as when the snapshot is empty. Going from
    // running to stopped feeds the mount points; going from stopped to running feeds nothing here.
    if (*now_stopped && **now_stopped) {
      if (auto fed = feed_unit_mounts(db, folder_id); !fed) return tl::unexpected(fed.error());
    }
  }
  return result;
}

// The entries carry the folder_id of the mount's own row, not the unit's id that was passed in,
// and the mount's version as their seq. An error stops the loop with the earlier entries already
// appended.
sqlite::Result<void> feed_mount_points(sqlite::Connection& db, const Uuid& folder_id) {
  auto mounts = mount_points_of_unit(db, folder_id);
  if (!mounts) return tl::unexpected(mounts.error());
  for (const NodeRow& mount : *mounts) {
    auto fed = append_feed(db, mount.folder_id, mount.node_id, kFeedUpdated, mount.version);
    if (!fed) return tl::unexpected(fed.error());
  }
  return {};
}

// Goes through folder_row_status, so a row with a tamper detail is judged as blocked whatever its
// status number says.
bool row_stopped(const FolderRow& row) { return status_stops_unit(folder_row_status(row)); }

}  // namespace

sqlite::Result<FolderRow> read_folder_row(const sqlite::Row& row) {
  // The types match kFolderColumns by position, and the record takes the values in that order.
  // Several neighbours share a type, such as the three Bytes, so a swap among them would still
  // compile and put values in the wrong fields.
  return detail::read_record<FolderRow, Uuid, std::uint64_t, core::ByteArray<32>, core::Bytes, core::Bytes, core::Bytes,
                             std::string, std::int64_t, std::optional<std::string>, StoredFlag, StoredFlag,
                             std::optional<std::int64_t>, std::optional<std::int64_t>, std::uint64_t, std::uint64_t,
                             std::optional<std::string>, std::uint64_t, StoredFlag, StoredFlag>(row);
}

sqlite::Result<std::optional<FolderRow>> get_folder(sqlite::Connection& db, const Uuid& folder_id) {
  auto statement = db.prepare_cached(select_folder_sql());
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_first_row(*statement, {folder_id}, read_folder_row);
}

// Turns the absent row, which get_folder reports as an empty optional, into a NotFound error for
// callers that cannot go on without the folder.
sqlite::Result<FolderRow> required_folder(sqlite::Connection& db, const Uuid& folder_id) {
  auto row = get_folder(db, folder_id);
  if (!row) return tl::unexpected(row.error());
  if (!*row) return tl::unexpected(SyncError(SyncError::NotFound{}));
  return std::move(**row);
}

sqlite::Result<std::vector<FolderRow>> list_folders(sqlite::Connection& db) {
  static const std::string sql = "SELECT " + std::string(kFolderColumns) + " FROM folders ORDER BY folder_id";
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_rows(*statement, {}, read_folder_row);
}

// Writes the whole row without feeding anything; upsert_folder_with_feed adds that. The flags in
// keep name columns whose stored value wins over the one in record, so a caller holding an older
// copy of the row does not overwrite them.
sqlite::Result<void> upsert_folder(sqlite::Connection& db, const FolderRow& record, KeptFlags keep) {
  std::optional<std::int64_t> unsigned_values[4];
  // This order fixes the indexes used when binding below: 0 is known_seq, 1 published_seq, 2
  // feed_floor and 3 pull_count. All four are checked before the database is touched.
  const std::uint64_t* sources[] = {&record.known_seq, &record.published_seq, &record.feed_floor, &record.pull_count};
  for (std::size_t i = 0; i < 4; ++i) {
    auto value = stored_u64(*sources[i]);
    if (!value) return tl::unexpected(value.error());
    unsigned_values[i] = *value;
  }

  const FolderRow* row = &record;
  FolderRow kept;
  if (keep.tamper || keep.unlisted || keep.released) {
    auto statement = db.prepare("SELECT tamper, unlisted, released FROM folders WHERE folder_id = ?1");
    if (!statement) return tl::unexpected(statement.error());
    auto stored = statement->query_optional<std::tuple<std::optional<std::string>, StoredFlag, StoredFlag>>(
        {record.folder_id});
    if (!stored) return tl::unexpected(stored.error());
    // Without a stored row there is nothing to keep, and the values in record are inserted as they
    // are. The copy is made just for a row that exists, and row then points to it; kept is
    // declared outside this block so that it outlives the pointer's use.
    if (*stored) {
      kept = record;
      if (keep.tamper) kept.tamper = std::get<0>(**stored);
      if (keep.unlisted) kept.unlisted = std::get<1>(**stored);
      if (keep.released) kept.released = std::get<2>(**stored);
      row = &kept;
    }
  }

  auto statement = db.prepare(upsert_folder_sql());
  if (!statement) return tl::unexpected(statement.error());
  // The values stand in placeholder order, ?1 to ?19. The checked counters take ?2, ?14, ?15 and
  // ?17, with tamper at ?16 between the last two.
  auto ran = statement->execute({row->folder_id, *unsigned_values[0], row->known_hash, row->snapshot, row->ring_blob,
                                 row->my_grant, row->info_json, row->status, row->status_detail, row->is_root,
                                 row->read_only, row->last_pull_ms, row->next_retry_ms, *unsigned_values[1],
                                 *unsigned_values[2], row->tamper, *unsigned_values[3], row->unlisted, row->released});
  if (!ran) return tl::unexpected(ran.error());
  return {};
}

sqlite::Result<void> upsert_folder_with_feed(sqlite::Connection& db, const FolderRow& row, KeptFlags keep) {
  return under_presentation_rule(db, row.folder_id, [&] { return upsert_folder(db, row, keep); });
}

sqlite::Result<bool> store_folder_status(sqlite::Connection& db, const Uuid& folder_id, std::int64_t status,
                                         const std::optional<std::string>& detail,
                                         std::optional<std::int64_t> next_retry_ms) {
  // busy only tells the caller that another round has the unit.
  if (status == kStatusBusy) return false;
  // next_retry_ms is written even when it is absent, so a status without a retry time clears the
  // one an earlier wait left behind.
  return under_presentation_rule(db, folder_id, [&] {
    return detail::changed_any(
        db, "UPDATE folders SET status = ?2, status_detail = ?3, next_retry_ms = ?4 WHERE folder_id = ?1",
        {folder_id, status, detail, next_retry_ms});
  });
}

sqlite::Result<void> set_folder_tamper(sqlite::Connection& db, const Uuid& folder_id, std::string_view detail_json) {
  return under_presentation_rule(db, folder_id, [&]() -> sqlite::Result<void> {
    // COALESCE keeps the first detail: with one already stored, a second call leaves it as it was.
    // The effective status thus goes on naming the first finding.
    auto ran = detail::changed_any(db, "UPDATE folders SET tamper = COALESCE(tamper, ?2) WHERE folder_id = ?1",
                                   {folder_id, detail_json});
    if (!ran) return tl::unexpected(ran.error());
    return {};
  });
}

sqlite::Result<bool> set_folder_unlisted(sqlite::Connection& db, const Uuid& folder_id, bool unlisted) {
  return under_presentation_rule(db, folder_id, [&] {
    return detail::changed_any(db, "UPDATE folders SET unlisted = ?2 WHERE folder_id = ?1", {folder_id, unlisted});
  });
}

sqlite::Result<bool> set_folder_read_only(sqlite::Connection& db, const Uuid& folder_id, bool read_only) {
  return under_presentation_rule(db, folder_id, [&] {
    return detail::changed_any(db, "UPDATE folders SET read_only = ?2 WHERE folder_id = ?1", {folder_id, read_only});
  });
}

// Needs no presentation rule, because neither folder_presentation nor folder_stopped looks at
// released.
sqlite::Result<bool> set_folder_released(sqlite::Connection& db, const Uuid& folder_id, bool released) {
  return detail::changed_any(db, "UPDATE folders SET released = ?2 WHERE folder_id = ?1", {folder_id, released});
}

sqlite::Result<bool> record_folder_status(sqlite::Connection& db, const Uuid& folder_id, const FolderStatus& status,
                                          std::int64_t now_ms) {
  // busy only tells the caller that another round has the unit.
  if (status == FolderStatus{FolderStatus::Waiting{WaitKind::busy}}) return false;
  // The stored status is needed to work out the next wait: an offline status that follows an
  // offline one doubles its wait, while one that follows something else starts at the minimum.
  auto statement = db.prepare("SELECT status, status_detail FROM folders WHERE folder_id = ?1");
  if (!statement) return tl::unexpected(statement.error());
  auto current = statement->query_optional<std::tuple<std::int64_t, std::optional<std::string>>>({folder_id});
  if (!current) return tl::unexpected(current.error());
  // A status for a folder without a row is dropped and reported as false, not as an error.
  if (!*current) return false;
  const StatusColumns columns = stored_status_columns(status, now_ms, std::get<0>(**current), std::get<1>(**current));
  return store_folder_status(db, folder_id, columns.status, columns.detail, columns.next_retry_ms);
}

sqlite::Result<void> log_tamper(sqlite::Connection& db, const Uuid& folder_id, const BlockKind& block,
                                std::int64_t at_ms) {
  // Logged before the row is marked. The row keeps its first detail, so a later finding on the
  // same unit is passed on to the log while the row does not change.
  auto logged = insert_tamper_log(db, folder_id, block_kind_name(block), block_kind_text(block), at_ms);
  if (!logged) return tl::unexpected(logged.error());
  return set_folder_tamper(db, folder_id, block_detail_json(block));
}

FolderStatus folder_row_status(const FolderRow& row) {
  // The tamper column wins over status and status_detail, so a later Ok written to those does not
  // lift the block. folder_column_status below gives what the columns say without it.
  if (row.tamper) return FolderStatus{FolderStatus::Blocked{decode_blocked_detail(*row.tamper, row.folder_id)}};
  return folder_column_status(row);
}

FolderStatus folder_column_status(const FolderRow& row) {
  return decode_folder_status(row.status, row.status_detail, row.folder_id);
}

sqlite::Result<std::optional<bool>> folder_stopped(sqlite::Connection& db, const Uuid& folder_id) {
  // Only the columns that tell it: the row's blobs (the snapshot grows with
  // the chain) are not read.
  auto columns = db.query_optional<std::tuple<std::int64_t, std::optional<std::string>, std::optional<std::string>>>(
      "SELECT status, status_detail, tamper FROM folders WHERE folder_id = ?1", {folder_id});
  if (!columns) return tl::unexpected(columns.error());
  if (!*columns) return std::optional<bool>();
  // A partly filled row is enough: row_stopped reads tamper, status and status_detail, plus
  // folder_id as the fallback for details that name no folder.
  FolderRow row;
  row.folder_id = folder_id;
  std::tie(row.status, row.status_detail, row.tamper) = std::move(**columns);
  return std::optional<bool>(row_stopped(row));
}

sqlite::Result<std::optional<FolderPresentation>> folder_presentation(sqlite::Connection& db, const Uuid& folder_id) {
  auto found = get_folder(db, folder_id);
  if (!found) return tl::unexpected(found.error());
  // An absent row and an empty snapshot both count as having no presentation, which
  // under_presentation_rule treats apart from a changed one.
  if (!*found || (*found)->snapshot.empty()) return std::optional<FolderPresentation>();
  const FolderRow& row = **found;
  auto user_text = get_meta(db, "user_id");
  if (!user_text) return tl::unexpected(user_text.error());

  FolderPresentation presentation;
  presentation.stopped = row_stopped(row);
  // Either flag settles the question, and the snapshot is then not decoded at all.
  presentation.read_only = row.read_only || row.unlisted;
  if (!presentation.read_only) {
    std::optional<Uuid> user;
    if (*user_text) {
      if (auto parsed = client::wire::uuid_field(**user_text)) user = *parsed;
    }
    // A snapshot that does not decode shows the unit read-only; it is no error here.
    auto snapshot = decode_snapshot(row.snapshot);
    // Without a usable user id the role cannot be looked up, so the unit is shown as read-only
    // too.
    if (!user || !snapshot) {
      presentation.read_only = true;
    } else {
      auto member = snapshot->state.members.find(*user);
      // A user who is not among the members is treated like a Viewer; any other role may write.
      presentation.read_only = member == snapshot->state.members.end() || member->second == core::Role::Viewer;
    }
  }
  return std::optional<FolderPresentation>(presentation);
}

sqlite::Result<void> feed_folder_nodes(sqlite::Connection& db, const Uuid& folder_id) {
  // Feeds the unit's own nodes first and then the places where it is mounted, all as updates at
  // their present version.
  auto nodes = folder_nodes(db, folder_id);
  if (!nodes) return tl::unexpected(nodes.error());
  for (const NodeRow& node : *nodes) {
    auto fed = append_feed(db, node.folder_id, node.node_id, kFeedUpdated, node.version);
    if (!fed) return tl::unexpected(fed.error());
  }
  return feed_mount_points(db, folder_id);
}

sqlite::Result<void> feed_unit_mounts(sqlite::Connection& db, const Uuid& folder_id) {
  return feed_mount_points(db, folder_id);
}

// Reads the tamper column as a mere flag, so its text is not fetched, and leaves op_state empty
// for unit_and_op_state to fill in. An unknown folder gives an empty optional.
sqlite::Result<std::optional<UnitAndOpState>> unit_upload_state(sqlite::Connection& db, const Uuid& folder_id) {
  // Cached: an upload checks in before and after every block.
  auto unit_statement = db.prepare_cached(
      "SELECT status, status_detail, tamper IS NOT NULL FROM folders WHERE folder_id = ?1");
  if (!unit_statement) return tl::unexpected(unit_statement.error());
  auto unit = unit_statement->query_optional<std::tuple<std::int64_t, std::optional<std::string>, StoredFlag>>(
      {folder_id});
  if (!unit) return tl::unexpected(unit.error());
  if (!*unit) return std::optional<UnitAndOpState>();
  return std::optional<UnitAndOpState>(
      UnitAndOpState{std::get<0>(**unit), std::get<1>(**unit), std::get<2>(**unit), std::nullopt});
}

sqlite::Result<std::optional<OpState>> stored_op_state(sqlite::Connection& db, std::int64_t op_id) {
  auto op_statement = db.prepare_cached("SELECT state FROM outbox WHERE op_id = ?1");
  if (!op_statement) return tl::unexpected(op_statement.error());
  auto state = op_statement->query_optional<std::uint8_t>({op_id});
  if (!state) return tl::unexpected(state.error());
  // The range is checked before the cast, so a number outside 1 to 7 does not become an OpState.
  // It reads the same as a missing outbox row: an empty optional.
  if (*state && **state >= 1 && **state <= 7) return std::optional<OpState>(static_cast<OpState>(**state));
  return std::optional<OpState>();
}

sqlite::Result<std::optional<UnitAndOpState>> unit_and_op_state(sqlite::Connection& db, const Uuid& folder_id,
                                                                std::int64_t op_id) {
  auto unit = unit_upload_state(db, folder_id);
  // An error and an unknown unit both return here, before the outbox is asked. A missing
  // operation, in contrast, still returns the unit, with op_state empty.
  if (!unit || !*unit) return unit;
  auto state = stored_op_state(db, op_id);
  if (!state) return tl::unexpected(state.error());
  (*unit)->op_state = *state;
  return unit;
}

}  // namespace lockwren::sync
