#pragma once
// The push of a unit and the walk over every unit, with the batch and the
// push of one unit handed in: push_unit and push_all_units bind the real
// ones, and tests bind batches that answer what a case needs.
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/push/push_types.hpp>

namespace lockwren::sync {

struct Engine;

// The view is lent to the batch, which may move its known head to each link
// it commits.
using BatchStep = std::function<boost::asio::awaitable<tl::expected<BatchResult, SyncError>>(
    client::tree::UnitView&, Engine&, RoundReport&, Uuid)>;
using UnitPushStep =
    std::function<boost::asio::awaitable<tl::expected<PushReport, SyncError>>(std::shared_ptr<Engine>, Uuid, bool)>;

boost::asio::awaitable<tl::expected<PushReport, SyncError>> push_unit_rounds(std::shared_ptr<Engine> engine, Uuid unit,
                                                                             bool immediate, BatchStep batch);

boost::asio::awaitable<std::vector<tl::expected<PushReport, SyncError>>> push_units_in_order(
    std::shared_ptr<Engine> engine, UnitPushStep push);

}  // namespace lockwren::sync
