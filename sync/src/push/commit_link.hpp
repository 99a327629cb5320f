#pragma once
// Committing a batch's prepared operations to the unit's chain: their changes
// are split into link groups, and each group is claimed, sealed, offered and,
// once accepted, recorded before the next one is claimed. The engine's keys
// (the writer lock) are held from the first group to the last, so links of
// one engine are built one at a time. Every op of the batch leaves the commit
// recorded, postponed, back in uploading, or (after a lost reply) in
// committing for the next round's landing check.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/api/api_error.hpp>
#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/push/link_groups.hpp>
#include <lockwren/sync/push/push_types.hpp>
#include <lockwren/sync/tables/row_lists.hpp>

namespace lockwren::sync {

struct Engine;
struct EngineKeys;

inline constexpr std::string_view kHeadNotPublishedLog = "eigen kop niet gepubliceerd; de volgende pull doet het";
inline constexpr std::string_view kLinkRecordedLog = "schakel vastgelegd";
inline constexpr std::string_view kOfferingLinkLog = "schakel aanbieden";
inline constexpr std::string_view kChainConflictLog = "chain_conflict: herbaseren";
inline constexpr std::string_view kUnknownBlockLog =
    "chain_rejected (unknown-block): opnieuw versleutelen uit de spool";
inline constexpr std::string_view kReplyLostLog =
    "antwoord op een schakel verloren; de opdrachten blijven in behandeling";
inline constexpr std::string_view kLinkRefusedLog = "schakel geweigerd";
inline constexpr std::string_view kQuotaDeletionsApartLog = "ruimte vol; de verwijderingen gaan apart door";
inline constexpr std::string_view kLinkRefusedOpsFailLog = "schakel geweigerd; de opdrachten mislukken";

// Spool copies of recorded links being removed while later links go out.
struct SpoolRemovals;

// Node ids are mostly random: two halves of the id mixed are a good hash.
struct CommitNodeHash {
  std::size_t operator()(const Uuid& id) const noexcept {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, id.data(), 8);
    std::memcpy(&high, id.data() + 8, 8);
    return static_cast<std::size_t>((low ^ (high * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL >> 7);
  }
};

// The commit in progress, lent to each group's steps.
struct LinkCommit {
  Engine& engine;
  client::tree::UnitView& view;  // its known head follows every recorded link
  const RemapMap& remaps;
  RoundReport& report;
  Uuid unit{};
  std::int64_t highest_op_id = 0;
  std::map<std::int64_t, PreparedOp*> open;                       // ops no group has settled yet, in held
  std::unordered_map<Uuid, std::int64_t, CommitNodeHash> owners;  // node of an entry or removed id -> its op
  // When set, recorded links' spool copies go in the background and the
  // commit waits for them before it ends; else each recording waits.
  std::shared_ptr<SpoolRemovals> removals;
  // The batch's ops, never resized once open points into it; their entries
  // have moved to the groups.
  std::vector<PreparedOp> held;
  std::set<std::int64_t> deletions;  // ops that only remove nodes
};

// One group of the commit: its link's contents and the ops that own them.
struct GroupInCommit {
  LinkGroup group;
  std::vector<std::int64_t> op_ids;  // ascending
};

// The server took the group's link as its head: the view follows it, this
// device's head is published (a failure only logged), the group's open ops
// are settled at the head before the link in one transaction, and their
// spool copies go.
boost::asio::awaitable<tl::expected<void, SyncError>> record_accepted_link(LinkCommit& commit,
                                                                           const GroupInCommit& group,
                                                                           client::api::FolderHead head,
                                                                           const EngineKeys& keys);

// apart: the batch holds only the deletions of a batch the quota refused.
boost::asio::awaitable<tl::expected<BatchResult, SyncError>> commit_link(
    Engine& engine, std::vector<PreparedOp> prepared, client::tree::UnitView& view, const RemapMap& remaps,
    RoundReport& report, Uuid unit, std::int64_t highest_op_id, bool apart);

}  // namespace lockwren::sync
