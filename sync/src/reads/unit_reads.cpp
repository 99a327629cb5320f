/*
 * Answers short questions about units and outstanding work, most of them in a read transaction of
 * their own. The unit reads fetch the folder row with required_folder and derive status, role or
 * access from it, decoding the stored snapshot where membership matters. member_role,
 * read_only_for_user and units_behind_hello work on data already in hand and touch no store.
 */
#include <lockwren/sync/reads/unit_reads.hpp>

#include <limits>

#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/changes_feed.hpp>
#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/snapshot.hpp>

namespace lockwren::sync {

namespace {

// The test subtracts instead of adding, so it cannot overflow itself: for a = max - 1 and b = 3, a
// exceeds max - 3 and the result stays at max instead of wrapping to 1.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Nothing is returned both for a user who is no member and for a snapshot that does not decode, so
// a caller cannot tell the two apart.
std::optional<core::Role> member_role(const FolderRow& row, const Uuid& user) {
  auto snapshot = decode_snapshot(row.snapshot);
  if (!snapshot) return std::nullopt;
  const auto found = snapshot->state.members.find(user);
  if (found == snapshot->state.members.end()) return std::nullopt;
  return found->second;
}

// Leans towards read-only: without a known role the user may not write. The row's own flags are
// tested first, which spares decoding the snapshot.
bool read_only_for_user(const FolderRow& row, const Uuid& user) {
  if (row.read_only || row.unlisted) return true;
  const auto role = member_role(row, user);
  return !role || *role == core::Role::Viewer;
}

tl::expected<std::map<Uuid, std::uint64_t>, SyncError> read_known_seqs(Store& store) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<std::map<Uuid, std::uint64_t>, SyncError> {
    auto rows = list_folders(tx.db());
    if (!rows) return tl::unexpected(rows.error());
    std::map<Uuid, std::uint64_t> seqs;
    // The end hint makes inserting cheap when the rows arrive in id order; in another order the
    // map is still correct.
    for (const auto& row : *rows) seqs.emplace_hint(seqs.end(), row.folder_id, row.known_seq);
    return seqs;
  });
}

// A unit is behind when it is not known locally or its known seq is lower than the one given:
// known 5 against 7 is behind, known 7 against 7 or 6 is not. The result keeps the order of the
// folders.
std::vector<Uuid> units_behind_hello(const std::vector<FolderData>& folders,
                                     const std::map<Uuid, std::uint64_t>& known) {
  std::vector<Uuid> behind;
  for (const FolderData& folder : folders) {
    const auto found = known.find(folder.folder_id);
    if (found == known.end() || found->second < folder.seq) behind.push_back(folder.folder_id);
  }
  return behind;
}

tl::expected<FolderStatus, SyncError> read_unit_status(Store& store, const Uuid& unit) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<FolderStatus, SyncError> {
    auto row = required_folder(tx.db(), unit);
    if (!row) return tl::unexpected(row.error());
    return folder_row_status(*row);
  });
}

// Status and tamper flag come from one row, so they describe the same moment.
tl::expected<std::pair<FolderStatus, bool>, SyncError> read_unit_status_and_tamper(Store& store, const Uuid& unit) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<std::pair<FolderStatus, bool>, SyncError> {
    auto row = required_folder(tx.db(), unit);
    if (!row) return tl::unexpected(row.error());
    return std::pair{folder_column_status(*row), row->tamper.has_value()};
  });
}

tl::expected<bool, SyncError> read_is_unit_owner(Store& store, const Uuid& unit, const Uuid& user) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<bool, SyncError> {
    auto row = required_folder(tx.db(), unit);
    if (!row) return tl::unexpected(row.error());
    auto snapshot = decode_snapshot(row->snapshot);
    // An unreadable snapshot leaves ownership undecided, so the answer is busy and not a plain
    // false, which would claim that the user is no owner.
    if (!snapshot) return tl::unexpected(SyncError(SyncError::Busy{unit}));
    const auto found = snapshot->state.members.find(user);
    return found != snapshot->state.members.end() && found->second == core::Role::Owner;
  });
}

tl::expected<bool, SyncError> read_unit_read_only(Store& store, const Uuid& unit, const Uuid& user) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<bool, SyncError> {
    auto row = required_folder(tx.db(), unit);
    if (!row) return tl::unexpected(row.error());
    return read_only_for_user(*row, user);
  });
}

tl::expected<std::string, SyncError> read_anchor_generation(Store& store) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<std::string, SyncError> {
    auto value = get_meta(tx.db(), kAnchorGenerationKey);
    if (!value) return tl::unexpected(value.error());
    if (!*value) return tl::unexpected(storage_error(kNoAnchorGenerationText));
    return std::move(**value);
  });
}

tl::expected<std::uint64_t, SyncError> read_feed_cursor(Store& store) {
  return with_read_tx(store, [&](Transaction& tx) { return feed_cursor(tx.db()); });
}

// Adds three counts taken in one transaction: the pending ops, the outbox rows in state 6, and the
// unlanded creates whose outcome is still unsettled. With 2, 1 and 3 the answer is 6; a sum past
// the range stays at the maximum.
tl::expected<std::uint64_t, SyncError> pending_work_read(Store& store) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<std::uint64_t, SyncError> {
    auto& db = tx.db();
    auto pending = count_pending_ops(db);
    if (!pending) return tl::unexpected(pending.error());
    auto failed = db.query_one<std::uint64_t>("SELECT count(*) FROM outbox WHERE state = 6");
    if (!failed) return tl::unexpected(failed.error());
    auto unlanded = list_unlanded_creates(db);
    if (!unlanded) return tl::unexpected(unlanded.error());
    std::uint64_t waiting = 0;
    for (const auto& op : *unlanded) {
      auto unsettled = outcome_unsettled_in_unit(db, op);
      if (!unsettled) return tl::unexpected(unsettled.error());
      // A listed create whose outcome has settled leaves no work behind and is not counted.
      if (*unsettled) ++waiting;
    }
    return saturating_sum(saturating_sum(*pending, *failed), waiting);
  });
}

}  // namespace lockwren::sync
