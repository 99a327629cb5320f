// Membership payloads: every variant's bytes and round trip, strict decoding,
// the pinned account-keys hash and the newest-grant scan.
#include <lockwren/core/membership_payload.hpp>

#include <lockwren/core/primitives.hpp>

#include <gtest/gtest.h>

#include "chain_fixture.hpp"
#include "core_result.hpp"
#include "test_data.hpp"

namespace lockwren::core::membership_payload_test {
namespace {

using testing::fails_with;
using testing::hex;
using testing::id_of;

// Checks the byte form of folder membership changes from both sides: payload structs are encoded
// and compared with hand-built hex, then decoded and encoded again, and damaged bytes must be
// refused. The fixture supplies one grant and two certificates, and the tests embed them in the
// payload variants. Expected bytes start with this constant, a four-byte big-endian length (0x1e,
// 30) followed by the 30-byte label, so the kind byte sits at offset 34. Two smaller groups cover
// the hash over an account's public keys and the scan that keeps one grant per recipient and
// folder.
const std::string kLabelHex =
    "0000001e"
    "6c6f636b7772656e2f76312f6d656d626572736869702d7061796c6f6164";

struct Fixture {
  // Must stay the first member: initialisers run in declaration order, and the ones below draw
  // from it. The fixed seed repeats the same draws on each run, while reordering the members would
  // change the generated keys.
  SeededRandom random{21};
  testing::TestFolder folder = testing::new_test_folder(random);
  testing::TestAccount member = testing::make_account(0x02, random);
  ShareGrant grant = folder.grant_to(member.keys, random);
  AppendKeyCert append_cert = testing::genesis_payload_for(folder).append_cert;
  WriterCert cert = testing::make_writer(member, 0xd2, random).cert;
};

// Works on a by-value copy, so the caller's bytes stay intact and calls can be nested. The index
// is not checked, so at must be below b.size().
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

Bytes appended(Bytes b, ByteView more) {
  b.insert(b.end(), more.begin(), more.end());
  return b;
}

TEST(MembershipPayload, EveryVariantHasItsKindByteAndLayout) {
  Fixture f;
  // Builds the four-byte big-endian length prefix as hex. Just the low 16 bits of the size are
  // written, so it holds up to 65,535 bytes; a size of 174 gives 000000ae.
  auto length = [](const Bytes& b) {
    return to_hex(Bytes{0, 0, static_cast<std::uint8_t>(b.size() >> 8), static_cast<std::uint8_t>(b.size())});
  };
  const Bytes grant = signed_share_grant_bytes(f.grant);
  const Bytes append = append_key_cert_bytes(f.append_cert);
  const Bytes cert = signed_writer_cert_bytes(f.cert);
  const std::string member = to_hex(id_of(0x02));
  const std::string hash = std::string(64, 'c');
  ByteArray<32> hash_bytes{};
  hash_bytes.fill(0xcc);

  struct Case {
    MembershipPayload payload;
    std::string body_hex;
  };
  // Cases follow the order of the variant's alternatives, which the kind check in the loop relies
  // on. Nested grants, certificates and hashes carry a four-byte length, while member and writer
  // ids, the role and the generation stand bare. The fixed prefixes pin sizes: 0xad is 173 bytes
  // of append key certificate, 0xae is 174 bytes of writer certificate.
  const Case cases[] = {
      {AddMember{id_of(0x02), Role::Writer, f.grant, hash_bytes},
       "02" + member + "02" + length(grant) + to_hex(grant) + "00000020" + hash},
      {RemoveMember{id_of(0x02)}, "03" + member},
      {NewGeneration{2, {f.grant, f.grant}, f.append_cert, hash_bytes},
       "04"
       "00000002"
       "00000002" +
           length(grant) + to_hex(grant) + length(grant) + to_hex(grant) + "000000ad" + to_hex(append) + "00000020" +
           hash},
      {NewOwner{id_of(0x02)}, "05" + member},
      {RegisterWriter{f.cert},
       "06"
       "000000ae" +
           to_hex(cert)},
      {RevokeWriter{id_of(0x02), id_of(0xd2)}, "07" + member + to_hex(id_of(0xd2))},
      {NewAppendKey{f.append_cert},
       "08"
       "000000ad" +
           to_hex(append)},
  };
  for (const auto& c : cases) {
    const Bytes bytes = membership_payload(c.payload);
    EXPECT_EQ(to_hex(bytes), kLabelHex + c.body_hex) << c.payload.index();
    auto decoded = decode_link_payload(bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, c.payload);
    // Ties the kind byte to the position in the variant: AddMember has index 0 and kind 2,
    // NewAppendKey index 6 and kind 8. Inserting an alternative in the middle would shift the
    // kinds after it and break stored bytes.
    EXPECT_EQ(membership_kind(*decoded), c.payload.index() + 2);
    EXPECT_EQ(membership_payload(*decoded), bytes);
  }
}

TEST(MembershipPayload, NewGenerationWithoutGrantsDecodesToAnEmptyList) {
  Fixture f;
  const NewGeneration rotation{7, {}, f.append_cert, ByteArray<32>{}};
  auto decoded = decode_link_payload(membership_payload(rotation));
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_TRUE(std::holds_alternative<NewGeneration>(*decoded));
  EXPECT_TRUE(std::get<NewGeneration>(*decoded).grants.empty());
  EXPECT_EQ(std::get<NewGeneration>(*decoded).generation, 7u);
}

TEST(MembershipPayload, AllThreeRolesDecode) {
  Fixture f;
  for (Role role : {Role::Owner, Role::Writer, Role::Viewer}) {
    auto decoded = decode_link_payload(membership_payload(AddMember{id_of(2), role, f.grant, {}}));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(std::get<AddMember>(*decoded).role, role);
  }
}

TEST(MembershipPayload, DecoderRefusesEveryDeviationAsMalformed) {
  Fixture f;
  const Bytes label = hex(kLabelHex);
  const Bytes remove = membership_payload(RemoveMember{id_of(2)});
  const Bytes add = membership_payload(AddMember{id_of(2), Role::Viewer, f.grant, {}});
  const Bytes rotation = membership_payload(NewGeneration{2, {}, f.append_cert, {}});
  // Offset of the grant count: 34 bytes of label field, one kind byte and four generation bytes
  // put it at 39.
  const std::size_t count_at = label.size() + 1 + 4;
  Bytes huge_count = with_byte(
      with_byte(with_byte(with_byte(rotation, count_at, 0xff), count_at + 1, 0xff), count_at + 2, 0xff), count_at + 3,
      0xff);
  // Cuts the payload to 51 bytes, leaving eight after the count. The decoder has to answer
  // malformed for a count of 4,294,967,295 that the remaining input cannot hold.
  huge_count.resize(count_at + 4 + 8, 0);
  Bytes grant_of_wrong_label = add;
  // Steps over the label field, kind, member id, role and grant length (34 + 1 + 16 + 1 + 4 = 56)
  // and flips a bit in byte 5 of the grant itself, at index 61.
  grant_of_wrong_label[label.size() + 1 + 16 + 1 + 4 + 5] ^= 1;
  struct Case {
    const char* what;
    Bytes input;
  };
  // Offsets from the end work because both payloads close with a 32-byte hash: size - 33 is the
  // low byte of its length prefix. Writing 33 there makes the AddMember hash overrun the input,
  // whereas the rotation also gets the extra byte, so its length fits and the refusal must come
  // from the hash not being 32 bytes.
  const Case cases[] = {
      {"ends after the label", label},
      {"kind 0", appended(label, Bytes{0})},
      {"kind 1", with_byte(remove, label.size(), 1)},
      {"kind 9", with_byte(remove, label.size(), 9)},
      {"kind 10", with_byte(remove, label.size(), 10)},
      {"label of the genesis length", with_byte(remove, 3, 27)},
      {"label differs in one byte", with_byte(remove, 20, 'X')},
      {"role 0", with_byte(add, label.size() + 1 + 16, 0)},
      {"role 4", with_byte(add, label.size() + 1 + 16, 4)},
      {"grant with a broken label", grant_of_wrong_label},
      {"keys hash prefixed 33", with_byte(add, add.size() - 33, 33)},
      {"member id one byte short", Bytes(remove.begin(), remove.end() - 1)},
      {"one byte after RemoveMember", appended(remove, Bytes{0})},
      {"one byte after AddMember", appended(add, Bytes{0})},
      {"4,294,967,295 grants then a few bytes", huge_count},
      {"one grant declared, none there", with_byte(rotation, count_at + 3, 1)},
      {"ring hash prefixed 33 with 33 bytes", appended(with_byte(rotation, rotation.size() - 33, 33), Bytes{0})},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(decode_link_payload(c.input), CoreError::malformed())) << c.what;
  }
}

TEST(AccountKeysHash, HashesTheLabelledKeysPayload) {
  Fixture f;
  const AccountPublicKeys keys = f.member.keys;
  // The hashed input is a length-prefixed label and a length-prefixed keys payload: 4 + 29 + 4 +
  // 123 = 160 bytes. Building it by hand pins the hash, since member_keys in a folder state is
  // compared against it.
  const Bytes input = concat_bytes(hex("0000001d"
                                       "6c6f636b7772656e2f76312f6163636f756e742d6b6579732d68617368"
                                       "0000007b"),
                                   account_public_keys_payload(keys));
  ASSERT_EQ(input.size(), 160u);
  EXPECT_EQ(account_keys_hash(keys), primitives::blake3(input));
  EXPECT_EQ(account_keys_hash(keys), account_keys_hash(f.member.keys));

  // Edits a copy and hashes that, so each comparison below differs from the original keys in a
  // single bit.
  auto changed = [&](auto edit) {
    AccountPublicKeys other = keys;
    edit(other);
    return account_keys_hash(other);
  };
  EXPECT_NE(changed([](auto& k) { k.user_id[15] ^= 1; }), account_keys_hash(keys));
  EXPECT_NE(changed([](auto& k) { k.x25519_public[0] ^= 1; }), account_keys_hash(keys));
  // The top bit of the last Ed25519 byte holds the sign of x, so a hash taken over y alone would
  // miss this change.
  EXPECT_NE(changed([](auto& k) { k.ed25519_public[31] ^= 0x80; }), account_keys_hash(keys));
}

TEST(KeepNewestGrant, KeepsTheHighestGenerationForTheRecipientAndFolder) {
  auto grant = [](std::uint8_t recipient, std::uint8_t folder, std::uint32_t generation, std::uint64_t created_ms) {
    ShareGrant g;
    g.recipient = id_of(recipient);
    g.folder_id = id_of(folder);
    g.generation = generation;
    g.created_ms = created_ms;
    return g;
  };
  struct Case {
    const char* what;
    std::vector<ShareGrant> grants;
    std::optional<ShareGrant> kept;
  };
  // The scan replaces the slot only for a strictly higher generation, so 1, 3, 2 ends at 3 and a
  // tie keeps the earlier grant. created_ms is what tells the tied grants apart here. In the third
  // case, foreign grants of generation 5 and 6 stand before and after the match, and generation 1
  // still wins.
  const Case cases[] = {
      {"generations 1, 3, 2", {grant(2, 9, 1, 1), grant(2, 9, 3, 2), grant(2, 9, 2, 3)}, grant(2, 9, 3, 2)},
      {"two of generation 3: the first stays", {grant(2, 9, 3, 1), grant(2, 9, 3, 2)}, grant(2, 9, 3, 1)},
      {"another folder and another recipient never enter",
       {grant(2, 8, 5, 1), grant(3, 9, 5, 2), grant(2, 9, 1, 3), grant(3, 9, 6, 4)},
       grant(2, 9, 1, 3)},
      {"nothing addressed to the user", {grant(3, 9, 1, 1)}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<ShareGrant> slot;
    // The slot carries over from one call to the next and starts empty, so the first matching
    // grant fills it whatever its generation.
    for (const auto& g : c.grants) keep_newest_grant(id_of(2), id_of(9), slot, g);
    EXPECT_EQ(slot, c.kept) << c.what;
  }
}

}  // namespace
}  // namespace lockwren::core::membership_payload_test
