/*
 * Answers questions about items, children, versions and moves from the local store. The coroutines
 * returning `Answer` pass a lambda to `run_on_store` with the engine's runtime and store, and the
 * synchronous functions called there open the read transactions. The helpers that take a
 * connection run inside a transaction already open, so the reads behind one answer agree with each
 * other. Items and children come from node rows joined with creates in the outbox, and a node row
 * takes precedence over a create for the same node. `node_history` awaits several such reads in
 * turn, so its parts come from separate transactions.
 */
#include <lockwren/sync/reads/engine_reads.hpp>

#include <iterator>
#include <set>
#include <utility>

#include <lockwren/client/blocking.hpp>
#include <lockwren/sync/reads/facade_reads.hpp>
#include <lockwren/sync/reads/item_checks.hpp>
#include <lockwren/sync/reads/unit_restore.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_status.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/snapshot.hpp>
#include "reads/sync_anchor.hpp"

namespace lockwren::sync {

namespace asio = boost::asio;

namespace {

// Failures travel as a SyncError inside the awaited value, so a caller has to check the result
// after each co_await.
template <class T>
using Answer = asio::awaitable<tl::expected<T, SyncError>>;

// A stored row wins: the outbox is consulted only when the node has no row at all. A trashed row
// is still a row, so it is returned here and no create is looked up for it. With neither a row nor
// a create the answer is an empty optional, which is not an error.
sqlite::Result<std::optional<ItemRecord>> item_of(sqlite::Connection& db, const Uuid& unit, const Uuid& node) {
  auto row = get_node(db, unit, node);
  if (!row) return tl::unexpected(row.error());
  if (*row) {
    auto root = unit_root_node(db, unit);
    if (!root) return tl::unexpected(root.error());
    auto item = item_record_with_activity(db, **row, *root);
    if (!item) return tl::unexpected(item.error());
    return std::optional<ItemRecord>(std::move(*item));
  }
  auto create = latest_create_for_node(db, unit, node);
  if (!create) return tl::unexpected(create.error());
  if (!*create) return std::optional<ItemRecord>{};
  return pending_item_entry(db, **create);
}

// The folder's children, given its row as read in the same transaction.
sqlite::Result<std::vector<ItemRecord>> children_of(sqlite::Connection& db, const Uuid& unit, const Uuid& folder,
                                                    const sqlite::Result<std::optional<NodeRow>>& row) {
  // The caller hands over its lookup unchecked, and a failed one is reported from here.
  // `read_shown_children` relies on this when it passes its row on.
  if (!row) return tl::unexpected(row.error());
  std::vector<ItemRecord> listed;
  // Three cases follow. A live row lists its stored children, a missing row needs a create that
  // can have children, and a trashed row is NotFound.
  if (*row && !(*row)->trashed) {
    auto root = unit_root_node(db, unit);
    if (!root) return tl::unexpected(root.error());
    auto stored = list_children(db, unit, folder, *root);
    if (!stored) return tl::unexpected(stored.error());
    listed = std::move(*stored);
  } else if (!*row) {
    auto create = latest_create_for_node(db, unit, folder);
    if (!create) return tl::unexpected(create.error());
    // A node known only from the outbox has no stored children, so `listed` stays empty and only
    // the pending ones are returned. A file cannot hold children and is answered like an unknown
    // node.
    if (!*create || (*create)->kind == OpKind::CreateFile) return tl::unexpected(SyncError(SyncError::NotFound{}));
  } else {
    return tl::unexpected(SyncError(SyncError::NotFound{}));
  }
  auto waiting = pending_children(db, unit, folder);
  if (!waiting) return tl::unexpected(waiting.error());
  if (listed.empty()) return std::move(*waiting);
  // Room for both made once: the stored entries are not moved again as the waiting ones join them.
  listed.reserve(listed.size() + waiting->size());
  // Stored children stay in front and pending ones follow. Nothing is sorted or merged by name
  // here.
  listed.insert(listed.end(), std::make_move_iterator(waiting->begin()), std::make_move_iterator(waiting->end()));
  return listed;
}

sqlite::Result<std::vector<ItemRecord>> children_of(sqlite::Connection& db, const Uuid& unit, const Uuid& folder) {
  return children_of(db, unit, folder, get_node(db, unit, folder));
}

// The item a move brought here from, with its row; none when there is none.
struct Origin {
  std::pair<Uuid, Uuid> item;
  // Empty when the store holds no row for the origin; `node_history` ends its walk there.
  std::optional<NodeRow> row;
};
// Finds the origin's key first and then its row, both on the caller's connection. The outer
// optional is empty when the item has no recorded origin, while an origin without a row still
// gives an `Origin` whose `row` is empty.
sqlite::Result<std::optional<Origin>> origin_of(sqlite::Connection& db, const std::pair<Uuid, Uuid>& item) {
  auto from = moved_from(db, item.first, item.second);
  if (!from) return tl::unexpected(from.error());
  if (!*from) return std::optional<Origin>{};
  auto row = get_node(db, (*from)->first, (*from)->second);
  if (!row) return tl::unexpected(row.error());
  return std::optional<Origin>(Origin{**from, std::move(*row)});
}

}  // namespace

// The engine is taken by value so that the coroutine frame holds a share of it until the awaited
// read has finished. The other coroutines here do the same and take their ids by value too.
Answer<std::string> feed_anchor(std::shared_ptr<Engine> engine) {
  auto read = [](Store& store) { return read_sync_anchor(store); };
  co_return co_await run_on_store(engine->runtime, engine->store, read);
}

tl::expected<std::optional<ItemRecord>, SyncError> read_item_view(Store& store, const Uuid& unit, const Uuid& node) {
  return with_read_tx(store, [&](Transaction& tx) { return item_of(tx.db(), unit, node); });
}

namespace {

// Follows an operation to the item it concerns, which may differ from the one it was queued for.
// An unknown operation id gives an empty optional.
sqlite::Result<std::optional<ItemRecord>> op_item_of(sqlite::Connection& db, std::int64_t op_id) {
  auto op = get_op(db, op_id);
  if (!op) return tl::unexpected(op.error());
  if (!*op) return std::optional<ItemRecord>{};
  std::optional<std::pair<Uuid, Uuid>> item;
  // A recorded outcome may name another unit and node as the target, and that one is then
  // preferred.
  if ((*op)->outcome_json) item = outcome_target(*(*op)->outcome_json);
  // Without an outcome, or with one that names no target, the operation's own folder and node are
  // used.
  if (!item) item = std::pair{(*op)->folder_id, (*op)->node_id};
  return item_of(db, item->first, item->second);
}

}  // namespace

tl::expected<std::optional<ItemRecord>, SyncError> read_op_item_view(Store& store, std::int64_t op_id) {
  return with_read_tx(store, [&](Transaction& tx) { return op_item_of(tx.db(), op_id); });
}

// All lookups share one transaction, and the result has one slot for each id in the same order.
// For ids 7, 9, 7 with 9 unknown, slots 0 and 2 hold the same item and slot 1 is empty. The first
// failed read discards the whole list.
tl::expected<std::vector<std::optional<ItemRecord>>, SyncError> read_op_item_views(
    Store& store, const std::vector<std::int64_t>& op_ids) {
  return with_read_tx(store, [&](Transaction& tx) -> sqlite::Result<std::vector<std::optional<ItemRecord>>> {
    std::vector<std::optional<ItemRecord>> out;
    out.reserve(op_ids.size());
    for (const std::int64_t op_id : op_ids) {
      auto item = op_item_of(tx.db(), op_id);
      if (!item) return tl::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  });
}

tl::expected<std::vector<ItemRecord>, SyncError> read_child_views(Store& store, const Uuid& unit, const Uuid& folder) {
  return with_read_tx(store, [&](Transaction& tx) { return children_of(tx.db(), unit, folder); });
}

// Lists what is seen on opening a node. For a live mount that is the content of the mounted unit's
// root, not the children stored under the mount's own key; `read_child_views` makes no such jump.
tl::expected<std::vector<ItemRecord>, SyncError> read_shown_children(Store& store, const Uuid& unit, const Uuid& node) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<std::vector<ItemRecord>, SyncError> {
    auto& db = tx.db();
    auto row = get_node(db, unit, node);
    if (row && *row && (*row)->mount && !(*row)->trashed) {
      const Uuid mounted = *(*row)->mount;
      auto root = unit_root_node(db, mounted);
      if (!root) return tl::unexpected(root.error());
      // The mounted unit has no known root node yet, so there is nothing to list under. The error
      // names the mounted unit rather than the one asked for.
      if (!*root) return tl::unexpected(SyncError(SyncError::Unavailable{mounted}));
      return children_of(db, mounted, **root);
    }
    // Passes on the row already read, so the node is not looked up twice. A failed lookup and a
    // trashed mount also end up here, and `children_of` turns them into errors.
    return children_of(db, unit, node, row);
  });
}

// Runs two reads one after the other, each in its own transaction: first the item, then the place
// where its parent is shown. When the parent is the root of a mounted unit, `resolve_parent_key`
// replaces it with the mount point, so the path continues in the surrounding unit.
tl::expected<std::optional<std::pair<Uuid, Uuid>>, SyncError> tree_parent(Store& store, const Uuid& unit,
                                                                          const Uuid& node) {
  using Parent = std::optional<std::pair<Uuid, Uuid>>;
  auto item = read_item_view(store, unit, node);
  if (!item) return tl::unexpected(std::move(item.error()));
  // An unknown item and an item without a parent give the same empty answer.
  if (!*item || !(*item)->parent) return Parent{};
  auto shown = resolve_parent_key(store, unit, (*item)->parent->second);
  if (!shown) return tl::unexpected(std::move(shown.error()));
  return Parent(*shown);
}

Answer<std::optional<ItemRecord>> node_info(std::shared_ptr<Engine> engine, Uuid unit, Uuid node) {
  auto read = [unit, node](Store& store) { return read_item_view(store, unit, node); };
  co_return co_await run_on_store(engine->runtime, engine->store, read);
}

Answer<std::optional<ItemRecord>> op_node_info(std::shared_ptr<Engine> engine, std::int64_t op_id) {
  auto read = [op_id](Store& store) { return read_op_item_view(store, op_id); };
  co_return co_await run_on_store(engine->runtime, engine->store, read);
}

Answer<Presence> node_presence(std::shared_ptr<Engine> engine, Uuid unit, Uuid node) {
  auto read = [unit, node](Store& store) { return read_node_presence(store, unit, node); };
  co_return co_await run_on_store(engine->runtime, engine->store, read);
}

Answer<std::vector<ItemRecord>> folder_children(std::shared_ptr<Engine> engine, Uuid unit, Uuid folder) {
  auto read = [unit, folder](Store& store) { return read_child_views(store, unit, folder); };
  co_return co_await run_on_store(engine->runtime, engine->store, read);
}

// Lists a node's stored versions and adds metadata where it can be opened. `moved_origin` is
// copied into each entry, so that `node_history` can tell earlier places from the current one.
Answer<std::vector<NodeVersionEntry>> node_versions(std::shared_ptr<Engine> engine, Uuid unit, Uuid node,
                                                    bool moved_origin) {
  // The account is awaited before the store read, because the lambda below is synchronous and
  // cannot await. It is captured by value and so outlives any suspension.
  auto account = co_await trusted_account(*engine);
  auto read = [unit, node, moved_origin,
               account](Store& store) -> tl::expected<std::vector<NodeVersionEntry>, SyncError> {
    auto stored = read_node_versions(store, unit, node);
    if (!stored) return tl::unexpected(std::move(stored.error()));
    const FolderRow& folder = stored->first;
    // A snapshot that does not decode leaves the versions without metadata.
    std::optional<core::FolderKeyRing> ring;
    if (auto opened = open_stored_unit_ring(folder, *account)) ring = std::move(*opened);
    std::vector<NodeVersionEntry> entries;
    entries.reserve(stored->second.size());
    for (auto& row : stored->second) {
      NodeVersionEntry entry{std::nullopt, std::move(row), moved_origin};
      if (ring) {
        // The row has already been moved into the entry, so it must be read from there. A version
        // that cannot be opened stays in the list without metadata and does not fail the call.
        if (auto opened = open_version_row(*ring, unit, entry.row)) entry.meta = std::move(opened->meta);
      }
      entries.push_back(std::move(entry));
    }
    return entries;
  };
  co_return co_await run_on_store(engine->runtime, engine->store, read);
}

// Walks back through moves and puts each origin's versions in front of those gathered so far. If C
// was moved from B and B from A, the list grows from C to B, C and then A, B, C, with the entries
// of A and B flagged as moved origins.
Answer<std::vector<NodeVersionEntry>> node_history(std::shared_ptr<Engine> engine, Uuid unit, Uuid node) {
  auto listed = co_await node_versions(engine, unit, node, false);
  if (!listed) co_return listed;
  // The starting item counts as visited, so moves that lead in a circle, such as from A to B and
  // back to A, end the walk instead of repeating versions.
  std::set<std::pair<Uuid, Uuid>> visited{{unit, node}};
  std::pair<Uuid, Uuid> current{unit, node};
  for (int step = 0; step < kMaxMoveOrigins; ++step) {
    auto read = [current](Store& store) {
      return with_read_tx(store, [&](Transaction& tx) { return origin_of(tx.db(), current); });
    };
    auto origin = co_await run_on_store(engine->runtime, engine->store, read);
    if (!origin) co_return tl::unexpected(std::move(origin.error()));
    if (!*origin || !visited.insert((*origin)->item).second) break;
    // Only an origin whose row is still present and trashed adds its versions. One that is live or
    // has no row ends the walk, and what was gathered before it is kept.
    if (!(*origin)->row || !(*origin)->row->trashed) break;
    auto earlier = co_await node_versions(engine, (*origin)->item.first, (*origin)->item.second, true);
    // A failure at a later step fails the whole call; the versions already gathered are not
    // returned as a partial history.
    if (!earlier) co_return earlier;
    // Appending the newer entries to the older list keeps the order without inserting at the
    // front. `listed` holds moved-from entries until the next line replaces it.
    for (auto& entry : *listed) earlier->push_back(std::move(entry));
    listed = std::move(earlier);
    current = (*origin)->item;
  }
  co_return listed;
}

}  // namespace lockwren::sync
