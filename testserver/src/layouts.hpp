#pragma once
// The public byte records the server reads, decoded strictly by the core. The
// membership and content views keep the fields the handlers check. Nothing
// here needs a key: the server checks ids, sequence numbers, hashes and
// lengths only.
#include "text.hpp"

#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/change.hpp>
#include <lockwren/core/content_payload.hpp>
#include <lockwren/core/genesis_payload.hpp>
#include <lockwren/core/head.hpp>
#include <lockwren/core/membership_payload.hpp>
#include <lockwren/core/writer_cert.hpp>

#include <optional>
#include <vector>

namespace lockwren::testserver {

inline constexpr std::size_t kWrappedSecretSize = 154;

using core::LinkKind;

std::optional<core::Change> read_change(ByteView bytes);
std::optional<core::Head> read_head(ByteView bytes);
std::optional<core::WriterCert> read_writer_cert(ByteView bytes);
std::optional<core::AccountPublicKeys> read_account_keys(ByteView bytes);
std::optional<core::GenesisPayload> read_genesis_payload(ByteView bytes);
bool is_kdf_params(ByteView bytes);
// A well-formed signed share grant (285 bytes for a sealed 32-byte key).
bool is_share_grant(ByteView bytes);

struct MembershipView {
  std::uint8_t kind = 0;
  Id member{};                           // 2, 3
  core::Role role = core::Role::Viewer;  // 2
  std::vector<Id> grant_recipients;      // 2 (its grant), 4
  std::uint32_t generation = 0;          // 4
  Hash ring_hash{};                      // 4
  Id new_owner{};                        // 5
  std::optional<core::WriterCert> cert;  // 6
  Id user{};                             // 7
  Id writer{};                           // 7
};
std::optional<MembershipView> read_membership_payload(ByteView bytes);

struct ContentView {
  std::vector<core::NodeVersion> versions;
  std::size_t removed = 0;
};
// Kind 1 (content) or kind 9 (append) payload.
std::optional<ContentView> read_content_payload(ByteView bytes, bool append);

}  // namespace lockwren::testserver
