#pragma once
// The stored snapshot of a unit's verified chain state: the chain state
// (StateRepr) and what a chain load derives beyond it. Ids, hashes and keys
// are base64url of their raw bytes. Every key is required (an empty value as
// null), a key that names no field refuses the record, and keys are written
// in table order. The snapshot code fills it in key order and checks lengths.
#include <cstdint>
#include <optional>
#include <vector>

#include <lockwren/client/wire/stored_records.hpp>

namespace lockwren::client::wire {

struct SnapshotRepr {
  std::uint32_t v = 1;
  StateRepr state;
  std::optional<core::Bytes> root_node;
  bool ever_shared = false;
  std::vector<core::Bytes> owners;   // in the chain load's order
  std::vector<core::Bytes> authors;  // ascending
  PurgedList purged;                 // ascending by node id, then seq
  friend bool operator==(const SnapshotRepr&, const SnapshotRepr&) = default;
};
template <>
struct WireRecord<SnapshotRepr> {
  static const RecordSpec& spec();
};

}  // namespace lockwren::client::wire
