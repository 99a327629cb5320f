/*
 * Ties the real steps to the push loops: a unit's rounds run with apply_outbox_batch as their
 * batch, and the walk over the units runs with push_unit as its step, so a unit reached by the
 * walk goes through the same rounds as one pushed alone.
 */
#include <lockwren/sync/push/push_unit.hpp>

#include <utility>

#include <lockwren/sync/engine/engine.hpp>
#include "push/apply_batch.hpp"

#include "push/push_rounds.hpp"

namespace lockwren::sync {

boost::asio::awaitable<tl::expected<PushReport, SyncError>> push_unit(std::shared_ptr<Engine> engine, Uuid unit,
                                                                      bool immediate) {
  // Not a coroutine itself: it hands on the awaitable, so view, e and report stay references to
  // the caller's objects, which must live until that await ends.
  BatchStep batch = [](client::tree::UnitView& view, Engine& e, RoundReport& report, Uuid u) {
    return apply_outbox_batch(view, e, report, u);
  };
  co_return co_await push_unit_rounds(std::move(engine), unit, immediate, std::move(batch));
}

boost::asio::awaitable<std::vector<tl::expected<PushReport, SyncError>>> push_all_units(
    std::shared_ptr<Engine> engine) {
  UnitPushStep push = [](std::shared_ptr<Engine> e, Uuid u, bool immediate) {
    return push_unit(std::move(e), u, immediate);
  };
  co_return co_await push_units_in_order(std::move(engine), std::move(push));
}

}  // namespace lockwren::sync
