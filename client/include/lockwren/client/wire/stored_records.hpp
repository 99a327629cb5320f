#pragma once
// Server-derived state kept as JSON in the local state database.
//
// The folder description: a FolderInfo written compactly with every field, a
// none as null, except the members' e-mail addresses, which are never stored.
// It is read back by the FolderInfo reader (keys that name no field skipped).
//
// The snapshot parts StateRepr and WriterRepr: ids and keys as base64url of
// their raw bytes (not UUID text). Every key is required, an empty value given
// as null, and a key that names no field refuses the record. The snapshot
// record itself belongs to the snapshot code, which writes these parts and its
// `purged` list into its buffer with write_json.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <lockwren/client/wire/folder_records.hpp>
#include <lockwren/client/wire/schema.hpp>

namespace lockwren::client::wire {

std::string write_folder_description(const FolderInfo& info);
ReadResult<FolderInfo> read_folder_description(std::string_view json, std::size_t max_bytes);

struct WriterRepr {
  core::Bytes user;
  core::Bytes writer;
  core::Bytes ed25519;  // the writer's Ed25519 public key
  std::uint8_t scope = 0;
  std::optional<core::Bytes> folder_id;
  friend bool operator==(const WriterRepr&, const WriterRepr&) = default;
};
template <>
struct WireRecord<WriterRepr> {
  static const RecordSpec& spec();
};

using BytesPair = std::pair<core::Bytes, core::Bytes>;

struct StateRepr {
  core::Bytes folder_id;
  std::uint64_t anchor_seq = 0;
  core::Bytes anchor_hash;
  core::Bytes owner;
  std::vector<std::pair<core::Bytes, std::uint8_t>> members;  // user id, role
  std::vector<BytesPair> member_keys;                         // user id, account-keys hash
  std::vector<WriterRepr> writers;
  std::vector<BytesPair> revoked_writers;  // user id, writer id
  std::uint32_t generation = 0;
  std::optional<core::Bytes> append_key;
  core::Bytes ring_hash;
  friend bool operator==(const StateRepr&, const StateRepr&) = default;
};
template <>
struct WireRecord<StateRepr> {
  static const RecordSpec& spec();
};

// The snapshot's `purged` list: node id and version sequence number.
using PurgedList = std::vector<std::pair<core::Bytes, std::uint64_t>>;

}  // namespace lockwren::client::wire
