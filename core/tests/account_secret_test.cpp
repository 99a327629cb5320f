// Account secret: its key pairs, the sealed copies and the recovery wrap.
// Fixtures come from RFC 7748 and RFC 8032 keys and an independent HKDF and
// BLAKE3; the plaintext layout is checked by opening a wrap with the raw
// envelope function.
#include <lockwren/core/account_secret.hpp>

#include <lockwren/core/encoder.hpp>
#include <lockwren/core/envelope.hpp>

#include <gtest/gtest.h>

#include "core_result.hpp"
#include "test_data.hpp"

namespace lockwren::core::account_secret_test {
namespace {

using testing::fails_with;
using testing::hex;

// Checks how a 64-byte account secret is generated, turned into public keys, sealed under a
// password key or a recovery code, and opened again. fixture_secret and kPlaintextHex hold the
// same two keys, one as an object and one as the bytes that get sealed, so tests can compare
// either side with the other. seal_copy makes the password copies, also around broken plaintexts.
// Refusals sit in tables that pair an input with its expected error.
const std::string kSecretHex =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"   // RFC 7748 Alice
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";  // RFC 8032 test 1
// Three fields, each a 4-byte big-endian length and its bytes: 4 + 36 + 4 + 32 + 4 + 32 = 112. The
// keys start at offsets 44 and 80, and the tests below cut there, so a new layout must be carried
// into them.
const std::string kPlaintextHex = std::string() +
                                  "00000024"
                                  "6c6f636b7772656e2f76312f6163636f756e742d7365637265742d706c61696e74657874"
                                  "00000020"
                                  "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"
                                  "00000020"
                                  "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

const ByteArray<16> kUser = to_array<16>(hex("404142434445464748494a4b4c4d4e4f"));

AccountSecret fixture_secret() {
  AccountSecret s;
  s.bytes = SecretArray<64>(to_array<64>(hex(kSecretHex)));
  return s;
}

RecoveryCode fixture_recovery() { return RecoveryCode(to_array<16>(hex("000102030405060708090a0b0c0d0e0f"))); }

Key32 fixture_kek() { return Key32(to_array<32>(hex(std::string(64, '7')))); }

// A password copy around any plaintext, as the account operations seal it.
Bytes seal_copy(ByteView plaintext, const ByteArray<16>& user, const Key32& key,
                std::string_view label = labels::kAccountSecret) {
  // The fixed seed gives the same nonce on every call, so equal arguments give equal copies. Label
  // and user go in as associated data, and opening must rebuild the same bytes.
  SeededRandom random(7);
  return seal_symmetric(key, account_secret_aad(label, user), random.array<24>(), plaintext);
}

TEST(AccountSecret, NewSecretIsTwoDrawsInOrder) {
  // Two generators with one seed yield the same stream, so same predicts what random hands out.
  // Swapped halves would fail here.
  SeededRandom random(1), same(1);
  AccountSecret secret = new_account_secret(random);
  ByteArray<32> first = same.array<32>();
  ByteArray<32> second = same.array<32>();
  EXPECT_EQ(to_hex(secret.x25519_secret()), to_hex(first));
  EXPECT_EQ(to_hex(secret.signing_seed()), to_hex(second));
  EXPECT_NE(new_account_secret(random), secret);
}

TEST(AccountSecret, KeysFollowFromTheTwoHalves) {
  AccountPublicKeys keys = account_keys_from_secret(fixture_secret(), kUser);
  EXPECT_EQ(to_hex(keys.x25519_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(keys.ed25519_public), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(keys.user_id, kUser);
  EXPECT_EQ(account_keys_from_secret(fixture_secret(), kUser), keys);

  AccountSecret other_seed = fixture_secret();
  // Byte 40 lies in the second half (32 to 63), the signing seed, so the X25519 key must stay as
  // it was.
  other_seed.bytes[40] ^= 1;
  AccountPublicKeys changed = account_keys_from_secret(other_seed, kUser);
  EXPECT_EQ(changed.x25519_public, keys.x25519_public);
  EXPECT_NE(changed.ed25519_public, keys.ed25519_public);
}

TEST(AccountSecret, AssociatedDataOfBothCopies) {
  EXPECT_EQ(to_hex(account_secret_aad(labels::kAccountSecret, kUser)),
            "0000001a6c6f636b7772656e2f76312f6163636f756e742d736563726574"
            "404142434445464748494a4b4c4d4e4f");
  EXPECT_EQ(to_hex(account_secret_aad(labels::kRecoveryWrap, kUser)),
            "000000196c6f636b7772656e2f76312f7265636f766572792d77726170"
            "404142434445464748494a4b4c4d4e4f");
}

TEST(AccountSecret, PasswordCopyOpensToTheSecret) {
  Bytes copy = seal_copy(hex(kPlaintextHex), kUser, fixture_kek());
  ASSERT_EQ(copy.size(), kSealedAccountSecretSize);
  auto opened = open_account_secret(copy, kUser, fixture_kek());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, fixture_secret());
}

TEST(AccountSecret, RecoveryWrapHasThePlaintextLayoutAndOpensAgain) {
  SeededRandom random(3);
  Bytes wrap = wrap_account_secret_for_recovery(fixture_secret(), kUser, fixture_recovery(), random);
  ASSERT_EQ(wrap.size(), kSealedAccountSecretSize);
  // The raw envelope function shows the sealed bytes themselves. A round trip alone would still
  // pass if writer and reader changed the layout together.
  auto plaintext = open_symmetric(recovery_kek(fixture_recovery()), account_secret_aad(labels::kRecoveryWrap, kUser),
                                  wrap);
  ASSERT_TRUE(plaintext) << plaintext.error();
  EXPECT_EQ(to_hex(plaintext->view()), kPlaintextHex);

  auto opened = open_recovery_wrap(wrap, kUser, fixture_recovery());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, fixture_secret());
  Bytes again = wrap_account_secret_for_recovery(fixture_secret(), kUser, fixture_recovery(), random);
  EXPECT_NE(again, wrap) << "a fresh nonce each time";
}

TEST(AccountSecret, CopiesOpenOnlyWithTheirOwnKeyLabelAndUser) {
  SeededRandom random(4);
  Bytes password_copy = seal_copy(hex(kPlaintextHex), kUser, fixture_kek());
  Bytes wrap = wrap_account_secret_for_recovery(fixture_secret(), kUser, fixture_recovery(), random);
  ByteArray<16> other_user = kUser;
  other_user[0] ^= 1;
  RecoveryCode other_recovery = fixture_recovery();
  other_recovery[15] ^= 1;
  // The recovery wrap under the right key but the password label still fails.
  Key32 recovery_key = recovery_kek(fixture_recovery());
  struct Case {
    const char* what;
    CoreResult<AccountSecret> result;
  };
  // The first two cases get both key and label wrong; the third has the right key and so isolates
  // the label. The error is the same throughout: a caller does not learn whether key, label or
  // user was at fault.
  const Case cases[] = {
      {"password copy as recovery wrap", open_recovery_wrap(password_copy, kUser, fixture_recovery())},
      {"recovery wrap as password copy", open_account_secret(wrap, kUser, fixture_kek())},
      {"recovery wrap with the password label", open_account_secret(wrap, kUser, recovery_key)},
      {"password copy for another user", open_account_secret(password_copy, other_user, fixture_kek())},
      {"recovery wrap for another user", open_recovery_wrap(wrap, other_user, fixture_recovery())},
      {"another recovery code", open_recovery_wrap(wrap, kUser, other_recovery)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(c.result, CoreError::decrypt_failed())) << c.what;
  }
}

// The copies are sealed with the right key, label and user, so authentication succeeds and only
// the check of the plaintext's shape can refuse them.
TEST(AccountSecret, PlaintextOfAnyOtherShapeIsMalformed) {
  const Bytes good = hex(kPlaintextHex);
  Bytes longer = good;
  longer.push_back(0);
  Bytes wrong_label;
  {
    // Well-formed fields, but this label has 26 bytes in place of 36, so the plaintext is 102
    // bytes long. put_bytes writes the length fields anew, which is why only the raw keys are cut
    // out.
    Encoder e = begin_payload(labels::kAccountSecret);
    e.put_bytes(ByteView(good).subspan(44, 32));
    e.put_bytes(ByteView(good).subspan(80, 32));
    wrong_label = std::move(e).finish();
  }
  Bytes short_field = good;
  // The total stays at 112 bytes, so a size check can't catch this. A reader that believed the 31
  // would take its next length from offset 75 and get 0x2a000000.
  short_field[43] = 31;  // first key length 31, one byte too few after it
  struct Case {
    const char* what;
    Bytes plaintext;
  };
  const Case cases[] = {
      {"111 bytes", Bytes(good.begin(), good.end() - 1)},
      {"113 bytes", longer},
      {"the associated-data label", wrong_label},
      {"a key length field of 31", short_field},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    Bytes copy = seal_copy(c.plaintext, kUser, fixture_kek());
    EXPECT_TRUE(fails_with(open_account_secret(copy, kUser, fixture_kek()), CoreError::malformed())) << c.what;
  }
}

TEST(AccountSecret, EnvelopeErrorsPassUnchanged) {
  Bytes copy = seal_copy(hex(kPlaintextHex), kUser, fixture_kek());
  Bytes version_two = copy;
  version_two[0] = 2;
  Bytes kind_four = copy;
  kind_four[1] = 4;
  struct Case {
    const char* what;
    Bytes envelope;
    CoreError error;
  };
  const Case cases[] = {
      {"empty", {}, CoreError::malformed()},
      {"41 bytes", Bytes(copy.begin(), copy.begin() + 41), CoreError::malformed()},
      {"version 2", version_two, CoreError::unknown_version(2)},
      {"kind 4", kind_four, CoreError::unknown_algorithm(4)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(open_account_secret(c.envelope, kUser, fixture_kek()), c.error)) << c.what;
    // The copy is sealed under the password key, so decrypting it here would end in
    // decrypt_failed. The header's own error has to come first.
    EXPECT_TRUE(fails_with(open_recovery_wrap(c.envelope, kUser, fixture_recovery()), c.error)) << c.what;
  }
}

TEST(AccountSecret, RecoveryCheckIsTheDerivedKeyOfTheWholeSecret) {
  EXPECT_EQ(to_hex(recovery_check(fixture_secret())),
            "d568e7e4327d708caf09d499433826d7a59ae1d78d28ff4a716d6a6157379e1d");
  AccountSecret other = fixture_secret();
  // Byte 63 is the last of the signing seed; a check value derived from the X25519 half alone
  // would not change.
  other.bytes[63] ^= 1;
  EXPECT_NE(recovery_check(other), recovery_check(fixture_secret()));
}

}  // namespace
}  // namespace lockwren::core::account_secret_test
