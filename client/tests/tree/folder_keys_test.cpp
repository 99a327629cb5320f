// The folder key ring opened from the newest grant to this account and
// checked against the chain.
#include <lockwren/client/tree/folder_keys.hpp>

#include <gtest/gtest.h>

#include "chain_support.hpp"

namespace lockwren::client::tree::folder_keys_test {
namespace {

using namespace testing;

// Returns a copy, so a test can drop an entry without changing the folder.
KeyMap directory_of(const TestFolder& folder) { return KeyMap(folder.directory.begin(), folder.directory.end()); }

// Leaves owner_grant unset, so the ring can be opened only through grants in the chain unless a
// test adds one.
wire::FolderInfo info_of(const TestFolder& folder) {
  wire::FolderInfo info;
  info.folder_id = folder.folder_id;
  info.ring_blob = folder.sealed_ring;
  return info;
}

// Compares only the keys, in order; the append keys and the folder id are not looked at.
bool same_ring(const core::FolderKeyRing& a, const core::FolderKeyRing& b) {
  // Must come first, as the loop indexes both lists by the length of a.
  if (a.keys.size() != b.keys.size()) return false;
  for (std::size_t i = 0; i < a.keys.size(); ++i) {
    if (!(a.keys[i].key == b.keys[i].key)) return false;
  }
  return true;
}

TEST(FolderKeys, MemberOpensTheRingThroughItsGrant) {
  core::SeededRandom random(41);
  core::testing::SharedFolder shared = core::testing::new_shared_folder(random);
  TestFolder& folder = shared.folder;
  const std::vector<VerifiedLink> links = chain_of(folder);
  auto keys = open_folder_keys(links, folder.state, info_of(folder), shared.alice.user_id, shared.alice.secret,
                               directory_of(folder), folder.owner.keys);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_TRUE(same_ring(keys->ring, folder.ring));
  EXPECT_EQ(keys->sharer, folder.owner.user_id);
  EXPECT_EQ(keys->grant.recipient, shared.alice.user_id);

  // Each refused case below changes one input of the successful call above, so the expected text
  // belongs to that change alone.
  wire::FolderInfo substituted = info_of(folder);
  // One flipped bit in the last byte. The grant itself is untouched, so the refusal must name the
  // wrong ring and not a failed decryption.
  substituted.ring_blob.back() ^= 1;
  KeyMap no_owner = directory_of(folder);
  // The owner is the sharer here, so without this entry there is no key to check the grant with.
  no_owner.erase(folder.owner.user_id);
  // Serves two cases: as an account the chain has no grant for, and as the wrong secret under
  // Alice's user id.
  const TestAccount stranger = core::testing::make_account(0x09, random);
  const struct {
    const char* what;
    wire::FolderInfo info;
    KeyMap trusted;
    UserId who;
    const core::AccountSecret* secret;
    std::string text;
  } refused[] = {
      {"a substituted ring blob", substituted, directory_of(folder), shared.alice.user_id, &shared.alice.secret,
       std::string(kOtherRingText)},
      {"an unknown sharer", info_of(folder), no_owner, shared.alice.user_id, &shared.alice.secret,
       "De deler van de mapsleutel is onbekend."},
      {"no grant for this account", info_of(folder), directory_of(folder), stranger.user_id, &stranger.secret,
       std::string(kNoGrantText)},
      {"a grant the account's secret does not open", info_of(folder), directory_of(folder), shared.alice.user_id,
       &stranger.secret, "De mapsleutel opent niet (ontcijferen mislukt)."},
  };
  for (const auto& c : refused) {
    auto result = open_folder_keys(links, folder.state, c.info, c.who, *c.secret, c.trusted, folder.owner.keys);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), integrity_error(c.text)) << c.what;
  }
}

TEST(FolderKeys, NewestGenerationWinsAndAnOldGrantAloneIsRefused) {
  core::SeededRandom random(42);
  core::testing::SharedFolder shared = core::testing::new_shared_folder(random);
  TestFolder& folder = shared.folder;
  // Bob has to leave before the rotation; in the other order the new generation would be shared
  // with him as well.
  folder.membership(folder.owner_device, core::RemoveMember{shared.bob.user_id});
  folder.membership(folder.owner_device, folder.rotate(random));
  const std::vector<VerifiedLink> links = chain_of(folder);

  auto alice = open_folder_keys(links, folder.state, info_of(folder), shared.alice.user_id, shared.alice.secret,
                                directory_of(folder), folder.owner.keys);
  ASSERT_TRUE(alice) << alice.error();
  EXPECT_EQ(alice->grant.generation, 2u);
  EXPECT_TRUE(same_ring(alice->ring, folder.ring));

  // The chain still holds Bob's grant from before the rotation, so the error is the one for an old
  // generation, not the one for no grant.
  auto bob = open_folder_keys(links, folder.state, info_of(folder), shared.bob.user_id, shared.bob.secret,
                              directory_of(folder), folder.owner.keys);
  ASSERT_FALSE(bob);
  EXPECT_EQ(bob.error(), integrity_error(kOldGenerationText));

  // Only the rotation link is passed, while the state is still that of the whole chain.
  auto from_anchor = open_folder_keys(std::span(links).last(1), folder.state, info_of(folder), shared.alice.user_id,
                                      shared.alice.secret, directory_of(folder), folder.owner.keys);
  ASSERT_TRUE(from_anchor) << "the rotation's grants alone open the ring on an anchor load";
}

TEST(FolderKeys, OwnerGrantCountsOnlyForTheOwnerBoundToTheGenesis) {
  core::SeededRandom random(43);
  TestFolder folder = core::testing::new_test_folder(random);
  // Must be made before the content link below: grant_to binds the grant to the folder's current
  // seq, and one made later would name seq 2.
  const core::ShareGrant owner_grant = folder.grant_to(folder.owner.keys, random);  // at seq 1
  // Adds a second link, so that last(1) below leaves the genesis out.
  folder.content(folder.owner_device, random);
  const std::vector<VerifiedLink> links = chain_of(folder);
  wire::FolderInfo info = info_of(folder);
  // The owner's grant comes beside the chain in the folder info, not in a link, which is why it
  // needs its own tie to the genesis.
  info.owner_grant = core::signed_share_grant_bytes(owner_grant);

  auto owner = open_folder_keys(links, folder.state, info, folder.owner.user_id, folder.owner.secret,
                                directory_of(folder), folder.owner.keys);
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(owner->sharer, folder.owner.user_id);

  // Every refusal below gives this same error: an owner grant that does not count is treated as if
  // there were none.
  const ClientError none = integrity_error(kNoGrantText);
  EXPECT_EQ(open_folder_keys(std::span(links).last(1), folder.state, info, folder.owner.user_id, folder.owner.secret,
                             directory_of(folder), folder.owner.keys)
                .error(),
            none)
      << "bound to link 1, which an anchor load does not give";
  // With no links there is no genesis to compare with, and the empty span has to be refused
  // without reading a first element.
  EXPECT_EQ(open_folder_keys({}, folder.state, info, folder.owner.user_id, folder.owner.secret, directory_of(folder),
                             folder.owner.keys)
                .error(),
            none);
  // Only the last argument differs; the user id, the secret and the grant are still the owner's.
  const TestAccount other = core::testing::make_account(0x05, random);
  EXPECT_EQ(open_folder_keys(links, folder.state, info, folder.owner.user_id, folder.owner.secret, directory_of(folder),
                             other.keys)
                .error(),
            none)
      << "not used when the account is not the owner";

  // A copy at the same seq as folder, so the new grant has the right recipient and differs in the
  // seq it is bound to.
  core::testing::TestFolder later = folder;
  const core::ShareGrant wrong_seq = later.grant_to(later.owner.keys, random);  // at seq 2
  info.owner_grant = core::signed_share_grant_bytes(wrong_seq);
  EXPECT_EQ(open_folder_keys(links, folder.state, info, folder.owner.user_id, folder.owner.secret, directory_of(folder),
                             folder.owner.keys)
                .error(),
            none)
      << "an owner grant bound to another seq";
  // Three bytes are too short to decode as a grant, and this too must end in the no-grant error
  // rather than an exception.
  info.owner_grant = core::Bytes{1, 2, 3};
  EXPECT_EQ(open_folder_keys(links, folder.state, info, folder.owner.user_id, folder.owner.secret, directory_of(folder),
                             folder.owner.keys)
                .error(),
            none);
}

}  // namespace
}  // namespace lockwren::client::tree::folder_keys_test
