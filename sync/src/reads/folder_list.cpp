/*
 * Merges a received folder list into the stored folder rows and builds the entries to show from
 * the result. `merge_folder_list` does both in one write transaction and reads the rows again
 * after the merge, so the entries include its changes. Folders missing from the list keep their
 * rows and are marked unlisted, and mounted units without a row are given one.
 */
#include <lockwren/sync/reads/folder_list.hpp>

#include <set>
#include <string_view>

#include <lockwren/client/log.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/core/utf8.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/reads/item_context.hpp>
#include <lockwren/sync/reads/unit_reads.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/mounts.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/snapshot.hpp>

namespace lockwren::sync {

namespace {

constexpr std::string_view kFolderListMergedLog = "mappenlijst samengevoegd";

bool waiting_unavailable(const FolderStatus& status) {
  const auto* waiting = std::get_if<FolderStatus::Waiting>(&status.value);
  return waiting != nullptr && waiting->kind == WaitKind::unavailable;
}

// Encoded once, because each use stores the same status; `store_unavailable` passes only this
// number and leaves the two optional values empty.
const std::int64_t kStatusUnavailable =
    encode_folder_status(FolderStatus{FolderStatus::Waiting{WaitKind::unavailable}}).number;

FolderRow new_folder_row(const Uuid& folder_id, bool is_root) {
  FolderRow row;
  row.folder_id = folder_id;
  // An empty JSON object, so that the column holds valid JSON even before any information has
  // arrived.
  row.info_json = "{}";
  row.is_root = is_root;
  return row;
}

sqlite::Result<void> store_unavailable(sqlite::Connection& db, const Uuid& unit) {
  auto stored = store_folder_status(db, unit, kStatusUnavailable, std::nullopt, std::nullopt);
  if (!stored) return tl::unexpected(stored.error());
  return {};
}

// Totals for the log line that `merge_folder_list` writes; no decision depends on them.
struct MergeCounts {
  std::uint32_t listed = 0;
  std::uint32_t created = 0;
  // Counts only folders that this merge newly makes unavailable, not all that are missing from the
  // list.
  std::uint32_t gone = 0;
  std::uint32_t denied = 0;
};

// Works in three passes: over the listed folders, over known folders that the list lacks, and over
// mounted units found in neither. `known` is read once before any write, so the later passes see
// each row as it was before the merge.
sqlite::Result<void> merge_listed(sqlite::Connection& db, const std::vector<client::wire::FolderSummary>& list,
                                  const Uuid& user, MergeCounts& counts) {
  auto rows = list_folders(db);
  if (!rows) return tl::unexpected(rows.error());
  std::map<Uuid, FolderRow> known;
  // `emplace` receives references and the pair builds its key first, so the id is copied before
  // the row is moved from.
  for (auto& row : *rows) known.emplace(row.folder_id, std::move(row));
  auto root = stored_root_folder(db);
  if (!root) return tl::unexpected(root.error());

  std::set<Uuid> listed;
  for (const auto& entry : list) {
    ++counts.listed;
    listed.insert(entry.folder_id);
    if (const auto found = known.find(entry.folder_id); found != known.end()) {
      if (found->second.unlisted) {
        auto cleared = set_folder_unlisted(db, entry.folder_id, false);
        if (!cleared) return tl::unexpected(cleared.error());
      }
      // Being listed again lifts only the unavailable wait. Any other stored status has a
      // different cause and is left alone.
      if (waiting_unavailable(folder_column_status(found->second))) {
        auto stored = store_folder_status(db, entry.folder_id, kStatusOk, std::nullopt, std::nullopt);
        if (!stored) return tl::unexpected(stored.error());
      }
    } else {
      auto written = upsert_folder(db, new_folder_row(entry.folder_id, entry.is_root));
      if (!written) return tl::unexpected(written.error());
      ++counts.created;
    }
    // Only a root owned by this user counts, and a recorded root is never replaced by another one.
    // Updating `*root` applies this within the list too: with none stored and owned roots A and B
    // in that order, A is recorded and B is skipped.
    if (entry.is_root && entry.owner_id == user && (!*root || **root == entry.folder_id)) {
      auto set = set_meta(db, "root_folder", client::wire::format_uuid(entry.folder_id));
      if (!set) return tl::unexpected(set.error());
      *root = entry.folder_id;
    }
  }

  for (const auto& [folder_id, row] : known) {
    if (listed.contains(folder_id)) continue;
    if (!row.unlisted) {
      auto marked = set_folder_unlisted(db, folder_id, true);
      if (!marked) return tl::unexpected(marked.error());
    }
    const FolderStatus status = folder_column_status(row);
    // A status that stops the unit must not be hidden behind a milder one, and a folder already
    // unavailable needs no second write. Both have had their unlisted mark set above.
    if (status_stops_unit(status) || waiting_unavailable(status)) continue;
    auto stored = store_unavailable(db, folder_id);
    if (!stored) return tl::unexpected(stored.error());
    ++counts.gone;
  }

  auto mounts = live_mounts(db);
  if (!mounts) return tl::unexpected(mounts.error());
  for (const auto& unit : *mounts) {
    // Both sets are needed, because folders created in the first pass are in `listed` but not in
    // `known`.
    if (known.contains(unit) || listed.contains(unit)) continue;
    FolderRow row = new_folder_row(unit, false);
    row.unlisted = true;
    auto written = upsert_folder(db, row);
    if (!written) return tl::unexpected(written.error());
    auto stored = store_unavailable(db, unit);
    if (!stored) return tl::unexpected(stored.error());
    ++counts.denied;
  }
  return {};
}

}  // namespace

// Builds one entry from a folder row and the name of its root node. The name stays at its default
// when the snapshot is empty, does not decode or names no root, or when the root has no row; only
// a failed database read is an error.
sqlite::Result<FolderListEntry> folder_list_entry(sqlite::Connection& db, const FolderRow& row, const Uuid& user,
                                                  const OwnerEmails& owner_emails) {
  FolderListEntry entry;
  if (!row.snapshot.empty()) {
    if (auto snapshot = decode_snapshot(row.snapshot); snapshot && snapshot->root_node) {
      auto node = get_node(db, row.folder_id, *snapshot->root_node);
      if (!node) return tl::unexpected(node.error());
      if (*node) {
        const auto& name = (*node)->name;
        // The stored name is raw bytes that need not be valid UTF-8. The view is given its length,
        // so no terminator is expected.
        entry.name = core::lossy_utf8(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
      }
    }
  }
  entry.status = folder_row_status(row);
  entry.read_only = read_only_for_user(row, user);
  if (const auto found = owner_emails.find(row.folder_id); found != owner_emails.end()) {
    entry.owner_email = found->second;
  }
  entry.folder_id = row.folder_id;
  entry.known_seq = row.known_seq;
  entry.is_root = row.is_root;
  return entry;
}

// An absent list skips the merge and shows what is stored. An empty list is different: it says
// that no folder is listed, so every known folder is marked as unlisted.
tl::expected<std::vector<FolderListEntry>, SyncError> merge_folder_list(
    Store& store, const std::optional<std::vector<client::wire::FolderSummary>>& list, const Uuid& user,
    const OwnerEmails& owner_emails) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<std::vector<FolderListEntry>, SyncError> {
    auto& db = tx.db();
    if (list) {
      MergeCounts counts;
      auto merged = merge_listed(db, *list, user, counts);
      if (!merged) return tl::unexpected(merged.error());
      client::log::info(
          kEngineTarget, kFolderListMergedLog,
          {{"listed", counts.listed}, {"new", counts.created}, {"gone", counts.gone}, {"denied", counts.denied}});
    }
    auto rows = list_folders(db);
    if (!rows) return tl::unexpected(rows.error());
    std::vector<FolderListEntry> entries;
    entries.reserve(rows->size());
    for (const auto& row : *rows) {
      auto entry = folder_list_entry(db, row, user, owner_emails);
      if (!entry) return tl::unexpected(entry.error());
      entries.push_back(std::move(*entry));
    }
    return entries;
  });
}

tl::expected<std::vector<FolderRow>, SyncError> read_all_folders(Store& store) {
  return with_read_tx(store, [&](Transaction& tx) { return list_folders(tx.db()); });
}

tl::expected<std::vector<SplitRow>, SyncError> read_unfinished_splits(Store& store) {
  return with_read_tx(store, [&](Transaction& tx) { return unfinished_splits(tx.db()); });
}

}  // namespace lockwren::sync
