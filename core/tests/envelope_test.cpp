// Sealing and opening envelopes of all four kinds, their layouts and the fixed
// order of their checks.
#include <lockwren/core/envelope.hpp>

#include <lockwren/core/faults.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/primitives.hpp>

#include <gtest/gtest.h>

#include <vector>

#include "core_result.hpp"
#include "test_data.hpp"

namespace lockwren::core::envelope_test {
namespace {

using testing::fails_with;
using testing::hex;

Key32 key_of(std::uint8_t fill) {
  ByteArray<32> bytes{};
  bytes.fill(fill);
  return Key32(bytes);
}

// The public half is computed from the secret, so the two halves match and a wrong-key case needs
// nothing more than another fill value.
AppendKeyPair append_pair_of(std::uint8_t fill) {
  Key32 secret = key_of(fill);
  return AppendKeyPair(secret, primitives::x25519_public_key(secret));
}

Bytes text(std::string_view s) {
  ByteView v = as_bytes(s);
  return Bytes(v.begin(), v.end());
}

// Takes the envelope by value, so the caller's copy stays intact and one good envelope can serve
// many cases. The length does not change, which keeps the length checks out of play.
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

// The system never makes kind-3 envelopes; a writer that does seals as for
// kind 2 to the generation's append public key, with six header bytes.
Bytes seal_to_append_key(const AppendKeyPair& pair, std::uint32_t generation, std::string_view info,
                         ByteView associated_data, ByteView plaintext, RandomSource& random) {
  // Version 1, kind 3 and the generation big-endian: generation 2 gives 01 03 00 00 00 02.
  Bytes header = {1,
                  3,
                  static_cast<std::uint8_t>(generation >> 24),
                  static_cast<std::uint8_t>(generation >> 16),
                  static_cast<std::uint8_t>(generation >> 8),
                  static_cast<std::uint8_t>(generation)};
  // The header goes in front of the caller's associated data, so a changed header byte breaks
  // authentication even where the key is right.
  auto sealed = primitives::hpke_seal(pair.public_key, as_bytes(info), concat_bytes(header, associated_data), plaintext,
                                      random);
  EXPECT_TRUE(sealed);
  Bytes out = header;
  // The 32-byte encapsulated key comes first, then the ciphertext with its 16-byte tag, so an
  // empty plaintext gives 6 + 32 + 16 = 54 bytes.
  out.insert(out.end(), sealed->enc.begin(), sealed->enc.end());
  out.insert(out.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
  return out;
}

const Bytes kAad = text("lockwren/v1/test-aad");
// Six bytes, which makes the envelope sizes 48, 56, 60 and 52 for kinds 1 to 4.
const Bytes kPlain = text("geheim");

// ---- kind 1

TEST(SymmetricEnvelope, LayoutIsHeaderNonceAndAeadOverHeaderAndCallerData) {
  Key32 key = key_of(1);
  ByteArray<24> nonce{};
  nonce.fill(0x24);
  Bytes envelope = seal_symmetric(key, kAad, nonce, kPlain);
  // 42 is 2 header bytes, a 24-byte nonce and a 16-byte tag.
  ASSERT_EQ(envelope.size(), kPlain.size() + 42);
  EXPECT_EQ(to_hex(ByteView(envelope).first(26)), "0101" + to_hex(nonce));

  // Calls the cipher directly with the same nonce to get the expected body, which pins the
  // authenticated data to the two header bytes followed by the caller's.
  Bytes expected(kPlain.size() + 16);
  primitives::xchacha20poly1305_seal(key, nonce, concat_bytes(Bytes{1, 1}, kAad), kPlain, expected);
  EXPECT_EQ(Bytes(envelope.begin() + 26, envelope.end()), expected);

  auto opened = open_symmetric(key, kAad, envelope);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), kPlain);
}

TEST(SymmetricEnvelope, EmptyPlaintextIs42BytesAndOpens) {
  Key32 key = key_of(1);
  // With no plaintext the body is just the tag, and opening must return success with empty
  // contents rather than an error.
  Bytes envelope = seal_symmetric(key, {}, ByteArray<24>{}, {});
  EXPECT_EQ(envelope.size(), 42u);
  auto opened = open_symmetric(key, {}, envelope);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

// Once both header bytes are there, the checks run in the order version, kind, length, decryption.
// The input 02 01 shows it: far below 42 bytes, yet it reports unknown_version(2). A single byte
// is malformed even with the right version, because the kind is missing.
TEST(SymmetricEnvelope, RefusesInTheFixedOrder) {
  Key32 key = key_of(1);
  Bytes good = seal_symmetric(key, kAad, ByteArray<24>{}, kPlain);
  Bytes forty_one = seal_symmetric(key, kAad, ByteArray<24>{}, {});
  forty_one.pop_back();
  struct Case {
    const char* what;
    Bytes envelope;
    CoreError error;
  };
  const Case cases[] = {
      {"empty", {}, CoreError::malformed()},
      {"one byte", {1}, CoreError::malformed()},
      {"header only", {1, 1}, CoreError::malformed()},
      {"41 bytes", forty_one, CoreError::malformed()},
      {"version 2", with_byte(good, 0, 2), CoreError::unknown_version(2)},
      {"version 2, short", {2, 1}, CoreError::unknown_version(2)},
      {"kind 4", with_byte(good, 1, 4), CoreError::unknown_algorithm(4)},
      {"kind 2, short", {1, 2}, CoreError::unknown_algorithm(2)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(open_symmetric(key, kAad, c.envelope), c.error)) << c.what;
  }
  EXPECT_TRUE(fails_with(open_symmetric(key_of(2), kAad, good), CoreError::decrypt_failed()));
}

TEST(SymmetricEnvelope, AnyFlippedBitAfterTheHeaderOrInTheDataFailsToDecrypt) {
  Key32 key = key_of(1);
  Bytes good = seal_symmetric(key, kAad, ByteArray<24>{}, kPlain);
  // Starts at 2 because a change in byte 0 or 1 is reported as an unknown version or algorithm.
  // From there on, nonce, ciphertext and tag give the same error for each of the 46 * 8 = 368
  // flips.
  for (std::size_t i = 2; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = with_byte(good, i, static_cast<std::uint8_t>(good[i] ^ (1 << bit)));
      EXPECT_TRUE(fails_with(open_symmetric(key, kAad, bad), CoreError::decrypt_failed()))
          << "byte " << i << " bit " << bit;
    }
  }
  for (std::size_t i = 0; i < kAad.size(); ++i) {
    Bytes aad = with_byte(kAad, i, static_cast<std::uint8_t>(kAad[i] ^ 0x01));
    EXPECT_TRUE(fails_with(open_symmetric(key, aad, good), CoreError::decrypt_failed())) << i;
  }
}

// ---- kind 2

TEST(PublicKeyEnvelope, LayoutIsHeaderEncapsulatedKeyAndHpkeOverHeaderAndCallerData) {
  AppendKeyPair recipient = append_pair_of(5);
  SeededRandom random(1);
  auto envelope = seal_to_public_key(recipient.public_key, labels::kShareFolderKey, kAad, kPlain, random);
  ASSERT_TRUE(envelope) << envelope.error();
  ASSERT_EQ(envelope->size(), kPlain.size() + 50);
  EXPECT_EQ((*envelope)[0], 1);
  EXPECT_EQ((*envelope)[1], 2);

  // HPKE sealing uses a one-time key, so the body is checked by opening it with the primitive
  // instead of comparing expected bytes. The first 32 bytes are the encapsulated key, the rest
  // ciphertext and tag; the label is the info, and the header leads the associated data.
  ByteView body = ByteView(*envelope).subspan(2);
  auto raw = primitives::hpke_open(recipient.secret, body.first(32), as_bytes(labels::kShareFolderKey),
                                   concat_bytes(Bytes{1, 2}, kAad), body.subspan(32));
  ASSERT_TRUE(raw);
  EXPECT_EQ(Bytes(raw->view().begin(), raw->view().end()), kPlain);

  auto opened = open_from_public_key(recipient.secret, labels::kShareFolderKey, kAad, *envelope);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), kPlain);
}

TEST(PublicKeyEnvelope, EmptyPlaintextIs50BytesAndTwoSealsDiffer) {
  AppendKeyPair recipient = append_pair_of(5);
  // Both seals draw from the same system source, so equal envelopes would mean that the one-time
  // key was reused.
  SystemRandom random;
  auto a = seal_to_public_key(recipient.public_key, labels::kLinkOwnerCopy, {}, {}, random);
  auto b = seal_to_public_key(recipient.public_key, labels::kLinkOwnerCopy, {}, {}, random);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 50u);
  EXPECT_NE(*a, *b);
  for (const Bytes* envelope : {&*a, &*b}) {
    auto opened = open_from_public_key(recipient.secret, labels::kLinkOwnerCopy, {}, *envelope);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->empty());
  }
}

TEST(PublicKeyEnvelope, SealingToAnUnusableKeyIsHpkeFailed) {
  SeededRandom random(2);
  ByteArray<32> small_order{};  // X25519 with it gives all zeros
  EXPECT_TRUE(fails_with(seal_to_public_key(small_order, labels::kShareFolderKey, {}, kPlain, random),
                         CoreError::hpke_failed()));
  // A recipient key of the wrong length gives the same error as one that X25519 cannot use, and it
  // comes back as a value instead of stopping the program.
  Bytes short_key(31, 9);
  EXPECT_TRUE(
      fails_with(seal_to_public_key(short_key, labels::kShareFolderKey, {}, kPlain, random), CoreError::hpke_failed()));
}

// Header and length faults have their own errors, and a secret key of the wrong length is
// hpke_failed. Whatever is wrong beyond that is decrypt_failed, which does not tell key, info,
// associated data and tag apart.
TEST(PublicKeyEnvelope, RefusesInTheFixedOrder) {
  AppendKeyPair recipient = append_pair_of(5);
  SeededRandom random(3);
  Bytes good = *seal_to_public_key(recipient.public_key, labels::kShareFolderKey, kAad, kPlain, random);
  Bytes forty_nine = *seal_to_public_key(recipient.public_key, labels::kShareFolderKey, kAad, {}, random);
  forty_nine.pop_back();
  Bytes zero_enc = good;
  // Bytes 2 to 33 hold the encapsulated key. Zeros there give decrypt_failed on opening, while the
  // same zeros as a recipient key give hpke_failed on sealing.
  std::fill(zero_enc.begin() + 2, zero_enc.begin() + 34, 0);
  Bytes changed_tag = with_byte(good, good.size() - 1, good.back() ^ 0x80);

  struct Case {
    const char* what;
    // A view and not a copy, so the keys behind it must outlive the array; other and short_secret
    // are therefore named variables and not temporaries.
    ByteView secret;
    std::string_view info;
    Bytes aad;
    Bytes envelope;
    CoreError error;
  };
  const Key32 other = key_of(6);
  const Bytes short_secret(31, 5);
  const Case cases[] = {
      {"one byte", recipient.secret, labels::kShareFolderKey, kAad, {1}, CoreError::malformed()},
      {"version 0", recipient.secret, labels::kShareFolderKey, kAad, with_byte(good, 0, 0),
       CoreError::unknown_version(0)},
      {"kind 3", recipient.secret, labels::kShareFolderKey, kAad, with_byte(good, 1, 3),
       CoreError::unknown_algorithm(3)},
      {"49 bytes", recipient.secret, labels::kShareFolderKey, kAad, forty_nine, CoreError::malformed()},
      {"31-byte secret key", short_secret, labels::kShareFolderKey, kAad, good, CoreError::hpke_failed()},
      {"encapsulated key all zeros", recipient.secret, labels::kShareFolderKey, kAad, zero_enc,
       CoreError::decrypt_failed()},
      {"changed tag", recipient.secret, labels::kShareFolderKey, kAad, changed_tag, CoreError::decrypt_failed()},
      {"other secret key", other, labels::kShareFolderKey, kAad, good, CoreError::decrypt_failed()},
      {"other info", recipient.secret, labels::kAppendNodeKey, kAad, good, CoreError::decrypt_failed()},
      {"other associated data", recipient.secret, labels::kShareFolderKey, text("x"), good,
       CoreError::decrypt_failed()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(open_from_public_key(c.secret, c.info, c.aad, c.envelope), c.error)) << c.what;
  }
}

// ---- kind 3

TEST(AppendKeyEnvelope, OpensWithThePairOfItsGeneration) {
  // The pairs are added without generation numbers: position does the mapping, with generation g
  // at index g - 1. ring[1] is therefore generation 2.
  std::vector<AppendKeyPair> ring;
  ring.push_back(append_pair_of(11));
  ring.push_back(append_pair_of(12));
  SeededRandom random(4);
  Bytes envelope = seal_to_append_key(ring[1], 2, labels::kAppendNodeKey, kAad, kPlain, random);
  auto opened = open_with_append_ring(ring, labels::kAppendNodeKey, kAad, envelope);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->generation, 2u);
  EXPECT_EQ(Bytes(opened->plaintext.view().begin(), opened->plaintext.view().end()), kPlain);

  Bytes empty = seal_to_append_key(ring[0], 1, labels::kAppendNodeKey, {}, {}, random);
  EXPECT_EQ(empty.size(), 54u);
  auto opened_empty = open_with_append_ring(ring, labels::kAppendNodeKey, {}, empty);
  ASSERT_TRUE(opened_empty) << opened_empty.error();
  EXPECT_EQ(opened_empty->generation, 1u);
  EXPECT_TRUE(opened_empty->plaintext.empty());
}

// The generation is looked up before the minimum length is checked: the six bytes 01 03 00 00 00
// 03 report unknown_generation(3), although an envelope needs 54. Five bytes are malformed, since
// the generation itself is incomplete.
TEST(AppendKeyEnvelope, RefusesInTheFixedOrder) {
  std::vector<AppendKeyPair> ring;
  ring.push_back(append_pair_of(11));
  ring.push_back(append_pair_of(12));
  SeededRandom random(5);
  Bytes good = seal_to_append_key(ring[1], 2, labels::kAppendNodeKey, kAad, kPlain, random);
  Bytes empty = seal_to_append_key(ring[1], 2, labels::kAppendNodeKey, kAad, {}, random);
  // Leaves 53 bytes, one under the minimum, with a generation the ring knows, so the length check
  // is the one that refuses.
  empty.pop_back();
  struct Case {
    const char* what;
    Bytes envelope;
    CoreError error;
  };
  // Byte 5 is the low byte of the generation. Rewriting it to 1 finds the pair at index 0, so the
  // lookup succeeds and decryption refuses. Byte 40 is the third ciphertext byte, after 6 header
  // bytes and 32 of encapsulated key.
  const Case cases[] = {
      {"one byte", {1}, CoreError::malformed()},
      {"version 9", with_byte(good, 0, 9), CoreError::unknown_version(9)},
      {"kind 4", with_byte(good, 1, 4), CoreError::unknown_algorithm(4)},
      {"five bytes", {1, 3, 0, 0, 0}, CoreError::malformed()},
      {"generation 0", with_byte(good, 5, 0), CoreError::unknown_generation(0)},
      {"generation 3, header only", {1, 3, 0, 0, 0, 3}, CoreError::unknown_generation(3)},
      {"53 bytes", empty, CoreError::malformed()},
      {"generation rewritten to 1", with_byte(good, 5, 1), CoreError::decrypt_failed()},
      {"changed ciphertext", with_byte(good, 40, good[40] ^ 1), CoreError::decrypt_failed()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(open_with_append_ring(ring, labels::kAppendNodeKey, kAad, c.envelope), c.error)) << c.what;
  }
  EXPECT_TRUE(
      fails_with(open_with_append_ring({}, labels::kAppendNodeKey, kAad, good), CoreError::unknown_generation(2)));
}

TEST(AppendKeyEnvelope, GenerationIsReadWithoutOpening) {
  // Reads the six header bytes and ignores what follows, so a body that could not open is no
  // obstacle. Generation 0 is returned as read; refusing it is left to the functions that open.
  EXPECT_EQ(*append_envelope_generation(hex("010300000005deadbeef")), 5u);
  EXPECT_EQ(*append_envelope_generation(hex("010300000000")), 0u);
  EXPECT_EQ(*append_envelope_generation(hex("01030102030400")), 0x01020304u);
  EXPECT_TRUE(fails_with(append_envelope_generation(hex("0102000000050000")), CoreError::unknown_algorithm(2)));
  EXPECT_TRUE(fails_with(append_envelope_generation(hex("0203000000050000")), CoreError::unknown_version(2)));
  EXPECT_TRUE(fails_with(append_envelope_generation(hex("0103000000")), CoreError::malformed()));
  EXPECT_TRUE(fails_with(append_envelope_generation(hex("01")), CoreError::malformed()));
}

// ---- kind 4

TEST(FolderKeyEnvelope, LayoutAndOpeningWithOneKeyOrTheRing) {
  std::vector<FolderKey> keys;
  keys.emplace_back(key_of(21), 1);
  keys.emplace_back(key_of(22), 2);
  SeededRandom random(6);
  SeededRandom same(6);
  // A second source with the same seed replays the draw and gives the nonce that sealing will use.
  // This holds as long as the nonce is the first thing seal_with_folder_key draws.
  ByteArray<24> nonce = same.array<24>();
  Bytes envelope = seal_with_folder_key(keys[1].key, 2, kAad, kPlain, random);
  // 46 is 6 header bytes, a 24-byte nonce and a 16-byte tag.
  ASSERT_EQ(envelope.size(), kPlain.size() + 46);
  EXPECT_EQ(to_hex(ByteView(envelope).first(30)), "010400000002" + to_hex(nonce));
  Bytes expected(kPlain.size() + 16);
  // The six header bytes lead the associated data, so the generation is authenticated along with
  // the contents.
  primitives::xchacha20poly1305_seal(keys[1].key, nonce, concat_bytes(hex("010400000002"), kAad), kPlain, expected);
  EXPECT_EQ(Bytes(envelope.begin() + 30, envelope.end()), expected);

  auto one = open_with_folder_key(keys[1], kAad, envelope);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->generation, 2u);
  EXPECT_EQ(Bytes(one->plaintext.view().begin(), one->plaintext.view().end()), kPlain);
  auto ring = open_with_folder_ring(keys, kAad, envelope);
  ASSERT_TRUE(ring) << ring.error();
  EXPECT_EQ(ring->generation, 2u);
  EXPECT_EQ(Bytes(ring->plaintext.view().begin(), ring->plaintext.view().end()), kPlain);
}

TEST(FolderKeyEnvelope, GenerationZeroIsRefusedEvenByAKeyThatClaimsIt) {
  FolderKey zero(key_of(21), 0);
  SeededRandom random(8);
  // Sealing does not refuse generation 0. Opening does, even though the key's own number matches.
  Bytes envelope = seal_with_folder_key(zero.key, 0, kAad, kPlain, random);
  EXPECT_TRUE(fails_with(open_with_folder_key(zero, kAad, envelope), CoreError::unknown_generation(0)));
}

TEST(FolderKeyEnvelope, EmptyPlaintextIs46BytesAndTwoSealsDiffer) {
  FolderKey key(key_of(21), 1);
  SystemRandom random;
  Bytes a = seal_with_folder_key(key.key, 1, {}, {}, random);
  Bytes b = seal_with_folder_key(key.key, 1, {}, {}, random);
  EXPECT_EQ(a.size(), 46u);
  EXPECT_NE(a, b);
  for (const Bytes* envelope : {&a, &b}) {
    auto opened = open_with_folder_key(key, {}, *envelope);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->plaintext.empty());
  }
}

TEST(FolderKeyEnvelope, RefusesInTheFixedOrder) {
  std::vector<FolderKey> keys;
  keys.emplace_back(key_of(21), 1);
  keys.emplace_back(key_of(22), 2);
  SeededRandom random(7);
  Bytes good = seal_with_folder_key(keys[1].key, 2, kAad, kPlain, random);
  Bytes forty_five = seal_with_folder_key(keys[1].key, 2, kAad, {}, random);
  forty_five.pop_back();
  Bytes rewritten = with_byte(good, 5, 1);

  struct Case {
    const char* what;
    Bytes envelope;
    // The two columns differ in one case, the generation rewritten to 1. The single key is
    // generation 2, so it reports unknown_generation(1); the ring does have a key of generation 1,
    // and decryption fails instead.
    CoreError with_one_key;  // the key of generation 2
    CoreError with_ring;     // generations 1 and 2
  };
  // As with append envelopes, the generation is judged before the length: a bare header naming 3
  // is unknown_generation(3), while 45 bytes under a known generation are malformed. Byte 6 is the
  // first of the nonce.
  const Case cases[] = {
      {"one byte", {1}, CoreError::malformed(), CoreError::malformed()},
      {"version 2", with_byte(good, 0, 2), CoreError::unknown_version(2), CoreError::unknown_version(2)},
      {"kind 1", with_byte(good, 1, 1), CoreError::unknown_algorithm(1), CoreError::unknown_algorithm(1)},
      {"five bytes", {1, 4, 0, 0, 0}, CoreError::malformed(), CoreError::malformed()},
      {"generation 3, header only",
       {1, 4, 0, 0, 0, 3},
       CoreError::unknown_generation(3),
       CoreError::unknown_generation(3)},
      {"generation 0", with_byte(good, 5, 0), CoreError::unknown_generation(0), CoreError::unknown_generation(0)},
      {"45 bytes", forty_five, CoreError::malformed(), CoreError::malformed()},
      {"generation rewritten to 1", rewritten, CoreError::unknown_generation(1), CoreError::decrypt_failed()},
      {"changed nonce", with_byte(good, 6, good[6] ^ 1), CoreError::decrypt_failed(), CoreError::decrypt_failed()},
      {"changed tag", with_byte(good, good.size() - 1, good.back() ^ 1), CoreError::decrypt_failed(),
       CoreError::decrypt_failed()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(open_with_folder_key(keys[1], kAad, c.envelope), c.with_one_key)) << c.what;
    EXPECT_TRUE(fails_with(open_with_folder_ring(keys, kAad, c.envelope), c.with_ring)) << c.what;
  }
  EXPECT_TRUE(fails_with(open_with_folder_key(keys[1], text("x"), good), CoreError::decrypt_failed()));
  EXPECT_TRUE(fails_with(open_with_folder_key(FolderKey(key_of(9), 2), kAad, good), CoreError::decrypt_failed()));

  // Putting the 2 back makes both ways of opening work again, so the changed generation byte was
  // the sole reason for the refusals.
  Bytes restored = with_byte(rewritten, 5, 2);
  EXPECT_TRUE(open_with_folder_key(keys[1], kAad, restored));
  EXPECT_TRUE(open_with_folder_ring(keys, kAad, restored));
}

TEST(EnvelopeDeathTest, APlaintextBeyondTheAeadLimitStopsTheProgram) {
  std::uint8_t one = 0;
  // Never read: the size is refused before anything is allocated or touched.
  ByteView huge(&one, (std::size_t{1} << 38) - 64);
  Key32 key = key_of(1);
  EXPECT_DEATH(seal_symmetric(key, {}, ByteArray<24>{}, huge), "XChaCha20-Poly1305: klare tekst groter dan 256 GiB");
  EXPECT_DEATH(
      {
        SeededRandom random(8);
        seal_with_folder_key(key, 1, {}, huge, random);
      },
      "XChaCha20-Poly1305: klare tekst groter dan 256 GiB");
}

}  // namespace
}  // namespace lockwren::core::envelope_test
