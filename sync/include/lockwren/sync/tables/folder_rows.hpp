#pragma once
// The folders table: one row per folder unit known to this device (the
// account's root folder and every shared folder with a chain of its own),
// with its known head, snapshot, key material, folder information, stored
// status and local flags; and the rule that puts a unit's items back into the
// changes feed whenever the way they are shown changes.
//
// Every operation runs on the connection of the caller's transaction and
// neither begins nor ends one; failures are storage errors, and the owner of
// the transaction rolls back what was written before.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/tables/folder_status.hpp>
#include <lockwren/sync/tables/op_state.hpp>

namespace lockwren::sync {

struct FolderRow {
  Uuid folder_id{};
  std::uint64_t known_seq = 0;       // newest link known and verified
  core::ByteArray<32> known_hash{};  // its link hash
  core::Bytes snapshot;              // SnapshotRepr; empty: never loaded here
  core::Bytes ring_blob;             // the sealed key ring as the server keeps it
  core::Bytes my_grant;              // this account's sealed grant of the folder key
  std::string info_json;             // the stored FolderInfo; "{}" until the first pull
  std::int64_t status = 0;           // stored FolderStatus number
  std::optional<std::string> status_detail;
  bool is_root = false;
  bool read_only = false;
  std::optional<std::int64_t> last_pull_ms;
  std::optional<std::int64_t> next_retry_ms;  // only while waiting offline
  std::uint64_t published_seq = 0;
  std::uint64_t feed_floor = 0;
  std::optional<std::string> tamper;  // the first tamper report; stands above status
  std::uint64_t pull_count = 0;
  bool unlisted = false;  // missing from a complete folder list
  bool released = false;  // let go of locally by the user
  bool operator==(const FolderRow&) const = default;
};

inline constexpr std::string_view kFolderColumns =
    "folder_id, known_seq, known_hash, snapshot, ring_blob, my_grant, info_json, status, status_detail, is_root, "
    "read_only, last_pull_ms, next_retry_ms, published_seq, feed_floor, tamper, pull_count, unlisted, released";

// How a unit's items are shown; a change feeds them to the provider again.
struct FolderPresentation {
  bool read_only = false;
  bool stopped = false;
  bool operator==(const FolderPresentation&) const = default;
};

// The local flags that other writers set besides the whole-row write.
struct KeptFlags {
  bool tamper = false;    // keep the stored tamper report
  bool unlisted = false;  // keep the stored unlisted proof
  bool released = false;  // keep the stored release
};
inline constexpr KeptFlags kKeepAllFlags{true, true, true};

// Maps a row of kFolderColumns.
sqlite::Result<FolderRow> read_folder_row(const sqlite::Row& row);

sqlite::Result<std::optional<FolderRow>> get_folder(sqlite::Connection& db, const Uuid& folder_id);

// A unit without a row is not_found.
sqlite::Result<FolderRow> required_folder(sqlite::Connection& db, const Uuid& folder_id);

// Every unit in folder-id order.
sqlite::Result<std::vector<FolderRow>> list_folders(sqlite::Connection& db);

// Inserts the row or updates every column of the existing one (never a
// delete and insert). With keep, the chosen flags are taken from the stored
// row instead of the record, so a tamper report, an unlisted proof or a
// release that another writer recorded survives.
sqlite::Result<void> upsert_folder(sqlite::Connection& db, const FolderRow& row, KeptFlags keep = {});

// upsert_folder under the presentation rule, as the pull writes a loaded unit.
sqlite::Result<void> upsert_folder_with_feed(sqlite::Connection& db, const FolderRow& row, KeptFlags keep = {});

// The status statements; the first three run under the presentation rule.
// Each gives whether a row changed (a unit without a row changes nothing).
// store_folder_status stores no busy: false, nothing written.
sqlite::Result<bool> store_folder_status(sqlite::Connection& db, const Uuid& folder_id, std::int64_t status,
                                         const std::optional<std::string>& detail,
                                         std::optional<std::int64_t> next_retry_ms);
// The first report stays; later ones change nothing.
sqlite::Result<void> set_folder_tamper(sqlite::Connection& db, const Uuid& folder_id, std::string_view detail_json);
sqlite::Result<bool> set_folder_unlisted(sqlite::Connection& db, const Uuid& folder_id, bool unlisted);
sqlite::Result<bool> set_folder_read_only(sqlite::Connection& db, const Uuid& folder_id, bool read_only);
// No presentation rule: a release never feeds items.
sqlite::Result<bool> set_folder_released(sqlite::Connection& db, const Uuid& folder_id, bool released);

// Stores a status written at now_ms, with the offline back-off taken from the
// unit's current stored status. busy is never stored: false, nothing written.
sqlite::Result<bool> record_folder_status(sqlite::Connection& db, const Uuid& folder_id, const FolderStatus& status,
                                          std::int64_t now_ms);

// Records a server anomaly: a tamper_log row with the kind's name and Dutch
// text, then the tamper column through set_folder_tamper.
sqlite::Result<void> log_tamper(sqlite::Connection& db, const Uuid& folder_id, const BlockKind& block,
                                std::int64_t at_ms);

// Blocked with the tamper report when there is one, else the stored status.
FolderStatus folder_row_status(const FolderRow& row);
// The stored status alone, tamper ignored.
FolderStatus folder_column_status(const FolderRow& row);

// Whether the unit is stopped (tamper, or a status that needs the user);
// none without a row.
sqlite::Result<std::optional<bool>> folder_stopped(sqlite::Connection& db, const Uuid& folder_id);

// None without a row or with an empty snapshot. Read-only when the row or
// the unlisted flag says so, the meta "user_id" is missing or no UUID, the
// snapshot does not decode, or the user is no member or a viewer.
sqlite::Result<std::optional<FolderPresentation>> folder_presentation(sqlite::Connection& db, const Uuid& folder_id);

// A kind-1 feed entry for every node of the unit (trashed ones included) and
// for every live mount point of the unit in any unit.
sqlite::Result<void> feed_folder_nodes(sqlite::Connection& db, const Uuid& folder_id);
// The mount points alone.
sqlite::Result<void> feed_unit_mounts(sqlite::Connection& db, const Uuid& folder_id);

struct UnitAndOpState {
  std::int64_t status = 0;
  std::optional<std::string> status_detail;
  bool tampered = false;
  std::optional<OpState> op_state;  // none for no row or a stored 0 or above 7
  bool operator==(const UnitAndOpState&) const = default;
};

// The unit's part alone (op_state none); none when the unit has no row.
sqlite::Result<std::optional<UnitAndOpState>> unit_upload_state(sqlite::Connection& db, const Uuid& folder_id);

// None for no row or a stored 0 or above 7.
sqlite::Result<std::optional<OpState>> stored_op_state(sqlite::Connection& db, std::int64_t op_id);

// None when the unit has no row.
sqlite::Result<std::optional<UnitAndOpState>> unit_and_op_state(sqlite::Connection& db, const Uuid& folder_id,
                                                                std::int64_t op_id);

}  // namespace lockwren::sync
