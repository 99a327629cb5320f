#pragma once
// Fixed keys, ids and helpers shared by the core's fuzz targets. Their seed
// inputs under corpus/ were made with these same values, so the fuzzer starts
// from inputs that open and decode.
#include <lockwren/core/account_secret.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/change.hpp>
#include <lockwren/core/folder_state.hpp>
#include <lockwren/core/membership_payload.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/core/signing.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace lockwren::fuzz {

using core::ByteArray;
using core::Bytes;
using core::ByteView;
using core::Key32;

// A broken round trip is a finding: stop so the fuzzer keeps the input.
inline void require(bool ok) {
  if (!ok) std::abort();
}

inline Key32 filled_key(std::uint8_t value) {
  ByteArray<32> bytes{};
  bytes.fill(value);
  return Key32(bytes);
}

inline ByteArray<16> filled_id(std::uint8_t value) {
  ByteArray<16> id{};
  id.fill(value);
  return id;
}

inline Bytes to_bytes(ByteView view) { return Bytes(view.begin(), view.end()); }

inline constexpr std::string_view kAad = "fuzz";
inline constexpr std::uint8_t kSymmetricKey = 0x11;  // kind-1 envelopes, account secrets
inline constexpr std::uint8_t kX25519Secret = 0x22;  // kind-2 envelopes
inline constexpr std::uint8_t kAppendSeed = 0x33;    // + generation - 1, kind-3 envelopes
inline constexpr std::uint8_t kFolderKey = 0x44;     // + generation - 1, kind-4 envelopes
inline constexpr std::uint8_t kSigningSeed = 0x55;   // account signing seed
inline constexpr std::uint8_t kRecoverySecret = 0x66;
inline constexpr std::uint8_t kUserId = 0x40;
inline constexpr std::uint8_t kFolderId = 0x10;
inline constexpr std::uint8_t kNodeId = 0x20;
inline constexpr std::uint8_t kNodeKey = 0x77;  // node metadata, chunk keys
// Chain targets: the owner (kUserId, account secret of kSigningSeed bytes)
// signs links with the device kWriterId; a writer member has its own account.
inline constexpr std::uint8_t kWriterSeed = 0x77;
inline constexpr std::uint8_t kWriterId = 0x70;
inline constexpr std::uint8_t kMemberId = 0x41;
inline constexpr std::uint8_t kMemberSecret = 0x56;

// Hands out recorded bytes, so a seal that drew them can be repeated exactly.
class ReplayRandom final : public core::RandomSource {
 public:
  explicit ReplayRandom(ByteView bytes) : bytes_(bytes) {}
  void fill(core::MutableByteView out) override {
    std::size_t n = out.size() < bytes_.size() - at_ ? out.size() : bytes_.size() - at_;
    if (n != 0) std::memcpy(out.data(), bytes_.data() + at_, n);
    if (n < out.size()) std::memset(out.data() + n, 0, out.size() - n);
    at_ += n;
  }

 private:
  ByteView bytes_;
  std::size_t at_ = 0;
};

inline core::AccountSecret filled_secret(std::uint8_t value) {
  core::AccountSecret secret;
  std::memset(secret.bytes.data(), value, secret.bytes.size());
  return secret;
}

inline core::AccountPublicKeys owner_keys() {
  return core::account_keys_from_secret(filled_secret(kSigningSeed), filled_id(kUserId));
}

inline core::AccountPublicKeys member_keys() {
  return core::account_keys_from_secret(filled_secret(kMemberSecret), filled_id(kMemberId));
}

inline core::KeysOf fuzz_keys_of() {
  return [](const ByteArray<16>& user) -> std::optional<core::AccountPublicKeys> {
    if (user == filled_id(kUserId)) return owner_keys();
    if (user == filled_id(kMemberId)) return member_keys();
    return std::nullopt;
  };
}

// A folder after its genesis: the owner with its device, and a writer member.
inline core::FolderState fuzz_folder_state() {
  core::FolderState state;
  state.folder_id = filled_id(kFolderId);
  state.anchor_seq = 1;
  state.anchor_hash.fill(0xa5);
  state.owner = filled_id(kUserId);
  state.members[state.owner] = core::Role::Owner;
  state.members[filled_id(kMemberId)] = core::Role::Writer;
  state.member_keys[state.owner] = core::account_keys_hash(owner_keys());
  state.member_keys[filled_id(kMemberId)] = core::account_keys_hash(member_keys());
  state.writers[{state.owner, filled_id(kWriterId)}] = core::WriterEntry{
      std::nullopt, 1, core::ed25519_public_key(filled_key(kWriterSeed))};
  state.generation = 1;
  state.append_key = ByteArray<32>{};
  return state;
}

// The link that carries payload as the next link of state (or as a genesis
// when state is empty), signed by the owner's device.
inline core::SignedChange fuzz_link(const core::FolderState& state, std::uint8_t kind, ByteView payload) {
  core::Change c;
  c.folder_id = filled_id(kFolderId);
  c.seq = state.anchor_seq + 1;
  c.prev_hash = state.anchor_hash;
  c.author = filled_id(kUserId);
  c.writer = filled_id(kWriterId);
  c.kind = kind;
  c.generation = state.generation == 0 ? 1 : state.generation;
  c.payload_hash = core::primitives::blake3(payload);
  return core::sign_change(c, filled_key(kWriterSeed));
}

}  // namespace lockwren::fuzz
