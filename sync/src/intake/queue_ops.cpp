/*
 * Runs the reads and writes behind queued item operations, mostly each in one store transaction of
 * its own; find_repeated_creates works on a connection the caller already holds. Writes that come
 * with a spool copy run their checks first, then give the file its final name, write the row and
 * flush the spool directory, all before the transaction body returns. That order keeps a refused
 * row from renaming its file and a stored row from naming a file whose rename could still be lost.
 * The single and the batch insert share check_queued_op, which the batch speeds up with answers
 * kept between rows.
 */
#include <lockwren/sync/intake/queue_ops.hpp>

#include <algorithm>
#include <map>

#include <lockwren/client/log.hpp>
#include <lockwren/sync/fs/spool.hpp>
#include <lockwren/sync/intake/move_plan.hpp>
#include <lockwren/sync/reads/item_checks.hpp>
#include <lockwren/sync/reads/item_context.hpp>
#include <lockwren/sync/reads/item_target.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/outbox_transitions.hpp>

namespace lockwren::sync {

namespace {

// An absent stored value matches nothing, not even empty given bytes. This form of std::equal also
// compares the lengths, so "ab" does not match "abc".
bool same_bytes(const std::optional<core::Bytes>& stored, core::ByteView given) {
  return stored && std::equal(stored->begin(), stored->end(), given.begin(), given.end());
}

}  // namespace

// Both rows are read in one transaction, so the unit and the node belong to the same state of the
// store.
tl::expected<UnitContext, SyncError> read_unit_and_node(Store& store, const Uuid& unit, const Uuid& node) {
  return with_read_tx(store, [&](Transaction& tx) { return load_unit_and_node(tx.db(), unit, node); });
}

tl::expected<std::optional<VersionRow>, SyncError> read_base_version(Store& store, const Uuid& unit, const Uuid& node,
                                                                     std::uint64_t seq) {
  return with_read_tx(store, [&](Transaction& tx) { return get_version(tx.db(), unit, node, seq); });
}

// Starts from the node's latest create op. The signs of a move or an unsettled outcome outrank
// that op's state, and node_presence decides only when there is no create or it is done or
// cancelled. The queued_create and failed_create answers carry the op itself; with Kind::none the
// op is empty and the presence is the whole answer.
tl::expected<NodeOpClass, SyncError> classify_node_op(Store& store, const Uuid& unit, const Uuid& node) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<NodeOpClass, SyncError> {
    auto& db = tx.db();
    auto create = latest_create_for_node(db, unit, node);
    if (!create) return tl::unexpected(create.error());
    auto presence_answer = [&]() -> tl::expected<NodeOpClass, SyncError> {
      auto presence = node_presence(db, unit, node);
      if (!presence) return tl::unexpected(presence.error());
      return NodeOpClass{NodeOpClass::Kind::none, std::nullopt, *presence};
    };
    const NodeOpClass in_transit{NodeOpClass::Kind::none, std::nullopt, Presence::in_transit};
    if (!*create) return presence_answer();
    const OutboxOp& op = **create;
    auto moving = move_create_result(db, op);
    if (!moving) return tl::unexpected(moving.error());
    auto unsettled = outcome_unsettled_in_unit(db, op);
    if (!unsettled) return tl::unexpected(unsettled.error());
    // Has to come before the switch. A done create whose outcome is still unsettled would
    // otherwise be judged by its node row alone, and a queued create that is the result of a move
    // would be handed out as a plain queued_create.
    if (*moving || op.kind == OpKind::CreateMount || *unsettled) return in_transit;
    switch (op.state) {
      case OpState::queued: return NodeOpClass{NodeOpClass::Kind::queued_create, op, Presence::present};
      case OpState::uploading:
      case OpState::committing: return in_transit;
      case OpState::done:
      case OpState::cancelled: return presence_answer();
      case OpState::conflict:
      case OpState::failed: return NodeOpClass{NodeOpClass::Kind::failed_create, op, Presence::present};
    }
    // Reached when the state matches no case above; without it the lambda could end without a
    // value.
    return presence_answer();
  });
}

// Turns a classification without a usable create into an error: Busy tells the caller the item is
// on its way, and any other presence becomes NotFound.
SyncError no_create_answer(const NodeOpClass& found, const Uuid& unit) {
  if (found.presence == Presence::in_transit) return SyncError(SyncError::Busy{unit});
  return SyncError(SyncError::NotFound{});
}

// Answers false, with the spool untouched, when the op is no longer in the expected state. The
// state is read in the same write transaction as the update, so no other writer can change it
// between the two.
tl::expected<bool, SyncError> replace_queued_content(Store& store, std::int64_t op_id, std::string_view spool_name,
                                                     const Hash32& content_hash, std::uint64_t size,
                                                     std::int64_t modified_ms, const std::filesystem::path& spool_dir,
                                                     SyncFs& fs) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<bool, SyncError> {
    auto& db = tx.db();
    auto queued = db.query_one<bool>("SELECT state = 1 FROM outbox WHERE op_id = ?1", {op_id});
    if (!queued) return tl::unexpected(queued.error());
    if (!*queued) return false;
    // Renamed only once the op is known to be still open to change; the row must then store the
    // name returned here, not the spool_name that was passed in.
    auto final_name = finish_spool_copy(fs, spool_dir, spool_name);
    if (!final_name) return tl::unexpected(final_name.error());
    auto updated = update_queued_content(db, op_id, *final_name, content_hash, size, modified_ms);
    if (!updated) return updated;
    // The directory is flushed before the transaction body returns. If the row became durable
    // first, a crash could leave it naming a file whose rename never reached the disk.
    if (auto flushed = fs.flush_dir(spool_dir); !flushed) return tl::unexpected(flushed.error());
    return updated;
  });
}

tl::expected<bool, SyncError> rename_queued_op(Store& store, std::int64_t op_id, const Uuid& parent_id,
                                               core::ByteView name) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<bool, SyncError> {
    auto op = get_op(tx.db(), op_id);
    if (!op) return tl::unexpected(op.error());
    // The loop check needs the op's own unit and node, so the op is read first. For a missing op,
    // or one no longer queued, the check is skipped and set_queued_target alone gives the answer.
    if (*op && (*op)->state == OpState::queued) {
      if (auto walked = check_no_parent_cycle(tx.db(), (*op)->folder_id, (*op)->node_id, parent_id); !walked) {
        return tl::unexpected(walked.error());
      }
    }
    return set_queued_target(tx.db(), op_id, parent_id, name);
  });
}

namespace {

// Answers kept for the other rows of the same transaction: the rows written
// change neither a parent nor the moves.
struct QueuedRowAnswers {
  // Errors are kept as well: a parent refused for one row is refused for every later row under it
  // without another look-up.
  std::map<Uuid, tl::expected<void, SyncError>> parents;
  std::optional<bool> deletions_waiting;  // some move waits on deletions
};

// Whether a node may be moving. With no move waiting on deletions at all (the
// usual case) no node is, which spares the per-node look-up for each row.
sqlite::Result<bool> queued_node_moving(sqlite::Connection& db, const Uuid& unit, const Uuid& node,
                                        QueuedRowAnswers* known) {
  // Null stands for a single row, which goes straight to the per-node look-up; the table-wide
  // question only pays off when its answer serves several rows.
  if (known) {
    if (!known->deletions_waiting) {
      auto any = db.query_one<std::int64_t>("SELECT EXISTS (SELECT 1 FROM op_deps WHERE role = ?1)", {kDeleteRole});
      if (!any) return tl::unexpected(any.error());
      known->deletions_waiting = *any != 0;
    }
    if (!*known->deletions_waiting) return false;
  }
  return count_move_deps_for_node(db, unit, node);
}

// The checks of a row write, inside the caller's write transaction.
tl::expected<void, SyncError> check_queued_op(sqlite::Connection& db, const Uuid& unit, const Uuid& node,
                                              const OutboxOp& op, QueuedRowAnswers* known) {
  auto moving = queued_node_moving(db, unit, node, known);
  if (!moving) return tl::unexpected(moving.error());
  if (*moving) return tl::unexpected(SyncError(SyncError::Busy{unit}));
  const bool placed = op.kind == OpKind::CreateFile || op.kind == OpKind::CreateFolder || op.kind == OpKind::Rename;
  if (placed && op.parent_id) {
    auto check_parent = [&]() -> tl::expected<void, SyncError> {
      auto target = resolve_item_target(db, unit, *op.parent_id);
      if (!target) return tl::unexpected(target.error());
      // The look-up follows remaps and moves, so any difference means the given parent id no
      // longer names the folder's current place. The row is refused rather than redirected,
      // because it would be stored with the old id.
      if (target->first.folder_id != unit || target->second != *op.parent_id) {
        return tl::unexpected(SyncError(SyncError::NotFound{}));
      }
      auto parent_moving = queued_node_moving(db, unit, *op.parent_id, known);
      if (!parent_moving) return tl::unexpected(parent_moving.error());
      if (*parent_moving) return tl::unexpected(SyncError(SyncError::Busy{unit}));
      return {};
    };
    tl::expected<void, SyncError> parent_ok;
    if (known) {
      auto answer = known->parents.find(*op.parent_id);
      if (answer == known->parents.end()) answer = known->parents.emplace(*op.parent_id, check_parent()).first;
      parent_ok = answer->second;
    } else {
      parent_ok = check_parent();
    }
    if (!parent_ok) return tl::unexpected(parent_ok.error());
    // Checked again under the write lock: a change between the caller's
    // check and this write must not close a parent loop.
    if (op.kind == OpKind::Rename) {
      // This walk cannot be answered from known->parents: it depends on the node being renamed as
      // well as on the parent, so it runs for each rename.
      if (auto walked = check_no_parent_cycle(db, unit, node, *op.parent_id); !walked) {
        return tl::unexpected(walked.error());
      }
    }
  }
  return {};
}

// The row's own copy must carry the final name the row names.
tl::expected<void, SyncError> check_final_name(const OutboxOp& op, const std::string& final_name) {
  if (!op.spool_name || *op.spool_name != final_name) return tl::unexpected(storage_error(kSpoolNameMismatchText));
  return {};
}

// The checks of a row write and the write itself, inside the caller's write
// transaction.
tl::expected<std::int64_t, SyncError> insert_checked_op(sqlite::Connection& db, const Uuid& unit, const Uuid& node,
                                                        const OutboxOp& op,
                                                        const std::optional<std::string>& spool_copy,
                                                        const std::filesystem::path& spool_dir, SyncFs& fs) {
  // Runs before the rename, so a refused row leaves its copy under the name it had.
  if (auto checked = check_queued_op(db, unit, node, op, nullptr); !checked) return tl::unexpected(checked.error());
  if (spool_copy) {
    auto final_name = finish_spool_copy(fs, spool_dir, *spool_copy);
    if (!final_name) return tl::unexpected(final_name.error());
    if (auto named = check_final_name(op, *final_name); !named) return tl::unexpected(named.error());
  }
  return insert_op(db, op);
}

}  // namespace

tl::expected<std::int64_t, SyncError> insert_op_with_spool_copy(Store& store, const Uuid& unit, const Uuid& node,
                                                                const OutboxOp& op,
                                                                const std::optional<std::string>& spool_copy,
                                                                const std::filesystem::path& spool_dir, SyncFs& fs) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<std::int64_t, SyncError> {
    auto op_id = insert_checked_op(tx.db(), unit, node, op, spool_copy, spool_dir, fs);
    // Without a copy nothing was renamed, so there is nothing to flush.
    if (!op_id || !spool_copy) return op_id;
    if (auto flushed = fs.flush_dir(spool_dir); !flushed) return tl::unexpected(flushed.error());
    return op_id;
  });
}

// Errors come on two levels. An inner error refuses one row and lets the others go on, while the
// outer one fails the write as a whole. The inner results stand in the order of rows, one for
// each, so a caller can match them by index.
tl::expected<std::vector<tl::expected<std::int64_t, SyncError>>, SyncError> insert_ops_with_spool_copies(
    Store& store, const std::vector<QueuedCopy>& rows, const std::filesystem::path& spool_dir, SyncFs& fs) {
  using Each = tl::expected<std::int64_t, SyncError>;
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<std::vector<Each>, SyncError> {
    auto& db = tx.db();
    QueuedRowAnswers known;
    std::vector<Each> out;
    out.reserve(rows.size());
    // Every row is checked first; the copies of the rows that pass then get
    // their final names in one go, and the rows are written last.
    std::vector<std::string> copies;
    // Runs parallel to copies. With three rows that all have copies, where row 1 fails its check,
    // copies holds those of rows 0 and 2 and named is {0, 2}; the result finished[1] then belongs
    // to out[2].
    std::vector<std::size_t> named;  // row of each copy
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const QueuedCopy& row = rows[k];
      auto checked = check_queued_op(db, row.op.folder_id, row.op.node_id, row.op, &known);
      // The 0 only marks a row that has passed so far; insert_op puts the real op id in its place
      // below.
      out.push_back(checked ? Each(0) : Each(tl::unexpect, std::move(checked.error())));
      if (!checked || !row.spool_copy) continue;
      copies.push_back(*row.spool_copy);
      named.push_back(k);
    }
    // The results are matched to the copies by position, so there must be one for each copy, in
    // the same order.
    auto finished = finish_spool_copies(fs, spool_dir, copies);
    for (std::size_t n = 0; n < named.size(); ++n) {
      Each& each = out[named[n]];
      if (!finished[n]) {
        each = Each(tl::unexpect, std::move(finished[n].error()));
      } else if (auto checked = check_final_name(rows[named[n]].op, *finished[n]); !checked) {
        each = Each(tl::unexpect, std::move(checked.error()));
      }
    }
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (!out[k]) continue;
      // A row is one statement, which SQLite takes back on its own when it
      // fails; only a failure that ended the whole transaction ends the write.
      out[k] = insert_op(db, rows[k].op);
      if (!out[k] && db.is_autocommit()) return tl::unexpected(out[k].error());
    }
    // One flush makes every copy's final name durable before the rows are.
    const bool renamed = std::any_of(rows.begin(), rows.end(), [](const QueuedCopy& row) { return row.spool_copy; });
    if (renamed) {
      if (auto flushed = fs.flush_dir(spool_dir); !flushed) return tl::unexpected(flushed.error());
    }
    return out;
  });
}

// Runs neither check_queued_op nor any spool step: the row goes in as the caller built it.
tl::expected<std::int64_t, SyncError> write_delete_op(Store& store, const OutboxOp& op) {
  return with_write_tx(store, [&](Transaction& tx) { return insert_op(tx.db(), op); });
}

// An item is skipped when its restore is already pending, when it has no node row or when it is
// not trashed, so the count returned can be lower than the number of items. The first failed read
// or insert ends the batch with its error.
tl::expected<std::uint32_t, SyncError> queue_restores(Store& store, const std::vector<std::pair<Uuid, Uuid>>& items,
                                                      std::int64_t now_ms) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<std::uint32_t, SyncError> {
    auto& db = tx.db();
    std::uint32_t written = 0;
    for (const auto& [unit, node] : items) {
      // Read again for every item, in the same transaction, so that rows inserted for earlier
      // items of this batch are seen too.
      auto open = list_unit_active_ops(db, unit);
      if (!open) return tl::unexpected(open.error());
      const bool restoring = std::any_of(open->begin(), open->end(), [&](const OutboxOp& op) {
        return op.kind == OpKind::Restore && op.node_id == node && is_pending(op.state);
      });
      if (restoring) continue;
      auto context = load_unit_and_node(db, unit, node);
      if (!context) return tl::unexpected(context.error());
      if (!context->node || !context->node->trashed) continue;
      const NodeRow& row = *context->node;
      OutboxOp restore = new_outbox_op(unit, node, OpKind::Restore, now_ms);
      // The restore takes version, parent, name and wrapped key from the node row read in this
      // transaction, so they fit together.
      restore.base_version = row.version;
      restore.parent_id = row.parent_id;
      restore.name = row.name;
      restore.wrapped_node_key = row.wrapped_node_key;
      restore.wrap_generation = row.wrap_generation;
      if (auto inserted = insert_op(db, restore); !inserted) return tl::unexpected(inserted.error());
      ++written;
    }
    return written;
  });
}

// Finds creates of a file with the same name and size that have not landed yet, so that a repeated
// request can be recognised. Each one kept carries its unsettled flag, which tells the caller
// whether it is still waiting or its outcome is open.
tl::expected<std::vector<RepeatedCreate>, SyncError> find_repeated_creates(sqlite::Connection& db, const Uuid& unit,
                                                                           const Uuid& parent,
                                                                           const std::pair<Uuid, Uuid>& named_parent,
                                                                           core::ByteView name, std::uint64_t size) {
  auto candidates = list_unlanded_creates_named(db, unit, parent, name);
  if (!candidates) return tl::unexpected(candidates.error());
  // The parent may have been named by an id that was later replaced, and older ops can still be
  // filed under it. The second list is read only within the same unit and for a different id; with
  // equal ids every candidate would appear twice.
  if (named_parent.first == unit && named_parent.second != parent) {
    auto more = list_unlanded_creates_named(db, unit, named_parent.second, name);
    if (!more) return tl::unexpected(more.error());
    candidates->insert(candidates->end(), more->begin(), more->end());
  }
  std::vector<RepeatedCreate> kept;
  for (auto& op : *candidates) {
    if (op.kind != OpKind::CreateFile) continue;
    auto unsettled = outcome_unsettled_in_unit(db, op);
    if (!unsettled) return tl::unexpected(unsettled.error());
    // A pending op counts only while it names a spool file. Without one, it is kept only if its
    // outcome is unsettled.
    const bool waiting = is_pending(op.state) && op.spool_name.has_value();
    if (!waiting && !*unsettled) continue;
    if (!same_bytes(op.name, name) || op.size != size) continue;
    // A create that is the result of a move is not a repeated request, even when name and size
    // agree. The test comes last, so only ops that match otherwise cost this extra look-up.
    auto moving = move_create_result(db, op);
    if (!moving) return tl::unexpected(moving.error());
    if (*moving) continue;
    kept.push_back(RepeatedCreate{std::move(op), *unsettled});
  }
  return kept;
}

}  // namespace lockwren::sync
