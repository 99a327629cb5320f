/*
 * Wraps libsodium, OpenSSL, BLAKE3 and Argon2 in calls that check sizes, and builds HKDF and HPKE
 * base mode on top of them. Wrong buffer sizes from a caller mostly go to require, while a failed
 * decryption, signature or key agreement comes back as false, an empty optional or an HpkeError.
 * HPKE runs from X25519 through extract_and_expand and key_schedule to an HpkeContext, which
 * encrypts with ChaCha20-Poly1305. The BLAKE3 part also hashes aligned pieces apart, to be
 * appended later in order.
 */
#include <lockwren/core/primitives.hpp>

#include <argon2.h>
#include <blake3.h>

#include <bit>
#include <cstring>

#include "aead_openssl.hpp"
#include "sodium_init.hpp"

namespace lockwren::core::primitives {
namespace {

using detail::ensure_sodium;
using detail::require;

// XChaCha20-Poly1305 and ChaCha20-Poly1305 IETF share one limit here: 2^38 - 64 bytes.
// libsodium declares its pointers non-null even for empty inputs.
const std::uint8_t kEmpty[1] = {0};
// The length passed next to this pointer is 0 for an empty view, so the byte in kEmpty is not
// read.
const std::uint8_t* ptr(ByteView v) { return v.empty() ? kEmpty : v.data(); }

// The cipher counts 64-byte blocks with 32 bits, and 2^32 * 64 is 2^38; one block goes to the
// Poly1305 key. The tests below also refuse a plaintext of exactly this size.
constexpr std::uint64_t kAeadMaxPlaintext = (std::uint64_t{1} << 38) - 64;

// The library calls take bare pointers for key and nonce, so a short buffer would be read past its
// end without this test.
void check_aead_sizes(ByteView key, ByteView nonce, std::size_t nonce_size) {
  require(key.size() == kAeadKeySize, "AEAD: sleutel moet 32 bytes zijn");
  require(nonce.size() == nonce_size, "AEAD: nonce heeft de verkeerde lengte");
}

// Below this many bytes libsodium's call costs less than OpenSSL's set-up of
// a cipher context (a node key, a node's metadata); above it OpenSSL's
// faster ChaCha20 wins (content blocks).
constexpr std::size_t kShortAeadBytes = 1024;

// OpenSSL's implementation for long input when it offers ChaCha20-Poly1305
// (chosen at first use), libsodium's otherwise. Both give the same bytes.
bool xchacha_through_openssl(std::size_t length) {
  // Determined once, on the first call of any length; initialisation of a local static is
  // thread-safe.
  static const bool available = detail::openssl_xchacha_available();
  // Seal and open both pass the plaintext length, without the tag: 1023 goes to libsodium and 1024
  // to OpenSSL when available.
  return available && length >= kShortAeadBytes;
}

}  // namespace

void xchacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, MutableByteView out) {
  ensure_sodium();
  check_aead_sizes(key, nonce, kXNonceSize);
  // Comes before the output check, so that adding the tag size to the length cannot wrap.
  if (plaintext.size() >= kAeadMaxPlaintext) internal_fault(faults::kPlaintextTooLarge);
  require(out.size() == plaintext.size() + kAeadTagSize, "AEAD: uitvoer heeft de verkeerde lengte");
  if (xchacha_through_openssl(plaintext.size())) {
    detail::openssl_xchacha20poly1305_seal(key, nonce, aad, plaintext, out);
    return;
  }
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(), ptr(aad),
                                             aad.size(), nullptr, nonce.data(), key.data());
}

// Returns false for input that is too short or does not authenticate. The caller may use out only
// after true.
bool xchacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext, MutableByteView out) {
  ensure_sodium();
  check_aead_sizes(key, nonce, kXNonceSize);
  // Must come before the subtraction below, which would wrap for a ciphertext shorter than the
  // tag.
  if (ciphertext.size() < kAeadTagSize) return false;
  require(out.size() == ciphertext.size() - kAeadTagSize, "AEAD: uitvoer heeft de verkeerde lengte");
  if (xchacha_through_openssl(out.size())) {
    return detail::openssl_xchacha20poly1305_open(key, nonce, aad, ciphertext, out);
  }
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                 ptr(aad), aad.size(), nonce.data(), key.data()) != 0) {
    // Leaves no unauthenticated plaintext behind in the caller's buffer.
    secure_zero(out.data(), out.size());
    return false;
  }
  return true;
}

// The variant with the short nonce, always through libsodium. A nonce must not repeat under one
// key; HpkeContext derives it from a sequence number for that purpose.
void chacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, MutableByteView out) {
  ensure_sodium();
  check_aead_sizes(key, nonce, kIetfNonceSize);
  require(plaintext.size() < kAeadMaxPlaintext, "ChaCha20-Poly1305: klare tekst te groot");
  require(out.size() == plaintext.size() + kAeadTagSize, "AEAD: uitvoer heeft de verkeerde lengte");
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(), ptr(aad),
                                            aad.size(), nullptr, nonce.data(), key.data());
}

bool chacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext, MutableByteView out) {
  ensure_sodium();
  check_aead_sizes(key, nonce, kIetfNonceSize);
  // A short ciphertext is treated as bad input and gives false, while an output buffer of the
  // wrong size goes to require.
  if (ciphertext.size() < kAeadTagSize) return false;
  require(out.size() == ciphertext.size() - kAeadTagSize, "AEAD: uitvoer heeft de verkeerde lengte");
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                ptr(aad), aad.size(), nonce.data(), key.data()) != 0) {
    secure_zero(out.data(), out.size());
    return false;
  }
  return true;
}

// ---- Ed25519

namespace {
// libsodium's 64-byte secret key is seed || public key.
SecretArray<64> ed25519_expand(ByteView seed, ByteArray<32>& public_key) {
  ensure_sodium();
  require(seed.size() == 32, "Ed25519: seed moet 32 bytes zijn");
  SecretArray<64> secret;
  // Fills both halves from the seed. The secret is returned in a SecretArray and the public key
  // through the reference.
  crypto_sign_ed25519_seed_keypair(public_key.data(), secret.data(), seed.data());
  return secret;
}
}  // namespace

ByteArray<32> ed25519_public_key(ByteView seed) {
  ByteArray<32> pk{};
  // Only the public key is wanted here; the returned secret is dropped at once.
  ed25519_expand(seed, pk);
  return pk;
}

// Takes the seed and expands it again for each signature. Ed25519 is deterministic, so the same
// seed and message give the same signature and no random source is needed.
ByteArray<64> ed25519_sign(ByteView seed, ByteView message) {
  ByteArray<32> pk{};
  SecretArray<64> secret = ed25519_expand(seed, pk);
  ByteArray<64> sig{};
  crypto_sign_ed25519_detached(sig.data(), nullptr, ptr(message), message.size(), secret.data());
  return sig;
}

bool ed25519_verify(ByteView message, ByteView signature, ByteView public_key) {
  ensure_sodium();
  // Signature and public key are data to be judged, so a wrong length is a failed verification and
  // not a fault.
  if (signature.size() != 64 || public_key.size() != 32) return false;
  // libsodium's verification is the strict form: it refuses a non-canonical S,
  // a small-order key or R, a key that does not decode, and checks the
  // equation without the cofactor.
  return crypto_sign_ed25519_verify_detached(signature.data(), ptr(message), message.size(), public_key.data()) == 0;
}

// ---- X25519

ByteArray<32> x25519_public_key(ByteView secret) {
  ensure_sodium();
  require(secret.size() == 32, "X25519: geheime sleutel moet 32 bytes zijn");
  ByteArray<32> pk{};
  // libsodium clamps the scalar itself, so any 32 bytes can serve as the secret.
  crypto_scalarmult_curve25519_base(pk.data(), secret.data());
  return pk;
}

// An all-zero result comes from a peer key of small order. It would not depend on our secret at
// all, so it is given as no result, like a wrong length.
std::optional<Key32> x25519(ByteView secret, ByteView peer_public) {
  ensure_sodium();
  if (secret.size() != 32 || peer_public.size() != 32) return std::nullopt;
  Key32 shared;
  // libsodium returns -1 when the result is all zeros.
  if (crypto_scalarmult_curve25519(shared.data(), secret.data(), peer_public.data()) != 0) {
    return std::nullopt;
  }
  return shared;
}

// ---- BLAKE3

static_assert(sizeof(blake3_hasher) <= 1920, "Blake3Hasher state too small");

namespace {
// The state is kept as raw bytes and seen as the library's struct only in here; the static_assert
// above guards its size.
blake3_hasher* as_hasher(std::uint8_t* state) { return reinterpret_cast<blake3_hasher*>(state); }
const blake3_hasher* as_hasher(const std::uint8_t* state) { return reinterpret_cast<const blake3_hasher*>(state); }
}  // namespace

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(as_hasher(state_)); }

Blake3Hasher Blake3Hasher::keyed(ByteView key32) {
  require(key32.size() == 32, "BLAKE3: sleutel moet 32 bytes zijn");
  Blake3Hasher h;
  blake3_hasher_init_keyed(as_hasher(h.state_), key32.data());
  return h;
}

// The state holds the key of a keyed hasher and traces of the input, so it is wiped.
Blake3Hasher::~Blake3Hasher() { secure_zero(state_, sizeof(state_)); }
// A plain byte copy is enough, because the library's struct holds no pointers.
Blake3Hasher::Blake3Hasher(const Blake3Hasher& other) { std::memcpy(state_, other.state_, sizeof(state_)); }
Blake3Hasher& Blake3Hasher::operator=(const Blake3Hasher& other) {
  // memcpy onto itself is undefined.
  if (this != &other) std::memcpy(state_, other.state_, sizeof(state_));
  return *this;
}

void Blake3Hasher::update(ByteView data) {
  // An empty view may carry a null pointer, and adding nothing does not change the hash.
  if (!data.empty()) blake3_hasher_update(as_hasher(state_), data.data(), data.size());
}

// Works on the state without changing it, so more input may follow and finalize may be called
// again.
ByteArray<32> Blake3Hasher::finalize() const {
  ByteArray<32> out{};
  blake3_hasher_finalize(as_hasher(state_), out.data(), out.size());
  return out;
}

// Fills any length; the first 32 bytes are the same as those from finalize.
void Blake3Hasher::finalize_xof(MutableByteView out) const {
  blake3_hasher_finalize(as_hasher(state_), out.data(), out.size());
}

namespace {

// From the library's internals (blake3_impl.h, a C header): the compression
// function and the flag of a parent node.
extern "C" void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[BLAKE3_BLOCK_LEN],
                                         std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);
constexpr std::uint8_t kParentFlag = 1U << 2U;

// A piece is a complete subtree when its chunk count is a power of two and it starts at a multiple
// of that count. Four chunks from chunk 8 qualify; four from chunk 6, or six from anywhere, do
// not. The test for at least 2 also keeps the remainder from dividing by zero.
bool whole_subtree(std::uint64_t first_chunk, std::uint64_t chunks) {
  return chunks >= 2 && std::has_single_bit(chunks) && first_chunk % chunks == 0;
}

// Merges the top of the stack as the library does before it pushes a chaining
// value: a value stays for each bit set in the count of chunks so far.
void merge_stack(blake3_hasher& h, std::uint64_t chunks_so_far) {
  // Five chunks are 101 in binary, so two values stay: one for the first four chunks and one for
  // the fifth.
  const auto keep = static_cast<std::size_t>(std::popcount(chunks_so_far));
  while (h.cv_stack_len > keep) {
    // The top two values lie next to each other and form one 64-byte block, left child first. The
    // result is written over the left child, which becomes the new top.
    std::uint8_t* parent = &h.cv_stack[static_cast<std::size_t>(h.cv_stack_len - 2) * BLAKE3_OUT_LEN];
    std::uint32_t cv[8];
    // Starts from the hasher's own key words, so merging works for keyed hashing too. Parent nodes
    // use counter 0.
    std::memcpy(cv, h.key, sizeof(cv));
    blake3_compress_in_place(cv, parent, BLAKE3_BLOCK_LEN, 0, static_cast<std::uint8_t>(h.chunk.flags | kParentFlag));
    for (std::size_t i = 0; i < 8; ++i) {
      // BLAKE3 stores its words little-endian; writing them byte by byte does not depend on the
      // host's byte order.
      for (std::size_t b = 0; b < 4; ++b) parent[4 * i + b] = static_cast<std::uint8_t>(cv[i] >> (8 * b));
    }
    h.cv_stack_len -= 1;
  }
}

// Merges only what was complete before this value. Merging the new value waits for the next push,
// because until then its parent might be the root, which is compressed with a different flag.
void push_cv(blake3_hasher& h, const std::uint8_t* cv, std::uint64_t chunks_before) {
  merge_stack(h, chunks_before);
  std::memcpy(&h.cv_stack[static_cast<std::size_t>(h.cv_stack_len) * BLAKE3_OUT_LEN], cv, BLAKE3_OUT_LEN);
  h.cv_stack_len += 1;
}

// True only at a chunk boundary with nothing pending. After an update with exactly one chunk the
// library still holds that chunk's last block, so this is false.
bool chunk_empty(const blake3_hasher& h) { return h.chunk.buf_len == 0 && h.chunk.blocks_compressed == 0; }

}  // namespace

// Hashes a piece on a copy, so this hasher's own input is not touched and only its key and mode
// carry over. Gives nothing when the piece is not a whole aligned subtree.
std::optional<Blake3Hasher::Subtree> Blake3Hasher::subtree(ByteView piece, std::uint64_t first_chunk) const {
  const std::uint64_t chunks = piece.size() / kChunkBytes;
  if (piece.size() % kChunkBytes != 0 || !whole_subtree(first_chunk, chunks)) return std::nullopt;
  // The library hashes a whole aligned subtree given at once into the two
  // chaining values below its top, which it keeps unmerged on the stack.
  Blake3Hasher part(*this);
  blake3_hasher& h = *as_hasher(part.state_);
  // Drops the input that came along with the copy, but keeps key and flags.
  blake3_hasher_reset(&h);
  // The chunk number goes into every chunk's compression, so the piece must be hashed at its final
  // position. The alignment tested above lets the library take it as one subtree.
  h.chunk.chunk_counter = first_chunk;
  blake3_hasher_update(&h, piece.data(), piece.size());
  // Guards the assumption about the library's internals on which the copy below relies: exactly
  // two chaining values and no open chunk.
  require(h.cv_stack_len == 2 && chunk_empty(h), "BLAKE3: deelboom niet als verwacht gehasht");
  Subtree out;
  out.first_chunk = first_chunk;
  out.chunks = chunks;
  std::memcpy(out.children.data(), h.cv_stack, out.children.size());
  return out;
}

// Accepts only the subtree that comes next: after chunks 0 to 3, first_chunk must be 4. On false
// the state is unchanged. The subtree must come from a hasher with the same key and mode, which is
// not tested here.
bool Blake3Hasher::append(const Subtree& subtree) {
  blake3_hasher& h = *as_hasher(state_);
  if (!whole_subtree(subtree.first_chunk, subtree.chunks) || !chunk_empty(h) ||
      h.chunk.chunk_counter != subtree.first_chunk) {
    return false;
  }
  // As the library's own update pushes a subtree: both halves, unmerged, so
  // that the top may still become the root.
  push_cv(h, subtree.children.data(), subtree.first_chunk);
  // The right half starts chunks / 2 further on. For four chunks from chunk 8 the halves are
  // pushed with 8 and 10 chunks before them.
  push_cv(h, subtree.children.data() + BLAKE3_OUT_LEN, subtree.first_chunk + subtree.chunks / 2);
  h.chunk.chunk_counter += subtree.chunks;
  return true;
}

ByteArray<32> blake3(ByteView data) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

void blake3_xof(ByteView data, MutableByteView out) {
  Blake3Hasher h;
  h.update(data);
  h.finalize_xof(out);
}

ByteArray<32> blake3_keyed(ByteView key32, ByteView data) {
  Blake3Hasher h = Blake3Hasher::keyed(key32);
  h.update(data);
  return h.finalize();
}

void blake3_keyed_xof(ByteView key32, ByteView data, MutableByteView out) {
  Blake3Hasher h = Blake3Hasher::keyed(key32);
  h.update(data);
  h.finalize_xof(out);
}

// The context is passed with its length, so it need not end in a zero byte. The library's struct
// is used directly here and has no destructor that wipes it, hence the call at the end.
void blake3_derive_key_xof(std::string_view context, ByteView material, MutableByteView out) {
  blake3_hasher h;
  blake3_hasher_init_derive_key_raw(&h, context.data(), context.size());
  if (!material.empty()) blake3_hasher_update(&h, material.data(), material.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
  secure_zero(&h, sizeof(h));
}

Key32 blake3_derive_key(std::string_view context, ByteView material) {
  Key32 out;
  blake3_derive_key_xof(context, material, out.mutable_view());
  return out;
}

// ---- HMAC-SHA-256 and HKDF-SHA-256

ByteArray<32> hmac_sha256(ByteView key, ByteView message) {
  ensure_sodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, ptr(key), key.size());
  crypto_auth_hmacsha256_update(&st, ptr(message), message.size());
  ByteArray<32> out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state is derived from the key, so it is wiped once the tag is out.
  secure_zero(&st, sizeof(st));
  return out;
}

Key32 hkdf_extract(ByteView salt, ByteView ikm) {
  // An absent salt is HashLen zero bytes, which HMAC pads to the same key as no bytes.
  ByteArray<32> prk = hmac_sha256(salt, ikm);
  // The result moves into a Key32, and the plain array that held it is wiped by hand.
  Key32 out(prk);
  secure_zero(prk.data(), prk.size());
  return out;
}

// Each block is the HMAC of the previous block, the info and a counter that starts at 1; the
// blocks are joined and cut to the requested length.
void hkdf_expand(ByteView prk, ByteView info, MutableByteView out) {
  ensure_sodium();
  // The counter is one byte, so 255 blocks of 32 bytes, 8160 in all, is the most it can number
  // without repeating.
  require(out.size() <= 255 * 32, "HKDF: uitvoer te lang");
  ByteArray<32> block{};
  std::size_t done = 0;
  std::uint8_t counter = 1;
  crypto_auth_hmacsha256_state st;
  while (done < out.size()) {
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    if (done > 0) crypto_auth_hmacsha256_update(&st, block.data(), block.size());
    crypto_auth_hmacsha256_update(&st, ptr(info), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, block.data());
    // The last block may be used in part: an output of 40 bytes takes 32 and then 8.
    std::size_t take = std::min<std::size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, block.data(), take);
    done += take;
    ++counter;
  }
  secure_zero(&st, sizeof(st));
  secure_zero(block.data(), block.size());
}

void hkdf_sha256(ByteView ikm, ByteView info, ByteView salt, MutableByteView out) {
  // hkdf_extract takes the salt first, the other way round from this function. Both are ByteViews,
  // so the compiler would not notice a swap.
  Key32 prk = hkdf_extract(salt, ikm);
  hkdf_expand(prk, info, out);
}

Key32 hkdf_sha256(ByteView ikm, ByteView info, ByteView salt) {
  Key32 out;
  hkdf_sha256(ikm, info, salt, out.mutable_view());
  return out;
}

// ---- Argon2id

bool argon2id(ByteView password, ByteView salt, const Argon2Params& params, MutableByteView out) {
  // On each failing path the output is wiped, so a caller who misses the result does not go on
  // with a partial key.
  if (params.lanes < 1 || params.lanes > 16) {
    secure_zero(out.data(), out.size());
    return false;
  }
  // The library wants iterations before memory, both plain integers. The output length is hashed
  // in as well, so a shorter output is not a prefix of a longer one.
  int rc = argon2id_hash_raw(params.iterations, params.memory_kib, params.lanes, password.data(), password.size(),
                             ptr(salt), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    secure_zero(out.data(), out.size());
    return false;
  }
  return true;
}

// ---- HPKE base mode

namespace {

// Mixed into every labeled extract and expand, which keeps values from the KEM step apart from
// those of the key schedule. Sender and receiver need the same bytes.
constexpr std::uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr std::uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x03};

Key32 labeled_extract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm) {
  // Collected in SecretBytes because ikm can be the raw X25519 result.
  SecretBytes input;
  input.append(as_bytes("HPKE-v1"));
  input.append(suite);
  input.append(as_bytes(label));
  input.append(ikm);
  return hkdf_extract(salt, input);
}

void labeled_expand(ByteView suite, ByteView prk, std::string_view label, ByteView info, MutableByteView out) {
  Bytes labeled;
  // The output length goes first, in two bytes: 32 is 00 20 and 12 is 00 0C. Asking for another
  // length therefore gives unrelated bytes, not a longer or shorter version.
  labeled.push_back(static_cast<std::uint8_t>(out.size() >> 8));
  labeled.push_back(static_cast<std::uint8_t>(out.size()));
  auto append = [&](ByteView b) { labeled.insert(labeled.end(), b.begin(), b.end()); };
  append(as_bytes("HPKE-v1"));
  append(suite);
  append(as_bytes(label));
  append(info);
  hkdf_expand(prk, labeled, out);
}

Key32 extract_and_expand(ByteView dh, ByteView kem_context) {
  Key32 prk = labeled_extract(kKemSuite, {}, "eae_prk", dh);
  Key32 shared;
  labeled_expand(kKemSuite, prk, "shared_secret", kem_context, shared.mutable_view());
  return shared;
}

// Turns the shared secret and info into the key and base nonce of a context. Both sides run it, so
// a different info on one side shows up as a failed open.
HpkeContext key_schedule(ByteView shared_secret, ByteView info) {
  Key32 psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", {});
  Key32 info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", info);
  Bytes context;
  // One mode byte and two hashes of 32 bytes.
  context.reserve(65);
  context.push_back(0x00);  // mode_base
  context.insert(context.end(), psk_id_hash.data(), psk_id_hash.data() + 32);
  context.insert(context.end(), info_hash.data(), info_hash.data() + 32);
  // The shared secret goes in as the salt; the input key material is empty, since base mode has no
  // pre-shared key.
  Key32 secret = labeled_extract(kHpkeSuite, shared_secret, "secret", {});
  HpkeContext ctx;
  labeled_expand(kHpkeSuite, secret, "key", context, ctx.key.mutable_view());
  labeled_expand(kHpkeSuite, secret, "base_nonce", context, ctx.base_nonce);
  return ctx;
}

ByteArray<12> sequence_nonce(const ByteArray<12>& base, std::uint64_t seq) {
  ByteArray<12> nonce = base;
  // XORs the sequence number, big-endian, into the last 8 bytes. Sequence 0 leaves the base nonce
  // as it is; 258 (0x0102) changes byte 11 by 02 and byte 10 by 01.
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  return nonce;
}

}  // namespace

// Deterministic: the same ikm gives the same pair, so ikm must be kept as secret as the private
// key.
HpkeKeyPair hpke_derive_key_pair(ByteView ikm) {
  Key32 prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  HpkeKeyPair pair;
  labeled_expand(kKemSuite, prk, "sk", {}, pair.secret.mutable_view());
  pair.public_key = x25519_public_key(pair.secret);
  return pair;
}

// The context does not count messages. The caller supplies seq and must not use one twice for
// different messages, as that would repeat a nonce under the same key.
Bytes HpkeContext::seal(ByteView aad, ByteView plaintext, std::uint64_t seq) const {
  Bytes out(plaintext.size() + kAeadTagSize);
  chacha20poly1305_seal(key, sequence_nonce(base_nonce, seq), aad, plaintext, out);
  return out;
}

tl::expected<SecretBytes, HpkeError> HpkeContext::open(ByteView aad, ByteView ciphertext, std::uint64_t seq) const {
  // Tested here as well, because the output buffer is sized by subtracting the tag.
  if (ciphertext.size() < kAeadTagSize) return tl::unexpected(HpkeError::kOpenFailed);
  SecretBytes out(ciphertext.size() - kAeadTagSize);
  if (!chacha20poly1305_open(key, sequence_nonce(base_nonce, seq), aad, ciphertext, out.mutable_view())) {
    return tl::unexpected(HpkeError::kOpenFailed);
  }
  return out;
}

// ephemeral_ikm must be fresh for every sender: the same ikm, recipient and info give the same key
// and base nonce again.
tl::expected<HpkeSender, HpkeError> hpke_setup_sender(ByteView recipient_public, ByteView info,
                                                      ByteView ephemeral_ikm) {
  if (recipient_public.size() != 32) return tl::unexpected(HpkeError::kFailed);
  HpkeKeyPair eph = hpke_derive_key_pair(ephemeral_ikm);
  std::optional<Key32> dh = x25519(eph.secret, recipient_public);
  if (!dh) return tl::unexpected(HpkeError::kFailed);
  // Ephemeral key first, then the recipient's. hpke_setup_receiver must join them in the same
  // order or the shared secrets differ.
  ByteArray<64> kem_context{};
  std::memcpy(kem_context.data(), eph.public_key.data(), 32);
  std::memcpy(kem_context.data() + 32, recipient_public.data(), 32);
  HpkeSender sender;
  sender.enc = eph.public_key;
  sender.shared_secret = extract_and_expand(*dh, kem_context);
  sender.context = key_schedule(sender.shared_secret, info);
  return sender;
}

tl::expected<HpkeContext, HpkeError> hpke_setup_receiver(ByteView recipient_secret, ByteView enc, ByteView info) {
  if (recipient_secret.size() != 32 || enc.size() != 32) return tl::unexpected(HpkeError::kFailed);
  std::optional<Key32> dh = x25519(recipient_secret, enc);
  if (!dh) return tl::unexpected(HpkeError::kDecapFailed);
  // Recomputed from the secret, so the receiver needs no separate public key to rebuild the
  // sender's KEM context.
  ByteArray<32> recipient_public = x25519_public_key(recipient_secret);
  ByteArray<64> kem_context{};
  std::memcpy(kem_context.data(), enc.data(), 32);
  std::memcpy(kem_context.data() + 32, recipient_public.data(), 32);
  Key32 shared = extract_and_expand(*dh, kem_context);
  return key_schedule(shared, info);
}

tl::expected<HpkeSealed, HpkeError> hpke_seal(ByteView recipient_public, ByteView info, ByteView aad,
                                              ByteView plaintext, RandomSource& rng) {
  Key32 ikm;
  rng.fill(ikm.mutable_view());
  auto sender = hpke_setup_sender(recipient_public, info, ikm);
  if (!sender) return tl::unexpected(sender.error());
  HpkeSealed sealed;
  sealed.enc = sender->enc;
  // Sequence 0 does not repeat here, since each call sets up a new context from fresh random
  // bytes. hpke_open uses the same number.
  sealed.ciphertext = sender->context.seal(aad, plaintext, 0);
  return sealed;
}

tl::expected<SecretBytes, HpkeError> hpke_open(ByteView recipient_secret, ByteView enc, ByteView info, ByteView aad,
                                               ByteView ciphertext) {
  auto ctx = hpke_setup_receiver(recipient_secret, enc, info);
  if (!ctx) return tl::unexpected(ctx.error());
  return ctx->open(aad, ciphertext, 0);
}

// Compares contents in constant time, so the time taken does not show where two values differ. A
// difference in length returns at once and is not hidden.
bool equal_ct(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  ensure_sodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lockwren::core::primitives
