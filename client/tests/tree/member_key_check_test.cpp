// Member keys against what the chain recorded, and the pins and notices for
// members first met in a load.
#include <lockwren/client/tree/member_key_check.hpp>

#include <lockwren/client/wire/uuid.hpp>

#include <gtest/gtest.h>

#include "chain_support.hpp"

namespace lockwren::client::tree::member_key_check_test {
namespace {

using namespace testing;

// Checks two steps of a load that deal with members' account keys. check_member_keys holds keys
// from three sources, the server's member list, the pseudo members and the trusted pins, against
// the hash that the chain's state records for a member. report_accepted_keys goes through the
// links, pins members met for the first time without confirming them, and writes a notice about
// them. The second test calls it repeatedly on one Pins map, so the later calls depend on what the
// earlier ones pinned.
TEST(MemberKeyCheck, EveryKnownKeyOfAMemberMustHashToTheChainsRecord) {
  core::SeededRandom random(61);
  core::testing::SharedFolder shared = core::testing::new_shared_folder(random);
  const core::FolderState& state = shared.folder.state;
  // Made from 0x02 like Alice, so the user id is hers while the keys differ; a lookup finds her
  // record and the hash is what fails.
  const TestAccount forged = core::testing::make_account(0x02, random);
  const KeyMap good = {{shared.alice.user_id, shared.alice.keys}};
  const KeyMap bad = {{shared.alice.user_id, forged.keys}};
  const auto nothing = [](const UserId&) { return std::vector<core::AccountPublicKeys>{}; };
  const auto pinned_forged = [&](const UserId& id) {
    return id == shared.alice.user_id ? std::vector{forged.keys} : std::vector<core::AccountPublicKeys>{};
  };
  const std::string text =
      "De sleutel van lid 02020202-0202-0202-0202-020202020202 past niet bij wat de keten van "
      "deze map vastlegt. Dit kan knoeien door de server zijn; er is niets gewijzigd.";
  const struct {
    const char* what;
    KeyMap members;
    KeyMap pseudo;
    TrustedKeysOf trusted;
    bool accepted;
  } cases[] = {
      {"server keys that fit", good, {}, nothing, true},
      {"nothing known of a member", {}, {}, nothing, true},
      {"server keys that do not fit", bad, {}, nothing, false},
      {"a pseudo member entry that does not fit", good, bad, nothing, false},
      {"a pinned key that does not fit", good, {}, pinned_forged, false},
  };
  // One misfit from any of the three sources is enough to refuse, even beside server keys that
  // fit, while an absent key is not a misfit.
  for (const auto& c : cases) {
    auto result = check_member_keys(state, c.members, c.pseudo, c.trusted);
    EXPECT_EQ(result.has_value(), c.accepted) << c.what;
    if (!c.accepted) {
      EXPECT_EQ(result.error(), integrity_error(text)) << c.what;
    }
  }
}

TEST(MemberKeyCheck, MembersFirstMetArePinnedAndReportedOnce) {
  core::SeededRandom random(62);
  core::testing::SharedFolder shared = core::testing::new_shared_folder(random);
  TestFolder& folder = shared.folder;
  const TestAccount former = core::testing::make_account(0x04, random);
  folder.directory[former.user_id] = former.keys;
  // Added and removed again, so this member is found in the links but no longer in the folder's
  // state; that decides which of the two notices is written.
  folder.membership(folder.owner_device, folder.add_member(former, core::Role::Viewer, random));
  folder.membership(folder.owner_device, core::RemoveMember{former.user_id});
  const TestAccount link = core::testing::make_account(0x0c, random);
  const std::vector<VerifiedLink> links = chain_of(folder);
  const KeyMap members = {{folder.owner.user_id, folder.owner.keys},
                          {shared.alice.user_id, shared.alice.keys},
                          {shared.bob.user_id, shared.bob.keys},
                          {former.user_id, former.keys}};
  const KeyMap pseudo = {{link.user_id, link.keys}};
  const UserId me = shared.bob.user_id;

  Pins pins;
  RecordingSink sink;
  // The last argument, the users whose changed keys were accepted, is empty. The owner, this
  // account (Bob) and the link account are passed in too but must give no notice.
  ASSERT_TRUE(report_accepted_keys(sink, pins, links, folder.state, members, pseudo, folder.owner.user_id, me, {}));
  const std::string alice_fp = core::account_fingerprint(shared.alice.keys);
  const std::string former_fp = core::account_fingerprint(former.keys);
  EXPECT_EQ(sink.notices, (std::vector<std::string>{
                              "Nieuw lid 02020202-0202-0202-0202-020202020202 met vingerafdruk " + alice_fp +
                                  " aanvaard; controleer dit bij de eigenaar.",
                              "Sleutel van 04040404-0404-0404-0404-040404040404 uit de geschiedenis van deze map "
                              "(vingerafdruk " +
                                  former_fp + ") aanvaard."}));
  EXPECT_EQ(pins.size(), 2u) << "neither the owner nor this account is pinned here";
  EXPECT_FALSE(pins.at(shared.alice.user_id).confirmed);

  RecordingSink again;
  ASSERT_TRUE(report_accepted_keys(again, pins, links, folder.state, members, pseudo, folder.owner.user_id, me, {}));
  EXPECT_TRUE(again.notices.empty()) << "a second load reports nothing";

  const TestAccount alice_new = core::testing::make_account(0x02, random);
  KeyMap changed_members = members;
  changed_members[shared.alice.user_id] = alice_new.keys;
  RecordingSink refused_sink;
  Pins before = pins;
  // Alice's pin from the first call no longer matches. As she is not among the accepted users this
  // is an error, without an e-mail because the pin has none.
  auto refused = report_accepted_keys(refused_sink, pins, links, folder.state, changed_members, pseudo,
                                      folder.owner.user_id, me, {});
  EXPECT_EQ(refused, tl::unexpected(key_changed_error(shared.alice.user_id, std::nullopt)));

  // The owner gets changed keys as well, to show that an accepted change is reported for the owner
  // and yet not pinned here.
  changed_members[folder.owner.user_id] = alice_new.keys;
  RecordingSink accepted_sink;
  ASSERT_TRUE(report_accepted_keys(accepted_sink, pins, links, folder.state, changed_members, pseudo,
                                   folder.owner.user_id, me, {folder.owner.user_id, shared.alice.user_id}));
  // One notice for the owner and one for Alice; the former member's pin still matches and stays
  // silent.
  EXPECT_EQ(accepted_sink.notices.size(), 2u);
  EXPECT_TRUE(accepted_sink.notices[0].starts_with("Let op: de nieuwe sleutel van 01010101-"));
  EXPECT_EQ(pinned_keys(pins, shared.alice.user_id), alice_new.keys);
  EXPECT_FALSE(pins.contains(folder.owner.user_id)) << "the owner's pin is left to the loader";
}

}  // namespace
}  // namespace lockwren::client::tree::member_key_check_test
