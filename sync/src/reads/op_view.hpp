#pragma once
// One unfinished outbox operation as the engine facade shows it, and the
// units whose deletions are still on their way to the server (the provider
// holds back deletions there on its first synchronisation).
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <lockwren/sync/tables/outbox_op.hpp>

namespace lockwren::sync {

struct OpView {
  std::string op_id;     // decimal
  std::string item_key;  // unit id "/" node id, lower-case UUID text
  OpKind kind = OpKind::CreateFile;
  OpState state = OpState::queued;
  std::uint32_t attempts = 0;
  std::uint32_t confirmed_blocks = 0;
  std::uint32_t total_blocks = 0;
  bool operator==(const OpView&) const = default;
};

// The unit id texts (the item key before its first "/") of every deletion
// that is queued, uploading or committing.
std::unordered_set<std::string> units_with_pending_deletions(std::vector<OpView> views);

}  // namespace lockwren::sync
