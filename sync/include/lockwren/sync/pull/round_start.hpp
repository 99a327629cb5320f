#pragma once
// The store side of starting a unit's rounds: the pull gate, which checks
// the unit's status and retry time and takes its lease in one immediate
// transaction, and the push batch claim, which takes the unit's open ops
// into a batch under that lease. Two processes on one database never both
// pass the gate, nor claim one op twice.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/folder_status.hpp>
#include <lockwren/sync/tables/link_hashes.hpp>
#include <lockwren/sync/tables/move_settling.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include <lockwren/sync/tables/pins.hpp>
#include <lockwren/sync/tables/remaps.hpp>
#include <lockwren/sync/tables/row_lists.hpp>

namespace lockwren::sync {

struct PullGateFlags {
  bool owner_confirmation = false;  // go on for an owner confirmation without a unit name
  bool ignore_retry_time = false;
  bool even_if_blocked = false;
};

struct PullStart {
  FolderRow unit;
  std::optional<FolderStatus> owner_confirmation;  // set only when the gate passed for it
  std::vector<PinRow> pins;
  LinkHashes link_hashes;
  std::uint64_t latest_tamper_id = 0;
};
struct PullSkip {
  FolderStatus status;
};
struct PullBusy {};  // another holder has the unit's lease
using PullGate = std::variant<PullSkip, PullBusy, PullStart>;

// The lease (120 s) is taken only when the answer is start.
tl::expected<PullGate, SyncError> begin_pull(Store& store, const Uuid& unit, std::string_view holder,
                                             const PullGateFlags& flags);

struct FailedPullRecord {
  bool lease_held = false;
  FolderStatus status;  // as stored now; the outcome itself when the lease was lost
  bool operator==(const FailedPullRecord&) const = default;
};
struct PullEnd {
  bool record = true;
  std::optional<FolderStatus> expected;  // write only while the stored status is this one
  bool keep_lease = false;
};
// The end of a pull round that did not write a result. A blocked outcome
// leaves its tamper report whether or not the lease is held. An error outcome
// is never recorded as a status: with the lease held and recording asked it
// fails with that error and nothing stays; with the lease lost likewise.
tl::expected<FailedPullRecord, SyncError> finish_failed_pull(Store& store, const Uuid& unit, std::string_view holder,
                                                             const std::variant<FolderStatus, SyncError>& outcome,
                                                             const PullEnd& end);

// The ops of the batch that wait on a create that failed or was cancelled;
// the commit's own rule over the pending ops, the lapsed ids and the remaps.
using WaitingOnLapsed = std::function<std::set<std::int64_t>(const std::vector<OutboxOp>& pending,
                                                             const std::set<Uuid>& lapsed, const RemapMap& remaps)>;

struct PushBatch {
  std::vector<OutboxOp> ops;  // as they read after the claim, in op-id order
  // Claimed ops that wait on a folder whose creation was cancelled and that
  // already sat a round out: the batch fails them.
  std::vector<OutboxOp> orphaned;
  RemapMap remaps;
  MoveSettlement moves;  // what settling the unit's moves reported
  // Spool copies of ops the user cancelled while no round held them; their
  // rows no longer name them, so the batch removes the files.
  std::vector<std::string> cancelled_spools;
};
// Only the lease holder claims; another one is answered waiting(busy), a
// unit that must stop its status. Ops held back by a move are left alone,
// ops waiting on a lapsed create go back to the queue, except that an op
// waiting on a cancelled folder goes back once (counted as an attempt) and
// is then claimed into orphaned. Holding the lease
// makes this the unit's only round, so the spool names (and upload rows) of
// cancelled ops can be let go here.
tl::expected<std::variant<FolderStatus, PushBatch>, SyncError> claim_push_batch(Store& store, const Uuid& unit,
                                                                                std::string_view holder,
                                                                                const RemapView& view,
                                                                                const WaitingOnLapsed& waiting);

}  // namespace lockwren::sync
