// The sharing actions' pure rules: the server's revocation claims held
// against a folder state, the link blob and when a link has expired.
#include <lockwren/client/actions/link.hpp>
#include <lockwren/client/actions/share.hpp>

#include <gtest/gtest.h>

#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/account_secret.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/shared_keys.hpp>

namespace lockwren::client::actions::share_rules_test {
namespace {

using core::ByteArray;

// Draws a new random secret on every call, so two calls with the same id give different keys.
// Tests that need the same keys again go through SharedFolder::keys_of.
core::AccountPublicKeys keys_for(const ByteArray<16>& id) {
  return core::account_keys_from_secret(core::new_account_secret(core::system_random()), id);
}

ByteArray<16> id_of(std::uint8_t b) {
  ByteArray<16> id{};
  id.fill(b);
  return id;
}

// Owner O with device dO, person P with device dP, app key A with its
// writer wA, link L; A and L are viewers recorded as pseudo members.
struct SharedFolder {
  ByteArray<16> folder = id_of(0xf0), owner = id_of(1), person = id_of(2), app = id_of(3), link = id_of(4);
  ByteArray<16> owner_device = id_of(0x11), person_device = id_of(0x12), app_writer = id_of(0x13);
  tree::UnitView view;

  // Builds a state that agrees with itself: the hash in member_keys and the payload in
  // pseudo_members come from the same cached keys. Tests then break one part of it at a time.
  SharedFolder() {
    view.folder_id = folder;
    auto& s = view.state;
    s.folder_id = folder;
    s.owner = owner;
    s.members = {{owner, core::Role::Owner},
                 {person, core::Role::Writer},
                 {app, core::Role::Viewer},
                 {link, core::Role::Viewer}};
    for (const auto& id : {owner, person, app, link}) s.member_keys[id] = core::account_keys_hash(keys_of(id));
    // Writers are stored under the pair of member and writer id. The two device writers have no
    // folder and the device scope, while the app's writer names this folder; that is the
    // difference the revocation tests lean on.
    s.writers[{owner, owner_device}] = core::WriterEntry{std::nullopt, core::kDeviceScope, {}};
    s.writers[{person, person_device}] = core::WriterEntry{std::nullopt, core::kDeviceScope, {}};
    s.writers[{app, app_writer}] = core::WriterEntry{folder, 2, {}};
    view.folder_info.pseudo_members = {
        {app, "app", core::account_public_keys_payload(keys_of(app)), true, false},
        {link, "link", core::account_public_keys_payload(keys_of(link)), true, false},
    };
  }

  // Creates the keys for an id at first use and returns the same ones from then on. The reference
  // stays valid while more ids are added, because std::map does not move its elements on
  // insertion.
  const core::AccountPublicKeys& keys_of(const ByteArray<16>& id) {
    auto it = keys.find(id);
    if (it == keys.end()) it = keys.emplace(id, keys_for(id)).first;
    return it->second;
  }
  std::map<ByteArray<16>, core::AccountPublicKeys> keys;
};

const Pinned kNobodyPinned = [](const UserId&) { return false; };

// The claims name the app's writer twice, a writer the folder does not know, and the app's
// membership twice. Repeats fold into one and the unknown writer is passed over, so five claims
// give two operations, with the writer revoked before its member is removed.
TEST(ServerRevocationPlan, RevokesTheAppKeysWriterOnceThenRemovesItsMembership) {
  SharedFolder f;
  auto plan = plan_server_revocations(f.view, {f.app_writer, f.app_writer, id_of(0x77)},
                                      {{f.app, "app"}, {f.app, "app"}}, kNobodyPinned);
  ASSERT_TRUE(plan) << plan.error();
  // Stops the test on another size, since the lines below index both entries.
  ASSERT_EQ(plan->size(), 2u);
  EXPECT_EQ(std::get<core::RevokeWriter>((*plan)[0]), (core::RevokeWriter{f.app, f.app_writer}));
  EXPECT_EQ(std::get<core::RemoveMember>((*plan)[1]), (core::RemoveMember{f.app}));
}

// Each case gives one claim that the folder state does not bear out. The second also puts a valid
// claim for the link in front of the bad one, so a plan holding just the valid part would fail the
// test.
TEST(ServerRevocationPlan, AClaimTheChainContradictsRefusesTheWholeChange) {
  SharedFolder f;
  SharedFolder altered;
  // Replaces the recorded hash with that of newly drawn keys, while pseudo_members keeps the
  // payload of the old ones. The two no longer match, though id, role and kind are still right.
  altered.view.state.member_keys[altered.link] = core::account_keys_hash(keys_for(altered.link));
  // Pins the link alone. The claim is otherwise the valid one, so the refusal can come from
  // nothing but this predicate.
  const Pinned link_pinned = [&f](const UserId& id) { return id == f.link; };
  struct Case {
    const char* what;
    ClientResult<RevocationPlan> plan;
    std::string_view text;
  };
  const Case cases[] = {
      {"a device's writer as an app key", plan_server_revocations(f.view, {f.person_device}, {}, kNobodyPinned),
       kWriterNotAppKeyText},
      {"a person as a link", plan_server_revocations(f.view, {}, {{f.link, "link"}, {f.person, "link"}}, kNobodyPinned),
       kMemberNotPseudoText},
      {"a pinned account", plan_server_revocations(f.view, {}, {{f.link, "link"}}, link_pinned), kMemberNotPseudoText},
      {"the wrong kind", plan_server_revocations(f.view, {}, {{f.link, "app"}}, kNobodyPinned), kMemberNotPseudoText},
      {"keys that do not hash to the chain's record",
       plan_server_revocations(altered.view, {}, {{altered.link, "link"}}, kNobodyPinned), kMemberNotPseudoText},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.plan) << c.what;
    EXPECT_EQ(c.plan.error(), ClientError(ClientError::Integrity{std::string(c.text)})) << c.what;
  }
}

TEST(ServerRevocationPlan, ClaimsAboutAccountsNoLongerMembersPlanNothing) {
  SharedFolder f;
  // Only the membership is erased; the link's key hash and its pseudo member entry stay behind.
  // The empty plan therefore shows that current membership decides. The second claim names an id
  // that occurs nowhere in the folder.
  f.view.state.members.erase(f.link);
  auto plan = plan_server_revocations(f.view, {}, {{f.link, "link"}, {id_of(9), "app"}}, kNobodyPinned);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->empty());
}

// A link without an expiry does not expire by time. With one, the boundary belongs to the expired
// side: an expiry equal to now is over, one 1000 ms later is not.
TEST(LinkRules, AnExpiryEqualToNowHasExpired) {
  wire::LinkInfo link;
  const std::int64_t now = 1'790'000'000'000;
  EXPECT_FALSE(link_expired(link, now));
  link.expires_at = wire::DateTime::from_unix_millis(now);
  EXPECT_TRUE(link_expired(link, now));
  link.expires_at = wire::DateTime::from_unix_millis(now + 1000);
  EXPECT_FALSE(link_expired(link, now));
  // The expiry still lies one second ahead here, so the flag alone makes the link count as
  // expired.
  link.expired = true;
  EXPECT_TRUE(link_expired(link, now)) << "the server's flag counts too";
}

TEST(LinkRules, ALinkBlobCarriesTheKindAndTheKeyUnderTheWrappingKey) {
  const core::Key32 key(core::system_random().array<32>());
  const core::Key32 wrapping(core::system_random().array<32>());
  const ByteArray<16> link = id_of(5);
  // 0 and 3 lie on either side of the accepted kind 2 used below, and both are refused before a
  // blob exists.
  for (std::uint8_t kind : {0, 3}) {
    auto refused = wrap_link_key(kind, key, wrapping, link, core::system_random());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), core::CoreError::malformed());
  }
  auto blob = wrap_link_key(2, key, wrapping, link, core::system_random());
  ASSERT_TRUE(blob);
  // The plaintext is 33 bytes, one for the kind and 32 for the key, so sealing adds 42 bytes to
  // reach 75.
  EXPECT_EQ(blob->size(), 75u);
  // The associated data is derived from the link's id, so opening needs the id the blob was
  // wrapped for as well as the wrapping key.
  auto opened = core::open_symmetric(wrapping, core::link_wrap_aad(link), *blob);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->size(), 33u);
  EXPECT_EQ(opened->data()[0], 2);
  EXPECT_TRUE(std::equal(key.view().begin(), key.view().end(), opened->data() + 1));
}

// Two things must hold together: the code is "chain_rejected" and the message contains the reason,
// alone or inside a longer text. The same words under another code, or in a Refused error, do not
// count.
TEST(LinkRules, OnlyAChainRejectionNamingARevokedDeviceWriterIsOne) {
  EXPECT_TRUE(is_revoked_device_writer_rejection(ClientError::Api{"chain_rejected", "revoked-device-writer"}));
  EXPECT_TRUE(
      is_revoked_device_writer_rejection(ClientError::Api{"chain_rejected", "x (reden: revoked-device-writer)"}));
  EXPECT_FALSE(is_revoked_device_writer_rejection(ClientError::Api{"chain_rejected", "unknown-block"}));
  EXPECT_FALSE(is_revoked_device_writer_rejection(ClientError::Api{"forbidden", "revoked-device-writer"}));
  EXPECT_FALSE(is_revoked_device_writer_rejection(ClientError::Refused{"revoked-device-writer"}));
}

}  // namespace
}  // namespace lockwren::client::actions::share_rules_test
