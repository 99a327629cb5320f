#pragma once
// The answer of conflict resolution for one outbox operation, and the
// deterministic id of an item it recreates, so every attempt at the same
// batch gives the same answer and the same new ids, on every device.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <lockwren/sync/base/uuid.hpp>

namespace lockwren::sync {

struct Resolution {
  struct Apply {
    bool operator==(const Apply&) const = default;
  };
  // On top of the node's current remote version, with this name and parent.
  struct ApplyMerged {
    std::string name;
    Uuid parent{};
    bool operator==(const ApplyMerged&) const = default;
  };
  struct ConflictCopy {
    std::string name;
    bool operator==(const ConflictCopy&) const = default;
  };
  struct RemoteWins {
    std::string reason;
    std::string old_name;
    std::string new_name;
    bool operator==(const RemoteWins&) const = default;
  };
  struct MergeInto {
    Uuid into{};
    bool operator==(const MergeInto&) const = default;
  };
  struct Recreate {
    bool operator==(const Recreate&) const = default;
  };
  struct Drop {
    bool operator==(const Drop&) const = default;
  };
  std::variant<Apply, ApplyMerged, ConflictCopy, RemoteWins, MergeInto, Recreate, Drop> value;
  bool operator==(const Resolution&) const = default;
};

// "apply", "apply_merged", "conflict_copy", "remote_wins", "merge_into",
// "recreate", "drop".
std::string_view resolution_name(const Resolution& resolution);

// BLAKE3 in key-derivation mode over folder, node and op id (little-endian),
// cut to 16 bytes and marked as a version-4 UUID.
Uuid recreate_id(const Uuid& folder_id, const Uuid& node_id, std::int64_t op_id);

}  // namespace lockwren::sync
