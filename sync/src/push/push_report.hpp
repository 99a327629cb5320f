#pragma once
// Writing into a push's round report, the PushReport made of it at the end,
// and postponing operations that cannot go on now: each gets a deferred
// result in the report, and while this process holds the unit's lease an
// uploading row goes back to the queue (queued and committing rows stay).
// A status is compared with FolderStatus's own ==: same variant, equal
// details, an absent unit name unequal to a present one.
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/push/push_types.hpp>
#include <lockwren/sync/tables/folder_status.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>

namespace lockwren::sync {

struct Engine;

inline constexpr std::string_view kPushPostponedLog = "push uitgesteld";

OpKey op_key(const OutboxOp& op);
std::vector<OpKey> op_keys(const std::vector<OutboxOp>& ops);

// Replaces an earlier result of the same op.
void record_op_result(RoundReport& report, const OpKey& key, OpOutcome outcome);
void record_op_result(RoundReport& report, const OutboxOp& op, OpOutcome outcome);

// At most one notice per move: a later notice of the same move is dropped.
void add_move_notice(RoundReport& report, MoveNotice notice);
// What a part of the round wrote into a report of its own, added to the
// round's (the part's outcomes win over older ones of the same op).
void merge_round_report(RoundReport& report, RoundReport part);

// The temporary spool files and the uploaded ops are left behind.
PushReport build_push_report(const Uuid& unit, const RoundReport& report, FolderStatus status);

// The failure text of the ops of a unit where this device was revoked.
std::string revoked_in_unit_message(std::string_view detail);

// Each key gets deferred(kind) in the report (whatever the store step
// answers); the rows and, with store_status, the waiting status are written
// only while the lease is held.
boost::asio::awaitable<tl::expected<void, SyncError>> postpone_ops(Engine& engine, Uuid unit, std::vector<OpKey> keys,
                                                                   RoundReport& report, WaitKind kind,
                                                                   bool store_status);

// The batch stops with status: the prepared ops join keys and all wait with
// the status's kind (busy for a status that is not waiting), stored.
boost::asio::awaitable<tl::expected<void, SyncError>> postpone_push(Engine& engine, Uuid unit,
                                                                    std::vector<PreparedOp> prepared,
                                                                    std::vector<OpKey> keys, FolderStatus status,
                                                                    RoundReport& report);

// Every open op of the unit waits with kind, stored.
boost::asio::awaitable<tl::expected<void, SyncError>> postpone_unit_ops(Engine& engine, Uuid unit, RoundReport& report,
                                                                        WaitKind kind);

}  // namespace lockwren::sync
