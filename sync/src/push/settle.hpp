#pragma once
// Settling a round's operations: the outcome is written into the op's row
// only while the round still owns it (this process holds the unit's lease
// and the row is uploading, committing or cancelled); otherwise nothing is
// overwritten and the round reports the op deferred (busy). A cancel the
// user made during the round is never replaced by a failure: only a landed
// outcome (done, conflict) replaces it, else the op stays cancelled and
// loses its spool copy.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/push/block_upload.hpp>
#include <lockwren/sync/push/commit_ops.hpp>
#include <lockwren/sync/push/push_types.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/op_state.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>

namespace lockwren::sync {

struct Engine;

inline constexpr std::string_view kCancelledDuringPushLog = "opdracht geannuleerd tijdens push";
inline constexpr std::string_view kNoLongerInProgressLog = "opdracht niet meer in behandeling; later opnieuw";

// Settles one op with state (done, conflict or failed) at known_seq (the
// settled_seq mark); entries rebase later ops of the nodes, node is the
// node that already stands for a dropped creation.
boost::asio::awaitable<tl::expected<void, SyncError>> settle_round_ops(Engine& engine, std::vector<RebaseEntry> entries,
                                                                       OpOutcome outcome, OpState state, OutboxOp op,
                                                                       RoundReport& report, std::uint64_t known_seq,
                                                                       std::optional<Uuid> node = std::nullopt);

// settle_round_ops without rebase and node.
boost::asio::awaitable<tl::expected<void, SyncError>> record_round_results(Engine& engine, OutboxOp op,
                                                                           RoundReport& report, std::uint64_t known_seq,
                                                                           OpOutcome outcome, OpState state);

// For an op whose expected state change did not happen: a cancelled op loses
// its upload rows and spool copy and reads failed "De opdracht is
// geannuleerd."; any other op is left to whoever holds it (deferred busy).
boost::asio::awaitable<tl::expected<void, SyncError>> settle_op_not_in_progress(Engine& engine, OutboxOp op,
                                                                                RoundReport& report);

// Committing ops go back to uploading; other states stay.
boost::asio::awaitable<tl::expected<void, SyncError>> return_ops_to_upload(Engine& engine,
                                                                           std::vector<std::int64_t> op_ids);

}  // namespace lockwren::sync
