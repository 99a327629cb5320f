#include <lockwren/sync/reads/item_records.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include <lockwren/core/utf8.hpp>
#include <lockwren/sync/base/item_names.hpp>
#include <lockwren/sync/reads/item_checks.hpp>
#include <lockwren/sync/store/row_reads.hpp>
#include <lockwren/sync/store/stored_columns.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>

namespace lockwren::sync {

namespace {

std::string shown_name(core::ByteView bytes) {
  return core::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The items that unsettled work names: queued, uploading, committing or
// failed ops, by node and by the id they are sealed under. Kept as sorted
// pairs of words, so that a listing builds no tree node per op and sorts and
// searches by two integer comparisons instead of a byte comparison.
class BusyIds {
 public:
  static sqlite::Result<BusyIds> read(sqlite::Connection& db, const Uuid& unit) {
    BusyIds busy;
    auto read = db.query_each(
        "SELECT node_id, effective_node_id FROM outbox WHERE folder_id = ?1 AND state IN (1, 2, 3, 6)", {unit},
        [&](const sqlite::Row& row) -> sqlite::Result<void> {
          auto ids = row.get_all<Uuid, std::optional<Uuid>>();
          if (!ids) return tl::unexpected(ids.error());
          busy.keys_.push_back(key_of(std::get<0>(*ids)));
          if (std::get<1>(*ids)) busy.keys_.push_back(key_of(*std::get<1>(*ids)));
          return {};
        });
    if (!read) return tl::unexpected(read.error());
    std::sort(busy.keys_.begin(), busy.keys_.end());
    return busy;
  }
  bool contains(const Uuid& node) const { return std::binary_search(keys_.begin(), keys_.end(), key_of(node)); }

 private:
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  // Only equality matters, so the words are taken in the machine's order.
  static Key key_of(const Uuid& id) {
    Key key;
    std::memcpy(&key.first, id.data(), 8);
    std::memcpy(&key.second, id.data() + 8, 8);
    return key;
  }
  std::vector<Key> keys_;
};

// The node columns record_of reads, and no others: a listing reads no block
// list, key or extra data of its files. The unit, parent and trashed flag are
// those the statement matched, so they are not read either.
constexpr std::string_view kListedColumns =
    "node_id, version, name, kind, size, modified_ms, content_hash, mount, appended, corrupt, policy, materialized, "
    "meta_version";

// A row of kListedColumns read into the record of a live node of the unit, as
// record_of builds it, except for the marks a listing sets afterwards: its
// parent, busy and detached. Read straight into the record, with no node row
// in between.
sqlite::Result<void> read_listed_record(const sqlite::Row& row, ItemRecord& item) {
  std::uint8_t kind = 0;
  detail::StoredFlag appended;
  detail::StoredFlag corrupt;
  std::optional<std::uint8_t> policy;
  detail::StoredFlag materialized;
  sqlite::RowFields take(row);
  take(item.node_id);
  take(item.version);
  take(item.name_bytes);
  take(kind);
  take(item.size);
  take(item.modified_ms);
  take(item.content_hash);
  take(item.mount);
  take(appended);
  take(corrupt);
  take(policy);
  take(materialized);
  take(item.meta_version);
  if (auto read = take.done(); !read) return read;
  item.name = shown_name(item.name_bytes);
  item.is_folder = kind == 2;
  item.appended = appended;
  item.corrupt = corrupt;
  item.policy = policy_code(policy);
  item.materialized = materialized;
  return {};
}

// The records of live_children, in its order: by name_key, then node_id. The
// index gives the name_key order, and the rare rows of one name_key are put
// in node_id order here: an ORDER BY on both columns passes every row through
// a sorter.
sqlite::Result<std::vector<ItemRecord>> listed_children(sqlite::Connection& db, const Uuid& unit,
                                                        const Uuid& parent) {
  static const std::string sql = "SELECT " + std::string(kListedColumns) +
                                 ", name_key FROM nodes WHERE folder_id = ?1 AND parent_id = ?2 AND trashed = 0 "
                                 "ORDER BY name_key";
  constexpr int kNameKeyColumn = 13;  // after the listed columns
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  std::vector<ItemRecord> items;
  std::string run_key;
  std::size_t run_start = 0;
  // Puts the run that starts at run_start and ends before `end` in node id order.
  const auto order_run = [&](std::size_t end) {
    if (end - run_start < 2) return;
    std::sort(items.begin() + static_cast<std::ptrdiff_t>(run_start), items.begin() + static_cast<std::ptrdiff_t>(end),
              [](const ItemRecord& a, const ItemRecord& b) { return a.node_id < b.node_id; });
  };
  auto read = statement->query_each({unit, parent}, [&](const sqlite::Row& row) -> sqlite::Result<void> {
    ItemRecord& item = items.emplace_back();
    item.folder_id = unit;
    item.parent = std::pair{unit, parent};
    if (auto read = read_listed_record(row, item); !read) return read;
    auto key = row.get_text(kNameKeyColumn);
    if (!key) return tl::unexpected(std::move(key.error()));
    const std::size_t at = items.size() - 1;
    if (at == 0 || *key != run_key) {
      order_run(at);
      run_start = at;
      run_key.assign(*key);
    }
    return {};
  });
  if (!read) return tl::unexpected(std::move(read.error()));
  order_run(items.size());
  return items;
}

// The records of live_parentless_nodes. Found through the parent index and
// then sorted: in node id order from the primary key, the search would pass
// every node of the unit.
sqlite::Result<std::vector<ItemRecord>> listed_parentless(sqlite::Connection& db, const Uuid& unit) {
  static const std::string sql = "SELECT " + std::string(kListedColumns) +
                                 " FROM nodes INDEXED BY nodes_by_parent WHERE folder_id = ?1 AND parent_id IS NULL "
                                 "AND trashed = 0 ORDER BY node_id";
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_rows(*statement, {unit}, [&](const sqlite::Row& row) -> sqlite::Result<ItemRecord> {
    ItemRecord item;
    item.folder_id = unit;
    if (auto read = read_listed_record(row, item); !read) return tl::unexpected(std::move(read.error()));
    return item;
  });
}

// The walk of is_detached, over the light link of each node it passes, each
// read once however many walks pass it.
class AncestorWalk {
 public:
  AncestorWalk(sqlite::Connection& db, const Uuid& unit, const Uuid& root) : db_(db), unit_(unit), root_(root) {}

  // Whether a live node under `parent` (not the root itself) is cut off.
  sqlite::Result<bool> detached_under(std::optional<Uuid> parent) {
    std::optional<Uuid> current = std::move(parent);
    for (int step = 0; step < kAncestorWalkLimit && current; ++step) {
      if (*current == root_) return false;
      auto link = link_of(*current);
      if (!link) return tl::unexpected(link.error());
      const std::optional<NodeLink>& found = **link;
      if (!found || !found->passable) return true;
      current = found->parent_id;
    }
    return true;
  }

 private:
  sqlite::Result<const std::optional<NodeLink>*> link_of(const Uuid& node) {
    auto found = links_.find(node);
    if (found == links_.end()) {
      auto link = get_node_link(db_, unit_, node);
      if (!link) return tl::unexpected(link.error());
      found = links_.emplace(node, std::move(*link)).first;
    }
    return &found->second;
  }

  sqlite::Connection& db_;
  Uuid unit_;
  Uuid root_;
  std::map<Uuid, std::optional<NodeLink>> links_;
};

// The record of `node`, whose name the caller gives: moved out of a row it
// owns, copied from one it does not.
ItemRecord record_of(const NodeRow& node, core::Bytes name, const std::optional<Uuid>& root, bool busy, bool detached) {
  ItemRecord item;
  item.name = shown_name(name);
  item.name_bytes = std::move(name);
  item.folder_id = node.folder_id;
  item.node_id = node.node_id;
  if (detached) {
    item.parent = std::pair{node.folder_id, *root};
  } else if (node.parent_id) {
    item.parent = std::pair{node.folder_id, *node.parent_id};
  }
  item.is_folder = node.kind == 2;
  item.mount = node.mount;
  item.version = node.version;
  item.meta_version = node.meta_version;
  item.size = node.size;
  item.modified_ms = node.modified_ms;
  item.content_hash = node.content_hash;
  item.trashed = node.trashed;
  item.corrupt = node.corrupt;
  item.materialized = node.materialized;
  item.appended = node.appended;
  item.detached = detached;
  item.busy = busy;
  item.policy = policy_code(node.policy);
  return item;
}

// The entry of a creation, given whether its outcome waits for its unit and
// whether a pending move across units creates it. The name moves out of op.
std::optional<ItemRecord> entry_of_create(OutboxOp&& op, bool unsettled, bool moving) {
  if (!is_creating(op.kind)) return std::nullopt;
  const bool finished = op.state == OpState::done || op.state == OpState::conflict || op.state == OpState::cancelled;
  if (finished && !unsettled) return std::nullopt;
  // While the move across units that creates it is pending, the move shows the item.
  if (moving) return std::nullopt;
  ItemRecord item;
  if (op.name) {
    item.name = shown_name(*op.name);
    item.name_bytes = std::move(*op.name);
  }
  item.folder_id = op.folder_id;
  item.node_id = op.node_id;
  if (op.parent_id) item.parent = std::pair{op.folder_id, *op.parent_id};
  item.is_folder = op.kind != OpKind::CreateFile;
  item.mount = op.mounted_unit;
  item.size = op.size.value_or(0);
  item.modified_ms = op.modified_ms.value_or(op.created_ms);
  item.content_hash = op.content_hash.value_or(core::ByteArray<32>{});
  // A done creation whose outcome the unit has not caught up with has no
  // content here yet; every other waiting creation is the local file itself.
  item.materialized = !unsettled;
  item.busy = true;
  item.policy = kPolicyInherited;
  return item;
}

}  // namespace

std::uint8_t policy_code(const std::optional<std::uint8_t>& stored) {
  if (stored == 1) return kPolicyOnlineOnly;
  if (stored == 2) return kPolicyKeptLocal;
  return kPolicyInherited;
}

std::optional<std::uint8_t> stored_policy(std::uint8_t code) {
  if (code == kPolicyOnlineOnly) return 1;
  if (code == kPolicyKeptLocal) return 2;
  return std::nullopt;
}

sqlite::Result<bool> is_detached(sqlite::Connection& db, const NodeRow& node, const std::optional<Uuid>& root) {
  if (node.trashed || !root || node.node_id == *root) return false;
  return AncestorWalk(db, node.folder_id, *root).detached_under(node.parent_id);
}

sqlite::Result<ItemRecord> item_record(sqlite::Connection& db, const NodeRow& node, const std::optional<Uuid>& root,
                                       bool busy) {
  auto detached = is_detached(db, node, root);
  if (!detached) return tl::unexpected(detached.error());
  return record_of(node, node.name, root, busy, *detached);
}

sqlite::Result<ItemRecord> item_record_with_activity(sqlite::Connection& db, const NodeRow& node,
                                                     const std::optional<Uuid>& root) {
  auto busy = count_active_ops_for_node(db, node.folder_id, node.node_id);
  if (!busy) return tl::unexpected(busy.error());
  return item_record(db, node, root, *busy);
}

sqlite::Result<std::optional<ItemRecord>> pending_item_entry(sqlite::Connection& db, const OutboxOp& op) {
  if (!is_creating(op.kind)) return std::optional<ItemRecord>{};
  auto unsettled = outcome_unsettled_in_unit(db, op);
  if (!unsettled) return tl::unexpected(unsettled.error());
  auto moving = move_create_result(db, op);
  if (!moving) return tl::unexpected(moving.error());
  return entry_of_create(OutboxOp(op), *unsettled, *moving);
}

sqlite::Result<std::vector<ItemRecord>> list_children(sqlite::Connection& db, const Uuid& unit, const Uuid& parent,
                                                      const std::optional<Uuid>& root) {
  auto children = listed_children(db, unit, parent);
  if (!children) return tl::unexpected(children.error());
  // Read once, and only when there is a stored node to mark: a folder of
  // waiting creations alone does not read the unit's queue twice.
  std::optional<BusyIds> busy;
  const auto read_busy = [&]() -> sqlite::Result<void> {
    if (busy) return {};
    auto ids = BusyIds::read(db, unit);
    if (!ids) return tl::unexpected(std::move(ids.error()));
    busy = std::move(*ids);
    return {};
  };
  if (!children->empty()) {
    if (auto read = read_busy(); !read) return tl::unexpected(std::move(read.error()));
  }
  std::optional<AncestorWalk> walk;
  if (root) walk.emplace(db, unit, *root);
  // Every child hangs under the same parent: one walk answers for all of them.
  bool under_detached = false;
  if (walk && !children->empty()) {
    auto detached = walk->detached_under(parent);
    if (!detached) return tl::unexpected(detached.error());
    under_detached = *detached;
  }
  std::vector<ItemRecord>& listed = *children;
  for (auto& child : listed) {
    child.busy = busy->contains(child.node_id);
    child.detached = under_detached && child.node_id != *root;
    if (child.detached) child.parent = std::pair{unit, *root};
  }
  if (!root || parent != *root) return std::move(listed);

  // The detached nodes, found by their parents: each parent other than the
  // root is walked once, and only the children of the parents that are cut
  // off (and the nodes without a parent) are read whole.
  auto parents = parents_in_unit(db, unit);
  if (!parents) return tl::unexpected(parents.error());
  struct Lost {
    std::string key;
    ItemRecord item;
  };
  std::vector<Lost> lost;
  const auto add_lost = [&](std::vector<ItemRecord>& items) {
    for (auto& item : items) {
      if (item.node_id == *root) continue;
      std::string key = name_key(core::ByteView(item.name_bytes));
      item.busy = busy->contains(item.node_id);
      item.detached = true;
      item.parent = std::pair{unit, *root};
      lost.push_back(Lost{std::move(key), std::move(item)});
    }
  };
  for (const auto& up : *parents) {
    if (up == *root) continue;
    if (up) {
      auto detached = walk->detached_under(*up);
      if (!detached) return tl::unexpected(detached.error());
      if (!*detached) continue;
    }
    auto items = up ? listed_children(db, unit, *up) : listed_parentless(db, unit);
    if (!items) return tl::unexpected(items.error());
    // The root itself is the parentless node a listing meets most.
    if (std::all_of(items->begin(), items->end(), [&](const ItemRecord& item) { return item.node_id == *root; })) {
      continue;
    }
    if (auto read = read_busy(); !read) return tl::unexpected(std::move(read.error()));
    add_lost(*items);
  }
  std::sort(lost.begin(), lost.end(), [](const Lost& a, const Lost& b) {
    return std::tie(a.key, a.item.folder_id, a.item.node_id) < std::tie(b.key, b.item.folder_id, b.item.node_id);
  });
  for (auto& entry : lost) listed.push_back(std::move(entry.item));
  return std::move(listed);
}

sqlite::Result<std::vector<ItemRecord>> pending_children(sqlite::Connection& db, const Uuid& unit, const Uuid& parent) {
  auto creations = list_waiting_creates_under(db, unit, parent);
  if (!creations) return tl::unexpected(creations.error());
  std::vector<ItemRecord> listed;
  if (creations->empty()) return listed;
  // One read of the unit's marks and one statement for all of them, not a few per creation.
  auto marks = unit_settle_marks(db, unit);
  if (!marks) return tl::unexpected(marks.error());
  listed.reserve(creations->size());
  for (auto& waiting : *creations) {
    OutboxOp& op = waiting.op;
    const bool unsettled = outcome_unsettled(op, marks->first, marks->second);
    const bool moving = waiting.move_create && classify_move_op(op) != MoveOpClass::placed;
    if (auto item = entry_of_create(std::move(op), unsettled, moving)) listed.push_back(std::move(*item));
  }
  return listed;
}

sqlite::Result<bool> reaches_root_unit(sqlite::Connection& db, const Uuid& unit) {
  auto root_unit = stored_root_folder(db);
  if (!root_unit) return tl::unexpected(root_unit.error());
  if (!*root_unit) return false;
  std::vector<Uuid> stack{unit};
  std::set<Uuid> visited;
  while (!stack.empty()) {
    const Uuid current = stack.back();
    stack.pop_back();
    if (current == **root_unit) return true;
    if (!visited.insert(current).second) continue;
    auto points = mount_points_of_unit(db, current);
    if (!points) return tl::unexpected(points.error());
    for (const auto& point : *points) stack.push_back(point.folder_id);
  }
  return false;
}

sqlite::Result<std::vector<NodeRow>> mounts_in_root_tree(sqlite::Connection& db, const Uuid& unit) {
  auto points = mount_points_of_unit(db, unit);
  if (!points) return tl::unexpected(points.error());
  std::vector<NodeRow> inside;
  for (auto& point : *points) {
    auto reaches = reaches_root_unit(db, point.folder_id);
    if (!reaches) return tl::unexpected(reaches.error());
    if (*reaches) inside.push_back(std::move(point));
  }
  return inside;
}

tl::expected<void, SyncError> set_node_policy_store(Store& store, const Uuid& unit, const Uuid& node,
                                                    std::uint8_t code) {
  return with_write_tx(store,
                       [&](Transaction& tx) { return set_node_policy(tx.db(), unit, node, stored_policy(code)); });
}

tl::expected<void, SyncError> set_node_materialized_store(Store& store, const Uuid& unit, const Uuid& node,
                                                          bool materialized) {
  return with_write_tx(store,
                       [&](Transaction& tx) { return set_node_materialized(tx.db(), unit, node, materialized); });
}

tl::expected<bool, SyncError> effective_policy_read(Store& store, const Uuid& unit, const Uuid& node,
                                                    bool always_local) {
  return with_read_tx(store, [&](Transaction& tx) { return effective_keep_local(tx.db(), unit, node, always_local); });
}

tl::expected<bool, SyncError> node_state_read(Store& store, const Uuid& unit, const Uuid& node, bool always_local) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<bool, SyncError> {
    auto& db = tx.db();
    auto row = get_node(db, unit, node);
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(SyncError(SyncError::NotFound{}));
    if (!(*row)->materialized) return false;
    auto unsettled = has_unfinished_ops_for_node(db, unit, node);
    if (!unsettled) return tl::unexpected(unsettled.error());
    if (*unsettled) return false;
    auto keep = effective_keep_local(db, unit, node, always_local);
    if (!keep) return tl::unexpected(keep.error());
    return !*keep;
  });
}

}  // namespace lockwren::sync
