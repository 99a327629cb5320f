// KDF parameters and password keys. The Argon2id output of the fixture comes
// from the argon2 reference command line, the split from an independent
// HKDF. Argon2 runs only at the smallest accepted memory; the upper bounds
// are shown on the parameter check alone.
#include <lockwren/core/password_keys.hpp>

#include <gtest/gtest.h>

#include "core_result.hpp"
#include "kdf_bounds.hpp"
#include "test_data.hpp"

namespace lockwren::core::password_keys_test {
namespace {

using testing::fails_with;
using testing::hex;

// Integers are big-endian. The label has 0x16 = 22 bytes, so the algorithm follows at 4 + 22 = 26.
// Offset 39 is where the salt's length starts; the salt itself begins at 43 and ends the payload
// at 59 bytes.
const std::string kPayloadHex = std::string() +
                                "00000016"
                                "6c6f636b7772656e2f76312f6b64662d706172616d73"  // 0: label
                                "01"                                            // 26: algorithm
                                "00010000"                                      // 27: memory_kib 65536
                                "00000003"                                      // 31: iterations
                                "00000001"                                      // 35: lanes
                                "00000010"
                                "30313233343536373839616263646566";  // 39: salt "0123456789abcdef"

// Uses the lowest accepted memory and iterations to keep the tests that run Argon2 quick. The salt
// equals the one in the fixture, so the expected key bytes further down depend on it too.
KdfParams cheap_params() {
  KdfParams p;
  p.algorithm = 1;
  p.memory_kib = kKdfMinMemoryKib;
  p.iterations = kKdfMinIterations;
  p.lanes = 1;
  p.salt = to_array<16>(as_bytes("0123456789abcdef"));
  return p;
}

Bytes payload_fixture() { return hex(kPayloadHex); }

// Takes the bytes by value, so the caller's good payload stays unchanged from case to case.
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

TEST(KdfParams, PayloadMatchesTheFixture) {
  KdfParams p = cheap_params();
  // With these two values the cheap parameters equal the fixture. They are only encoded and
  // decoded here, so the larger memory costs nothing.
  p.memory_kib = 65536;
  p.iterations = 3;
  Bytes payload = kdf_params_payload(p);
  ASSERT_EQ(payload.size(), kKdfParamsPayloadSize);
  EXPECT_EQ(payload, payload_fixture());
  EXPECT_EQ(*decode_kdf_params(payload), p);
}

// Decoding checks the form alone; whether values can be used is decided by kdf_params_usable.
// Values that derivation refuses, such as algorithm 2, must therefore survive the round trip
// unchanged.
TEST(KdfParams, DecodingGivesBackEveryValueWithoutRangeChecks) {
  KdfParams zeros;
  KdfParams maxed;
  maxed.algorithm = 0xff;
  maxed.memory_kib = 0xffffffff;
  maxed.iterations = 0xffffffff;
  maxed.lanes = 0xffffffff;
  maxed.salt.fill(0xff);
  KdfParams algorithm_two = cheap_params();
  algorithm_two.algorithm = 2;
  for (const KdfParams& p : {zeros, maxed, algorithm_two, cheap_params()}) {
    Bytes payload = kdf_params_payload(p);
    EXPECT_EQ(payload.size(), kKdfParamsPayloadSize);
    auto decoded = decode_kdf_params(payload);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, p);
  }
}

TEST(KdfParams, DecoderRefusesEveryDeviationAsMalformed) {
  const Bytes good = payload_fixture();
  Bytes longer = good;
  longer.push_back(0);
  // "lockwren/v1/kdf-param" with length 21, the rest unchanged.
  Bytes short_label = good;
  // Offset 25 = 4 + 22 - 1 is the last letter of the label. With the length lowered to 21 the
  // later fields still line up, so the record is wrong only in its label text and its total of 58
  // bytes.
  short_label.erase(short_label.begin() + 25);
  short_label[3] = 21;
  struct Case {
    const char* what;
    Bytes input;
  };
  // Offset 42 is the low byte of the salt length, which has to be 16 although the size is fixed. A
  // label length of 23 would take the algorithm byte into the label.
  const Case cases[] = {
      {"three bytes", {0, 0, 0x16}},
      {"58 bytes", Bytes(good.begin(), good.end() - 1)},
      {"60 bytes", longer},
      {"salt length 15", with_byte(good, 42, 15)},
      {"salt length 17", with_byte(good, 42, 17)},
      {"label kdf-param of length 21", short_label},
      {"label differs in its last byte", with_byte(good, 25, 'S')},
      {"label length one too large", with_byte(good, 3, 23)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(decode_kdf_params(c.input), CoreError::malformed())) << c.what;
  }
}

TEST(KdfParams, RangesAreCheckedAtTheirBounds) {
  struct Case {
    const char* what;
    std::uint8_t algorithm;
    std::uint32_t memory_kib, iterations, lanes;
    bool usable;
  };
  // Accepted are algorithm 1, memory from 19456 to 1048576 KiB, 2 to 64 iterations and 1 to 16
  // lanes, bounds included. Each refused row breaks one limit and keeps the other fields valid, so
  // a failure points to a single check.
  const Case cases[] = {
      {"smallest values", 1, 19456, 2, 1, true}, {"largest values", 1, 1048576, 64, 16, true},
      {"memory 19455", 1, 19455, 2, 1, false},   {"memory 1048577", 1, 1048577, 2, 1, false},
      {"iterations 1", 1, 19456, 1, 1, false},   {"iterations 65", 1, 19456, 65, 1, false},
      {"lanes 0", 1, 19456, 2, 0, false},        {"lanes 17", 1, 19456, 2, 17, false},
      {"algorithm 0", 0, 65536, 3, 1, false},    {"algorithm 2", 2, 65536, 3, 1, false},
  };
  for (const auto& c : cases) {
    KdfParams p = cheap_params();
    p.algorithm = c.algorithm;
    p.memory_kib = c.memory_kib;
    p.iterations = c.iterations;
    p.lanes = c.lanes;
    EXPECT_EQ(detail::kdf_params_usable(p), c.usable) << c.what;
    // Accepted rows are not hashed, since the largest would need 1 GiB of memory and 64 passes
    // over it.
    if (!c.usable) {
      // Refused before Argon2 would allocate anything.
      EXPECT_TRUE(fails_with(argon2id_hash(as_bytes("pw"), p), CoreError::key_derivation_failed())) << c.what;
      EXPECT_TRUE(fails_with(derive_password_keys(as_bytes("pw"), p), CoreError::key_derivation_failed())) << c.what;
    }
  }
}

TEST(PasswordKeys, MatchTheReferenceArgon2idAndHkdfSplit) {
  // Checks the stretched key on its own first, so a wrong final key can be traced either to
  // Argon2id or to the split after it.
  auto stretched = argon2id_hash(as_bytes("correct horse"), cheap_params());
  ASSERT_TRUE(stretched) << stretched.error();
  EXPECT_EQ(to_hex(*stretched), "ae4d8c8b713876044c8347c76986a9b5655944aaacfffe9bea4dff9e7b6a1899");

  auto keys = derive_password_keys(as_bytes("correct horse"), cheap_params());
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(to_hex(keys->kek), "ff212954854ce4825d565018317211b88d9b259991ad613ebfaf1f6ad08769e1");
  EXPECT_EQ(to_hex(keys->auth_key), "c8dc83d1e4500e458b1d1b7c5500063189d024f347591fa700c1adfbd8e43e18");
  // Splitting the stretched key by hand gives the same pair, so derive_password_keys adds no other
  // input between the two steps.
  PasswordKeys split = split_password_key(*stretched);
  EXPECT_EQ(split.kek, keys->kek);
  EXPECT_EQ(split.auth_key, keys->auth_key);
}

TEST(PasswordKeys, DependOnTheSaltAndAcceptAnEmptyPasswordAndSixteenLanes) {
  KdfParams sixteen = cheap_params();
  sixteen.lanes = 16;
  // An empty password is valid input, and deriving twice must give equal keys even when the work
  // is divided among 16 lanes.
  auto first = derive_password_keys({}, sixteen);
  auto again = derive_password_keys({}, sixteen);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(first->kek, again->kek);
  EXPECT_EQ(first->auth_key, again->auth_key);
  // Both keys come from one stretched key, so the split has to keep them apart.
  EXPECT_NE(first->kek, first->auth_key);

  KdfParams other_salt = sixteen;
  // Flips a single bit in the last salt byte, so the salt has to be used to its end for both keys
  // to change.
  other_salt.salt[15] ^= 1;
  auto salted = derive_password_keys({}, other_salt);
  ASSERT_TRUE(salted) << salted.error();
  EXPECT_NE(salted->kek, first->kek);
  EXPECT_NE(salted->auth_key, first->auth_key);
}

TEST(PasswordKeys, AlgorithmTwoDecodesButDoesNotDerive) {
  KdfParams p = cheap_params();
  p.algorithm = 2;
  auto decoded = decode_kdf_params(kdf_params_payload(p));
  ASSERT_TRUE(decoded) << decoded.error();
  // The parameters reach derivation by way of the decoder, which accepted them, so the refusal has
  // to come from derivation itself.
  EXPECT_TRUE(fails_with(derive_password_keys(as_bytes("pw"), *decoded), CoreError::key_derivation_failed()));
}

}  // namespace
}  // namespace lockwren::core::password_keys_test
