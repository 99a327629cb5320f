#pragma once
// What the server reports about folders: FolderSummary (an element of the
// folder list) and FolderInfo (one folder in full, with its members and their
// devices, further chain keys and pseudo members). Lists keep the server's
// order; byte strings are taken at any length; roles and kinds at any text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <lockwren/client/wire/schema.hpp>
#include <lockwren/client/wire/shared_records.hpp>

namespace lockwren::client::wire {

struct FolderSummary {
  Uuid folder_id{};
  std::string role;
  bool is_root = false;
  Uuid owner_id{};
  HeadJson head;
  std::int64_t generation = 0;
  bool rotation_required = false;
  std::optional<std::int64_t> used_bytes;
  std::optional<std::string> owner_email;
  friend bool operator==(const FolderSummary&, const FolderSummary&) = default;
};
template <>
struct WireRecord<FolderSummary> {
  static const RecordSpec& spec();
};

struct DeviceInfo {
  Uuid writer_id{};
  core::Bytes writer_cert;
  bool registered = false;
  bool revoked = false;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};
template <>
struct WireRecord<DeviceInfo> {
  static const RecordSpec& spec();
};

struct MemberInfo {
  Uuid user_id{};
  std::string role;
  core::Bytes account_public_keys;  // "lockwren/v1/account-public-keys" payload
  bool deleted = false;
  std::optional<std::string> email;  // never kept in the local state
  std::vector<DeviceInfo> devices;
  friend bool operator==(const MemberInfo&, const MemberInfo&) = default;
};
template <>
struct WireRecord<MemberInfo> {
  static const RecordSpec& spec();
};

// A share link or app key of a folder.
struct PseudoMemberInfo {
  Uuid id{};
  std::string kind;
  core::Bytes account_public_keys;
  bool member = false;
  bool revoked = false;
  friend bool operator==(const PseudoMemberInfo&, const PseudoMemberInfo&) = default;
};
template <>
struct WireRecord<PseudoMemberInfo> {
  static const RecordSpec& spec();
};

// A further account key of a folder's chain.
struct ChainKey {
  Uuid user_id{};
  core::Bytes account_public_keys;
  friend bool operator==(const ChainKey&, const ChainKey&) = default;
};
template <>
struct WireRecord<ChainKey> {
  static const RecordSpec& spec();
};

struct FolderInfo {
  Uuid folder_id{};
  Uuid owner_id{};
  std::string role;
  HeadJson head;
  std::int64_t generation = 0;
  bool rotation_required = false;
  core::Bytes ring_blob;  // absent: empty; null refused
  std::optional<core::Bytes> owner_grant;
  std::vector<MemberInfo> members;               // required, may be empty
  std::vector<ChainKey> chain_keys;              // absent: empty; null refused
  std::vector<PseudoMemberInfo> pseudo_members;  // absent: empty; null refused
  friend bool operator==(const FolderInfo&, const FolderInfo&) = default;
};
template <>
struct WireRecord<FolderInfo> {
  static const RecordSpec& spec();
};

}  // namespace lockwren::client::wire
