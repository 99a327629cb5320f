#pragma once
// Thin, checked wrappers over libsodium, libargon2 and BLAKE3, plus HKDF-SHA-256
// and HPKE base mode composed from them. Everything here is pure: no state
// besides the random generator the caller passes in.
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/random.hpp>

#include <optional>
#include <string_view>

#include <tl/expected.hpp>

namespace lockwren::core::primitives {

// ---- XChaCha20-Poly1305 (24-byte nonce) and ChaCha20-Poly1305 IETF (12-byte nonce)
inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kXNonceSize = 24;
inline constexpr std::size_t kIetfNonceSize = 12;

// out must hold plaintext.size() + 16 bytes; out may not alias the input.
void xchacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, MutableByteView out);
// out must hold ciphertext.size() - 16 bytes. False on authentication failure
// (out is then wiped).
[[nodiscard]] bool xchacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext,
                                          MutableByteView out);
void chacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, MutableByteView out);
[[nodiscard]] bool chacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext,
                                         MutableByteView out);

// ---- Ed25519 from 32-byte seeds (RFC 8032)
ByteArray<32> ed25519_public_key(ByteView seed);
ByteArray<64> ed25519_sign(ByteView seed, ByteView message);
// Strict: canonical S, no small-order key or R, key must decode. Any failure is false.
[[nodiscard]] bool ed25519_verify(ByteView message, ByteView signature, ByteView public_key);

// ---- X25519 (RFC 7748)
ByteArray<32> x25519_public_key(ByteView secret);
// nullopt when the shared secret is all zeros (small-order peer key).
std::optional<Key32> x25519(ByteView secret, ByteView peer_public);

// ---- BLAKE3
ByteArray<32> blake3(ByteView data);
void blake3_xof(ByteView data, MutableByteView out);
ByteArray<32> blake3_keyed(ByteView key32, ByteView data);
void blake3_keyed_xof(ByteView key32, ByteView data, MutableByteView out);
Key32 blake3_derive_key(std::string_view context, ByteView material);
void blake3_derive_key_xof(std::string_view context, ByteView material, MutableByteView out);

// Incremental BLAKE3, for hashing data that arrives in pieces.
class Blake3Hasher {
 public:
  Blake3Hasher();
  static Blake3Hasher keyed(ByteView key32);
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&);
  Blake3Hasher& operator=(const Blake3Hasher&);
  void update(ByteView data);
  ByteArray<32> finalize() const;
  void finalize_xof(MutableByteView out) const;

  // Whole subtrees of the hash tree, hashed apart (on other threads) and
  // appended in order, give the hash that update gives for their bytes.
  // A subtree is a piece of a power of two, at least two, of 1 KiB chunks,
  // starting at a chunk index that is a multiple of its chunk count.
  static constexpr std::size_t kChunkBytes = 1024;
  struct Subtree {
    ByteArray<64> children{};  // the chaining values of its two halves
    std::uint64_t first_chunk = 0;
    std::uint64_t chunks = 0;
  };
  // None when piece or first_chunk does not fit the above. Hashes under this
  // hasher's key and mode; its input so far plays no part.
  std::optional<Subtree> subtree(ByteView piece, std::uint64_t first_chunk) const;
  // False, and nothing appended, unless the input so far is subtrees
  // appended (or none) that end where this one starts: update keeps the last
  // chunk it was given open.
  bool append(const Subtree& subtree);

 private:
  alignas(64) std::uint8_t state_[1920];
};

// ---- HKDF-SHA-256 (RFC 5869)
Key32 hkdf_extract(ByteView salt, ByteView ikm);
// out.size() <= 255 * 32.
void hkdf_expand(ByteView prk, ByteView info, MutableByteView out);
// Extract (empty salt unless given) then expand to 32 bytes.
Key32 hkdf_sha256(ByteView ikm, ByteView info, ByteView salt = {});
void hkdf_sha256(ByteView ikm, ByteView info, ByteView salt, MutableByteView out);

// ---- HMAC-SHA-256
ByteArray<32> hmac_sha256(ByteView key, ByteView message);

// ---- Argon2id version 0x13
struct Argon2Params {
  std::uint32_t memory_kib;
  std::uint32_t iterations;
  std::uint32_t lanes;  // 1 to 16
};
// False on parameters libargon2 refuses or on memory exhaustion; out is then wiped.
[[nodiscard]] bool argon2id(ByteView password, ByteView salt, const Argon2Params& params, MutableByteView out);

// ---- HPKE (RFC 9180) base mode, single shot:
// DHKEM(X25519, HKDF-SHA256) / HKDF-SHA256 / ChaCha20Poly1305
enum class HpkeError {
  kDecapFailed,  // the Diffie-Hellman result was all zeros
  kOpenFailed,   // the AEAD tag did not verify
  kFailed,       // any other failure (bad key length, small-order recipient key)
};

struct HpkeKeyPair {
  Key32 secret;
  ByteArray<32> public_key;
};

// DeriveKeyPair of the KEM.
HpkeKeyPair hpke_derive_key_pair(ByteView ikm);

// A base-mode context after the key schedule. Single-shot use is seq 0.
struct HpkeContext {
  Key32 key;
  ByteArray<12> base_nonce{};
  // Ciphertext with its tag appended.
  Bytes seal(ByteView aad, ByteView plaintext, std::uint64_t seq = 0) const;
  tl::expected<SecretBytes, HpkeError> open(ByteView aad, ByteView ciphertext, std::uint64_t seq = 0) const;
};

struct HpkeSender {
  ByteArray<32> enc{};
  Key32 shared_secret;
  HpkeContext context;
};

// SetupBaseS with the ephemeral key pair derived from ephemeral_ikm.
tl::expected<HpkeSender, HpkeError> hpke_setup_sender(ByteView recipient_public, ByteView info, ByteView ephemeral_ikm);
// SetupBaseR.
tl::expected<HpkeContext, HpkeError> hpke_setup_receiver(ByteView recipient_secret, ByteView enc, ByteView info);

struct HpkeSealed {
  ByteArray<32> enc{};
  Bytes ciphertext;  // plaintext followed by the 16-byte tag
};

// Single-shot seal; draws 32 bytes of key material from rng for the ephemeral key pair.
tl::expected<HpkeSealed, HpkeError> hpke_seal(ByteView recipient_public, ByteView info, ByteView aad,
                                              ByteView plaintext, RandomSource& rng);
// Single-shot open.
tl::expected<SecretBytes, HpkeError> hpke_open(ByteView recipient_secret, ByteView enc, ByteView info, ByteView aad,
                                               ByteView ciphertext);

// ---- helpers
// Constant-time comparison of two equal-length buffers; false when lengths differ.
[[nodiscard]] bool equal_ct(ByteView a, ByteView b) noexcept;

}  // namespace lockwren::core::primitives
