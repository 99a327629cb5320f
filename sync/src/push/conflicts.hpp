#pragma once
// Conflict resolution of one push batch: how each outbox operation of a unit
// is carried out against what the unit already holds on the server. The
// pass is deterministic (no clock, no randomness, fixed orders, new ids from
// recreate_id), so a commit retried after a lost reply meets the ids it made
// before. It reads no store, logs nothing and cannot fail; it only extends
// the caller's remap map.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include <lockwren/sync/tables/row_lists.hpp>
#include "push/conflict_indexes.hpp"
#include "push/conflict_names.hpp"
#include "push/resolution.hpp"

namespace lockwren::sync {

inline constexpr std::string_view kFileChangedText =
    "Een ander heeft dit bestand intussen gewijzigd; het is niet verwijderd.";
inline constexpr std::string_view kRenamedElsewhereText =
    "Een ander heeft dit bestand intussen hernoemd of verplaatst.";

struct ConflictResolution {
  ResolutionList resolutions;            // one per op, in processing order
  std::set<std::int64_t> successor_ops;  // ops whose item carries on under a new id
  std::map<std::int64_t, Uuid> effective_nodes;
};

// suffix_first is the author label, suffix_second the local date
// (dd-mm-yyyy); both go into conflict names.
ConflictResolution resolve_conflicts(const client::tree::UnitView& unit, const std::vector<OutboxOp>& batch,
                                     RemapMap& remaps, std::string suffix_first, std::string suffix_second,
                                     std::optional<OwnIdentity> own = std::nullopt);

// The successor kind stored for an op: 2 merged into a folder, 1 any other
// new id, 0 none; an op without a resolution counts as dropped.
std::uint8_t successor_kind(const ConflictResolution& resolution, std::int64_t op_id);
// The same, with the op's resolution already found (none: null).
std::uint8_t successor_kind(const ConflictResolution& resolution, std::int64_t op_id, const Resolution* decided);

}  // namespace lockwren::sync
