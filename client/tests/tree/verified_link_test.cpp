// The first check of every fetched link, the hash index and the genesis parse.
#include <lockwren/client/tree/verified_link.hpp>

#include <gtest/gtest.h>

#include "chain_support.hpp"

namespace lockwren::client::tree::verified_link_test {
namespace {

using namespace testing;

// Tests the first pass over links fetched from the server, which comes before signatures and
// payloads are judged. verify_fetched_link compares one item with the folder and the previous seq,
// and gives the same error text for the failures tried here. From the verified links in chain
// order, link_hash_index maps each seq to its hash, and parse_genesis splits off the first link
// and decodes its payload.
TEST(LinkCheck, RefusesEveryMisplacedOrMisnamedLinkWithOneText) {
  core::SeededRandom random(1);
  TestFolder folder = core::testing::new_test_folder(random);
  folder.content(folder.owner_device, random);
  // The folder's links start after the genesis, so the first one fits only behind a previous seq
  // of 1.
  const wire::ChangeItem good = item_of(folder.links[0]);  // seq 2
  TestFolder other = core::testing::new_test_folder(random, 0xf1);
  other.content(other.owner_device, random);

  // Edits a fresh copy of the good item, so a case breaks one thing and the next case starts whole
  // again.
  auto with = [&](auto edit) {
    wire::ChangeItem item = good;
    edit(item);
    return item;
  };
  // The previous seq is chosen to isolate the fault. Seq 2 after 0 is a gap, as 1 was due. An item
  // relabelled 3 gets previous 2, so its place is right and only the seq 2 inside the signed
  // change gives it away.
  const struct {
    const char* what;
    wire::ChangeItem item;
    std::uint64_t previous;
  } refused[] = {
      {"a seq skipped", good, 0},
      {"undecodable change", with([](auto& i) { i.signed_change.pop_back(); }), 1},
      {"server seq differs from the change's", with([](auto& i) { i.seq = 3; }), 2},
      {"link of another folder", item_of(other.links[0]), 1},
      {"hash of 31 bytes", with([](auto& i) { i.hash.pop_back(); }), 1},
      {"hash of 33 bytes", with([](auto& i) { i.hash.push_back(0); }), 1},
      {"hash one byte off", with([](auto& i) { i.hash[5] ^= 1; }), 1},
  };
  for (const auto& c : refused) {
    auto link = verify_fetched_link(folder.folder_id, c.previous, c.item);
    ASSERT_FALSE(link) << c.what;
    EXPECT_EQ(link.error(), integrity_error(kBadLinkText)) << c.what;
  }

  auto link = verify_fetched_link(folder.folder_id, 1, good);
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->seq, 2u);
  EXPECT_EQ(link->hash, core::link_hash(folder.links[0].link));
  EXPECT_EQ(link->payload, folder.links[0].payload);

  auto no_payload = verify_fetched_link(folder.folder_id, 1, with([](auto& i) { i.payload.reset(); }));
  EXPECT_TRUE(no_payload) << "payloads are the replay's to judge";
  // The altered change still decodes, but its hash has to be computed again and put in the item;
  // with the old hash the link could be refused for that and the case would say nothing about
  // signatures.
  auto bad_signature = with([](auto& i) { i.signed_change.back() ^= 1; });
  const auto decoded = core::decode_change(bad_signature.signed_change);
  const auto hash = core::link_hash(*decoded);
  bad_signature.hash.assign(hash.begin(), hash.end());
  EXPECT_TRUE(verify_fetched_link(folder.folder_id, 1, bad_signature)) << "signatures are the replay's to judge";
}

TEST(LinkCheck, HashIndexAndGenesisParse) {
  core::SeededRandom random(2);
  TestFolder folder = core::testing::new_test_folder(random);
  folder.content(folder.owner_device, random);
  const std::vector<VerifiedLink> links = chain_of(folder);

  // Without links the last seq is 0, the previous seq that a genesis with seq 1 has to follow.
  const LinkHashIndex empty = link_hash_index({});
  EXPECT_TRUE(empty.hashes.empty());
  EXPECT_EQ(empty.last_seq, 0u);
  const LinkHashIndex index = link_hash_index(links);
  EXPECT_EQ(index.last_seq, 2u);
  EXPECT_EQ(index.hashes.at(1), links[0].hash);
  EXPECT_EQ(index.hashes.at(2), links[1].hash);

  auto parsed = parse_genesis(links);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->rest.size(), 1u);
  // The result points into the caller's links and holds no copy of the genesis, so those links
  // have to outlive it.
  EXPECT_EQ(parsed->genesis, &links[0]);
  EXPECT_EQ(parsed->decoded.owner_keys, folder.owner.keys);
  auto alone = parse_genesis(std::span(links).first(1));
  ASSERT_TRUE(alone);
  EXPECT_TRUE(alone->rest.empty());

  std::vector<VerifiedLink> bare = links;
  bare[0].payload.reset();
  std::vector<VerifiedLink> empty_payload = links;
  empty_payload[0].payload = core::Bytes{};
  // Dropping the genesis puts the seq 2 link in front, whose payload is content and cannot be
  // decoded as a genesis.
  std::vector<VerifiedLink> content_first(links.begin() + 1, links.end());
  // A missing payload and an empty one are told apart: the first has its own text, the second
  // counts as unreadable.
  const struct {
    const char* what;
    std::vector<VerifiedLink> links;
    const char* text;
  } refused[] = {
      {"no links", {}, "De server gaf een lege keten voor deze map."},
      {"genesis without payload", bare, "De genesis van deze map mist haar payload."},
      {"empty genesis payload", empty_payload, "De genesis van deze map is onleesbaar."},
      {"a content payload first", content_first, "De genesis van deze map is onleesbaar."},
  };
  for (const auto& c : refused) {
    auto result = parse_genesis(c.links);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), integrity_error(c.text)) << c.what;
  }
}

}  // namespace
}  // namespace lockwren::client::tree::verified_link_test
