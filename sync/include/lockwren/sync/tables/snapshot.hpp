#pragma once
// The snapshot of a unit's verified chain state kept in folders.snapshot, so
// a restarted engine can pull from the known head instead of the genesis.
// An empty blob means no snapshot; any other blob is one SnapshotRepr JSON
// object (client/wire/snapshot_record.hpp).
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/core/bytes.hpp>
#include <lockwren/core/folder_state.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>

namespace lockwren::sync {

inline constexpr std::string_view kSnapshotUnreadableText = "De momentopname van een map is onleesbaar.";

// (node id, version seq) of a purged version.
using PurgedVersion = std::pair<Uuid, std::uint64_t>;

struct UnitSnapshot {
  core::FolderState state;
  std::optional<Uuid> root_node;
  bool ever_shared = false;
  std::vector<Uuid> owners;  // in stored order, repeats kept
  std::set<Uuid> authors;
  std::set<PurgedVersion> purged;
  bool operator==(const UnitSnapshot&) const = default;
};

// The blob; the same input always gives the same bytes.
core::Bytes encode_snapshot(const core::FolderState& state, const std::optional<Uuid>& root_node, bool ever_shared,
                            const std::vector<Uuid>& owners, const std::set<Uuid>& authors,
                            const std::set<PurgedVersion>& purged);

// A non-empty blob back; any refusal is the storage error
// "De momentopname van een map is onleesbaar." without further detail.
tl::expected<UnitSnapshot, SyncError> decode_snapshot(core::ByteView blob);

}  // namespace lockwren::sync
