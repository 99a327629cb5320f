// The membership replay as the loader runs it, the owner history and author
// set, and the owner's notice about a needed rotation.
#include <lockwren/client/tree/membership_replay.hpp>
#include <lockwren/client/tree/unit_view.hpp>

#include <gtest/gtest.h>

#include "chain_support.hpp"

namespace lockwren::client::tree::membership_replay_test {
namespace {

using namespace testing;

// Replays a folder's chain through the loader's functions and compares the outcome with the state
// the test folder kept while the links were made. Genesis is applied by itself and the remaining
// links follow in order, so a replay can also resume from a state reached earlier. The broken
// chains here come back as one integrity text with the core reason in brackets. The other tests
// read the owner history and the authors from the links, and check the notices that
// warn_signed_off_writers gives on a hand-made view.
KeyMap directory_of(const TestFolder& folder) { return KeyMap(folder.directory.begin(), folder.directory.end()); }

TEST(MembershipReplay, ReplaysTheChainAndTurnsAnyViolationIntoOneText) {
  core::SeededRandom random(21);
  core::testing::SharedFolder shared = core::testing::new_shared_folder(random);
  TestFolder& folder = shared.folder;
  folder.content(shared.alice_device, random);
  const std::vector<VerifiedLink> links = chain_of(folder);
  const KeyMap keys = directory_of(folder);

  // No links after genesis, so the state stops at seq 1; it is the starting point for the resumed
  // replay below.
  auto genesis_only = replay_from_genesis(links[0], *links[0].payload, {}, keys);
  ASSERT_TRUE(genesis_only) << genesis_only.error();
  EXPECT_EQ(genesis_only->anchor_seq, 1u);

  auto state = replay_from_genesis(links[0], *links[0].payload, std::span(links).subspan(1), keys);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, folder.state);

  auto resumed = replay_from_state(*genesis_only, std::span(links).subspan(1), keys);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(*resumed, folder.state);

  // Alice wrote the last content link, so without her keys her signature cannot be checked and the
  // replay must fail instead of skipping her link.
  KeyMap without_alice = keys;
  without_alice.erase(shared.alice.user_id);
  auto unknown_author = replay_from_genesis(links[0], *links[0].payload, std::span(links).subspan(1), without_alice);
  ASSERT_FALSE(unknown_author);
  const auto* integrity = unknown_author.error().get<ClientError::Integrity>();
  ASSERT_TRUE(integrity);
  EXPECT_TRUE(integrity->text.starts_with("De keten van deze map klopt niet ("));
  EXPECT_TRUE(integrity->text.ends_with("); er is niets gewijzigd."));

  std::vector<VerifiedLink> skipped = links;
  // Index 2 is seq 3, so seq 4 now follows seq 2 and the gap is the reason given.
  skipped.erase(skipped.begin() + 2);
  auto broken = replay_from_genesis(skipped[0], *skipped[0].payload, std::span(skipped).subspan(1), keys);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), integrity_error("De keten van deze map klopt niet (keten gebroken: seq); er is niets "
                                            "gewijzigd."));
}

// Long enough that the signatures are checked ahead on several threads: a
// writer removed and registered again under another key, and at each place a
// link that breaks, refused with the same text as link by link.
TEST(MembershipReplay, SignaturesCheckedAheadGiveTheSameStateAndTheSameRefusals) {
  core::SeededRandom random(23);
  core::testing::SharedFolder shared = core::testing::new_shared_folder(random);
  TestFolder& folder = shared.folder;
  for (int i = 0; i < 40; ++i) folder.content(i % 2 ? shared.alice_device : folder.owner_device, random);
  folder.membership(folder.owner_device, core::RemoveMember{shared.alice.user_id});
  folder.membership(folder.owner_device, folder.add_member(shared.alice, core::Role::Writer, random));
  core::testing::TestWriter rekeyed = core::testing::make_writer(shared.alice, 0xd2, random);
  // Same writer id, new key: from here on signatures by that id must be checked against the new
  // certificate, while the earlier links still need the old one.
  folder.membership(rekeyed, core::RegisterWriter{rekeyed.cert});
  // The last round, i = 39, is odd, so the chain ends with a link by the rekeyed writer, as the
  // next copy relies on.
  for (int i = 0; i < 40; ++i) folder.content(i % 2 ? rekeyed : folder.owner_device, random);
  const std::vector<VerifiedLink> links = chain_of(folder);
  const KeyMap keys = directory_of(folder);
  const auto rest = std::span(links).subspan(1);

  auto state = replay_from_genesis(links[0], *links[0].payload, rest, keys);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, folder.state);

  // The old key's signature on a link after the new registration.
  const core::testing::TestWriter& old_key = shared.alice_device;
  std::vector<VerifiedLink> signed_by_old = links;
  VerifiedLink& late = signed_by_old.back();
  ASSERT_EQ(late.change.change.writer, rekeyed.writer_id);
  // Re-signed with the key the writer had before; the content is unchanged, and a key looked up
  // without regard to its place in the chain could accept it.
  late.change = core::sign_change(late.change.change, old_key.seed);
  std::vector<VerifiedLink> flipped = links;
  // One bit of the signature at seq 31, which lies before the writer is registered again.
  flipped[30].change.signature[7] ^= 1;
  std::vector<VerifiedLink> other_payload = links;
  // The signature is made over the change and not over these bytes, so the payload hash is what
  // exposes them.
  other_payload[50].payload->back() ^= 1;

  struct Case {
    const char* what;
    const std::vector<VerifiedLink>& links;
    core::CoreError error;
  };
  const Case cases[] = {
      {"a signature by the writer's earlier key", signed_by_old, core::CoreError::bad_signature()},
      {"a flipped signature", flipped, core::CoreError::bad_signature()},
      {"a changed payload", other_payload, core::CoreError::chain_broken("payload-hash")},
  };
  for (const auto& c : cases) {
    auto broken = replay_from_genesis(c.links[0], *c.links[0].payload, std::span(c.links).subspan(1), keys);
    ASSERT_FALSE(broken) << c.what;
    // The core replay, link by link, is the yardstick: it must give the expected error, and the
    // loader's text must wrap that same error.
    auto start = core::apply_genesis(c.links[0].change, *c.links[0].payload);
    ASSERT_TRUE(start);
    std::vector<core::LinkWithPayload> records;
    for (std::size_t i = 1; i < c.links.size(); ++i) {
      records.push_back({c.links[i].change, c.links[i].payload});
    }
    auto one_by_one = core::replay_links(*start, records, folder.keys_of());
    ASSERT_FALSE(one_by_one) << c.what;
    EXPECT_EQ(one_by_one.error(), c.error) << c.what;
    EXPECT_EQ(broken.error(), broken_chain_error(c.error)) << c.what;
  }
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
  // Owners are kept in order with repeats, so the return to the first owner is a third entry;
  // authors are a set, and Bob, who wrote no link, is not in it.
  EXPECT_EQ(history.owners, (std::vector<UserId>{folder.owner.user_id, shared.alice.user_id, folder.owner.user_id}));
  EXPECT_EQ(history.authors, (std::set<UserId>{folder.owner.user_id, shared.alice.user_id}));
}

TEST(MembershipReplay, OwnerIsToldWhatToDoWhenARotationIsRequired) {
  const UserId owner = id_of(0x01);
  const UserId member = id_of(0x02);
  UnitView view;
  view.state.owner = owner;
  // Of the three devices listed below, 0xd3 and 0xd4 are still writers and 0xd2 is not; two
  // matches still give one notice.
  view.state.writers[{member, id_of(0xd3)}] = {};
  view.folder_info.rotation_required = true;
  wire::MemberInfo info;
  info.user_id = member;
  info.devices = {{id_of(0xd2), {}, true, true}, {id_of(0xd3), {}, true, true}, {id_of(0xd4), {}, true, true}};
  view.folder_info.members = {info};
  view.state.writers[{member, id_of(0xd4)}] = {};

  RecordingSink sink;
  warn_signed_off_writers(sink, view, owner);
  EXPECT_EQ(sink.notices,
            (std::vector<std::string>{"Er is een afgemeld apparaat dat nog schrijver is in (naamloos); voer "
                                      "`lockwren share writers` uit (dat trekt het in en roteert)."}));

  RecordingSink member_sink;
  warn_signed_off_writers(member_sink, view, member);
  EXPECT_TRUE(member_sink.notices.empty()) << "only the owner is told";

  // With no such writer left the rotation is still due, so the notice changes from revoking a
  // device to rotating.
  view.state.writers.clear();
  RecordingSink rotate_sink;
  warn_signed_off_writers(rotate_sink, view, owner);
  EXPECT_EQ(
      rotate_sink.notices,
      (std::vector<std::string>{"Er is toegang ingetrokken in (naamloos); voer `lockwren share rotate <pad>` uit."}));

  view.folder_info.rotation_required = false;
  RecordingSink quiet;
  warn_signed_off_writers(quiet, view, owner);
  EXPECT_TRUE(quiet.notices.empty());
}

}  // namespace
}  // namespace lockwren::client::tree::membership_replay_test
