#pragma once
// Builds the public byte records a client sends, from their byte layouts, with
// real Ed25519 signatures where the server (or a later reader) may check them.
#include <lockwren/core/bytes.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace lockwren::testserver::testing {

using core::ByteArray;
using core::Bytes;
using core::ByteView;
using Id = ByteArray<16>;
using Hash = ByteArray<32>;

Id random_id();
Hash blake3(ByteView bytes);
std::string b64(ByteView bytes);
Bytes unb64(const std::string& text);
std::string uuid(const Id& id);
Id parse_id(const std::string& text);
std::string hex(const Hash& hash);

struct Writer {
  ByteArray<32> seed{};
  Id user{};
  Id writer{};
  Bytes cert;  // 174 bytes
};

struct AccountKeys {
  ByteArray<32> seed{};  // the account's Ed25519 signing seed
  Id user{};
  Bytes public_keys;  // 123 bytes
  Bytes kdf_params;   // 59 bytes
  Bytes auth_key;     // 32 bytes
  Writer new_device() const;
};

AccountKeys make_account_keys(const Id& user);

// The secrets an invitation accept carries beside the account's keys; the
// server keeps them opaque.
struct AcceptSecrets {
  Bytes recovery_auth = Bytes(32, 7);
  Bytes wrapped_account_secret = Bytes(154, 9);
  Bytes wrapped_recovery_secret = Bytes(154, 8);
};
// The body of POST /api/v1/invitations/accept.
nlohmann::json accept_body(const AccountKeys& keys, const std::string& token, const AcceptSecrets& secrets = {});
Bytes kdf_params(ByteView salt16);

struct ChangeFields {
  Id folder{};
  std::uint64_t seq = 1;
  Hash prev{};
  Id author{};
  Id writer{};
  std::uint8_t kind = 1;
  std::uint32_t generation = 1;
  Hash payload_hash{};
};
Bytes signed_change(const ChangeFields& f, ByteView writer_seed);
Bytes signed_head(const Id& folder, std::uint64_t seq, const Hash& hash, const Writer& w);

Bytes genesis_payload(const Bytes& owner_keys, const Bytes& owner_cert, const Hash& ring_hash);
Bytes share_grant(const Id& folder, const Id& recipient, const Id& sharer);

struct Version {
  Id node{};
  std::uint64_t version = 0;
  std::vector<Hash> chunks;
};
Bytes content_payload(const std::vector<Version>& versions, const std::vector<Id>& removed = {});

Bytes add_member_payload(const Id& folder, const Id& member, std::uint8_t role, const Id& sharer);
Bytes remove_member_payload(const Id& member);
Bytes new_generation_payload(const Id& folder, std::uint32_t generation, const std::vector<Id>& members,
                             const Id& sharer, const Hash& ring_hash);
Bytes new_owner_payload(const Id& owner);
Bytes register_writer_payload(const Bytes& cert);
Bytes revoke_writer_payload(const Id& user, const Id& writer);
// A membership payload whose kind byte is `kind` with the body of kind 3.
Bytes membership_with_kind(std::uint8_t kind, const Id& member);

}  // namespace lockwren::testserver::testing
