/*
 * Moves an item with its whole subtree from one unit to another by queueing creations in the
 * target and deletions in the source. check_move_plan does the reading half: it tests both sides,
 * lists the subtree and settles a target id, parent and name per item. The spool names and wrapped
 * keys of the plan are not set there, so they have to be filled in before write_move_plan runs.
 * That second half tests the rows again, gives the spool copies their final names and inserts the
 * outbox rows. Neither half opens a transaction, so rows inserted before an error are the caller's
 * to roll back.
 */
#include <lockwren/sync/intake/move_plan.hpp>

#include <algorithm>

#include <map>
#include <set>

#include <lockwren/core/primitives.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/fs/spool.hpp>
#include <lockwren/sync/reads/item_context.hpp>
#include <lockwren/sync/reads/item_target.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/tables/folder_status.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>

namespace lockwren::sync {

namespace {

constexpr std::uint8_t kFileKind = 1;

// Returns the bare unexpected, which converts to any expected with SyncError as its error, so
// functions with different value types can share it.
template <class Alternative>
tl::unexpected<SyncError> refuse(Alternative alternative) {
  return tl::unexpected(SyncError(std::move(alternative)));
}
// Also carries refusals that have nothing to do with a name, such as moving the root or too large
// a tree; the text tells them apart.
tl::unexpected<SyncError> invalid_name(std::string_view text) {
  return refuse(SyncError::InvalidName{std::string(text)});
}

// Up to this many items a move asks about unpulled commits item by item,
// through the node index; a larger one reads the unit's done ops once. A
// child moved out of a large folder so costs the same as one of a small.
constexpr std::size_t kItemsAskedOneByOne = 64;

// The per-item tests of a move, the same at check and at write time.
class ItemChecks {
 public:
  // With 64 items the set stays absent and check_idle asks per item; with 65 it is read here once.
  // An empty set is not the same as an absent one: it means that no node has an unpulled commit.
  static tl::expected<ItemChecks, SyncError> load(sqlite::Connection& db, const Uuid& unit, std::size_t items) {
    if (items <= kItemsAskedOneByOne) return ItemChecks(db, unit, std::nullopt);
    auto unpulled = nodes_with_unpulled_commits(db, unit);
    if (!unpulled) return tl::unexpected(unpulled.error());
    return ItemChecks(db, unit, std::move(*unpulled));
  }

  // Busy for the unit when the item still has work of its own under way.
  tl::expected<void, SyncError> check_idle(const NodeRow& item) {
    auto unfinished = has_unfinished_ops_for_node(db_, unit_, item.node_id);
    if (!unfinished) return tl::unexpected(unfinished.error());
    if (*unfinished) return refuse(SyncError::Busy{unit_});
    if (unpulled_) {
      if (unpulled_->contains(item.node_id)) return refuse(SyncError::Busy{unit_});
    } else {
      auto unpulled = has_unpulled_commit(db_, unit_, item.node_id);
      if (!unpulled) return tl::unexpected(unpulled.error());
      if (*unpulled) return refuse(SyncError::Busy{unit_});
    }
    // walk_subtree lists live child rows, so a creation still waiting below this folder could be
    // left out of the plan while its folder is deleted. Files have nothing below them and skip the
    // query.
    if (item.kind != kFileKind) {
      auto creates = has_pending_creates_under(db_, unit_, item.node_id);
      if (!creates) return tl::unexpected(creates.error());
      if (*creates) return refuse(SyncError::Busy{unit_});
    }
    return {};
  }

 private:
  ItemChecks(sqlite::Connection& db, const Uuid& unit, std::optional<std::set<Uuid>> unpulled)
      : db_(db), unit_(unit), unpulled_(std::move(unpulled)) {}
  // Held by reference: the connection must outlive this object.
  sqlite::Connection& db_;
  Uuid unit_;
  std::optional<std::set<Uuid>> unpulled_;  // absent: asked item by item
};

// Lists the item first and each folder before its contents, because a folder enters the list
// before its children are read. If R holds folder A and file b, and A holds c, the result is R, A,
// b, c. check_move_plan needs this order to find new parents, and write_move_plan reverses it for
// the deletions.
tl::expected<std::vector<NodeRow>, SyncError> walk_subtree(sqlite::Connection& db, const Uuid& unit, NodeRow item) {
  std::vector<NodeRow> items;
  std::vector<Uuid> stack;
  // A node reached twice is taken once, so a loop in the parent links cannot keep the walk going.
  std::set<Uuid> visited{item.node_id};
  if (item.kind == kFolderKind) stack.push_back(item.node_id);
  items.push_back(std::move(item));
  while (!stack.empty()) {
    // A copy, since a reference into the stack would dangle after pop_back.
    const Uuid folder = stack.back();
    stack.pop_back();
    auto children = live_children(db, unit, folder);
    if (!children) return tl::unexpected(children.error());
    for (auto& child : *children) {
      if (!visited.insert(child.node_id).second) continue;
      if (child.mount) return invalid_name(kMoveMountInsideText);
      if (child.kind == kFolderKind) stack.push_back(child.node_id);
      items.push_back(std::move(child));
      // The count includes the moved item itself: exactly kMoveItemLimit items pass, one more
      // refuses the move. Testing inside the loop stops the walk before it reads further folders.
      if (items.size() > kMoveItemLimit) return invalid_name(kMoveTooManyText);
    }
  }
  return items;
}

// Busy for the target when a planned earlier copy changed since the check.
tl::expected<void, SyncError> recheck_copy(sqlite::Connection& db, const Uuid& target, const EarlierCopy& earlier) {
  auto copy = get_node(db, target, earlier.copy.node_id);
  if (!copy) return tl::unexpected(copy.error());
  // The plan's content_differs and the base version of a later Modify were derived from this
  // version, so any other version makes them stale.
  if (!*copy || (*copy)->trashed || (*copy)->version != earlier.copy.version) return refuse(SyncError::Busy{target});
  auto unfinished = has_unfinished_ops_for_node(db, target, earlier.copy.node_id);
  if (!unfinished) return tl::unexpected(unfinished.error());
  if (*unfinished) return refuse(SyncError::Busy{target});
  return {};
}

}  // namespace

// Finds the copy that a previous move of this item left in the same target, so that it can be used
// again. A record for another unit, or a copy that is gone, trashed, a mount or of another kind,
// gives an empty answer and the item gets a new id. A copy with unfinished work gives Busy
// instead, as its content may still change.
tl::expected<std::optional<EarlierCopy>, SyncError> earlier_move_copy(sqlite::Connection& db, const Uuid& source_unit,
                                                                      const Uuid& item, const Uuid& target_unit,
                                                                      const NodeRow& item_row) {
  using Answer = std::optional<EarlierCopy>;
  auto moved = moved_to(db, source_unit, item);
  if (!moved) return tl::unexpected(moved.error());
  if (!*moved || (*moved)->first != target_unit) return Answer();
  auto copy = get_node(db, target_unit, (*moved)->second);
  if (!copy) return tl::unexpected(copy.error());
  if (!*copy || (*copy)->trashed || (*copy)->kind != item_row.kind || (*copy)->mount) return Answer();
  auto unfinished = has_unfinished_ops_for_node(db, target_unit, (*copy)->node_id);
  if (!unfinished) return tl::unexpected(unfinished.error());
  if (*unfinished) return refuse(SyncError::Busy{target_unit});
  // Only files can differ; a folder's copy is always taken as equal. This is worked out before the
  // copy is moved into the answer.
  const bool differs = item_row.kind == kFileKind &&
                       (item_row.content_hash != (*copy)->content_hash || item_row.size != (*copy)->size);
  return Answer(EarlierCopy{std::move(**copy), differs});
}

// Tests the source unit, the item and its subtree first, then the target, and builds the plan
// last. The plan keeps the order of walk_subtree, so items[0] is the requested item;
// write_move_plan counts on that.
tl::expected<MovePlan, SyncError> check_move_plan(sqlite::Connection& db, const MoveRequest& request,
                                                  core::RandomSource& random) {
  const Uuid& source = request.source_unit;
  auto source_row = get_folder(db, source);
  if (!source_row) return tl::unexpected(source_row.error());
  if (!*source_row) return refuse(SyncError::NotFound{});
  if (status_stops_unit(folder_row_status(**source_row))) return refuse(SyncError::Blocked{source});

  auto item = get_node(db, source, request.source_node);
  if (!item) return tl::unexpected(item.error());
  if (!*item || (*item)->trashed) return refuse(SyncError::NotFound{});
  // The root is recognised in two ways: by its missing parent here, and by the root node of the
  // unit's snapshot below.
  if (!(*item)->parent_id) return invalid_name(kMoveRootText);
  auto source_state = read_folder_and_snapshot(db, source);
  if (!source_state) return tl::unexpected(source_state.error());
  if (source_state->second.root_node == request.source_node) return invalid_name(kMoveRootText);
  if ((*item)->mount) return invalid_name(kMoveMountInsideText);

  // The row is moved from here, so the tests on it have to come before this line.
  auto items = walk_subtree(db, source, std::move(**item));
  if (!items) return tl::unexpected(items.error());

  auto checks = ItemChecks::load(db, source, items->size());
  if (!checks) return tl::unexpected(checks.error());
  for (const auto& row : *items) {
    if (auto idle = checks->check_idle(row); !idle) return tl::unexpected(idle.error());
    // One corrupt file refuses the whole move, and the error names its node and version. The flag
    // is not looked at for folders.
    if (row.kind != kFolderKind && row.corrupt) {
      return refuse(SyncError::Corrupt{source, row.node_id, row.version});
    }
  }

  auto target = resolve_item_target(db, request.target_unit, request.target_node);
  if (!target) return tl::unexpected(target.error());
  auto& [target_row, target_node] = *target;
  // From here on the resolved unit counts, not request.target_unit, so a target that resolves back
  // into the source is refused as well.
  const Uuid target_unit = target_row.folder_id;
  if (target_unit == source) return invalid_name(kMoveSameUnitText);
  if (status_stops_unit(folder_row_status(target_row))) return refuse(SyncError::Blocked{target_unit});
  if (target_row.read_only) return refuse(SyncError::ReadOnly{target_unit});
  auto target_state = decode_snapshot(target_row.snapshot);
  if (!target_state) return refuse(SyncError::Unavailable{target_unit});
  // A user missing from the member list gets Unavailable, just like an unreadable snapshot; a
  // viewer is a member but may not write, hence ReadOnly.
  const auto member = target_state->state.members.find(request.user_id);
  if (member == target_state->state.members.end()) return refuse(SyncError::Unavailable{target_unit});
  if (member->second == core::Role::Viewer) return refuse(SyncError::ReadOnly{target_unit});

  MovePlan plan;
  plan.items.reserve(items->size());
  // Source id to target id, filled in list order. If R became X, its child A finds X here as new
  // parent and then adds its own entry for its children.
  std::map<Uuid, Uuid> new_ids;
  for (auto& row : *items) {
    auto earlier = earlier_move_copy(db, source, row.node_id, target_unit, row);
    if (!earlier) return tl::unexpected(earlier.error());
    MovePlanItem planned;
    // Taking over the copy's id lets new children land under the folder that already exists in the
    // target.
    planned.new_id = *earlier ? (*earlier)->copy.node_id : new_random_uuid(random);
    // The requested name and target folder apply to the top item alone; items below it keep their
    // names and follow their parent.
    if (row.node_id == request.source_node) {
      planned.name = request.new_name.value_or(row.name);
      planned.new_parent = target_node;
    } else {
      const auto parent = row.parent_id ? new_ids.find(*row.parent_id) : new_ids.end();
      if (parent == new_ids.end()) return tl::unexpected(storage_error("boom zonder ouder"));
      planned.name = row.name;
      planned.new_parent = parent->second;
    }
    new_ids.emplace(row.node_id, planned.new_id);
    planned.earlier_copy = std::move(*earlier);
    planned.source = std::move(row);
    plan.items.push_back(std::move(planned));
  }
  plan.target_number = target_state->state.generation;
  plan.target = std::move(target_row);
  return plan;
}

namespace {

// A rename's answer as finish_spool_copy gives it: false is a prepared copy
// that is gone.
tl::expected<std::string, SyncError> spool_copy_finished(const FsResult<bool>& renamed, std::string final_name) {
  if (!renamed) return tl::unexpected(renamed.error());
  // A row written now would name a file that does not exist, so a missing prepared copy counts as
  // a storage error and not as a plain false.
  if (!*renamed) return tl::unexpected(storage_error("een spoolkopie is verdwenen voordat haar rij geschreven was"));
  return final_name;
}

}  // namespace

// Swaps the prepared prefix for the final one within the same directory and returns the bare file
// name, without the directory. It does not flush: the caller has to call flush_dir before storing
// the name in a row.
tl::expected<std::string, SyncError> finish_spool_copy(SyncFs& fs, const std::filesystem::path& spool_dir,
                                                       std::string_view spool_name) {
  std::string final_name = std::string(kSpoolFinalPrefix) + std::string(spool_name);
  auto renamed = fs.rename_file(spool_dir / (std::string(kSpoolPrepPrefix) + std::string(spool_name)),
                                spool_dir / final_name);
  return spool_copy_finished(renamed, std::move(final_name));
}

// The batch form of finish_spool_copy. Answer i belongs to spool_names[i], and one failed rename
// does not hide the others, so the caller must look at each answer. Flushing is left to the caller
// here too.
std::vector<tl::expected<std::string, SyncError>> finish_spool_copies(SyncFs& fs,
                                                                      const std::filesystem::path& spool_dir,
                                                                      const std::vector<std::string>& spool_names) {
  std::vector<std::pair<std::string, std::string>> names;
  names.reserve(spool_names.size());
  for (const std::string& name : spool_names) {
    names.emplace_back(std::string(kSpoolPrepPrefix) + name, std::string(kSpoolFinalPrefix) + name);
  }
  const std::vector<FsResult<bool>> renamed = fs.rename_files_in(spool_dir, names);
  std::vector<tl::expected<std::string, SyncError>> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    out.push_back(spool_copy_finished(renamed[i], std::move(names[i].second)));
  }
  return out;
}

// Works in a fixed order: tests, renames, directory flush, move row, creations, deletions, moved
// records. A database rollback does not undo a rename, which is why the tests that can refuse the
// move come first. target_unit and target_node are the target as requested; they are resolved
// again and compared with the plan.
tl::expected<WrittenMove, SyncError> write_move_plan(sqlite::Connection& db, SyncFs& fs,
                                                     const std::filesystem::path& spool_dir, const MovePlan& plan,
                                                     const Uuid& source_unit, const Uuid& source_node,
                                                     const Uuid& target_unit, const Uuid& target_node,
                                                     std::int64_t now_ms) {
  const Uuid plan_unit = plan.target.folder_id;
  // Everything is checked again before the first write or rename.
  auto checks = ItemChecks::load(db, source_unit, plan.items.size());
  if (!checks) return tl::unexpected(checks.error());
  for (const auto& item : plan.items) {
    auto now = get_node(db, source_unit, item.source.node_id);
    if (!now) return tl::unexpected(now.error());
    // The deletion below uses the planned version as its base, so an item changed since the check
    // has to be planned anew.
    if (!*now || (*now)->trashed || (*now)->version != item.source.version) return refuse(SyncError::Busy{source_unit});
    if (auto idle = checks->check_idle(**now); !idle) return tl::unexpected(idle.error());
    if (item.earlier_copy) {
      if (auto copy = recheck_copy(db, plan_unit, *item.earlier_copy); !copy) return tl::unexpected(copy.error());
    }
  }
  auto target_row = get_folder(db, plan_unit);
  if (!target_row) return tl::unexpected(target_row.error());
  if (!*target_row) return refuse(SyncError::NotFound{});
  if ((*target_row)->read_only) return refuse(SyncError::ReadOnly{plan_unit});
  auto target = resolve_item_target(db, target_unit, target_node);
  if (!target) return tl::unexpected(target.error());
  // The target must still resolve to the same unit and folder. items[0] is the moved item itself,
  // so its new parent is the target folder; the empty test guards that index.
  if (target->first.folder_id != plan_unit || (!plan.items.empty() && target->second != plan.items[0].new_parent)) {
    return refuse(SyncError::NotFound{});
  }

  // Runs parallel to plan.items, with an empty entry for an item without a spool copy, so that
  // index i fits both lists below.
  std::vector<std::optional<std::string>> spool_names;
  spool_names.reserve(plan.items.size());
  for (const auto& item : plan.items) {
    if (!item.spool_name) {
      spool_names.emplace_back();
      continue;
    }
    auto finished = finish_spool_copy(fs, spool_dir, *item.spool_name);
    if (!finished) return tl::unexpected(finished.error());
    spool_names.emplace_back(std::move(*finished));
  }
  // The renames reach the disk before the rows that name the copies.
  if (std::any_of(spool_names.begin(), spool_names.end(), [](const auto& name) { return name.has_value(); })) {
    if (auto flushed = fs.flush_dir(spool_dir); !flushed) return tl::unexpected(flushed.error());
  }

  auto move_id = insert_move(db, source_unit, source_node, plan_unit, now_ms);
  if (!move_id) return tl::unexpected(move_id.error());
  WrittenMove written{*move_id, {}};
  // Inserts an op and ties it to the move under its role. The ids are collected in insertion
  // order: creations and modifications first, then deletions.
  auto add = [&](const OutboxOp& op, std::string_view role) -> tl::expected<void, SyncError> {
    auto op_id = insert_op(db, op);
    if (!op_id) return tl::unexpected(op_id.error());
    if (auto dep = insert_op_dep(db, *move_id, *op_id, role); !dep) return tl::unexpected(dep.error());
    written.op_ids.push_back(*op_id);
    return {};
  };
  // Folders have no content and carry the hash of empty input with size 0.
  static const core::ByteArray<32> kEmptyHash = core::primitives::blake3({});
  for (std::size_t i = 0; i < plan.items.size(); ++i) {
    const auto& item = plan.items[i];
    const bool is_file = item.source.kind == kFileKind;
    OutboxOp op;
    // A new item is created; an earlier copy with other content is modified; an equal one needs no
    // op. A file of 12 bytes whose copy has 10 gives a Modify, while the same hash and size give
    // nothing here and only the deletion below.
    if (!item.earlier_copy) {
      op = new_outbox_op(plan_unit, item.new_id, is_file ? OpKind::CreateFile : OpKind::CreateFolder, now_ms);
      op.parent_id = item.new_parent;
      op.name = item.name;
    } else if (item.earlier_copy->content_differs) {
      const auto& copy = item.earlier_copy->copy;
      op = new_outbox_op(plan_unit, copy.node_id, OpKind::Modify, now_ms);
      op.base_version = copy.version;
      op.base_content_hash = copy.content_hash;
      // The copy stays where it is under its own name; the planned parent and name serve creations
      // only.
      op.parent_id = copy.parent_id;
      op.name = copy.name;
    } else {
      continue;
    }
    op.spool_name = spool_names[i];
    op.content_hash = is_file ? item.source.content_hash : kEmptyHash;
    op.size = is_file ? item.source.size : 0;
    op.modified_ms = item.source.modified_ms;
    op.wrapped_node_key = item.wrapped_key;
    op.wrap_generation = item.wrap_generation;
    if (auto added = add(op, kCreateRole); !added) return tl::unexpected(added.error());
  }
  // Walking backwards deletes contents before their folder: R, A, b, c is deleted as c, b, A, R.
  // Items that needed no creation are deleted as well.
  for (auto it = plan.items.rbegin(); it != plan.items.rend(); ++it) {
    OutboxOp op = new_outbox_op(source_unit, it->source.node_id, OpKind::Delete, now_ms);
    op.base_version = it->source.version;
    op.parent_id = it->source.parent_id;
    op.name = it->source.name;
    if (auto added = add(op, kDeleteRole); !added) return tl::unexpected(added.error());
  }
  for (const auto& item : plan.items) {
    // An earlier copy was found through its moved record, so that one already exists.
    if (item.earlier_copy) continue;
    if (auto moved = insert_planned_moved(db, source_unit, item.source.node_id, plan_unit, item.new_id); !moved) {
      return tl::unexpected(moved.error());
    }
  }
  return written;
}

}  // namespace lockwren::sync
