#pragma once
// Envelope: the one sealed-data format. Byte 0 is the version (1), byte 1 the
// kind; the header (2 bytes, or 6 with a u32 generation) always leads the
// associated data, so an envelope cannot be passed off as another kind or
// generation.
//
//   1 symmetric         01 01, nonce 24, ct‖tag                 plaintext + 42
//   2 to public key     01 02, encapsulated key 32, ct‖tag      plaintext + 50
//   3 to append key     01 03, generation, enc 32, ct‖tag       plaintext + 54
//   4 under folder key  01 04, generation, nonce 24, ct‖tag     plaintext + 46
//
// Kinds 1 and 4: XChaCha20-Poly1305. Kinds 2 and 3: HPKE base mode
// (X25519, HKDF-SHA256, ChaCha20Poly1305) with the caller's raw label as info.
// Header checks run in a fixed order (length, version, kind, length,
// generation, length, authentication), so a damaged envelope always gives the
// same error. Plaintexts of 2^38 - 64 bytes or more are an internal fault.
#include <lockwren/core/append_key_pair.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>
#include <lockwren/core/folder_key.hpp>
#include <lockwren/core/random.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace lockwren::core {

enum class EnvelopeKind : std::uint8_t {
  Symmetric = 1,
  ToPublicKey = 2,
  ToAppendKey = 3,
  UnderFolderKey = 4,
};

inline constexpr std::uint8_t kEnvelopeVersion = 1;
inline constexpr std::size_t kSymmetricEnvelopeOverhead = 42;
inline constexpr std::size_t kPublicKeyEnvelopeOverhead = 50;
inline constexpr std::size_t kAppendKeyEnvelopeOverhead = 54;
inline constexpr std::size_t kFolderKeyEnvelopeOverhead = 46;

// An opened kind-3 or kind-4 envelope: the generation it named and its plaintext.
struct OpenedEnvelope {
  std::uint32_t generation = 0;
  SecretBytes plaintext;
};

// Kind 1. The caller chooses the nonce: 24 fresh random bytes, except where a
// nonce is derived from the content itself.
Bytes seal_symmetric(const Key32& key, ByteView associated_data, const ByteArray<24>& nonce, ByteView plaintext);
CoreResult<SecretBytes> open_symmetric(const Key32& key, ByteView associated_data, ByteView envelope);

// Kind 2. HpkeFailed when the public key is unusable.
CoreResult<Bytes> seal_to_public_key(ByteView public_key, std::string_view info, ByteView associated_data,
                                     ByteView plaintext, RandomSource& random);
// DecryptFailed when authentication or decapsulation fails; HpkeFailed when
// the secret key is not 32 bytes.
CoreResult<SecretBytes> open_from_public_key(ByteView secret_key, std::string_view info, ByteView associated_data,
                                             ByteView envelope);

// Kind 3, opened with the append key pair of the envelope's generation;
// element i of pairs holds generation i + 1.
CoreResult<OpenedEnvelope> open_with_append_ring(std::span<const AppendKeyPair> pairs, std::string_view info,
                                                 ByteView associated_data, ByteView envelope);
// The generation a kind-3 envelope names (any value, also 0), without opening it.
CoreResult<std::uint32_t> append_envelope_generation(ByteView envelope);

// Kind 4, with a fresh nonce from random.
Bytes seal_with_folder_key(const Key32& key, std::uint32_t generation, ByteView associated_data, ByteView plaintext,
                           RandomSource& random);
// Kind 4 with exactly one key: the envelope must name that key's generation.
CoreResult<OpenedEnvelope> open_with_folder_key(const FolderKey& key, ByteView associated_data, ByteView envelope);
// Kind 4 with the folder's keys in generation order (element i holds
// generation i + 1).
CoreResult<OpenedEnvelope> open_with_folder_ring(std::span<const FolderKey> keys, ByteView associated_data,
                                                 ByteView envelope);

}  // namespace lockwren::core
