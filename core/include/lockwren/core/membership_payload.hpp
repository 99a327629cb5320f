#pragma once
// MembershipPayload: the payload of a link that changes who may read or write
// a folder (kinds 2 to 8). Each variant's kind byte is written into the
// payload and must equal the kind of the link that carries it; whether the
// change is allowed is for the membership rules, not for this record.
//
// Also here: Role, the hash that pins a member's account keys in a chain, and
// the scan step that finds the newest grant of a folder key for one user.
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/append_key_cert.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/change.hpp>
#include <lockwren/core/error.hpp>
#include <lockwren/core/share_grant.hpp>
#include <lockwren/core/writer_cert.hpp>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace lockwren::core {

enum class Role : std::uint8_t {
  Owner = 1,   // the single owner of the folder
  Writer = 2,  // may write content and manage its own writers
  Viewer = 3,  // may only read
};

// Kind 2. The grant gives the new member the current folder key; keys_hash is
// the new member's account_keys_hash, pinned for its later links.
struct AddMember {
  ByteArray<16> member{};
  Role role = Role::Viewer;
  ShareGrant grant;
  ByteArray<32> keys_hash{};
  friend bool operator==(const AddMember&, const AddMember&) = default;
};

// Kind 3.
struct RemoveMember {
  ByteArray<16> member{};
  friend bool operator==(const RemoveMember&, const RemoveMember&) = default;
};

// Kind 4: a new folder key generation, granted to every member.
struct NewGeneration {
  std::uint32_t generation = 0;
  std::vector<ShareGrant> grants;
  AppendKeyCert append_cert;
  ByteArray<32> ring_hash{};  // BLAKE3 of the new sealed key ring
  friend bool operator==(const NewGeneration&, const NewGeneration&) = default;
};

// Kind 5.
struct NewOwner {
  ByteArray<16> new_owner{};
  friend bool operator==(const NewOwner&, const NewOwner&) = default;
};

// Kind 6.
struct RegisterWriter {
  WriterCert cert;
  friend bool operator==(const RegisterWriter&, const RegisterWriter&) = default;
};

// Kind 7.
struct RevokeWriter {
  ByteArray<16> user{};
  ByteArray<16> writer{};
  friend bool operator==(const RevokeWriter&, const RevokeWriter&) = default;
};

// Kind 8.
struct NewAppendKey {
  AppendKeyCert append_cert;
  friend bool operator==(const NewAppendKey&, const NewAppendKey&) = default;
};

// The alternatives are in kind order: index 0 is kind 2.
using MembershipPayload =
    std::variant<AddMember, RemoveMember, NewGeneration, NewOwner, RegisterWriter, RevokeWriter, NewAppendKey>;

inline constexpr std::uint8_t kFirstMembershipKind = kind_byte(LinkKind::AddMember);
inline constexpr std::uint8_t kLastMembershipKind = kind_byte(LinkKind::NewAppendKey);

// The kind byte of the payload, 2 to 8.
inline std::uint8_t membership_kind(const MembershipPayload& payload) noexcept {
  return static_cast<std::uint8_t>(kFirstMembershipKind + payload.index());
}

// Label, kind byte, then the variant's fields; inner records behind a u32
// length. More than u32::MAX grants stops the program.
Bytes membership_payload(const MembershipPayload& payload);

// Strict decoding; any deviation is Malformed (inner decoders' errors pass
// unchanged). A grant count is never trusted for an allocation.
CoreResult<MembershipPayload> decode_link_payload(ByteView bytes);

// BLAKE3 of the length-prefixed label and the length-prefixed account keys
// payload (160 bytes hashed).
ByteArray<32> account_keys_hash(const AccountPublicKeys& keys);

// One step of a scan over NewGeneration grants: a grant for this recipient
// and folder fills an empty slot or replaces one of a strictly lower
// generation; any other grant is ignored.
void keep_newest_grant(const ByteArray<16>& recipient, const ByteArray<16>& folder, std::optional<ShareGrant>& slot,
                       const ShareGrant& grant);

}  // namespace lockwren::core
