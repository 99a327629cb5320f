#pragma once
// Why a unit is blocked, with the detail of each reason. It is the payload of
// the integrity kind of SyncError.
#include <cstdint>
#include <string>
#include <variant>

#include <lockwren/sync/base/uuid.hpp>

namespace lockwren::sync {

struct BlockKind {
  struct Rollback {
    Uuid folder_id{};
    std::uint64_t known_seq = 0;
    bool operator==(const Rollback&) const = default;
  };
  struct Fork {
    Uuid folder_id{};
    Uuid user_id{};
    bool operator==(const Fork&) const = default;
  };
  struct ChainWithheld {
    Uuid folder_id{};
    Uuid user_id{};
    std::uint64_t seq = 0;
    bool operator==(const ChainWithheld&) const = default;
  };
  struct BlockMismatch {
    Uuid folder_id{};
    Uuid node_id{};
    bool operator==(const BlockMismatch&) const = default;
  };
  struct Other {
    std::string message;
    bool operator==(const Other&) const = default;
  };

  std::variant<Rollback, Fork, ChainWithheld, BlockMismatch, Other> detail;
  bool operator==(const BlockKind&) const = default;
};

// The Dutch text shown for a blocked unit.
std::string block_kind_text(const BlockKind& kind);

}  // namespace lockwren::sync
