#pragma once
// One push round's batch: every open operation of a unit, claimed, checked,
// planned, uploaded and committed as far as this round can carry it.
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/push/push_types.hpp>

namespace lockwren::sync {

struct Engine;

// The view is lent: the round took it out of the engine; the batch changes
// of it only its known head, to each link it commits. Call it while holding
// the unit's lease and round.
boost::asio::awaitable<tl::expected<BatchResult, SyncError>> apply_outbox_batch(client::tree::UnitView& view,
                                                                                Engine& engine, RoundReport& report,
                                                                                Uuid unit);

}  // namespace lockwren::sync
