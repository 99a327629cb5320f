#pragma once
// A folder's hash chain as the server hands it out: ChangesPage (the reply of
// get_changes: links after a position, and the server's head), ChangeItem (one
// link) and HeadEntry (a head as a device published it). The reader checks
// forms only; hashes, order and signatures are the chain loader's checks.
#include <cstdint>
#include <optional>
#include <vector>

#include <lockwren/client/wire/schema.hpp>
#include <lockwren/client/wire/shared_records.hpp>

namespace lockwren::client::wire {

struct ChangeItem {
  std::uint64_t seq = 0;
  core::Bytes hash;
  core::Bytes signed_change;           // "lockwren/v1/change" payload with its signature
  std::optional<core::Bytes> payload;  // none differs from empty
  friend bool operator==(const ChangeItem&, const ChangeItem&) = default;
};
template <>
struct WireRecord<ChangeItem> {
  static const RecordSpec& spec();
};

struct ChangesPage {
  std::vector<ChangeItem> changes;
  HeadJson head;
  friend bool operator==(const ChangesPage&, const ChangesPage&) = default;
};
template <>
struct WireRecord<ChangesPage> {
  static const RecordSpec& spec();
};

struct HeadEntry {
  Uuid user_id{};
  Uuid writer_id{};
  core::Bytes signed_head;  // "lockwren/v1/head" payload with its signature
  friend bool operator==(const HeadEntry&, const HeadEntry&) = default;
};
template <>
struct WireRecord<HeadEntry> {
  static const RecordSpec& spec();
};

}  // namespace lockwren::client::wire
