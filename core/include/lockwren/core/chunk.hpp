#pragma once
// Content chunks. Each chunk of a file version is sealed on its own, and
// deterministically: the nonce is a keyed BLAKE3 hash of the node id and the
// plaintext, so the same node key, node id and plaintext always give the same
// sealed bytes. The chunk id is the BLAKE3 hash of those bytes; the server
// stores chunks by id, and a reader checks a fetched chunk against the id and
// length its metadata lists before decrypting any of it. An empty file is one
// empty chunk (42 sealed bytes).
//
// Sealed chunk: a kind-1 envelope (01 01, nonce, ciphertext, tag) under a key
// derived from the node key, with associated data u32 17,
// "lockwren/v1/chunk", node id.
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>
#include <lockwren/core/node_meta.hpp>

#include <cstddef>
#include <cstdint>

namespace lockwren::core {

inline constexpr std::size_t kChunkAadSize = 37;
inline constexpr std::size_t kSealedChunkOverhead = 42;
inline constexpr std::uint64_t kMaxChunkPlaintext = (std::uint64_t{1} << 32) - 1;

// HKDF-SHA-256 of the node key (no salt): info "lockwren/v1/chunk-key" and
// "lockwren/v1/chunk-nonce-key". Wiped when dropped.
struct ChunkKeys {
  Key32 chunk_key;
  Key32 nonce_key;
};

struct SealedChunk {
  Bytes bytes;         // 42 + plaintext length
  ByteArray<32> id{};  // BLAKE3 of bytes
};

ChunkKeys derive_chunk_keys(const Key32& node_key);

// Malformed for a plaintext of 2^32 bytes or more. Encrypts straight into
// the sealed bytes: the plaintext is read by the nonce hash and the cipher,
// the output written once and hashed once for the id.
CoreResult<SealedChunk> seal_chunk(const Key32& node_key, const ByteArray<16>& node_id, ByteView plaintext);

// The same sealing into out, whose memory is reused: a caller sealing block
// after block keeps one buffer instead of faulting in fresh pages for each.
// Gives the chunk id; out holds the sealed bytes.
CoreResult<ByteArray<32>> seal_chunk_into(const Key32& node_key, const ByteArray<16>& node_id, ByteView plaintext,
                                          Bytes& out);

// Where the ciphertext starts in the sealed bytes (after the two header
// bytes and the nonce).
inline constexpr std::size_t kSealedChunkBodyOffset = 26;
using ChunkNonce = ByteArray<24>;

// The same sealing into out, which must be exactly plaintext.size() + 42
// bytes long (Malformed otherwise). The plaintext may lie inside out, starting
// at kSealedChunkBodyOffset: it is then sealed in place and needs no buffer
// of its own. Any other overlap is a fault of the caller.
CoreResult<ByteArray<32>> seal_chunk_to(const Key32& node_key, const ByteArray<16>& node_id, ByteView plaintext,
                                        MutableByteView out);

// What a sealing leaves for sealing its plaintext again: its nonce, and the
// tag that ends its bytes. Under that nonce, other plaintext gives another
// tag (but for a chance below 2^-80 for a plaintext of 4 MiB).
using ChunkTag = ByteArray<16>;
struct ChunkSealing {
  ChunkNonce nonce{};
  ChunkTag tag{};
};
ChunkSealing sealed_chunk_sealing(ByteView sealed);  // sealed is at least 42 bytes

// seal_chunk_to with the nonce of an earlier sealing whose id is known, so the
// plaintext is not hashed for a nonce again: when the new bytes end in the
// earlier tag they are the earlier bytes, and the earlier id is given without
// hashing them; else their own id. Only for a caller that compares the id
// with the earlier one: the bytes of other plaintext under that nonce must
// not be used.
CoreResult<ByteArray<32>> reseal_chunk_known(const Key32& node_key, const ByteArray<16>& node_id,
                                             const ChunkSealing& earlier, const ByteArray<32>& earlier_id,
                                             ByteView plaintext, MutableByteView out);

// In order: Malformed for a sealed length outside 42..2^32 + 41 or a hash
// that is not expected.id (nothing is decrypted before this); the envelope's
// errors (UnknownVersion, UnknownAlgorithm, DecryptFailed for a wrong key,
// node id or altered bytes); Malformed for a plaintext length other than
// expected.length or a nonce that is not the one derived from the plaintext.
// A plaintext that fails a check is wiped.
CoreResult<SecretBytes> open_chunk(const Key32& node_key, const ByteArray<16>& node_id, const ChunkRef& expected,
                                   ByteView sealed);

// open_chunk into the caller's buffer, which must be sealed.size() - 42
// bytes long (Malformed otherwise, after the length and id checks): the same
// checks in the same order, and on any failure the buffer is wiped.
CoreResult<void> open_chunk_into(const Key32& node_key, const ByteArray<16>& node_id, const ChunkRef& expected,
                                 ByteView sealed, MutableByteView plaintext);

}  // namespace lockwren::core
