#pragma once
// The versions table: every version of every node that a unit's chain
// delivered, with its ciphertext as the chain carries it, and the flags of
// damage: corrupt (skipped), content_corrupt (metadata opens, content does
// not) and the unreported mark that carries content damage found by a fetch
// to the next pull report. Runs on the connection of the caller's
// transaction; failures are storage errors.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/sqlite.hpp>

namespace lockwren::sync {

struct VersionRow {
  Uuid folder_id{};
  Uuid node_id{};
  std::uint64_t seq = 0;  // the link that carries this version
  core::Bytes meta_blob;  // sealed metadata
  core::Bytes wrapped_node_key;
  std::uint32_t wrap_generation = 0;
  std::vector<core::ByteArray<32>> chunk_ids;
  bool appended = false;
  Uuid author{};
  Uuid author_writer{};
  std::int64_t timestamp_ms = 0;
  bool purged = false;
  bool corrupt = false;
  bool content_corrupt = false;
  bool operator==(const VersionRow&) const = default;
};

inline constexpr std::string_view kVersionColumns =
    "folder_id, node_id, seq, meta_blob, wrapped_node_key, wrap_generation, chunk_ids, appended, author, "
    "author_writer, timestamp_ms, purged, corrupt, content_corrupt";

sqlite::Result<VersionRow> read_version_row(const sqlite::Row& row);

// A stored version is never rewritten: a second insert of the same key does
// nothing and succeeds. Whether the row was added.
sqlite::Result<bool> insert_version(sqlite::Connection& db, const VersionRow& version);
// The same with the statement of prepare_insert_version, for many rows in one
// transaction.
sqlite::Result<sqlite::Statement> prepare_insert_version(sqlite::Connection& db);
sqlite::Result<bool> insert_version(sqlite::Statement& statement, const VersionRow& version);

sqlite::Result<std::optional<VersionRow>> get_version(sqlite::Connection& db, const Uuid& folder_id,
                                                      const Uuid& node_id, std::uint64_t seq);
// Oldest first.
sqlite::Result<std::vector<VersionRow>> list_versions(sqlite::Connection& db, const Uuid& folder_id,
                                                      const Uuid& node_id);
// Whether the version exists.
sqlite::Result<bool> purge_version(sqlite::Connection& db, const Uuid& folder_id, const Uuid& node_id,
                                   std::uint64_t seq);
// Marks content damage found by a fetch; false when the version is missing
// or already marked corrupt.
sqlite::Result<bool> mark_content_corrupt(sqlite::Connection& db, const Uuid& folder_id, const Uuid& node_id,
                                          std::uint64_t seq);
// The nodes with unreported content damage, ascending, and clears the marks.
sqlite::Result<std::vector<Uuid>> take_unreported_corrupt(sqlite::Connection& db, const Uuid& folder_id);

}  // namespace lockwren::sync
