/*
 * Keeps the nodes table, along with the versions and trash_removals rows tied to a node. Node
 * queries put their condition behind one shared column list, and read_node_row turns each result
 * row into a NodeRow purely by column position; upsert_node binds the same fields in the same
 * order and adds a derived name_key. Reading and upserting a single node also come in a form that
 * takes a prepared statement, so a caller with many nodes can prepare once. The code starts no
 * transaction itself, so a function that runs several statements is atomic only inside a
 * transaction of its caller.
 */
#include <lockwren/sync/tables/node_rows.hpp>

#include <string>

#include <lockwren/sync/base/item_names.hpp>
#include <lockwren/sync/store/row_reads.hpp>
#include <lockwren/sync/store/stored_columns.hpp>
#include <lockwren/sync/store/stored_number.hpp>
#include <lockwren/sync/tables/changes_feed.hpp>
#include <lockwren/sync/tables/row_lists.hpp>

namespace lockwren::sync {

namespace detail {

// The chunks column: a whole number of 36-byte entries.
struct ChunkListColumn {
  std::vector<ChunkRef> chunks;
  // Converts from an rvalue only, so the decoded list is moved into the NodeRow field and never
  // copied on the way.
  operator std::vector<ChunkRef>() && { return std::move(chunks); }
};

}  // namespace detail

namespace sqlite {

// Having its own column type lets this blob be checked and decoded while the row is read, whereas
// a plain core::Bytes column would accept any length.
template <>
struct ColumnReader<sync::detail::ChunkListColumn> {
  static Result<sync::detail::ChunkListColumn> read(const Row& row, int index) {
    auto blob = row.get_blob(index);
    if (!blob) return tl::unexpected(blob.error());
    // A 72-byte blob holds two entries and passes; a 70-byte one is refused here, because
    // decode_chunk_list would quietly return one entry and drop the other 34 bytes. An empty blob
    // passes and gives an empty list.
    if (blob->size() % 36 != 0) return fail(FailureKind::bad_column_value);
    return sync::detail::ChunkListColumn{decode_chunk_list(*blob)};
  }
};

}  // namespace sqlite

namespace {

using detail::StoredFlag;

// The columns are fixed to kNodeColumns because read_node_row reads by position. The where text is
// appended as it stands, so it may also carry ORDER BY and LIMIT; values belong in numbered
// parameters, not in the text.
std::string node_query(std::string_view where) {
  return "SELECT " + std::string(kNodeColumns) + " FROM nodes " + std::string(where);
}

// The sql must come from node_query, since every row is handed to read_node_row. Callers keep
// their text in a function-local static, so it is built once and then reused for the statement
// cache.
sqlite::Result<std::vector<NodeRow>> list_nodes(sqlite::Connection& db, const std::string& sql, sqlite::Params params) {
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_rows(*statement, params, read_node_row);
}

}  // namespace

// Each entry is the 32 bytes of the id followed by the length in four bytes. The layout must stay
// in step with decode_chunk_list and with the 36-byte check in ColumnReader, or stored rows stop
// being readable.
core::Bytes encode_chunk_list(const std::vector<ChunkRef>& chunks) {
  core::Bytes blob;
  blob.reserve(chunks.size() * 36);
  for (const ChunkRef& chunk : chunks) {
    blob.insert(blob.end(), chunk.id.begin(), chunk.id.end());
    // Writes the lowest byte first on any machine: a length of 1000 is 0x3E8 and is stored as E8
    // 03 00 00. The cast keeps just the low eight bits of each shifted value.
    for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<std::uint8_t>(chunk.length >> shift));
  }
  return blob;
}

// Cannot report an error: bytes after the last whole entry are ignored, so a caller that cares
// about a damaged blob must check the length first, as ColumnReader does.
std::vector<ChunkRef> decode_chunk_list(core::ByteView blob) {
  std::vector<ChunkRef> chunks;
  chunks.reserve(blob.size() / 36);
  for (std::size_t at = 0; at + 36 <= blob.size(); at += 36) {
    ChunkRef chunk;
    std::copy_n(blob.begin() + static_cast<std::ptrdiff_t>(at), 32, chunk.id.begin());
    // Reverses the byte order of the encoder: E8 03 00 00 gives 232 + 3 * 256 = 1000. The bytes
    // are OR-ed in, which relies on a new ChunkRef having length zero. Widening to 32 bits comes
    // before the shift, because a byte of 128 or more shifted by 24 would not fit a signed int.
    for (int i = 0; i < 4; ++i) chunk.length |= static_cast<std::uint32_t>(blob[at + 32 + i]) << (8 * i);
    chunks.push_back(chunk);
  }
  return chunks;
}

// The type list pairs one to one with kNodeColumns and with the fields of NodeRow, 24 in all.
// Swapping two columns of the same type, such as the two generations, would still compile and
// would mix up their values, so change all three together.
sqlite::Result<NodeRow> read_node_row(const sqlite::Row& row) {
  return detail::read_record<NodeRow, Uuid, Uuid, std::uint64_t, std::optional<Uuid>, core::Bytes, std::uint8_t,
                             std::uint64_t, std::int64_t, core::ByteArray<32>, std::uint32_t, std::uint32_t,
                             detail::ChunkListColumn, core::Bytes, std::optional<Uuid>, core::Bytes, std::uint32_t,
                             std::uint32_t, StoredFlag, std::int64_t, StoredFlag, StoredFlag,
                             std::optional<std::uint8_t>, StoredFlag, std::uint64_t>(row);
}

// An existing row is updated in place, and each column outside the (folder_id, node_id) key is
// overwritten. That includes corrupt, policy and materialized, which also have setters of their
// own below, so a caller must carry over the current values or the upsert resets them. A new
// column has to be added to kNodeColumns, the placeholders, the update list, the bound values and
// read_node_row.
sqlite::Result<sqlite::Statement> prepare_upsert_node(sqlite::Connection& db) {
  static const std::string sql =
      "INSERT INTO nodes (" + std::string(kNodeColumns) +
      ", name_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
      "?20, ?21, ?22, ?23, ?24, ?25) ON CONFLICT (folder_id, node_id) DO UPDATE SET version = excluded.version, "
      "parent_id = excluded.parent_id, name = excluded.name, kind = excluded.kind, size = excluded.size, "
      "modified_ms = excluded.modified_ms, content_hash = excluded.content_hash, flags = excluded.flags, "
      "chunk_size = excluded.chunk_size, chunks = excluded.chunks, extra = excluded.extra, mount = excluded.mount, "
      "wrapped_node_key = excluded.wrapped_node_key, wrap_generation = excluded.wrap_generation, "
      "key_generation = excluded.key_generation, appended = excluded.appended, "
      "timestamp_ms = excluded.timestamp_ms, trashed = excluded.trashed, corrupt = excluded.corrupt, "
      "policy = excluded.policy, materialized = excluded.materialized, meta_version = excluded.meta_version, "
      "name_key = excluded.name_key";
  return db.prepare_cached(sql);
}

sqlite::Result<void> upsert_node(sqlite::Connection& db, const NodeRow& node) {
  auto statement = prepare_upsert_node(db);
  if (!statement) return tl::unexpected(statement.error());
  return upsert_node(*statement, node);
}

// SQLite integers are signed 64-bit, so the three unsigned fields go through stored_u64 first. All
// of these conversions come before execute, so a refused value leaves the table untouched.
sqlite::Result<void> upsert_node(sqlite::Statement& statement, const NodeRow& node) {
  auto version = stored_u64(node.version);
  if (!version) return tl::unexpected(version.error());
  auto size = stored_u64(node.size);
  if (!size) return tl::unexpected(size.error());
  auto meta_version = stored_u64(node.meta_version);
  if (!meta_version) return tl::unexpected(meta_version.error());
  const core::Bytes chunks = encode_chunk_list(node.chunks);
  // Derived here from the name at every write, so the sort key cannot drift from the name it
  // belongs to. live_children orders by it.
  const std::string key = name_key(core::ByteView(node.name));

  // Binding is by position: the first value fills ?1 and the key, which is not part of NodeRow,
  // fills ?25. The order has to follow kNodeColumns exactly.
  auto ran = statement.execute({node.folder_id,
                                node.node_id,
                                *version,
                                node.parent_id,
                                node.name,
                                node.kind,
                                *size,
                                node.modified_ms,
                                node.content_hash,
                                node.flags,
                                node.chunk_size,
                                chunks,
                                node.extra,
                                node.mount,
                                node.wrapped_node_key,
                                node.wrap_generation,
                                node.key_generation,
                                node.appended,
                                node.timestamp_ms,
                                node.trashed,
                                node.corrupt,
                                node.policy,
                                node.materialized,
                                *meta_version,
                                key});
  if (!ran) return tl::unexpected(ran.error());
  return {};
}

sqlite::Result<sqlite::Statement> prepare_get_node(sqlite::Connection& db) {
  static const std::string sql = node_query("WHERE folder_id = ?1 AND node_id = ?2");
  return db.prepare_cached(sql);
}

sqlite::Result<std::optional<NodeRow>> get_node(sqlite::Connection& db, const Uuid& folder_id, const Uuid& node_id) {
  auto statement = prepare_get_node(db);
  if (!statement) return tl::unexpected(statement.error());
  return get_node(*statement, folder_id, node_id);
}

// An empty optional means that the folder has no such node, while an error means that the lookup
// itself failed. Trashed nodes are returned too, so callers must look at the flag.
sqlite::Result<std::optional<NodeRow>> get_node(sqlite::Statement& statement, const Uuid& folder_id,
                                                const Uuid& node_id) {
  return detail::read_first_row(statement, {folder_id, node_id}, read_node_row);
}

// Includes trashed nodes.
sqlite::Result<std::set<Uuid>> node_ids(sqlite::Connection& db, const Uuid& folder_id) {
  auto listing = db.prepare_cached("SELECT node_id FROM nodes WHERE folder_id = ?1");
  if (!listing) return tl::unexpected(listing.error());
  auto ids = read_id_list(*listing, {folder_id});
  if (!ids) return tl::unexpected(ids.error());
  return std::set<Uuid>(ids->begin(), ids->end());
}

sqlite::Result<std::vector<NodeRow>> live_children(sqlite::Connection& db, const Uuid& folder_id,
                                                   const Uuid& parent_id) {
  // Ties on name_key are broken by node_id, so siblings with equal keys come back in the same
  // order each time. A node whose parent_id is NULL can never match the equality;
  // live_parentless_nodes finds those.
  static const std::string sql = node_query(
      "WHERE folder_id = ?1 AND parent_id = ?2 AND trashed = 0 ORDER BY name_key, node_id");
  return list_nodes(db, sql, {folder_id, parent_id});
}

sqlite::Result<std::vector<NodeRow>> folder_nodes(sqlite::Connection& db, const Uuid& folder_id) {
  static const std::string sql = node_query("WHERE folder_id = ?1 ORDER BY node_id");
  return list_nodes(db, sql, {folder_id});
}

// Reads two small values instead of the whole row with its blobs. The flag is worked out in SQL
// and is true only if all three conditions hold: kind 2, not trashed and mount NULL give 1, while
// the same row with a mount set gives 0.
sqlite::Result<std::optional<NodeLink>> get_node_link(sqlite::Connection& db, const Uuid& folder_id,
                                                      const Uuid& node_id) {
  auto statement = db.prepare_cached(
      "SELECT parent_id, kind = 2 AND trashed = 0 AND mount IS NULL FROM nodes WHERE folder_id = ?1 AND node_id = ?2");
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_first_row(*statement, {folder_id, node_id}, [](const sqlite::Row& row) {
    return row.get_all<std::optional<Uuid>, bool>().map([](auto columns) {
      return NodeLink{std::get<0>(columns), std::get<1>(columns)};
    });
  });
}

sqlite::Result<std::vector<std::optional<Uuid>>> parents_in_unit(sqlite::Connection& db, const Uuid& folder_id) {
  // One search of the parent index per parent, each past the last one found:
  // the thousands of files under a few folders are not visited one by one.
  std::vector<std::optional<Uuid>> parents;
  // NULL never satisfies the > comparison used further down, so nodes without a parent need a
  // query of their own. They are reported as one empty optional at the front of the list.
  auto parentless = db.query_optional<std::int64_t>(
      "SELECT 1 FROM nodes WHERE folder_id = ?1 AND parent_id IS NULL LIMIT 1", {folder_id});
  if (!parentless) return tl::unexpected(std::move(parentless.error()));
  if (*parentless) parents.emplace_back();
  auto first = db.query_optional<Uuid>(
      "SELECT parent_id FROM nodes WHERE folder_id = ?1 AND parent_id IS NOT NULL ORDER BY parent_id LIMIT 1",
      {folder_id});
  if (!first) return tl::unexpected(std::move(first.error()));
  auto next = db.prepare_cached(
      "SELECT parent_id FROM nodes WHERE folder_id = ?1 AND parent_id > ?2 ORDER BY parent_id LIMIT 1");
  if (!next) return tl::unexpected(std::move(next.error()));
  // With parent ids A, A, A, B, B the first query finds A, the next search finds B, and the one
  // after finds nothing and ends the loop. The strict > gives each parent once, in ascending
  // order, and guarantees progress. Trashed nodes count as well, since no query here filters on
  // them.
  for (std::optional<Uuid> found = *first; found;) {
    parents.push_back(found);
    auto after = next->query_optional<Uuid>({folder_id, *found});
    if (!after) return tl::unexpected(std::move(after.error()));
    found = *after;
  }
  return parents;
}

sqlite::Result<std::vector<NodeRow>> live_parentless_nodes(sqlite::Connection& db, const Uuid& folder_id) {
  // IS NULL is required here, as comparing a column with a bound NULL through = matches no row.
  static const std::string sql = node_query(
      "WHERE folder_id = ?1 AND parent_id IS NULL AND trashed = 0 ORDER BY node_id");
  return list_nodes(db, sql, {folder_id});
}

sqlite::Result<std::vector<NodeRow>> live_nodes(sqlite::Connection& db, const Uuid& folder_id) {
  static const std::string sql = node_query("WHERE folder_id = ?1 AND trashed = 0 ORDER BY node_id");
  return list_nodes(db, sql, {folder_id});
}

sqlite::Result<std::vector<NodeRow>> trashed_nodes(sqlite::Connection& db, const Uuid& folder_id) {
  static const std::string sql = node_query("WHERE folder_id = ?1 AND trashed = 1 ORDER BY node_id");
  return list_nodes(db, sql, {folder_id});
}

// Searches across folders, unlike the other node queries here, which is why the order starts with
// folder_id.
sqlite::Result<std::vector<NodeRow>> mount_points_of_unit(sqlite::Connection& db, const Uuid& mounted_unit) {
  static const std::string sql = node_query("WHERE mount = ?1 AND trashed = 0 ORDER BY folder_id, node_id");
  return list_nodes(db, sql, {mounted_unit});
}

sqlite::Result<std::optional<NodeRow>> mount_point_in_folder(sqlite::Connection& db, const Uuid& folder_id,
                                                             const Uuid& mounted_unit) {
  // Several live nodes of a folder may carry the same mount; the lowest node_id is chosen, so
  // repeated calls agree.
  static const std::string sql = node_query(
      "WHERE folder_id = ?1 AND mount = ?2 AND trashed = 0 ORDER BY node_id LIMIT 1");
  auto statement = db.prepare(sql);
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_first_row(*statement, {folder_id, mounted_unit}, read_node_row);
}

// Returns the flag as it was before the call, so the caller can tell whether anything changed:
// false on return after passing true means the node has just become corrupt. An empty optional
// means there is no such node and nothing was written. No feed entry is added, in contrast to
// set_node_policy.
sqlite::Result<std::optional<bool>> set_node_corrupt(sqlite::Connection& db, const Uuid& folder_id, const Uuid& node_id,
                                                     bool corrupt) {
  auto read = db.prepare("SELECT corrupt FROM nodes WHERE folder_id = ?1 AND node_id = ?2");
  if (!read) return tl::unexpected(read.error());
  auto previous = detail::read_first_row(*read, {folder_id, node_id},
                                         [](const sqlite::Row& row) { return row.get<StoredFlag>(0); });
  if (!previous) return tl::unexpected(previous.error());
  if (!*previous) return std::optional<bool>();
  auto ran = detail::run_once(db, "UPDATE nodes SET corrupt = ?3 WHERE folder_id = ?1 AND node_id = ?2",
                              {folder_id, node_id, corrupt});
  if (!ran) return tl::unexpected(ran.error());
  return std::optional<bool>((*previous)->value);
}

// The node is read first because both the comparison and the feed entry need its stored values. An
// empty policy is stored as NULL.
tl::expected<void, SyncError> set_node_policy(sqlite::Connection& db, const Uuid& folder_id, const Uuid& node_id,
                                              std::optional<std::uint8_t> policy) {
  auto node = get_node(db, folder_id, node_id);
  if (!node) return tl::unexpected(node.error());
  if (!*node) return tl::unexpected(SyncError(SyncError::NotFound{}));
  // Setting the policy it already has succeeds without an update, so the feed gets no entry for a
  // change that did not happen.
  if ((*node)->policy == policy) return {};
  auto changed = detail::run_once(db, "UPDATE nodes SET policy = ?3 WHERE folder_id = ?1 AND node_id = ?2",
                                  {folder_id, node_id, policy});
  if (!changed) return tl::unexpected(changed.error());
  if (*changed == 0) return tl::unexpected(SyncError(SyncError::NotFound{}));
  // The feed entry carries the node's existing version, as a policy change does not raise it. If
  // this step fails, the update above has already run, and only the caller's transaction can undo
  // it.
  auto fed = append_feed(db, folder_id, node_id, kFeedUpdated, (*node)->version);
  if (!fed) return tl::unexpected(fed.error());
  return {};
}

tl::expected<void, SyncError> set_node_materialized(sqlite::Connection& db, const Uuid& folder_id, const Uuid& node_id,
                                                    bool materialized) {
  auto changed = detail::run_once(db, "UPDATE nodes SET materialized = ?3 WHERE folder_id = ?1 AND node_id = ?2",
                                  {folder_id, node_id, materialized});
  if (!changed) return tl::unexpected(changed.error());
  // SQLite counts a matched row as changed even if the new value equals the old one, so zero means
  // that the node does not exist, not that the flag was already set.
  if (*changed == 0) return tl::unexpected(SyncError(SyncError::NotFound{}));
  return {};
}

// Deletes the folder's nodes, trashed ones included, except those in keep, and returns the ids it
// removed. The ids are collected in full before the first delete, so no listing is still being
// stepped while its table changes.
sqlite::Result<std::vector<Uuid>> clear_folder_contents(sqlite::Connection& db, const Uuid& folder_id,
                                                        const std::set<Uuid>& keep) {
  auto listing = db.prepare_cached("SELECT node_id FROM nodes WHERE folder_id = ?1");
  if (!listing) return tl::unexpected(listing.error());
  auto ids = read_id_list(*listing, {folder_id});
  if (!ids) return tl::unexpected(ids.error());
  std::vector<Uuid> removed;
  for (const Uuid& node_id : *ids) {
    if (keep.contains(node_id)) continue;
    // Only ids found in nodes are visited, so rows of the other two tables whose node is already
    // gone are left alone. The first failure ends the whole call and the list of removed ids is
    // lost, although earlier deletes have run.
    for (std::string_view sql : {"DELETE FROM versions WHERE folder_id = ?1 AND node_id = ?2",
                                 "DELETE FROM nodes WHERE folder_id = ?1 AND node_id = ?2",
                                 "DELETE FROM trash_removals WHERE folder_id = ?1 AND node_id = ?2"}) {
      auto ran = detail::run_once(db, sql, {folder_id, node_id});
      if (!ran) return tl::unexpected(ran.error());
    }
    removed.push_back(node_id);
  }
  return removed;
}

// A seq stores or replaces the node's record, and an empty one deletes it. Deleting a record that
// does not exist still succeeds.
sqlite::Result<void> record_trash_removal(sqlite::Connection& db, const Uuid& folder_id, const Uuid& node_id,
                                          std::optional<std::uint64_t> seq) {
  sqlite::Result<std::int64_t> ran = 0;
  if (seq) {
    auto stored = stored_u64(*seq);
    if (!stored) return tl::unexpected(stored.error());
    ran = db.execute("INSERT OR REPLACE INTO trash_removals (folder_id, node_id, seq) VALUES (?1, ?2, ?3)",
                     {folder_id, node_id, *stored});
  } else {
    ran = db.execute("DELETE FROM trash_removals WHERE folder_id = ?1 AND node_id = ?2", {folder_id, node_id});
  }
  if (!ran) return tl::unexpected(ran.error());
  return {};
}

sqlite::Result<bool> any_trash_removal(sqlite::Connection& db, const Uuid& folder_id) {
  // EXISTS yields exactly one row, 0 or 1, even for an unknown folder, which is what query_one
  // needs, and it stops at the first match.
  return db.query_one<bool>("SELECT EXISTS (SELECT 1 FROM trash_removals WHERE folder_id = ?1)", {folder_id});
}

// A folder holding nothing but trashed nodes still gives true.
sqlite::Result<bool> any_node(sqlite::Connection& db, const Uuid& folder_id) {
  return db.query_one<bool>("SELECT EXISTS (SELECT 1 FROM nodes WHERE folder_id = ?1)", {folder_id});
}

}  // namespace lockwren::sync
