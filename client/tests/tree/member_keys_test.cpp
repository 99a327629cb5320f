// Account key pins, the server's member keys checked against the accounts
// they are listed under and against the pins, and the trusted key map.
#include <lockwren/client/tree/member_keys.hpp>

#include <gtest/gtest.h>

#include "chain_support.hpp"

namespace lockwren::client::tree::member_keys_test {
namespace {

using namespace testing;

// Tests the bookkeeping of account keys: pinning them on first sight, refusing or accepting a
// change, and building the map of keys to trust. Accounts supplies fixed users, with alice and
// alice_new sharing one user id under different keys, which is how a key change is staged. The
// tests feed hand-made member entries and local pins to the functions and compare the results. In
// the last test member_pin_pass names the users whose change was accepted, and that set decides in
// trusted_key_map and trusted_keys_of_user whether an old pin still counts.
struct Accounts {
  // Has to come first: the accounts below draw their keys from it as they are initialised, in
  // declaration order.
  core::SeededRandom random{11};
  TestAccount me = core::testing::make_account(0x0a, random);
  TestAccount alice = core::testing::make_account(0x02, random);
  TestAccount bob = core::testing::make_account(0x03, random);
  TestAccount alice_new = [this] {
    TestAccount a = core::testing::make_account(0x02, random);
    return a;
  }();
  TestAccount link = core::testing::make_account(0x0c, random);

  // User id and secret suffice, as this account's own keys can be derived from the secret; no pin
  // is needed for them.
  AccountContext context() const {
    AccountContext account;
    account.user_id = me.user_id;
    account.account_secret = me.secret;
    return account;
  }
};

// The listed id is separate from the one inside the keys, so a test can list one account's keys
// under another.
wire::MemberInfo member(const core::AccountPublicKeys& keys, UserId listed_as) {
  wire::MemberInfo m;
  m.user_id = listed_as;
  m.account_public_keys = core::account_public_keys_payload(keys);
  return m;
}

wire::MemberInfo member(const TestAccount& a) { return member(a.keys, a.user_id); }

TEST(Pins, PinCheckAndPinning) {
  Accounts a;
  Pins pins;
  // The result tells whether a new pin was written: true here, false when the same keys come
  // again.
  auto first = check_and_pin_keys(pins, false, a.alice.user_id, a.alice.keys, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(pins.at(a.alice.user_id).confirmed) << "no e-mail: not confirmed";
  EXPECT_EQ(pins.at(a.alice.user_id).fingerprint, core::account_fingerprint(a.alice.keys));
  EXPECT_EQ(check_and_pin_keys(pins, false, a.alice.user_id, a.alice.keys, "a@x.nl"), false)
      << "known keys pin nothing, the e-mail is dropped";
  EXPECT_FALSE(pins.at(a.alice.user_id).email);

  pin_account_keys(pins, a.bob.user_id, a.bob.keys, "bob@x.nl", false);
  EXPECT_TRUE(pins.at(a.bob.user_id).confirmed) << "an e-mail confirms";
  pin_account_keys(pins, a.bob.user_id, a.bob.keys, std::nullopt, false);
  EXPECT_EQ(pins.at(a.bob.user_id).email, "bob@x.nl") << "re-pinning keeps the e-mail";

  // Adds an e-mail to the pin, so that the refusal below can name it.
  pin_account_keys(pins, a.alice.user_id, a.alice.keys, "alice@x.nl", false);
  auto changed = check_and_pin_keys(pins, false, a.alice.user_id, a.alice_new.keys, std::nullopt);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), key_changed_error(a.alice.user_id, "alice@x.nl"));
  // With changes accepted, the second argument, the new keys replace the pinned ones and the
  // result is true again.
  EXPECT_EQ(check_and_pin_keys(pins, true, a.alice.user_id, a.alice_new.keys, std::nullopt), true);
  EXPECT_EQ(pinned_keys(pins, a.alice.user_id), a.alice_new.keys);

  auto other_user = check_and_pin_keys(pins, true, a.link.user_id, a.bob.keys, std::nullopt);
  ASSERT_FALSE(other_user) << "keys naming another user never pin, even with no pin";
  EXPECT_TRUE(other_user.error().get<ClientError::KeyChanged>());

  // Written straight into the map, because check_and_pin_keys refuses such a pair.
  pins[a.link.user_id].account_public_keys = core::account_public_keys_payload(a.bob.keys);
  EXPECT_FALSE(known_account_keys(a.me.secret, a.me.user_id, pins, a.link.user_id))
      << "a pin of another user's keys is no key of this user";
  EXPECT_EQ(known_account_keys(a.me.secret, a.me.user_id, pins, a.me.user_id), a.me.keys);
}

TEST(Pins, RootFolderMustBeOnlyThisAccounts) {
  core::SeededRandom random(12);
  TestFolder folder = core::testing::new_test_folder(random);
  const UserId owner = folder.owner.user_id;
  // The folder must have this account as its owner and sole member, now and in the past; the
  // refusals below each break this in another way and get the same text.
  EXPECT_TRUE(check_root_folder_is_own(folder.state, false, owner));
  const auto refused = tl::unexpected(integrity_error(kRootFolderNotOwnText));
  EXPECT_EQ(check_root_folder_is_own(folder.state, true, owner), refused) << "a former member";
  EXPECT_EQ(check_root_folder_is_own(folder.state, false, id_of(0x09)), refused);
  core::testing::SharedFolder shared = core::testing::new_shared_folder(random);
  EXPECT_EQ(check_root_folder_is_own(shared.folder.state, false, owner), refused);
}

TEST(MemberKeys, EachKeyMustNameTheAccountItIsListedUnder) {
  Accounts a;
  wire::FolderInfo info;
  info.members = {member(a.alice), member(a.bob)};
  // Alice is in both lists with equal keys, so three entries give a map of two.
  info.chain_keys = {{a.alice.user_id, core::account_public_keys_payload(a.alice.keys)}};
  auto map = member_keys_map(info);
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ(map->size(), 2u) << "an equal duplicate is accepted once";

  wire::FolderInfo twice = info;
  twice.chain_keys = {{a.alice.user_id, core::account_public_keys_payload(a.alice_new.keys)}};
  wire::FolderInfo misnamed;
  // Bob's keys under Alice's id; the error names the id they were listed under, not Bob.
  misnamed.members = {member(a.bob.keys, a.alice.user_id)};
  wire::FolderInfo unreadable;
  unreadable.members = {member(a.alice)};
  // One byte short, so the payload no longer decodes; that is an integrity failure, because there
  // are no keys to compare.
  unreadable.members[0].account_public_keys.pop_back();
  const struct {
    const char* what;
    wire::FolderInfo info;
    ClientError error;
  } cases[] = {
      {"same user, other keys", twice, key_changed_error(a.alice.user_id, std::nullopt)},
      {"keys of another user", misnamed, key_changed_error(a.alice.user_id, std::nullopt)},
      {"keys that do not decode", unreadable, integrity_error(kBadMemberKeysText)},
  };
  for (const auto& c : cases) {
    auto result = member_keys_map(c.info);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }

  wire::FolderInfo pseudo;
  pseudo.pseudo_members = {{a.link.user_id, "link", core::account_public_keys_payload(a.bob.keys)}};
  EXPECT_EQ(pseudo_member_keys_map(pseudo), tl::unexpected(integrity_error(kBadPseudoMemberKeysText)))
      << "a pseudo member naming another id is an integrity failure, not a key change";
  pseudo.pseudo_members[0].account_public_keys = core::account_public_keys_payload(a.link.keys);
  pseudo.pseudo_members.push_back(pseudo.pseudo_members[0]);
  EXPECT_TRUE(pseudo_member_keys_map(pseudo));
}

TEST(MemberKeys, PinPassAndTrustedKeys) {
  Accounts a;
  AccountContext account = a.context();
  Pins pins;
  pin_account_keys(pins, a.alice.user_id, a.alice.keys, "alice@x.nl", false);
  pin_account_keys(pins, a.bob.user_id, a.bob.keys, std::nullopt, false);
  pin_account_keys(pins, a.me.user_id, a.bob.keys, std::nullopt, false);  // never compared
  const TestAccount carol = core::testing::make_account(0x04, a.random);
  pin_account_keys(pins, carol.user_id, carol.keys, std::nullopt, false);  // pinned, not listed

  const TestAccount bob_new = core::testing::make_account(0x03, a.random);
  // Alice and Bob both differ from their pins. This account's entry differs as well, its pin
  // holding Bob's keys, but it is skipped and so not in the changed set.
  KeyMap members = {{a.alice.user_id, a.alice_new.keys}, {a.bob.user_id, bob_new.keys}, {a.me.user_id, a.me.keys}};

  auto refused = member_pin_pass(pins, members, a.me.user_id, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), key_changed_error(a.alice.user_id, "alice@x.nl"));

  auto changed = member_pin_pass(pins, members, a.me.user_id, true);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (UserSet{a.alice.user_id, a.bob.user_id}));

  const TestAccount owner = core::testing::make_account(0x01, a.random);
  members[owner.user_id] = a.bob.keys;  // replaced by the owner's keys
  const KeyMap trusted = trusted_key_map(members, pins, *changed, owner.keys, a.me.user_id, a.me.keys);
  EXPECT_EQ(trusted.at(a.alice.user_id), a.alice_new.keys) << "an accepted change keeps the server's keys";
  EXPECT_EQ(trusted.at(carol.user_id), carol.keys) << "pinned but not listed";
  EXPECT_EQ(trusted.at(owner.user_id), owner.keys);
  EXPECT_EQ(trusted.at(a.me.user_id), a.me.keys);

  EXPECT_EQ(trusted_keys_of_user(account, pins, *changed, a.me.user_id),
            (std::vector<core::AccountPublicKeys>{a.me.keys}))
      << "an own pin of another user's keys adds nothing";
  pin_account_keys(pins, a.me.user_id, a.me.keys, std::nullopt, false);
  // The keys derived from the secret and the now matching pin are both listed; equal keys are not
  // merged.
  EXPECT_EQ(trusted_keys_of_user(account, pins, *changed, a.me.user_id),
            (std::vector<core::AccountPublicKeys>{a.me.keys, a.me.keys}));
  // Alice's change was accepted, so her old pin is no longer trusted. With an empty set the same
  // pin counts, which also shows that member_pin_pass left the pins as they were.
  EXPECT_TRUE(trusted_keys_of_user(account, pins, *changed, a.alice.user_id).empty());
  EXPECT_EQ(trusted_keys_of_user(account, pins, {}, a.alice.user_id),
            (std::vector<core::AccountPublicKeys>{a.alice.keys}));
  EXPECT_EQ(member_account_keys_entry(account), a.me.keys);
}

}  // namespace
}  // namespace lockwren::client::tree::member_keys_test
