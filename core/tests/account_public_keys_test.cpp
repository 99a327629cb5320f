// Account public keys: the 123-byte payload, strict decoding and the
// fingerprint. The fixtures come from an independent BLAKE3; the keys are
// those of RFC 7748 (Alice) and RFC 8032 (first test).
#include <lockwren/core/account_public_keys.hpp>

#include <gtest/gtest.h>

#include "core_result.hpp"
#include "fingerprint.hpp"
#include "test_data.hpp"

namespace lockwren::core::account_public_keys_test {
namespace {

using testing::fails_with;
using testing::hex;

const std::string kX25519Hex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const std::string kEd25519Hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The offsets count from the start of each field, length prefix included. The label takes 4 + 31
// bytes, so user_id starts at 35; it has a fixed size and no prefix, which puts the first key at
// 51. Each key takes 4 + 32 bytes, so the second starts at 87 and the payload ends at 123.
const std::string kPayloadHex = std::string() +
                                "0000001f"
                                "6c6f636b7772656e2f76312f6163636f756e742d7075626c69632d6b657973"  // 0: label
                                "404142434445464748494a4b4c4d4e4f"                                // 35: user_id
                                "00000020" +
                                kX25519Hex +               // 51: x25519
                                "00000020" + kEd25519Hex;  // 87: ed25519
// Twelve groups of five digits with eleven spaces between them, 71 characters.
const std::string kFingerprint = "11146 12155 37167 17661 03493 57888 72463 18363 95670 45018 34836 93647";

AccountPublicKeys fixture_keys() {
  AccountPublicKeys keys;
  keys.x25519_public = to_array<32>(hex(kX25519Hex));
  keys.ed25519_public = to_array<32>(hex(kEd25519Hex));
  keys.user_id = to_array<16>(hex("404142434445464748494a4b4c4d4e4f"));
  return keys;
}

// Takes its input by value, so the caller's good payload stays intact for the next case.
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

TEST(AccountPublicKeys, PayloadMatchesTheFixtureAndDecodesBack) {
  Bytes payload = account_public_keys_payload(fixture_keys());
  ASSERT_EQ(payload.size(), kAccountPublicKeysPayloadSize);
  EXPECT_EQ(to_hex(payload), kPayloadHex);
  auto decoded = decode_account_public_keys(payload);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, fixture_keys());

  // With every byte at 0xff, this also shows that the decoder takes any 32 bytes as a key, without
  // asking whether they form a valid one.
  AccountPublicKeys ones;
  ones.x25519_public.fill(0xff);
  ones.ed25519_public.fill(0xff);
  ones.user_id.fill(0xff);
  Bytes other = account_public_keys_payload(ones);
  EXPECT_EQ(other.size(), kAccountPublicKeysPayloadSize);
  EXPECT_EQ(*decode_account_public_keys(other), ones);
}

TEST(AccountPublicKeys, DecoderRefusesEveryDeviationAsMalformed) {
  const Bytes good = hex(kPayloadHex);
  // A first key of 33 bytes and a second of 31: the total still adds up.
  Bytes long_first(good.begin(), good.begin() + 51);
  // 4 + 33 bytes here and 4 + 31 below make 72, the same as two proper key fields. A decoder that
  // compared only the total size would accept this.
  const Bytes first = hex("00000021" + kX25519Hex + "aa");
  const Bytes second = hex("0000001f" + kEd25519Hex.substr(0, 62));
  long_first.insert(long_first.end(), first.begin(), first.end());
  long_first.insert(long_first.end(), second.begin(), second.end());
  EXPECT_EQ(long_first.size(), good.size());
  struct Case {
    const char* what;
    Bytes input;
  };
  // Lengths are four bytes, most significant first, so the byte to change is the last of each: 3
  // for the label, 54 for the first key and 90 for the second. Byte 34 is the last one of the
  // label's text.
  const Case cases[] = {
      {"three bytes", {0, 0, 0x1f}},
      {"label differs in its last byte", with_byte(good, 34, 'z')},
      {"label length one too large", with_byte(good, 3, 0x20)},
      {"x25519 length 00 00 00 21", with_byte(good, 54, 0x21)},
      {"x25519 length 31", with_byte(good, 54, 0x1f)},
      {"ed25519 length 33", with_byte(good, 90, 0x21)},
      {"first key 33 bytes, lengths adding up", long_first},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(decode_account_public_keys(c.input), CoreError::malformed())) << c.what;
  }
}

TEST(AccountFingerprint, MatchesTheFixtureInItsTextForm) {
  std::string text = account_fingerprint(fixture_keys());
  EXPECT_EQ(text, kFingerprint);
  ASSERT_EQ(text.size(), kFingerprintSize);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A group and its space take six characters, so the spaces fall at 5, 11 and so on up to 65,
    // and the text ends with a digit.
    if (i % 6 == 5) {
      EXPECT_EQ(text[i], ' ') << i;
    } else {
      EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << i;
    }
  }
}

TEST(AccountFingerprint, GroupsAreFiveDigitsOfEachPieceModuloOneHundredThousand) {
  struct Case {
    const char* piece;
    const char* group;
  };
  // A piece is five bytes read as one number, most significant first. ffffffffff is 1099511627775,
  // which leaves 27775; 270f is 9999 and needs a leading zero to fill its group. 1869f and 186a0
  // lie on either side of the wrap at 100000.
  const Case cases[] = {
      {"0000000000", "00000"}, {"000000270f", "09999"},
      {"ffffffffff", "27775"}, {"00000186a0", "00000"},  // exactly 100000
      {"000001869f", "99999"},
  };
  for (const auto& c : cases) {
    ByteArray<detail::kFingerprintStreamSize> stream{};
    Bytes piece = hex(c.piece);
    // Groups take five bytes of the stream but six characters of the text, so the sixth starts at
    // byte 25 and at character 30.
    std::copy(piece.begin(), piece.end(), stream.begin() + 25);  // the sixth group
    std::string text = detail::fingerprint_text(stream);
    EXPECT_EQ(text.substr(30, 5), c.group) << c.piece;
    // The pieces left at zero must still print as full groups, untouched by the sixth.
    EXPECT_EQ(text.substr(0, 11), "00000 00000");
  }
}

// Each variant flips a single bit in one field, at its first or last byte, so a field left out of
// the hash or cut short at that end would give the same fingerprint as the base.
TEST(AccountFingerprint, CoversTheUserIdAndBothKeys) {
  const std::string base = account_fingerprint(fixture_keys());
  AccountPublicKeys other_user = fixture_keys();
  other_user.user_id[15] ^= 1;
  AccountPublicKeys other_x = fixture_keys();
  other_x.x25519_public[0] ^= 1;
  AccountPublicKeys other_ed = fixture_keys();
  other_ed.ed25519_public[31] ^= 0x80;
  EXPECT_NE(account_fingerprint(other_user), base);
  EXPECT_NE(account_fingerprint(other_x), base);
  EXPECT_NE(account_fingerprint(other_ed), base);
  // Equal input gives equal text, so the differences above come from the flipped bits and not from
  // chance.
  EXPECT_EQ(account_fingerprint(fixture_keys()), base);
}

}  // namespace
}  // namespace lockwren::core::account_public_keys_test
