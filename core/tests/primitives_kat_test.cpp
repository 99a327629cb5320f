// Known-answer tests of the primitives against the published vectors.
#include <lockwren/core/primitives.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_data.hpp"

namespace lockwren::core::primitives_kat_test {
namespace {

using namespace primitives;
using testing::hex;
using testing::read_kat_records;

TEST(Hkdf, MatchesRfc5869Cases) {
  auto records = read_kat_records("hkdf-sha256-rfc5869.txt", '=');
  // A fixed count keeps the loop from passing with nothing checked if the records are not read as
  // expected.
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    Bytes ikm = hex(r.at("IKM")), salt = hex(r.at("salt")), info = hex(r.at("info"));
    Key32 prk = hkdf_extract(salt, ikm);
    EXPECT_EQ(to_hex(prk), r.at("PRK"));
    // The output length is taken from the size of the buffer, so it has to be allocated with L
    // bytes beforehand.
    Bytes okm(std::stoul(r.at("L")));
    // The salt comes third here but first in hkdf_extract. All inputs are byte strings, so swapped
    // arguments would compile and show up only as a wrong OKM.
    hkdf_sha256(ikm, info, salt, okm);
    EXPECT_EQ(to_hex(okm), r.at("OKM"));
  }
}

TEST(Blake3, MatchesReferenceVectorsInAllModes) {
  auto doc = nlohmann::json::parse(testing::read_test_file("blake3-test-vectors.json"));
  // The key is used as the text's own bytes through as_bytes, not decoded from hex like the
  // expected outputs.
  std::string key = doc.at("key");
  std::string context = doc.at("context_string");
  ASSERT_GT(doc.at("cases").size(), 10u);
  for (const auto& c : doc.at("cases")) {
    std::size_t len = c.at("input_len");
    Bytes input(len);
    // Counts 0 to 250 and starts again. 251 shares no factor with BLAKE3's 64-byte blocks or
    // 1024-byte chunks, so neighbouring ones get different content and mixing up their order would
    // show.
    for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
    Bytes want_hash = hex(c.at("hash").get<std::string>());
    Bytes want_keyed = hex(c.at("keyed_hash").get<std::string>());
    Bytes want_derive = hex(c.at("derive_key").get<std::string>());
    SCOPED_TRACE(len);

    // Sized to the vector's extended output. The fixed-size functions must return its first 32
    // bytes, which is checked for each of the three modes.
    Bytes out(want_hash.size());
    blake3_xof(input, out);
    EXPECT_EQ(out, want_hash);
    EXPECT_EQ(to_hex(blake3(input)), to_hex(ByteView(want_hash).first(32)));

    blake3_keyed_xof(as_bytes(key), input, out);
    EXPECT_EQ(out, want_keyed);
    EXPECT_EQ(to_hex(blake3_keyed(as_bytes(key), input)), to_hex(ByteView(want_keyed).first(32)));

    blake3_derive_key_xof(context, input, out);
    EXPECT_EQ(out, want_derive);
    EXPECT_EQ(to_hex(blake3_derive_key(context, input)), to_hex(ByteView(want_derive).first(32)));

    // Fed in uneven pieces, the incremental hasher agrees.
    Blake3Hasher h;
    // The offset sets the piece size: 1, 2, 4, 8 and so on up to 512 bytes, then 24 at offset
    // 1023, so pieces cross block and chunk boundaries. At length 0 the loop does not run and the
    // hasher is finalized without an update.
    for (std::size_t off = 0; off < len;) {
      std::size_t n = std::min<std::size_t>(len - off, 1 + off % 1000);
      h.update(ByteView(input).subspan(off, n));
      off += n;
    }
    EXPECT_EQ(to_hex(h.finalize()), to_hex(ByteView(want_hash).first(32)));
  }
}

// Sorts the vector file's records by the fields they contain: the one with ikmE holds the setup
// values, those with a sequence number are the encryptions, kept in file order.
class HpkeRfc9180 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto records = read_kat_records("hpke-rfc9180-x25519-sha256-chacha20poly1305-base.txt", ':');
    for (auto& r : records) {
      if (r.count("ikmE")) setup = r;
      if (r.count("sequence number")) encryptions.push_back(r);
    }
  }
  testing::KatRecord setup;
  std::vector<testing::KatRecord> encryptions;
};

TEST_F(HpkeRfc9180, DerivesTheKeyPairsOfTheVector) {
  // A key pair is a pure function of its input keying material, so secret and public key can both
  // be compared with the vector.
  HpkeKeyPair eph = hpke_derive_key_pair(hex(setup.at("ikmE")));
  EXPECT_EQ(to_hex(eph.secret), setup.at("skEm"));
  EXPECT_EQ(to_hex(eph.public_key), setup.at("pkEm"));
  HpkeKeyPair rcpt = hpke_derive_key_pair(hex(setup.at("ikmR")));
  EXPECT_EQ(to_hex(rcpt.secret), setup.at("skRm"));
  EXPECT_EQ(to_hex(rcpt.public_key), setup.at("pkRm"));
}

TEST_F(HpkeRfc9180, SetupSealAndOpenMatchEveryEncryption) {
  ASSERT_EQ(encryptions.size(), 6u);
  // Passing ikmE fixes the ephemeral key pair, without which enc and all values derived from it
  // would not match the vector.
  auto sender = hpke_setup_sender(hex(setup.at("pkRm")), hex(setup.at("info")), hex(setup.at("ikmE")));
  ASSERT_TRUE(sender);
  EXPECT_EQ(to_hex(sender->enc), setup.at("enc"));
  EXPECT_EQ(to_hex(sender->shared_secret), setup.at("shared_secret"));
  EXPECT_EQ(to_hex(sender->context.key), setup.at("key"));
  EXPECT_EQ(to_hex(sender->context.base_nonce), setup.at("base_nonce"));

  auto receiver = hpke_setup_receiver(hex(setup.at("skRm")), sender->enc, hex(setup.at("info")));
  ASSERT_TRUE(receiver);
  // The receiver gets only its secret key, enc and info, and has to arrive at the sender's key
  // from them.
  EXPECT_EQ(receiver->key, sender->context.key);

  for (const auto& e : encryptions) {
    // The sequence number goes into each call instead of being counted by the context, so the
    // records may skip numbers. Sealing and opening must use the same one, because the nonce
    // depends on it.
    std::uint64_t seq = std::stoull(e.at("sequence number"));
    SCOPED_TRACE(seq);
    Bytes ct = sender->context.seal(hex(e.at("aad")), hex(e.at("pt")), seq);
    EXPECT_EQ(to_hex(ct), e.at("ct"));
    auto pt = receiver->open(hex(e.at("aad")), ct, seq);
    ASSERT_TRUE(pt);
    EXPECT_EQ(to_hex(*pt), e.at("pt"));
  }
}

TEST_F(HpkeRfc9180, SingleShotOpenOfTheFirstEncryption) {
  const auto& first = encryptions.at(0);
  // Takes no sequence number, so it fits only the first message of a context. It repeats the
  // receiver setup and the opening in one call.
  auto pt = hpke_open(hex(setup.at("skRm")), hex(setup.at("enc")), hex(setup.at("info")), hex(first.at("aad")),
                      hex(first.at("ct")));
  ASSERT_TRUE(pt);
  EXPECT_EQ(to_hex(*pt), first.at("pt"));

  Bytes tampered = hex(first.at("ct"));
  // The last byte belongs to the Poly1305 tag at the end of the ciphertext. One changed bit there
  // must give kOpenFailed and no plaintext.
  tampered.back() ^= 1;
  auto bad = hpke_open(hex(setup.at("skRm")), hex(setup.at("enc")), hex(setup.at("info")), hex(first.at("aad")),
                       tampered);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), HpkeError::kOpenFailed);
}

}  // namespace
}  // namespace lockwren::core::primitives_kat_test
