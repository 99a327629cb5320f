/*
 * Seals content chunks deterministically and opens them again. The node key yields two keys: one
 * encrypts, the other keys a hash over node id and plaintext that supplies the nonce, so equal
 * input seals to equal bytes. A chunk's id is the BLAKE3 hash of its whole sealed form. Opening
 * checks the id and header, decrypts, then recomputes the nonce from the plaintext.
 */
#include <lockwren/core/chunk.hpp>

#include <lockwren/core/encoder.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/primitives.hpp>

#include <algorithm>
#include <cstring>

namespace lockwren::core {
namespace {

namespace p = primitives;

constexpr std::size_t kHeaderSize = 2;
constexpr std::size_t kNonceSize = p::kXNonceSize;
// Sealed layout: 2 header bytes, 24 nonce bytes, then ciphertext and tag from offset 26. With the
// 16-byte tag, 100 bytes of plaintext seal to 142.
constexpr std::size_t kBodyOffset = kHeaderSize + kNonceSize;

tl::unexpected<CoreError> malformed() { return tl::unexpected(CoreError::malformed()); }

// The envelope header leads the associated data, as in every kind-1 envelope.
ByteArray<kHeaderSize + kChunkAadSize> header_and_aad(const ByteArray<16>& node_id) {
  // The node id is part of the associated data, so a chunk moved to another node fails
  // authentication.
  Encoder e = begin_payload(labels::kChunk, kChunkAadSize);
  e.put_id(node_id);
  Bytes aad = std::move(e).finish();
  ByteArray<kHeaderSize + kChunkAadSize> out{};
  out[0] = kEnvelopeVersion;
  out[1] = static_cast<std::uint8_t>(EnvelopeKind::Symmetric);
  std::copy(aad.begin(), aad.end(), out.begin() + kHeaderSize);
  return out;
}

// Keyed because the nonce is stored in the open: a plain hash would let a reader of the sealed
// bytes confirm a guessed plaintext. The id has a fixed length, so the boundary between id and
// plaintext is unambiguous.
ByteArray<32> nonce_hash(const Key32& nonce_key, const ByteArray<16>& node_id, ByteView plaintext) {
  p::Blake3Hasher hasher = p::Blake3Hasher::keyed(nonce_key);
  hasher.update(node_id);
  hasher.update(plaintext);
  return hasher.finalize();
}

}  // namespace

// One extract serves both expands; the two labels are what make the encryption key and the nonce
// key differ.
ChunkKeys derive_chunk_keys(const Key32& node_key) {
  Key32 prk = p::hkdf_extract({}, node_key);
  ChunkKeys keys;
  p::hkdf_expand(prk, as_bytes(labels::kChunkKey), keys.chunk_key.mutable_view());
  p::hkdf_expand(prk, as_bytes(labels::kChunkNonceKey), keys.nonce_key.mutable_view());
  return keys;
}

namespace {

// Each step is one pass of one primitive over the whole chunk, straight
// into the output buffer: running them piece by piece, interleaved, measured
// slower than whole-buffer passes, which stay in cache at chunk sizes.
void chunk_seal_unhashed(const ChunkKeys& keys, const ByteArray<16>& node_id, ByteView nonce, ByteView plaintext,
                         MutableByteView out) {
  const auto aad = header_and_aad(node_id);
  std::memcpy(out.data(), aad.data(), kHeaderSize);
  std::memcpy(out.data() + kHeaderSize, nonce.data(), kNonceSize);
  p::xchacha20poly1305_seal(keys.chunk_key, nonce, aad, plaintext, out.subspan(kBodyOffset));
}

// The output size must match exactly, not just suffice: the tag is looked up from the end of out
// and the id hashes all of it.
bool chunk_output_fits(ByteView plaintext, MutableByteView out) {
  return plaintext.size() <= kMaxChunkPlaintext && out.size() == plaintext.size() + kSealedChunkOverhead;
}

}  // namespace

// Ties the public offset to the layout built here, so a plaintext placed at that offset lines up
// with its ciphertext.
static_assert(kSealedChunkBodyOffset == kBodyOffset);

CoreResult<ByteArray<32>> seal_chunk_to(const Key32& node_key, const ByteArray<16>& node_id, ByteView plaintext,
                                        MutableByteView out) {
  if (!chunk_output_fits(plaintext, out)) return malformed();
  const ChunkKeys keys = derive_chunk_keys(node_key);
  // Hashed before the header is written: an in-place plaintext starts after it.
  const ByteArray<32> hash = nonce_hash(keys.nonce_key, node_id, plaintext);
  // The nonce is the first 24 of the hash's 32 bytes.
  chunk_seal_unhashed(keys, node_id, ByteView(hash).first(kNonceSize), plaintext, out);
  return p::blake3(out);
}

// Reads the nonce behind the header and the tag at the end. No length is checked here, so the
// caller must pass a complete sealed chunk.
ChunkSealing sealed_chunk_sealing(ByteView sealed) {
  return ChunkSealing{to_array<kNonceSize>(sealed.subspan(kHeaderSize)),
                      to_array<sizeof(ChunkTag)>(sealed.last(sizeof(ChunkTag)))};
}

// Saves hashing the plaintext by reusing the earlier nonce. The caller must pass the plaintext,
// node key and node id of the earlier sealing, since one nonce must not encrypt two different
// plaintexts under the same key. A matching tag is taken to mean the same sealed bytes, so the
// earlier id is returned without hashing them; otherwise the id is computed afresh.
CoreResult<ByteArray<32>> reseal_chunk_known(const Key32& node_key, const ByteArray<16>& node_id,
                                             const ChunkSealing& earlier, const ByteArray<32>& earlier_id,
                                             ByteView plaintext, MutableByteView out) {
  if (!chunk_output_fits(plaintext, out)) return malformed();
  chunk_seal_unhashed(derive_chunk_keys(node_key), node_id, earlier.nonce, plaintext, out);
  const ByteView tag = ByteView(out).last(earlier.tag.size());
  if (std::equal(tag.begin(), tag.end(), earlier.tag.begin())) return earlier_id;
  return p::blake3(out);
}

CoreResult<ByteArray<32>> seal_chunk_into(const Key32& node_key, const ByteArray<16>& node_id, ByteView plaintext,
                                          Bytes& out) {
  // Checked before the resize, so an oversized plaintext leaves out as it was.
  if (plaintext.size() > kMaxChunkPlaintext) return malformed();
  out.resize(plaintext.size() + kSealedChunkOverhead);
  return seal_chunk_to(node_key, node_id, plaintext, out);
}

CoreResult<SealedChunk> seal_chunk(const Key32& node_key, const ByteArray<16>& node_id, ByteView plaintext) {
  SealedChunk sealed;
  auto id = seal_chunk_into(node_key, node_id, plaintext, sealed.bytes);
  if (!id) return tl::unexpected(id.error());
  sealed.id = *id;
  return sealed;
}

CoreResult<void> open_chunk_into(const Key32& node_key, const ByteArray<16>& node_id, const ChunkRef& expected,
                                 ByteView sealed, MutableByteView plaintext) {
  if (sealed.size() < kSealedChunkOverhead || sealed.size() - kSealedChunkOverhead > kMaxChunkPlaintext) {
    return malformed();
  }
  // Bytes other than those the reference names stop here, before their header is read or a key is
  // derived.
  if (p::blake3(sealed) != expected.id) return malformed();
  if (sealed[0] != kEnvelopeVersion) return tl::unexpected(CoreError::unknown_version(sealed[0]));
  if (sealed[1] != static_cast<std::uint8_t>(EnvelopeKind::Symmetric)) {
    return tl::unexpected(CoreError::unknown_algorithm(sealed[1]));
  }
  if (plaintext.size() != sealed.size() - kSealedChunkOverhead) return malformed();

  const ChunkKeys keys = derive_chunk_keys(node_key);
  const ByteView nonce = sealed.subspan(kHeaderSize, kNonceSize);
  // Authentic, but not what the metadata lists or not sealed the
  // deterministic way: the plaintext is wiped with the error.
  const auto refuse = [&](CoreError error) {
    secure_zero(plaintext.data(), plaintext.size());
    return tl::unexpected(std::move(error));
  };
  if (!p::xchacha20poly1305_open(keys.chunk_key, nonce, header_and_aad(node_id), sealed.subspan(kBodyOffset),
                                 plaintext)) {
    return refuse(CoreError::decrypt_failed());
  }
  if (plaintext.size() != expected.length) return refuse(CoreError::malformed());
  const ByteArray<32> hash = nonce_hash(keys.nonce_key, node_id, plaintext);
  // A key holder could seal with some other nonce and still pass authentication. This comparison
  // leaves one accepted nonce for each plaintext.
  if (!std::equal(nonce.begin(), nonce.end(), hash.begin())) return refuse(CoreError::malformed());
  return {};
}

CoreResult<SecretBytes> open_chunk(const Key32& node_key, const ByteArray<16>& node_id, const ChunkRef& expected,
                                   ByteView sealed) {
  // open_chunk_into checks this as well, but the subtraction below would wrap on a short input
  // before that call is reached.
  if (sealed.size() < kSealedChunkOverhead || sealed.size() - kSealedChunkOverhead > kMaxChunkPlaintext) {
    return malformed();
  }
  auto plaintext = SecretBytes::for_overwrite(sealed.size() - kSealedChunkOverhead);
  auto opened = open_chunk_into(node_key, node_id, expected, sealed, plaintext.mutable_view());
  if (!opened) return tl::unexpected(std::move(opened.error()));
  return plaintext;
}

}  // namespace lockwren::core
