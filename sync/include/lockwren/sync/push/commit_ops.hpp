#pragma once
// Transactions of the commit step and of account-level actions, run by
// asynchronous engine code on the blocking pool (run_on_store): the claim of
// one link group's operations, the settling of one operation at the end of a
// round, the action lease, and the split's row reads. Each re-checks the
// unit's lease inside its own immediate transaction.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/folder_status.hpp>
#include <lockwren/sync/tables/move_settling.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include <lockwren/sync/tables/pins.hpp>
#include <lockwren/sync/tables/split_rows.hpp>

namespace lockwren::sync {

// An op that changed an item's version: later ops of the item move from
// old_base to new_base.
struct RebaseEntry {
  Uuid node{};
  std::uint64_t old_base = 0;
  std::uint64_t new_base = 0;
  std::optional<Hash32> content_hash;
  bool operator==(const RebaseEntry&) const = default;
};

// The text a failed op is stored with: the given error, else the failed
// outcome's message, so a failed op never lacks one whichever transaction
// settles it.
std::optional<std::string> failure_text(OpState state, const OpOutcome& outcome,
                                        const std::optional<std::string>& error);

// Takes or renews the unit's lease (120 s) and moves the group's ops from
// uploading to committing, just before the group's link is offered. A status
// that stops the unit (blocked, key changes, owner confirmation), or
// waiting(busy) when another holder has the lease, is answered instead; else
// the op ids that were no longer uploading, in the given order.
using GroupClaim = std::variant<FolderStatus, std::vector<std::int64_t>>;
tl::expected<GroupClaim, SyncError> claim_group_ops(Store& store, const Uuid& unit, std::string_view holder,
                                                    const std::vector<std::int64_t>& op_ids);

struct SettleRequest {
  Uuid unit{};
  std::string holder;
  OpOutcome outcome;
  std::uint64_t settled_seq = 0;
  OutboxOp op;  // as the round read it
  OpState new_state = OpState::done;
  std::optional<std::string> error;
  std::vector<RebaseEntry> rebase;
  std::optional<Uuid> effective_node;
};
struct NotThisRound {
  bool operator==(const NotThisRound&) const = default;
};
struct Settled {
  std::optional<MoveNotice> notice;
  bool operator==(const Settled&) const = default;
};
// A cancel the user made while the round held the op stays: only a landed
// outcome (done, conflict) replaces it. The spool name it had is handed back
// for removal.
struct KeptCancelled {
  std::optional<std::string> spool_name;
  bool operator==(const KeptCancelled&) const = default;
};
using SettleAnswer = std::variant<NotThisRound, Settled, KeptCancelled>;
tl::expected<SettleAnswer, SyncError> settle_op_tx(Store& store, const SettleRequest& request);

// One op of an accepted link as the commit settles it.
struct LinkOpResult {
  OutboxOp op;  // as the round read it
  OpState new_state = OpState::done;
  OpOutcome outcome;
  std::optional<std::string> error;
  std::optional<std::pair<Uuid, Uuid>> renode;  // (old, new) when the item got a new node id
  std::optional<Uuid> effective_node;
};
struct LinkRebase {
  std::int64_t op_id = 0;
  RebaseEntry entry;
};
struct CommittedLink {
  std::vector<MoveNotice> notices;
  std::set<std::int64_t> not_overwritten;  // ops the round no longer owned
  bool operator==(const CommittedLink&) const = default;
};
// Settles every op the round still owns in one transaction, with the head
// before the link (link_seq - 1) as the settled mark: the closing pull brings
// the unit to link_seq, which settles them. Ops below bound_op_id + 1 follow
// a renoded item; the unit loses its read-only mark.
tl::expected<CommittedLink, SyncError> record_committed_link(Store& store, const Uuid& unit, std::uint64_t link_seq,
                                                             std::int64_t bound_op_id,
                                                             const std::vector<LinkOpResult>& results,
                                                             const std::vector<LinkRebase>& rebase);

struct ActionContext {
  std::optional<FolderRow> unit;
  std::vector<PinRow> pins;
  std::optional<Uuid> root_folder;
  client::LinkPins link_pins;
  client::PseudoMemberPins member_kinds;
};
struct LeaseHeldElsewhere {
  bool operator==(const LeaseHeldElsewhere&) const = default;
};
// The lease stays taken after the commit; the caller releases it.
tl::expected<std::variant<LeaseHeldElsewhere, ActionContext>, SyncError> take_action_lease(Store& store,
                                                                                           const Uuid& unit,
                                                                                           std::string_view holder);

tl::expected<std::optional<SplitRow>, SyncError> read_split(Store& store, std::int64_t split_id);
tl::expected<std::optional<FolderRow>, SyncError> read_unit_row(Store& store, const Uuid& unit);

}  // namespace lockwren::sync
