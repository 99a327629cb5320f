#include <lockwren/sync/moves/move_across.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/core/node_meta.hpp>
#include <lockwren/sync/base/item_names.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/fs/spool.hpp>
#include <lockwren/sync/pull/fetch.hpp>
#include <lockwren/sync/reads/item_context.hpp>
#include <lockwren/sync/reads/unit_restore.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/tables/snapshot.hpp>
#include "moves/move_ops.hpp"

namespace lockwren::sync {
namespace {

namespace log = client::log;

using Result = tl::expected<MoveAcrossResult, SyncError>;

// Both stages of every copy ("prep-" and, after a write that renamed it
// and then failed, "tmp-"); a copy that will not go is only logged.
boost::asio::awaitable<void> remove_copies(Engine& engine, std::vector<std::string> names) {
  if (names.empty()) co_return;
  auto fs = engine.fs;
  auto remove = [fs, names = std::move(names)](Store& store) -> tl::expected<void, SyncError> {
    for (const std::string& name : names) {
      if (!remove_spool_leftovers(store, *fs, name)) log::warn(kMoveAcrossTarget, kMoveSpoolUndeletableLog);
    }
    return {};
  };
  auto removed = co_await run_on_store(engine.runtime, engine.store, remove);
  if (!removed) log::warn(kMoveAcrossTarget, kMoveSpoolUndeletableLog);
}

}  // namespace

bool move_item_needs_copy(const MovePlanItem& item) {
  if (item.source.kind != static_cast<std::uint8_t>(core::NodeKind::File)) return false;
  return !item.earlier_copy || item.earlier_copy->content_differs;
}

boost::asio::awaitable<Result> move_across_units(std::shared_ptr<Engine> engine, MoveAcrossRequest request,
                                                 const CancelToken& cancel) {
  if (request.new_name) {
    if (auto valid = validate_name(*request.new_name); !valid) co_return Result(tl::unexpect, valid.error());
  }
  if (auto go = cancel.check_cancelled(); !go) co_return Result(tl::unexpect, go.error());

  // The plan, with the node key each item carries into the target.
  auto account = co_await trusted_account(*engine);
  MoveRequest move{engine->identity.user_id, request.source_unit,   request.source_node,
                   request.target_unit,      request.target_parent, std::nullopt};
  if (request.new_name) move.new_name = core::Bytes(request.new_name->begin(), request.new_name->end());
  auto prepare = [move, open = stored_ring_loader(account)](Store& store) {
    return prepare_move_plan(store, move, open);
  };
  auto prepared = co_await run_on_store(engine->runtime, engine->store, prepare);
  if (!prepared) co_return Result(tl::unexpect, prepared.error());
  MovePlan plan = std::move(*prepared);

  auto fs = engine->fs;
  auto make_dir = [fs](Store& store) -> tl::expected<void, SyncError> {
    if (auto made = fs->create_dir_all(store.spool_dir()); !made) return tl::unexpected(made.error());
    return {};
  };
  if (auto dir = co_await run_on_store(engine->runtime, engine->store, make_dir); !dir) {
    co_return Result(tl::unexpect, dir.error());
  }

  // Contents into spool copies, one file at a time, each checked against
  // the snapshot; every name drawn is listed so a partly written copy goes
  // with the rest.
  std::vector<std::string> copies;
  std::optional<SyncError> failure;
  for (MovePlanItem& item : plan.items) {
    if (!move_item_needs_copy(item)) continue;
    const std::string name = new_spool_name();
    copies.push_back(name);
    if (auto go = cancel.check_cancelled(); !go) {
      failure = go.error();
      break;
    }
    const std::filesystem::path path = engine->store->spool_dir() / (std::string(kSpoolPrepPrefix) + name);
    auto fetched = co_await fetch_content(engine, request.source_unit, item.source.node_id, item.source.version, path,
                                          cancel);
    if (!fetched) {
      failure = fetched.error();
      break;
    }
    auto hash = [fs, path](Store&) { return hash_spool_file(*fs, path); };
    auto hashed = co_await run_on_store(engine->runtime, engine->store, hash);
    if (!hashed) {
      failure = hashed.error();
      break;
    }
    if (hashed->first != item.source.size || hashed->second != item.source.content_hash) {
      failure = storage_error(std::string(kMoveContentMismatchText));
      break;
    }
    item.spool_name = name;
  }
  if (!failure && cancel.is_cancelled()) failure = SyncError(SyncError::Cancelled{});
  if (!failure && plan.items.empty()) failure = SyncError(SyncError::NotFound{});
  if (failure) {
    log::debug(kMoveAcrossTarget, kMoveNotPreparedLog, {{"copies", copies.size()}});
    co_await remove_copies(*engine, std::move(copies));
    co_return Result(tl::unexpect, std::move(*failure));
  }

  const MovePlanItem& moved = plan.items.front();
  const Uuid new_node = moved.earlier_copy ? moved.earlier_copy->copy.node_id : moved.new_id;
  // The unit the item lands in: for a mount point, the mounted one, not the parent key's.
  const Uuid landed_unit = plan.target.folder_id;
  const MoveIds ids{request.source_unit, request.source_node, request.target_unit, request.target_parent};
  auto write = [fs, plan = std::make_shared<const MovePlan>(std::move(plan)), ids](Store& store) {
    return write_move_across(store, *fs, *plan, ids);
  };
  auto written = co_await run_on_store(engine->runtime, engine->store, write);
  if (!written) {
    co_await remove_copies(*engine, std::move(copies));
    co_return Result(tl::unexpect, written.error());
  }
  log::info(kMoveAcrossTarget, kMoveQueuedLog, {{"move_id", written->move_id}, {"ops", written->op_ids.size()}});
  co_return MoveAcrossResult{written->move_id, written->op_ids, landed_unit, new_node};
}

}  // namespace lockwren::sync
