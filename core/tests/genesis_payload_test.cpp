// Genesis payloads: field layout, round trip and strict decoding.
#include <lockwren/core/genesis_payload.hpp>

#include <gtest/gtest.h>

#include "chain_fixture.hpp"
#include "core_result.hpp"
#include "test_data.hpp"

namespace lockwren::core::genesis_payload_test {
namespace {

using testing::fails_with;
using testing::hex;

// Starts a new generator with seed 12 on each call, so the payload does not depend on which tests
// ran before.
GenesisPayload fixture_payload() {
  SeededRandom random(12);
  return testing::genesis_payload_for(testing::new_test_folder(random));
}

// Takes its input by value, so `good` stays intact for the next row. `at` is not checked and must
// lie inside the input.
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

// Offsets of the length prefixes in a genesis payload with a device
// certificate: label 31, keys 4 + 123, certificate 4 + 174, append 4 + 173.
constexpr std::size_t kKeysLength = 31;
// Each offset points at a field's four-byte length, not at its content, and builds on the one
// before: 31, 158, 336, 513, with 549 as the total. Changing one record size moves everything
// after it.
constexpr std::size_t kCertLength = kKeysLength + 4 + 123;
constexpr std::size_t kAppendLength = kCertLength + 4 + 174;
constexpr std::size_t kRingLength = kAppendLength + 4 + 173;
constexpr std::size_t kGenesisSize = kRingLength + 4 + 32;

TEST(GenesisPayload, LaysOutLabelInnerRecordsAndRingHash) {
  const GenesisPayload payload = fixture_payload();
  const Bytes bytes = genesis_payload(payload);
  ASSERT_EQ(bytes.size(), kGenesisSize);
  const Bytes expected = hex(
      "0000001b"
      "6c6f636b7772656e2f76312f67656e657369732d7061796c6f6164"
      "0000007b");
  EXPECT_EQ(to_hex(ByteView(bytes).first(kKeysLength + 4)), to_hex(expected));
  // The inner records must appear exactly as their own encoders write them, so a change to one of
  // those encodings also changes the genesis payload.
  EXPECT_EQ(to_hex(ByteView(bytes).subspan(kKeysLength + 4, 123)),
            to_hex(account_public_keys_payload(payload.owner_keys)));
  EXPECT_EQ(to_hex(ByteView(bytes).subspan(kCertLength, 4)), "000000ae");
  EXPECT_EQ(to_hex(ByteView(bytes).subspan(kCertLength + 4, 174)),
            to_hex(signed_writer_cert_bytes(payload.owner_cert)));
  EXPECT_EQ(to_hex(ByteView(bytes).subspan(kAppendLength, 4)), "000000ad");
  EXPECT_EQ(to_hex(ByteView(bytes).subspan(kAppendLength + 4, 173)),
            to_hex(append_key_cert_bytes(payload.append_cert)));
  // Taking everything up to the end also shows that nothing follows the 32 bytes of the ring hash.
  EXPECT_EQ(to_hex(ByteView(bytes).subspan(kRingLength)), "00000020" + to_hex(payload.ring_hash));
}

TEST(GenesisPayload, DecodesBackToTheSameRecordAndBytes) {
  const GenesisPayload payload = fixture_payload();
  const Bytes bytes = genesis_payload(payload);
  auto decoded = decode_genesis_payload(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, payload);
  // Encoding again must return the input bytes, which equality of the records alone would not
  // show.
  EXPECT_EQ(genesis_payload(*decoded), bytes);
}

TEST(GenesisPayload, AnAppKeyOwnerCertificateRoundTrips) {
  SeededRandom random(13);
  testing::TestFolder folder = testing::new_test_folder(random);
  GenesisPayload payload = testing::genesis_payload_for(folder);
  payload.owner_cert = testing::make_writer(folder.owner, 0xa1, random, WriterKind::AppKey, 2, folder.folder_id).cert;
  const Bytes bytes = genesis_payload(payload);
  // This certificate takes 190 bytes where the device certificate takes 174, for a total of 565.
  // The append and ring offsets above therefore do not hold here, and the decoder has to follow
  // the length it reads.
  EXPECT_EQ(bytes.size(), kGenesisSize + 16);
  auto decoded = decode_genesis_payload(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, payload);
}

TEST(GenesisPayload, DecoderRefusesEveryDeviationAsMalformed) {
  const Bytes good = genesis_payload(fixture_payload());
  Bytes ring_of_33 = with_byte(good, kRingLength + 3, 33);
  // With the extra byte, the length 33 agrees with what remains; only the rule that a ring hash is
  // 32 bytes can refuse it.
  ring_of_33.push_back(0);
  struct Case {
    const char* what;
    Bytes input;
  };
  // Lengths are big-endian, so + 3 changes the lowest byte and + 0 the highest: 0x7f there claims
  // 2130706555 bytes. A keys length of 122 makes the next length start one byte early, at 157. The
  // kind byte is at 221, past the certificate's length, its label of 4 + 23 bytes and 32 more.
  const Case cases[] = {
      {"only the label", Bytes(good.begin(), good.begin() + kKeysLength)},
      {"label of the membership payload length", with_byte(good, 3, 30)},
      {"label differs in one byte", with_byte(good, 10, 'X')},
      {"keys field one byte short", with_byte(good, kKeysLength + 3, 122)},
      {"keys field longer than what remains", with_byte(good, kKeysLength, 0x7f)},
      {"certificate of a broken kind", with_byte(good, kCertLength + 4 + 4 + 23 + 32, 9)},
      {"append certificate one byte short", with_byte(good, kAppendLength + 3, 172)},
      {"ring hash prefixed 31", with_byte(good, kRingLength + 3, 31)},
      {"ring hash prefixed 33 with 33 bytes", ring_of_33},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(decode_genesis_payload(c.input), CoreError::malformed())) << c.what;
  }
}

}  // namespace
}  // namespace lockwren::core::genesis_payload_test
