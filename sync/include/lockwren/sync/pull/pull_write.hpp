#pragma once
// The one write of a pull round. The chain load runs outside any
// transaction, so the write first re-checks inside its immediate transaction
// everything the load relied on (the unit lease, the unit's status and
// tamper report, the stored head, the pins), and only then writes, in a
// fixed order: link hashes, versions, nodes, feed entries, the folders row
// with its new snapshot, the pins, and last the lease release. A refusal
// writes nothing and answers a status; a store error rolls everything back.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/client/pins.hpp>
#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_status.hpp>
#include <lockwren/sync/tables/pins.hpp>

namespace lockwren::sync {

// One changes-feed entry a written round appended.
struct FeedChange {
  Uuid unit{};
  Uuid node{};
  std::uint64_t version = 0;
  std::uint64_t cursor = 0;
  bool trashed = false;
  bool operator==(const FeedChange&) const = default;
};

struct PullReport {
  std::vector<FeedChange> touched;
  std::vector<std::pair<Uuid, Uuid>> corrupt;  // (unit, node), ascending, each once
  FolderStatus status;
  std::optional<BlockKind> block;  // a copy of a blocked status's detail
  Uuid unit{};
  std::uint64_t new_links = 0;
};

// The report of a round that wrote nothing.
PullReport pull_report_for_status(const Uuid& unit, const FolderStatus& status);

// (node id, seq) of every version the links carry, last one wins.
struct PayloadVersion {
  core::Bytes wrapped_node_key;
  core::Bytes sealed_meta;
  std::vector<core::ByteArray<32>> chunk_ids;
  Uuid author{};
  Uuid author_writer{};
  std::int64_t timestamp_ms = 0;
  bool appended = false;
};
// payloads: the versions of links as the chain load decoded them, in order.
std::map<std::pair<Uuid, std::uint64_t>, PayloadVersion> collect_payload_versions(
    std::span<const client::tree::VerifiedLink> links, std::vector<client::tree::LinkPayload> payloads);

// What one chain load answered and the write stores.
struct LoadedUnit {
  client::tree::UnitView view;
  std::vector<client::tree::VerifiedLink> links;  // the links this round took in, ascending
  std::optional<core::Bytes> new_grant;
  std::set<Uuid> changed_ids;  // the nodes the new links changed
  // collect_payload_versions of links, decoded once before the write.
  std::map<std::pair<Uuid, std::uint64_t>, PayloadVersion> payloads;
};

// Builds the loaded unit of a chain load: the changed ids are the nodes that
// moved, came or went, and every node a new link carries a version of.
LoadedUnit loaded_unit_from_chain(client::tree::LoadedChain chain);

struct PullWrite {
  Uuid unit{};
  std::string holder;
  const LoadedUnit* loaded = nullptr;
  client::Pins found_pins;               // the trust state's pins after the load
  std::uint64_t expected_known_seq = 0;  // known_seq as the round began
  std::vector<PinRow> start_pins;        // the pins rows as the round began
  bool full_reload = false;              // a restore found nothing to start from
  bool keep_lease = false;
};

// Not written (with the status to report) or written.
using PullWriteOutcome = std::variant<FolderStatus, PullReport>;

// The body, inside the caller's write transaction. A lease of this holder
// that lapsed while the round waited is taken again when no other holder
// took it meanwhile; a live lease of another holder refuses the write.
tl::expected<PullWriteOutcome, SyncError> write_pull_result(Transaction& tx, const PullWrite& write);

// The body in one immediate transaction of its own.
tl::expected<PullWriteOutcome, SyncError> run_write_pull_result(Store& store, const PullWrite& write);

}  // namespace lockwren::sync
