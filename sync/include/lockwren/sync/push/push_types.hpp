#pragma once
// The values one push round passes between its steps: the planned change of an
// operation, what a batch tells the round, and the round's report.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/push/link_groups.hpp>
#include <lockwren/sync/tables/folder_status.hpp>
#include <lockwren/sync/tables/move_settling.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>

namespace lockwren::sync {

// The content of a file operation, as the upload fills it in.
struct PreparedContent {
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  Hash32 content_hash{};
  std::uint32_t chunk_size = 0;
  std::optional<std::string> spool_name;
  bool operator==(const PreparedContent&) const = default;
};

struct PreparedConflictCopy {
  core::Bytes name;
  Uuid original{};  // the node that keeps its place
  bool operator==(const PreparedConflictCopy&) const = default;
};

// The planned change of one operation in the link being built.
struct PreparedOp {
  OutboxOp op;
  // The op's base_version when it was made on the node's current version;
  // the old base of the rebase of later operations.
  std::optional<std::int64_t> base_mark;
  std::vector<NodeEntry> entries;
  std::vector<Uuid> removed;
  std::optional<PreparedConflictCopy> conflict_copy;
  Uuid effective_node{};
  std::optional<Uuid> earlier_effective_node;  // as the row held it before the claim
  std::optional<Uuid> rows_node;               // the node the stored block rows were sealed under
  std::optional<Uuid> merged_into;
  bool rekeyed = false;  // the key used differs from the node's current key
  std::optional<PreparedContent> content;
};

// What a batch or a commit tells the push round.
struct BatchResult {
  struct Done {
    bool operator==(const Done&) const = default;
  };
  struct Again {
    bool counts_as_attempt = true;
    bool operator==(const Again&) const = default;
  };
  struct Status {
    FolderStatus status;
    bool operator==(const Status&) const = default;
  };
  std::variant<Done, Again, Status> value;
  bool operator==(const BatchResult&) const = default;
};

// An operation's kind with the unit id of a CreateMount: how a result or a
// postponement names the operation.
struct OpKey {
  std::int64_t op_id = 0;
  OpKind kind = OpKind::CreateFile;
  std::optional<Uuid> mounted_unit;
  bool operator==(const OpKey&) const = default;
};

struct OpResult {
  OpOutcome outcome;
  OpKey key;
  bool operator==(const OpResult&) const = default;
};

// A (unit, node) pair whose node got a new key during the push.
using RekeyedNode = core::ByteArray<32>;

// The report one push carries from its start to its end.
struct RoundReport {
  std::vector<std::string> temporary_spool_files;  // fetched for this round only
  std::vector<MoveNotice> move_notices;            // at most one per move
  std::map<std::int64_t, OpResult> outcomes;
  std::set<RekeyedNode> rekeyed;
  std::set<std::int64_t> uploaded_ops;  // blocks completely uploaded in this push
};

struct PushReport {
  std::vector<OpResult> outcomes;  // by op id
  std::vector<RekeyedNode> rekeyed;
  std::vector<MoveNotice> move_notices;
  FolderStatus status;
  std::optional<BlockKind> blocked_detail;  // the block kind with its detail, when blocked
  Uuid unit_id{};
};

}  // namespace lockwren::sync
