// The membership replay as the loader runs it, the owner history and author
// set, and the owner's notice about a needed rotation.
#include <lockwren/client/tree/membership_replay.hpp>
#include <lockwren/client/tree/unit_view.hpp>

#include <gtest/gtest.h>

#include "chain_support.hpp"

namespace lockwren::client::tree {
namespace {

using namespace testing;

KeyMap directory_of(const TestFolder& folder) {
  return KeyMap(folder.directory.begin(), folder.directory.end());
}

TEST(MembershipReplay, ReplaysTheChainAndTurnsAnyViolationIntoOneText) {
  core::SeededRandom random(21);
  core::testing::SharedFolder shared = core::testing::new_shared_folder(random);
  TestFolder& folder = shared.folder;
  folder.content(shared.alice_device, random);
  const std::vector<VerifiedLink> links = chain_of(folder);
  const KeyMap keys = directory_of(folder);

  auto genesis_only = replay_from_genesis(links[0], *links[0].payload, {}, keys);
  ASSERT_TRUE(genesis_only) << genesis_only.error();
  EXPECT_EQ(genesis_only->anchor_seq, 1u);

  auto state = replay_from_genesis(links[0], *links[0].payload, std::span(links).subspan(1), keys);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, folder.state);

  auto resumed = replay_from_state(*genesis_only, std::span(links).subspan(1), keys);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(*resumed, folder.state);

  KeyMap without_alice = keys;
  without_alice.erase(shared.alice.user_id);
  auto unknown_author =
      replay_from_genesis(links[0], *links[0].payload, std::span(links).subspan(1), without_alice);
  ASSERT_FALSE(unknown_author);
  const auto* integrity = unknown_author.error().get<ClientError::Integrity>();
  ASSERT_TRUE(integrity);
  EXPECT_TRUE(integrity->text.starts_with("De keten van deze map klopt niet ("));
  EXPECT_TRUE(integrity->text.ends_with("); er is niets gewijzigd."));

  std::vector<VerifiedLink> skipped = links;
  skipped.erase(skipped.begin() + 2);
  auto broken = replay_from_genesis(skipped[0], *skipped[0].payload, std::span(skipped).subspan(1), keys);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(),
            integrity_error("De keten van deze map klopt niet (keten gebroken: seq); er is niets "
                            "gewijzigd."));
}

TEST(MembershipReplay, OwnerHistoryAndAuthors) {
  core::SeededRandom random(22);
  core::testing::SharedFolder shared = core::testing::new_shared_folder(random);
  TestFolder& folder = shared.folder;
  folder.content(shared.alice_device, random);
  folder.membership(folder.owner_device, core::NewOwner{shared.alice.user_id});
  folder.membership(shared.alice_device, core::NewOwner{folder.owner.user_id});
  const std::vector<VerifiedLink> links = chain_of(folder);
  const OwnersAndAuthors history = owners_and_authors(links, folder.owner.user_id);
  EXPECT_EQ(history.owners,
            (std::vector<UserId>{folder.owner.user_id, shared.alice.user_id, folder.owner.user_id}));
  EXPECT_EQ(history.authors, (std::set<UserId>{folder.owner.user_id, shared.alice.user_id}));
}

TEST(MembershipReplay, OwnerIsToldWhatToDoWhenARotationIsRequired) {
  const UserId owner = id_of(0x01);
  const UserId member = id_of(0x02);
  UnitView view;
  view.state.owner = owner;
  view.state.writers[{member, id_of(0xd3)}] = {};
  view.folder_info.rotation_required = true;
  wire::MemberInfo info;
  info.user_id = member;
  info.devices = {{id_of(0xd2), {}, true, true}, {id_of(0xd3), {}, true, true},
                  {id_of(0xd4), {}, true, true}};
  view.folder_info.members = {info};
  view.state.writers[{member, id_of(0xd4)}] = {};

  RecordingSink sink;
  warn_signed_off_writers(sink, view, owner);
  EXPECT_EQ(sink.notices, (std::vector<std::string>{
                              "Er is een afgemeld apparaat dat nog schrijver is in (naamloos); voer "
                              "`lockwren share writers` uit (dat trekt het in en roteert)."}));

  RecordingSink member_sink;
  warn_signed_off_writers(member_sink, view, member);
  EXPECT_TRUE(member_sink.notices.empty()) << "only the owner is told";

  view.state.writers.clear();
  RecordingSink rotate_sink;
  warn_signed_off_writers(rotate_sink, view, owner);
  EXPECT_EQ(rotate_sink.notices,
            (std::vector<std::string>{
                "Er is toegang ingetrokken in (naamloos); voer `lockwren share rotate <pad>` uit."}));

  view.folder_info.rotation_required = false;
  RecordingSink quiet;
  warn_signed_off_writers(quiet, view, owner);
  EXPECT_TRUE(quiet.notices.empty());
}

}  // namespace
}  // namespace lockwren::client::tree
