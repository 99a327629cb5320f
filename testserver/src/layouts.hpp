#pragma once
// The public byte records the server reads, decoded strictly by the core; each
// view keeps the fields the handlers check. Nothing here needs a key: the
// server checks ids, sequence numbers, hashes and lengths only.
#include "text.hpp"

#include <optional>
#include <vector>

namespace lockwren::testserver {

inline constexpr std::size_t kWrappedSecretSize = 154;

struct ChangeView {
  Id folder_id{};
  std::uint64_t seq = 0;
  Hash prev_hash{};
  Id author{};
  Id writer{};
  std::uint8_t kind = 0;
  std::uint32_t generation = 0;
  Hash payload_hash{};
};
// 231 bytes with the fixed label and length bytes, kind at most 9.
std::optional<ChangeView> read_change(ByteView bytes);

struct HeadView {
  Id folder_id{};
  std::uint64_t seq = 0;
  Hash hash{};
  Id user_id{};
  Id writer_id{};
};
std::optional<HeadView> read_head(ByteView bytes);

struct WriterCertView {
  Id user_id{};
  Id writer_id{};
  std::uint8_t kind = 0;
  std::uint8_t scope = 0;
  std::optional<Id> folder;
  ByteArray<32> public_key{};
  ByteView payload;    // the signed part
  ByteView signature;  // 64 bytes
};
std::optional<WriterCertView> read_writer_cert(ByteView bytes);

struct AccountKeysView {
  Id user_id{};
  ByteArray<32> ed25519{};
};
std::optional<AccountKeysView> read_account_keys(ByteView bytes);

bool is_kdf_params(ByteView bytes);

// A well-formed signed share grant (285 bytes for a sealed 32-byte key).
bool is_share_grant(ByteView bytes);

struct GenesisView {
  ByteView owner_keys;
  ByteView owner_cert;
  Hash ring_hash{};
};
std::optional<GenesisView> read_genesis_payload(ByteView bytes);

struct MembershipView {
  std::uint8_t kind = 0;
  Id member{};                       // 2, 3
  std::uint8_t role = 0;             // 2
  std::vector<Id> grant_recipients;  // 2 (its grant), 4
  std::uint32_t generation = 0;      // 4
  Hash ring_hash{};                  // 4
  Id new_owner{};                    // 5
  std::optional<WriterCertView> cert;  // 6
  Id user{};                         // 7
  Id writer{};                       // 7
};
std::optional<MembershipView> read_membership_payload(ByteView bytes);

struct VersionView {
  Id node_id{};
  std::uint64_t version = 0;
  std::vector<Hash> chunk_ids;
};
struct ContentView {
  std::vector<VersionView> versions;
  std::size_t removed = 0;
};
// Kind 1 (content) or kind 9 (append) payload.
std::optional<ContentView> read_content_payload(ByteView bytes, bool append);

}  // namespace lockwren::testserver
