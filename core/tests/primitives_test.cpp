// Behaviour of the primitive wrappers beyond the published vectors.
#include <lockwren/core/primitives.hpp>

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "aead_openssl.hpp"
#include "test_data.hpp"

namespace lockwren::core::primitives_test {
namespace {

using namespace primitives;
using testing::hex;

// Fills 32 bytes with one value, so a test gets a key or seed that is easy to tell from the next
// and the same on each run: fixed32(7) is 32 bytes of 0x07.
ByteArray<32> fixed32(std::uint8_t fill) {
  ByteArray<32> a{};
  a.fill(fill);
  return a;
}

TEST(XChaCha20Poly1305, RoundTripsAndRefusesAnyChange) {
  Key32 key(fixed32(7));
  ByteArray<24> nonce{};
  nonce.fill(9);
  Bytes aad = {1, 2, 3};
  Bytes pt = {'h', 'a', 'l', 'l', 'o'};
  // Seal writes ciphertext and tag into one buffer that the caller sizes: 5 letters and a 16-byte
  // tag take 21 bytes.
  Bytes ct(pt.size() + kAeadTagSize);
  xchacha20poly1305_seal(key, nonce, aad, pt, ct);

  Bytes back(pt.size());
  ASSERT_TRUE(xchacha20poly1305_open(key, nonce, aad, ct, back));
  EXPECT_EQ(back, pt);

  // Walks through all 21 positions, 0 to 4 in the ciphertext and 5 to 20 in the tag, with one
  // flipped bit each. The fresh copy on each round keeps earlier flips from adding up.
  for (std::size_t i = 0; i < ct.size(); ++i) {
    Bytes bad = ct;
    bad[i] ^= 0x80;
    // Filled with 0xAA so that the zeros expected below can only come from the failing open, not
    // from how the buffer began.
    Bytes out(pt.size(), 0xAA);
    EXPECT_FALSE(xchacha20poly1305_open(key, nonce, aad, bad, out)) << i;
    EXPECT_EQ(out, Bytes(pt.size(), 0)) << "output is wiped on failure";
  }
  // The associated data is not carried in the ciphertext, but the tag covers it, so a change in
  // its last byte alone must be refused.
  Bytes other_aad = {1, 2, 4};
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, other_aad, ct, back));
  // One byte less than the tag. The length has to be checked before the tag size is subtracted,
  // since 15 - 16 would wrap round to a huge unsigned size.
  Bytes too_short(15);
  Bytes none;
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, aad, too_short, none));
}

// The OpenSSL-backed construction beside libsodium's own, the reference.
struct XChaChaImpl {
  const char* name;
  // The caller sizes `out`: plaintext plus tag for seal, ciphertext minus tag for open. One
  // signature for both backends lets a single loop run them over the same input.
  void (*seal)(ByteView key, ByteView nonce, ByteView aad, ByteView pt, MutableByteView out);
  bool (*open)(ByteView key, ByteView nonce, ByteView aad, ByteView ct, MutableByteView out);
};

// Returns void because ASSERT_EQ needs that. A failure here leaves only this helper, not the
// calling test. The null argument is the secret nonce, which this construction does not use, and
// `written` is ignored as the caller already knows the size.
void sodium_seal(ByteView key, ByteView nonce, ByteView aad, ByteView pt, MutableByteView out) {
  unsigned long long written = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, pt.data(), pt.size(), aad.data(),
                                                       aad.size(), nullptr, nonce.data(), key.data()),
            0);
}

bool sodium_open(ByteView key, ByteView nonce, ByteView aad, ByteView ct, MutableByteView out) {
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ct.data(), ct.size(), aad.data(),
                                                 aad.size(), nonce.data(), key.data()) != 0) {
    // Clears the whole output so that this wrapper keeps the rule asked of the other
    // implementations: after a refusal the buffer holds zeros, whatever the library did or did not
    // write to it.
    secure_zero(out.data(), out.size());
    return false;
  }
  return true;
}

// The first entry is compared with output of its own function, which checks the loop itself. The
// last goes through the public functions, so the run-time choice between backends is covered as
// well.
const XChaChaImpl kXChaChaImpls[] = {
    {"libsodium", sodium_seal, sodium_open},
    {"openssl", detail::openssl_xchacha20poly1305_seal, detail::openssl_xchacha20poly1305_open},
    {"chosen", xchacha20poly1305_seal, xchacha20poly1305_open},
};

// Makes reproducible filler from a xorshift generator, one byte per step from the low end of the
// state. The state must not start at zero, because zero only yields zero; that would take a seed
// equal to the constant, and the seeds used here are lengths plus 1 to 4.
Bytes pattern(std::size_t size, std::uint64_t seed) {
  Bytes out(size);
  std::uint64_t x = 0x9e3779b97f4a7c15 ^ seed;
  for (auto& b : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

TEST(XChaCha20Poly1305, OpenSslIsAvailableHere) {
  // Otherwise the process falls back to libsodium and the table below compares it with itself.
  EXPECT_TRUE(detail::openssl_xchacha_available());
}

TEST(XChaCha20Poly1305, ImplementationsAgreeByteForByteAndRefuseTheSameChanges) {
  // Mostly sizes on and beside a boundary: 63, 64 and 65 surround one 64-byte ChaCha20 block, and
  // 65537 is one past 64 KiB. Length 0 gives an output that is only a tag.
  const std::size_t lengths[] = {0, 1, 63, 64, 65, 1023, 1024, 4095, 4096, 65537, 4 * 1024 * 1024};
  for (std::size_t length : lengths) {
    // Poly1305 pads the associated data to a multiple of 16. 41 bytes are two full blocks and 9
    // bytes, so 7 bytes of padding are needed, while 0 bytes need none.
    for (std::size_t aad_size : {std::size_t{0}, std::size_t{41}}) {
      SCOPED_TRACE(::testing::Message() << "length " << length << ", aad " << aad_size);
      // Different offsets give key, nonce, associated data and plaintext different streams within
      // a round, so that mixing up two arguments changes the result.
      const Bytes key = pattern(32, length + 1), nonce = pattern(24, length + 2);
      const Bytes aad = pattern(aad_size, length + 3), pt = pattern(length, length + 4);

      Bytes reference(length + kAeadTagSize);
      sodium_seal(key, nonce, aad, pt, reference);
      for (const auto& impl : kXChaChaImpls) {
        SCOPED_TRACE(impl.name);
        Bytes ct(length + kAeadTagSize, 0xAA);
        impl.seal(key, nonce, aad, pt, ct);
        EXPECT_TRUE(ct == reference);
        Bytes back(length, 0xAA);
        // Opens the reference rather than this implementation's own `ct`, so that a mistake made
        // alike in its seal and open cannot cancel out.
        ASSERT_TRUE(impl.open(key, nonce, aad, reference, back));
        EXPECT_TRUE(back == pt);

        // A flipped byte in the tag, the ciphertext or the associated data.
        std::vector<std::pair<Bytes, Bytes>> changed;
        Bytes bad = reference;
        // The ciphertext fills positions 0 to length - 1, so this is the first byte of the tag. It
        // exists for length 0 too.
        bad[length] ^= 0x01;
        changed.emplace_back(bad, aad);
        // Without ciphertext, position length / 2 would be 0, which is a tag byte and already
        // covered.
        if (length > 0) {
          // Starts again from the intact reference, otherwise the flipped tag would stay in and
          // hide whether the ciphertext change alone is noticed.
          bad = reference;
          bad[length / 2] ^= 0x80;
          changed.emplace_back(bad, aad);
        }
        // Guards the index below: with no associated data, aad_size - 1 would wrap round. With 41
        // bytes the changed one is at position 40.
        if (aad_size > 0) {
          Bytes bad_aad = aad;
          bad_aad[aad_size - 1] ^= 0x40;
          changed.emplace_back(reference, bad_aad);
        }
        for (const auto& [bad_ct, bad_aad] : changed) {
          Bytes out(length, 0xAA);
          EXPECT_FALSE(impl.open(key, nonce, bad_aad, bad_ct, out));
          // For length 0 the range is empty and this holds trivially; there the refusal itself is
          // the whole check.
          EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0; }))
              << "output is wiped on failure";
        }
      }
    }
  }
}

TEST(XChaCha20Poly1305, MatchesTheDraftVector) {
  // draft-irtf-cfrg-xchacha, section A.3.1.
  Bytes pt = hex(
      "4c616469657320616e642047656e746c656d656e206f662074686520636c6173"
      "73206f66202739393a204966204920636f756c64206f6666657220796f75206f"
      "6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73"
      "637265656e20776f756c642062652069742e");
  Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  // Ciphertext and tag as one string: the first four pieces are the 114 ciphertext bytes and the
  // last is the 16-byte tag, the order in which seal lays them out.
  const std::string expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  for (const auto& impl : kXChaChaImpls) {
    SCOPED_TRACE(impl.name);
    Bytes ct(pt.size() + 16);
    impl.seal(key, nonce, aad, pt, ct);
    EXPECT_EQ(to_hex(ct), expected);
    Bytes back(pt.size());
    // Opens the published bytes, not `ct`, so opening is checked against the vector independently
    // of sealing.
    ASSERT_TRUE(impl.open(key, nonce, aad, hex(expected), back));
    EXPECT_EQ(back, pt);
  }
}

TEST(Ed25519, MatchesRfc8032FirstVector) {
  Bytes seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pk = ed25519_public_key(seed);
  EXPECT_EQ(to_hex(pk), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The message of this vector is empty, so signing and verifying must both accept a view of zero
  // bytes.
  auto sig = ed25519_sign(seed, {});
  EXPECT_EQ(to_hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify({}, sig, pk));
}

TEST(Ed25519, StrictVerificationRefusals) {
  auto seed = fixed32(1);
  auto pk = ed25519_public_key(seed);
  Bytes msg = {'m'};
  auto sig = ed25519_sign(seed, msg);
  // The refusals below mean something only if the unchanged signature is accepted first, hence the
  // ASSERT.
  ASSERT_TRUE(ed25519_verify(msg, sig, pk));

  EXPECT_FALSE(ed25519_verify(msg, sig, ed25519_public_key(fixed32(2)))) << "other key";
  Bytes other = {'n'};
  EXPECT_FALSE(ed25519_verify(other, sig, pk)) << "other message";

  // S + L is the same scalar modulo the group order: a lax check would accept it.
  static const std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // A signature is R in bytes 0 to 31 and the scalar S in bytes 32 to 63, little-endian. Only S is
  // changed, so R still belongs to the message and key.
  auto noncanonical = sig;
  unsigned carry = 0;
  // Adds the order byte by byte from the low end. A sum is at most 255 + 255 + 1 = 511, so the
  // carry is 0 or 1: a byte 0x20 plus 0xed is 0x10d, which stores 0x0d and carries 1. S is below
  // the order, so the total stays under twice the order and fits the 32 bytes with no carry left
  // over.
  for (int i = 0; i < 32; ++i) {
    unsigned v = noncanonical[32 + i] + kOrder[i] + carry;
    noncanonical[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  EXPECT_FALSE(ed25519_verify(msg, noncanonical, pk)) << "non-canonical S";

  // The identity point is of small order.
  ByteArray<32> identity{};
  // A point is stored as its y coordinate, little-endian, with the sign of x in the top bit. The
  // identity (0, 1) is therefore a 1 followed by 31 zero bytes.
  identity[0] = 1;
  EXPECT_FALSE(ed25519_verify(msg, sig, identity)) << "small-order key";

  // y = 2 does not decode to a curve point.
  ByteArray<32> not_a_point{};
  not_a_point[0] = 2;
  EXPECT_FALSE(ed25519_verify(msg, sig, not_a_point)) << "key off the curve";

  // A view can have any length, so the 64 bytes cannot be left to the type and have to be checked
  // at run time.
  EXPECT_FALSE(ed25519_verify(msg, ByteView(sig).first(63), pk)) << "short signature";
}

TEST(X25519, AgreesBothWaysAndRefusesSmallOrderPeers) {
  auto a = fixed32(3), b = fixed32(4);
  auto shared_ab = x25519(a, x25519_public_key(b));
  auto shared_ba = x25519(b, x25519_public_key(a));
  // Both results are optional and must hold a value before they are dereferenced below.
  ASSERT_TRUE(shared_ab && shared_ba);
  EXPECT_EQ(*shared_ab, *shared_ba);
  // An all-zero peer key leads to an all-zero shared secret whatever the own key is, so the
  // exchange returns nothing instead of a predictable value.
  ByteArray<32> zero{};
  EXPECT_FALSE(x25519(a, zero));
}

TEST(Argon2id, IsDeterministicAndChecksLanes) {
  Bytes password = {'w', 'w'};
  Bytes salt(16, 5);
  ByteArray<32> out1{}, out2{};
  // The values are memory, passes and lanes, in that order.
  Argon2Params params{64, 1, 1};
  ASSERT_TRUE(argon2id(password, salt, params, out1));
  ASSERT_TRUE(argon2id(password, salt, params, out2));
  EXPECT_EQ(out1, out2);
  ByteArray<32> out4{};
  // The lane count enters the hash, so the same password and salt give another result. Argon2
  // wants at least 8 memory blocks per lane: 4 lanes need 32, which 64 covers.
  ASSERT_TRUE(argon2id(password, salt, {64, 1, 4}, out4));
  EXPECT_NE(out1, out4);

  ByteArray<32> refused{};
  // A marker that must be gone after the refusal: the output is zeroed, so old contents cannot be
  // taken for a derived key.
  refused.fill(0xAA);
  EXPECT_FALSE(argon2id(password, salt, {64, 1, 0}, refused));
  EXPECT_EQ(refused, ByteArray<32>{});
  // By the same rule 17 lanes would need 8 * 17 = 136 blocks, more than the 64 given here.
  EXPECT_FALSE(argon2id(password, salt, {64, 1, 17}, refused));
  EXPECT_FALSE(argon2id(password, Bytes(4, 0), params, refused)) << "salt under 8 bytes";
}

TEST(Argon2id, MatchesTheReferenceVector) {
  // RFC 9106 section 5.3 (Argon2id, with secret and associated data) is not
  // reachable through the raw API; this is the argon2 reference CLI's
  // "password"/"somesalt" t=2 m=64KiB p=1 vector.
  ByteArray<32> out{};
  // "somesalt" is exactly 8 bytes, so this also covers the shortest salt that the check on short
  // salts lets through.
  ASSERT_TRUE(argon2id(as_bytes("password"), as_bytes("somesalt"), {65536, 2, 1}, out));
  EXPECT_EQ(to_hex(out), "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
}

TEST(Hpke, SealOpenRoundTripAndDecapsulationFailure) {
  // HPKE sealing draws an ephemeral key. A fixed seed makes it the same on each run.
  SeededRandom rng(42);
  HpkeKeyPair rcpt = hpke_derive_key_pair(fixed32(8));
  Bytes info = {'i'}, aad = {'a'}, pt = {1, 2, 3};
  // The result has two parts, the encapsulated key and the ciphertext. Opening needs both,
  // together with the same info and associated data.
  auto sealed = hpke_seal(rcpt.public_key, info, aad, pt, rng);
  ASSERT_TRUE(sealed);
  auto opened = hpke_open(rcpt.secret, sealed->enc, info, aad, sealed->ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->data(), opened->data() + opened->size()), pt);

  Bytes other_info = {'j'};
  // The info goes into the key derivation, so decapsulation succeeds but the derived key is
  // another one and the tag does not match.
  auto wrong_info = hpke_open(rcpt.secret, sealed->enc, other_info, aad, sealed->ciphertext);
  ASSERT_FALSE(wrong_info);
  EXPECT_EQ(wrong_info.error(), HpkeError::kOpenFailed);

  // An all-zero encapsulated key fails in the key exchange, before any decryption, and is reported
  // by an error of its own.
  ByteArray<32> zero_enc{};
  auto decap = hpke_open(rcpt.secret, zero_enc, info, aad, sealed->ciphertext);
  ASSERT_FALSE(decap);
  EXPECT_EQ(decap.error(), HpkeError::kDecapFailed);

  // The same kind of key on the sealing side, where it is the recipient's public key that makes
  // the exchange fail.
  ByteArray<32> zero_pk{};
  auto bad_recipient = hpke_seal(zero_pk, info, aad, pt, rng);
  ASSERT_FALSE(bad_recipient);
  EXPECT_EQ(bad_recipient.error(), HpkeError::kFailed);
}

TEST(Blake3Subtrees, AppendedInOrderGiveTheHashOfTheirBytes) {
  constexpr std::size_t kChunk = Blake3Hasher::kChunkBytes;
  const Bytes key(32, 0x5c);
  // Room for the largest case below: 7 pieces of 64 chunks and a tail just under 2 chunks come to
  // less than 450 chunks, and this holds 577.
  std::vector<std::uint8_t> data(9 * 64 * kChunk + kChunk);
  // The product alone repeats every 256 bytes and would make all chunks alike. The shifted term
  // changes every 512 bytes, so neighbouring chunks differ and a mix-up shows.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
  // A subtree must be a power of two of at least 2 chunks, so this takes the smallest one and a
  // much larger one.
  const std::size_t pieces[] = {2 * kChunk, 64 * kChunk};
  // Powers of two join into one complete tree. Others leave several trees of unequal size to be
  // joined at the end, for instance 7 as 4 + 2 + 1.
  const std::size_t counts[] = {1, 2, 3, 4, 5, 7};
  // With tail 0 the input ends on a subtree, so its last join has to serve as the root. The other
  // tails leave one or two further chunks, full or partial.
  const std::size_t tails[] = {0, 1, kChunk, kChunk + 1, 2 * kChunk - 1};
  for (const bool keyed : {false, true}) {
    const Blake3Hasher fresh = keyed ? Blake3Hasher::keyed(key) : Blake3Hasher();
    for (const std::size_t piece : pieces) {
      for (const std::size_t count : counts) {
        for (const std::size_t tail : tails) {
          SCOPED_TRACE(std::to_string(keyed) + " " + std::to_string(piece) + " x" + std::to_string(count) + " + " +
                       std::to_string(tail));
          const ByteView all(data.data(), piece * count + tail);
          Blake3Hasher whole = fresh;
          whole.update(all);
          // Hashed last to first, as other threads may finish them.
          std::vector<Blake3Hasher::Subtree> parts(count);
          // The test runs before the decrement, so k takes the values count - 1 down to 0 without
          // an unsigned comparison below zero.
          for (std::size_t k = count; k-- > 0;) {
            // The second argument counts chunks, not bytes: piece 3 of 64 chunks starts at chunk
            // 192. The start position is part of a chunk's hash, so a wrong one gives another
            // result.
            auto part = fresh.subtree(all.subspan(k * piece, piece), k * piece / kChunk);
            ASSERT_TRUE(part);
            parts[k] = *part;
          }
          Blake3Hasher joined = fresh;
          // Hashing may happen in any order, appending may not: each part has to start where the
          // input so far ends.
          for (const auto& part : parts) ASSERT_TRUE(joined.append(part));
          // An empty tail is passed on too, and must leave the hash as it was.
          joined.update(all.subspan(count * piece));
          EXPECT_EQ(joined.finalize(), whole.finalize());
          if (!keyed) {
            // Calls finalize on `joined` a second time, so it must not change the hasher. Keyed
            // hashes have no counterpart in the plain one-shot function.
            EXPECT_EQ(joined.finalize(), blake3(all));
          }
        }
      }
    }
  }
}

TEST(Blake3Subtrees, RefuseWhatIsNoWholeAlignedSubtree) {
  constexpr std::size_t kChunk = Blake3Hasher::kChunkBytes;
  const std::vector<std::uint8_t> data(8 * kChunk, 7);
  const ByteView all(data.data(), data.size());
  const Blake3Hasher fresh;
  EXPECT_FALSE(fresh.subtree(all.first(kChunk), 0));          // one chunk
  EXPECT_FALSE(fresh.subtree(all.first(3 * kChunk), 0));      // not a power of two
  EXPECT_FALSE(fresh.subtree(all.first(2 * kChunk + 1), 0));  // not whole chunks
  EXPECT_FALSE(fresh.subtree(all.first(4 * kChunk), 2));      // not aligned
  // Two chunks starting at chunk 2 are aligned, as the start is a multiple of the size, unlike
  // four chunks at chunk 2.
  const auto part = fresh.subtree(all.first(2 * kChunk), 2);
  ASSERT_TRUE(part);
  Blake3Hasher started;
  EXPECT_FALSE(started.append(*part));  // the input so far ends at chunk 0
  started.update(all.first(kChunk));
  EXPECT_FALSE(started.append(*part));  // a chunk still open
  started.update(all.subspan(kChunk, kChunk));
  // Taken between the appends, so that the comparison below shows a refused append leaves the
  // state untouched.
  const auto before = started.finalize();
  EXPECT_FALSE(started.append(*part));  // the last chunk is kept open until more comes
  EXPECT_EQ(started.finalize(), before);
}

TEST(SeededRandom, IsReproducibleAndAdvances) {
  SeededRandom a(1), b(1), c(2);
  auto a1 = a.array<32>(), b1 = b.array<32>(), c1 = c.array<32>();
  EXPECT_EQ(a1, b1);
  EXPECT_NE(a1, c1);
  // A second draw from the same generator continues the stream instead of repeating the first 32
  // bytes.
  EXPECT_NE(a.array<32>(), a1);
}

TEST(SecretBytes, MoveLeavesTheSourceEmpty) {
  SecretBytes s(ByteView(hex("0102")));
  SecretBytes t = std::move(s);
  // A moved-from object is inspected on purpose: the class promises more than the standard library
  // does, so that a secret is left in one place only.
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(t.size(), 2u);
  Key32 k(fixed32(5));
  Key32 m = std::move(k);
  // A fixed-size key cannot become empty, so its source is zeroed instead.
  EXPECT_EQ(k, Key32{});  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(m[0], 5);
}

TEST(SecretBytes, SizedAndGrownBuffersAreZeroedButOverwriteBuffersOnlySized) {
  SecretBytes sized(4096);
  EXPECT_EQ(to_hex(sized.view()), std::string(8192, '0'));
  sized[0] = 9;
  // Growing must keep the first 4096 bytes, including the 9 just written, and zero only the added
  // half.
  sized.resize(8192);
  EXPECT_EQ(sized[0], 9);
  EXPECT_EQ(to_hex(sized.view().subspan(4096)), std::string(8192, '0'));
  // Only the size may be relied on. The contents are unspecified until written, so they are not
  // read here.
  SecretBytes target = SecretBytes::for_overwrite(4096);
  EXPECT_EQ(target.size(), 4096u);
}

// The bytes where a SecretString lived, after it ended: its inline buffer
// too (a password may be as short as 10 characters) must hold no text.
template <class Use>
std::string left_behind(Use use) {
  // Raw storage outlives the object built in it, so its bytes can be looked at after the
  // destructor has run. It needs the alignment of the type to hold one.
  alignas(SecretString) unsigned char room[sizeof(SecretString)];
  auto* text = ::new (static_cast<void*>(room)) SecretString;
  use(*text);
  // Called by hand because the object was placed into local storage, which `delete` must not free.
  text->~SecretString();
  return std::string(reinterpret_cast<const char*>(room), sizeof room);
}

TEST(SecretString, LeavesNoShortTextInItsInlineBuffer) {
  const std::string secret = "kort-geheim";  // 11 characters
  struct Case {
    const char* what;
    std::function<void(SecretString&)> use;
  };
  // The lambdas capture this and `secret` by reference, so both are declared before the table. It
  // also outlives the emptied source and can be compared at the end.
  SecretString taker;
  const Case cases[] = {
      {"held", [&](SecretString& s) { s = secret; }},
      {"moved away",
       [&](SecretString& s) {
         s = secret;
         // Moving a short text copies its characters, as there is no heap block to hand over, so
         // the source would keep them unless it is wiped.
         taker = std::move(s);
       }},
      {"outgrown",
       [&](SecretString& s) {
         s = secret;
         // 11 + 40 = 51 characters no longer fit inline. The text moves to the heap, and the
         // inline bytes it leaves behind are what this case is about.
         s.append(std::string(40, 'x'));
       }},
      {"replaced by a longer text",
       [&](SecretString& s) {
         s = secret;
         s = SecretString(std::string(40, 'y'));
       }},
  };
  for (const Case& c : cases) {
    const std::string room = left_behind(c.use);
    // The inline buffer may keep a few bytes of a longer text's heap address
    // and capacity, but no run of the secret.
    EXPECT_EQ(room.find("kort"), std::string::npos) << c.what;
    // Looks for the far end as well, since new contents of the buffer could cover "kort" at
    // positions 0 to 3 and still leave "heim" at 7 to 10.
    EXPECT_EQ(room.find("heim"), std::string::npos) << c.what;
  }
  // Wiping the source must not damage the text that was moved out of it.
  EXPECT_EQ(text_of(taker), secret);
}

}  // namespace
}  // namespace lockwren::core::primitives_test
