#pragma once
// FolderState: the verified state of one folder chain, and the rules by which
// a link may extend it. A state comes from apply_genesis and grows one link at
// a time through apply_link, which either returns a complete new state or one
// CoreError; the state it is given is never changed. apply_link_in_place does
// the same on the state itself, so a link costs what it changes, not what the
// state holds; a refused link leaves that state as it was. ChainBroken(tag) means
// the chain is inconsistent in itself (order, hashes, generation, a payload
// that does not fit its link); NotAllowed(tag) means a consistent link does
// what its author may not do.
//
// Maps and sets are ordered by their keys as raw bytes, a (user, writer) pair
// by user first, so iteration and any stored form are deterministic.
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/append_key_cert.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/change.hpp>
#include <lockwren/core/error.hpp>
#include <lockwren/core/membership_payload.hpp>
#include <lockwren/core/writer_cert.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>

namespace lockwren::core {

// A registered writer: links it signs must verify under ed25519.
struct WriterEntry {
  std::optional<ByteArray<16>> folder_id;  // the one folder an app key is limited to
  std::uint8_t scope = 0;                  // a device always has 1
  ByteArray<32> ed25519{};
  friend bool operator==(const WriterEntry&, const WriterEntry&) = default;
};

// (user id, writer id).
using WriterKey = std::pair<ByteArray<16>, ByteArray<16>>;

struct FolderState {
  ByteArray<16> folder_id{};
  std::uint64_t anchor_seq = 0;  // seq of the newest applied link; 1 after genesis
  ByteArray<32> anchor_hash{};   // its link hash
  ByteArray<16> owner{};
  std::map<ByteArray<16>, Role> members;               // the owner included
  std::map<ByteArray<16>, ByteArray<32>> member_keys;  // account_keys_hash pinned at joining
  std::map<WriterKey, WriterEntry> writers;            // registered and not revoked
  std::set<WriterKey> revoked_writers;                 // never registered again
  std::uint32_t generation = 0;                        // folder key generation; 1 after genesis
  std::optional<ByteArray<32>> append_key;             // of the current generation
  ByteArray<32> ring_hash{};                           // BLAKE3 of the current sealed key ring
  friend bool operator==(const FolderState&, const FolderState&) = default;
};

// The caller's lookup of a user's account keys. Its answer is only used after
// it matched the hash the chain pinned. An empty function knows no one.
using KeysOf = std::function<std::optional<AccountPublicKeys>(const ByteArray<16>& user_id)>;

// A link's signature found good under one writer key ahead of the replay,
// which may be done on other threads while the replay runs in chain order.
// Only check_signature_ahead makes one. apply_link trusts it only for the
// very link it was made for and only when the state names that same key;
// otherwise it checks the signature itself, so the outcome never differs.
// Given the payload, it also holds whether those bytes hash to the link's
// payload hash; apply_link trusts that only for the same bytes in the same
// place, which the caller leaves unchanged in between.
class CheckedSignature {
 public:
  bool covers(const SignedChange& link, const ByteArray<32>& key) const { return key == key_ && link == link_; }
  bool covers_payload(const SignedChange& link, ByteView payload) const {
    return payload_hashed_ && payload.data() == payload_.data() && payload.size() == payload_.size() && link == link_;
  }

 private:
  friend std::optional<CheckedSignature> check_signature_ahead(const SignedChange& link, const ByteArray<32>& key,
                                                               std::optional<ByteView> payload);
  CheckedSignature(const SignedChange& link, const ByteArray<32>& key) : link_(link), key_(key) {}
  SignedChange link_;
  ByteArray<32> key_;
  ByteView payload_;
  bool payload_hashed_ = false;
};

// The link's signature under key; nothing when it does not verify. With the
// payload, whether it hashes to the link's payload hash as well.
std::optional<CheckedSignature> check_signature_ahead(const SignedChange& link, const ByteArray<32>& key,
                                                      std::optional<ByteView> payload = std::nullopt);

// One link with the payload bytes carried beside it, if any.
struct LinkWithPayload {
  SignedChange link;
  std::optional<Bytes> payload;
  std::optional<CheckedSignature> checked = std::nullopt;  // its signature, if checked ahead
};

// Starts a state from the genesis link and its payload.
CoreResult<FolderState> apply_genesis(const SignedChange& link, ByteView payload);

// Checks one link against state and returns the state after it. Content and
// append links (kinds 1 and 9) may come without payload; what that means is
// the caller's decision. Calls keys_of at most once. A signature checked
// ahead is not checked again when it covers the link and the key the state
// names for its writer.
CoreResult<FolderState> apply_link(const FolderState& state, const SignedChange& link, std::optional<ByteView> payload,
                                   const KeysOf& keys_of, const CheckedSignature* checked = nullptr);

// apply_link on the state itself: the same checks in the same order and the
// same error; on an error the state is as it was.
CoreResult<void> apply_link_in_place(FolderState& state, const SignedChange& link, std::optional<ByteView> payload,
                                     const KeysOf& keys_of, const CheckedSignature* checked = nullptr);

// apply_link over links in order; the first error is the result.
CoreResult<FolderState> replay_links(FolderState state, std::span<const LinkWithPayload> links, const KeysOf& keys_of);

// A user's keys from the lookup, accepted only when they are that user's and
// hash to the value pinned in member_keys: NotAllowed "account" or
// "account-keys" otherwise.
CoreResult<AccountPublicKeys> pinned_account_keys(const std::map<ByteArray<16>, ByteArray<32>>& member_keys,
                                                  const KeysOf& keys_of, const ByteArray<16>& user);

// The owner's signature (its errors pass), then ChainBroken
// "append-key-folder" and "append-key-generation".
CoreResult<void> check_append_cert(const AppendKeyCert& cert, const ByteArray<16>& folder, std::uint32_t generation,
                                   const AccountPublicKeys& owner_keys);

// The sealed ring the server returns must hash to ring_hash: ChainBroken
// "ring" otherwise.
CoreResult<void> check_ring_hash(const FolderState& state, ByteView sealed_ring);

// The entry a registered certificate gives.
WriterEntry writer_entry(const WriterCert& cert);

}  // namespace lockwren::core
