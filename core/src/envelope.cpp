/*
 * Seals and opens versioned envelopes: a version byte, a kind byte, for some kinds a four-byte
 * generation, then the encrypted body. Symmetric and folder-key envelopes use XChaCha20-Poly1305;
 * those sealed to a public key or an append key use HPKE. The header goes in front of the caller's
 * associated data, so a changed version, kind or generation makes opening fail. Opening checks the
 * header and sizes, picks the key, and only then decrypts, returning the plaintext in SecretBytes.
 */
#include <lockwren/core/envelope.hpp>

#include <lockwren/core/faults.hpp>
#include <lockwren/core/primitives.hpp>

#include <cstring>

namespace lockwren::core {
namespace {

namespace p = primitives;

constexpr std::size_t kNonceSize = p::kXNonceSize;
constexpr std::size_t kEncSize = 32;
constexpr std::size_t kTagSize = p::kAeadTagSize;
// ChaCha20 with a 32-bit counter yields 2^32 blocks of 64 bytes, or 2^38 bytes, and the first
// block goes to the Poly1305 key.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 38) - 64;

// Checked before any buffer of that size is asked for.
void check_plaintext_size(ByteView plaintext) {
  if (plaintext.size() >= kMaxPlaintext) internal_fault(faults::kPlaintextTooLarge);
}

tl::unexpected<CoreError> fail(CoreError error) { return tl::unexpected(error); }

// Length, version and kind: the first three checks of every open.
CoreResult<void> check_header(ByteView envelope, EnvelopeKind kind) {
  // Needed before the two bytes are indexed. The version is judged before the kind, so an unknown
  // version is reported as such whatever its second byte holds.
  if (envelope.size() < 2) return fail(CoreError::malformed());
  if (envelope[0] != kEnvelopeVersion) return fail(CoreError::unknown_version(envelope[0]));
  if (envelope[1] != static_cast<std::uint8_t>(kind)) {
    return fail(CoreError::unknown_algorithm(envelope[1]));
  }
  return {};
}

// Then the length of a six-byte header and the generation it names.
CoreResult<std::uint32_t> header_generation(ByteView envelope, EnvelopeKind kind) {
  // The kind is checked before the longer length, so a three-byte envelope of another kind is
  // reported as an unknown algorithm, not as malformed.
  if (auto ok = check_header(envelope, kind); !ok) return fail(ok.error());
  if (envelope.size() < 6) return fail(CoreError::malformed());
  // Big-endian, so bytes 0, 0, 1, 2 give generation 258. Each byte is widened first because a
  // plain uint8_t would promote to signed int, which a shift by 24 can overflow.
  return (std::uint32_t{envelope[2]} << 24) | (std::uint32_t{envelope[3]} << 16) | (std::uint32_t{envelope[4]} << 8) |
         std::uint32_t{envelope[5]};
}

void write_header(Bytes& out, EnvelopeKind kind) {
  out.push_back(kEnvelopeVersion);
  out.push_back(static_cast<std::uint8_t>(kind));
}

void write_header(Bytes& out, EnvelopeKind kind, std::uint32_t generation) {
  write_header(out, kind);
  out.push_back(static_cast<std::uint8_t>(generation >> 24));
  out.push_back(static_cast<std::uint8_t>(generation >> 16));
  out.push_back(static_cast<std::uint8_t>(generation >> 8));
  out.push_back(static_cast<std::uint8_t>(generation));
}

// header ‖ nonce ‖ ct‖tag under XChaCha20-Poly1305, the header leading the AAD.
Bytes seal_xchacha(Bytes out, const Key32& key, ByteView associated_data, const ByteArray<24>& nonce,
                   ByteView plaintext) {
  // out must hold nothing but the header here, because all of it becomes associated data; the
  // nonce is added afterwards. With a 2-byte header and 10 bytes of plaintext, the nonce fills
  // offsets 2 to 25, the ciphertext starts at 26, and the envelope is 52 bytes long.
  Bytes aad = concat_bytes(out, associated_data);
  std::size_t at = out.size();
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.resize(at + kNonceSize + plaintext.size() + kTagSize);
  p::xchacha20poly1305_seal(key, nonce, aad, plaintext, MutableByteView(out).subspan(at + kNonceSize));
  return out;
}

// Opens the nonce ‖ ct‖tag that follows a header of header_size bytes.
CoreResult<SecretBytes> open_xchacha(const Key32& key, ByteView associated_data, ByteView envelope,
                                     std::size_t header_size) {
  Bytes aad = concat_bytes(envelope.first(header_size), associated_data);
  ByteView nonce = envelope.subspan(header_size, kNonceSize);
  ByteView sealed = envelope.subspan(header_size + kNonceSize);
  // Callers must have checked that header, nonce and tag all fit; on a shorter envelope this
  // unsigned subtraction would wrap.
  SecretBytes plaintext(sealed.size() - kTagSize);
  if (!p::xchacha20poly1305_open(key, nonce, aad, sealed, plaintext.mutable_view())) {
    return fail(CoreError::decrypt_failed());
  }
  return plaintext;
}

// Opens the enc ‖ ct‖tag body of a kind-2 or kind-3 envelope.
CoreResult<SecretBytes> open_hpke_body(ByteView secret_key, std::string_view info, ByteView aad, ByteView body) {
  // The shortest valid body is 48 bytes: a 32-byte enc and the 16-byte tag of an empty plaintext.
  if (body.size() < kEncSize + kTagSize) return fail(CoreError::malformed());
  // Reported as an HPKE failure, since the fault lies with the key passed in and not with the
  // envelope.
  if (secret_key.size() != 32) return fail(CoreError::hpke_failed());
  auto opened = p::hpke_open(secret_key, body.first(kEncSize), as_bytes(info), aad, body.subspan(kEncSize));
  if (!opened) {
    // A bad enc and a failed tag give the same error, so callers cannot tell which of the two it
    // was.
    switch (opened.error()) {
      case p::HpkeError::kDecapFailed:
      case p::HpkeError::kOpenFailed: return fail(CoreError::decrypt_failed());
      case p::HpkeError::kFailed: return fail(CoreError::hpke_failed());
    }
    // Covers an error value that the switch does not name.
    return fail(CoreError::hpke_failed());
  }
  return std::move(*opened);
}

CoreResult<OpenedEnvelope> open_folder_envelope(const Key32& key, std::uint32_t generation, ByteView associated_data,
                                                ByteView envelope) {
  // The generation check only proved six bytes; this makes sure that the nonce and tag follow
  // them.
  if (envelope.size() < kFolderKeyEnvelopeOverhead) return fail(CoreError::malformed());
  auto plaintext = open_xchacha(key, associated_data, envelope, 6);
  if (!plaintext) return fail(plaintext.error());
  return OpenedEnvelope{generation, std::move(*plaintext)};
}

}  // namespace

// The nonce is the caller's duty: under one key it must not be used for two different plaintexts,
// or the keystream repeats and authentication can be forged. Unlike seal_with_folder_key, nothing
// here draws a random one.
Bytes seal_symmetric(const Key32& key, ByteView associated_data, const ByteArray<24>& nonce, ByteView plaintext) {
  check_plaintext_size(plaintext);
  Bytes out;
  out.reserve(plaintext.size() + kSymmetricEnvelopeOverhead);
  write_header(out, EnvelopeKind::Symmetric);
  return seal_xchacha(std::move(out), key, associated_data, nonce, plaintext);
}

CoreResult<SecretBytes> open_symmetric(const Key32& key, ByteView associated_data, ByteView envelope) {
  if (auto ok = check_header(envelope, EnvelopeKind::Symmetric); !ok) return fail(ok.error());
  // Guards the slicing and subtraction in open_xchacha, which checks no lengths itself.
  if (envelope.size() < kSymmetricEnvelopeOverhead) return fail(CoreError::malformed());
  return open_xchacha(key, associated_data, envelope, 2);
}

// Takes no nonce, because HPKE sets up a fresh key from random for each envelope. The recipient
// must supply the same info and associated data, or opening fails.
CoreResult<Bytes> seal_to_public_key(ByteView public_key, std::string_view info, ByteView associated_data,
                                     ByteView plaintext, RandomSource& random) {
  check_plaintext_size(plaintext);
  Bytes out;
  out.reserve(plaintext.size() + kPublicKeyEnvelopeOverhead);
  write_header(out, EnvelopeKind::ToPublicKey);
  // Taken while out holds only the two header bytes; enc and the ciphertext are appended after
  // sealing.
  Bytes aad = concat_bytes(out, associated_data);
  auto sealed = p::hpke_seal(public_key, as_bytes(info), aad, plaintext, random);
  if (!sealed) return fail(CoreError::hpke_failed());
  out.insert(out.end(), sealed->enc.begin(), sealed->enc.end());
  out.insert(out.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
  return out;
}

CoreResult<SecretBytes> open_from_public_key(ByteView secret_key, std::string_view info, ByteView associated_data,
                                             ByteView envelope) {
  if (auto ok = check_header(envelope, EnvelopeKind::ToPublicKey); !ok) return fail(ok.error());
  Bytes aad = concat_bytes(envelope.first(2), associated_data);
  return open_hpke_body(secret_key, info, aad, envelope.subspan(2));
}

// The envelope names its generation, and the pair is chosen by position alone: pairs must start at
// generation 1 and have no gaps, so generation 3 opens with pairs[2].
CoreResult<OpenedEnvelope> open_with_append_ring(std::span<const AppendKeyPair> pairs, std::string_view info,
                                                 ByteView associated_data, ByteView envelope) {
  auto generation = header_generation(envelope, EnvelopeKind::ToAppendKey);
  if (!generation) return fail(generation.error());
  std::uint32_t g = *generation;
  // Zero has to be refused before the index is formed, because g - 1 would wrap to 4294967295. The
  // error carries the generation, so a caller can tell a key it does not hold from a damaged
  // envelope.
  if (g == 0 || g > pairs.size()) return fail(CoreError::unknown_generation(g));
  Bytes aad = concat_bytes(envelope.first(6), associated_data);
  auto plaintext = open_hpke_body(pairs[g - 1].secret, info, aad, envelope.subspan(6));
  if (!plaintext) return fail(plaintext.error());
  return OpenedEnvelope{g, std::move(*plaintext)};
}

// Reads the generation without decrypting, so the value is unproven until the envelope has been
// opened with that generation's key.
CoreResult<std::uint32_t> append_envelope_generation(ByteView envelope) {
  return header_generation(envelope, EnvelopeKind::ToAppendKey);
}

Bytes seal_with_folder_key(const Key32& key, std::uint32_t generation, ByteView associated_data, ByteView plaintext,
                           RandomSource& random) {
  check_plaintext_size(plaintext);
  Bytes out;
  out.reserve(plaintext.size() + kFolderKeyEnvelopeOverhead);
  write_header(out, EnvelopeKind::UnderFolderKey, generation);
  // A 24-byte nonce is long enough to be drawn at random for each envelope without keeping a
  // counter, even when one folder key seals many.
  return seal_xchacha(std::move(out), key, associated_data, random.array<24>(), plaintext);
}

// For a caller holding a single key: the envelope must name exactly that key's generation, and a
// mismatch is reported without trying to decrypt.
CoreResult<OpenedEnvelope> open_with_folder_key(const FolderKey& key, ByteView associated_data, ByteView envelope) {
  auto generation = header_generation(envelope, EnvelopeKind::UnderFolderKey);
  if (!generation) return fail(generation.error());
  // Generation 0 is never valid, even for a key that claims it.
  if (*generation == 0 || *generation != key.generation) {
    return fail(CoreError::unknown_generation(*generation));
  }
  return open_folder_envelope(key.key, *generation, associated_data, envelope);
}

// Picks the key by position and does not look at its generation field, so keys must run from
// generation 1 without gaps. An envelope of generation 2 opens with keys[1], which keeps older
// envelopes readable after the folder moves to a newer key.
CoreResult<OpenedEnvelope> open_with_folder_ring(std::span<const FolderKey> keys, ByteView associated_data,
                                                 ByteView envelope) {
  auto generation = header_generation(envelope, EnvelopeKind::UnderFolderKey);
  if (!generation) return fail(generation.error());
  std::uint32_t g = *generation;
  if (g == 0 || g > keys.size()) return fail(CoreError::unknown_generation(g));
  return open_folder_envelope(keys[g - 1].key, g, associated_data, envelope);
}

}  // namespace lockwren::core
