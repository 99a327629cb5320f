// Sharing refusals by kind, whether this device may write in a folder, the
// owner copy of a link key and a link's newest key generation.
#include <lockwren/client/tree/writer_checks.hpp>

#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/shared_keys.hpp>

#include <gtest/gtest.h>

#include "chain_support.hpp"

namespace lockwren::client::tree::writer_checks_test {
namespace {

using namespace testing;

// Covers the checks around writing to and sharing a folder. Refusal texts are sorted into kinds,
// and core errors are turned into sentences for the user. check_own_writer and
// refuse_if_rotation_pending judge a folder view before a write: the first compares it with the
// account's id, device, key and certificate, the second looks at whether the folder key waits for
// renewal. The last tests open the owner's sealed copy of a link key and pick a link's newest key
// generation.
TEST(ActionErrorKind, ClassifiesWholeTextsPrefixesAndSuffixes) {
  using enum ActionErrorKind;
  // The kind is derived from the Dutch text itself, so rewording a refusal also changes its kind.
  // The near misses show how exact the match is: a lower-case first letter, a missing full stop,
  // or 12 in place of 8 characters gives no kind. Texts with an address in them match on the fixed
  // part around it, even when nothing stands before " is geen lid van deze map.".
  const struct {
    std::string text;
    std::optional<ActionErrorKind> kind;
  } cases[] = {
      {"Alleen een map die met `mkdir --shared` is gemaakt kun je delen.", not_shareable},
      {"Een deellink kan alleen voor een gedeelde map (gemaakt met `mkdir --shared`) of een bestand.", not_shareable},
      {"Alleen de eigenaar van deze map kan dat.", not_owner},
      {"bob@example.org is geen lid van deze map.", not_member},
      {" is geen lid van deze map.", not_member},
      {"bob@example.org is al lid van deze map.", already_member},
      {"Er is geen Lockwren-account met het adres bob@example.org.", unknown_contact},
      {"Je kunt een map niet met jezelf delen.", share_with_self},
      {"De eigenaar kan niet worden verwijderd.", owner_cannot_leave},
      {"Alleen een bewerker (editor) kan eigenaar worden; een kijker kan in deze map niet schrijven.", not_editor},
      {"Trek eerst de app-sleutels van deze map in (`lockwren appkey revoke`); de nieuwe eigenaar kan daarna eigen "
       "sleutels maken.",
       app_keys_active},
      {"Verwijder eerst het opgeheven lid bob@example.org.", member_deleted},
      {"--expires moet een datum zijn als JJJJ-MM-DD, vandaag of later en hooguit een jaar vooruit.", invalid_expiry},
      {"Het wachtwoord van een link moet minstens 8 tekens hebben; er is geen link gemaakt.", password_too_short},
      {"Het wachtwoord van een link moet minstens 12 tekens hebben; er is geen link gemaakt.", std::nullopt},
      {"Deze link bestaat niet (meer).", not_found},
      {"Deze link bestaat niet (meer)", std::nullopt},
      {"Dit onderdeel bestaat niet (meer).", not_found},
      {"App-sleutel x is onbekend, of je bent niet de eigenaar van de map waar hij bij hoort.", not_found},
      {"Dit apparaat meld je af door uit te loggen.", this_device},
      {"alleen de eigenaar van deze map kan dat.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(action_error_kind(c.text), c.kind) << c.text;
}

TEST(WriterCheckMessage, ReasonsOfBothCoreKindsGiveTheirSentence) {
  const std::string writer = "Dit apparaat is nog geen schrijver in deze map.";
  // The reason "writer" decides the sentence, whichever of the two core kinds carries it.
  EXPECT_EQ(writer_check_message(core::CoreError::not_allowed("writer")), refused_error(writer));
  EXPECT_EQ(writer_check_message(core::CoreError::chain_broken("writer")), refused_error(writer));
  // A reason without a sentence of its own still becomes a Refused error, with the general text
  // that goes on between brackets.
  const ClientError other = writer_check_message(core::CoreError::not_allowed("elsewhere"));
  ASSERT_NE(other.get<ClientError::Refused>(), nullptr);
  EXPECT_TRUE(other.get<ClientError::Refused>()->text.starts_with("De wijziging is niet geldig ("));
}

// Fills just the fields set here from an account and one of its devices; the others keep their
// defaults. Cases that need a mismatch change one field of the result afterwards.
AccountContext context_of(const TestAccount& account, const TestWriter& writer) {
  AccountContext context;
  context.user_id = account.user_id;
  context.writer_id = writer.writer_id;
  context.account_secret = account.secret;
  context.writer_signing_key = writer.seed;
  context.writer_cert = writer.cert;
  return context;
}

TEST(CheckOwnWriter, OnlyAWritingMemberWithItsOwnCertificateMayWrite) {
  core::SeededRandom random(71);
  core::testing::SharedFolder shared = core::testing::new_shared_folder(random);
  const TestWriter& owner_device = shared.folder.owner_device;
  // A second device of the same owner, needed to mix up the keys and ids of two devices that
  // belong to one account.
  const TestWriter other_device = core::testing::make_writer(shared.folder.owner, 0xd7, random);
  UnitView view;
  view.folder_id = shared.folder.folder_id;
  view.state = shared.folder.state;
  // Revocations are stored as pairs of user and device. This one names device 0xd9, so the owner's
  // own device can still write. The view gets no folder name, which is why the expected texts say
  // "(naamloos)".
  view.state.revoked_writers.insert({owner_device.user_id, core::testing::id_of(0xd9)});

  // The certificate is still that of the owner's first device and does not fit id 0xd9. The case
  // nevertheless expects the text about revocation and not a damaged profile, so revocation has to
  // be checked before the certificate.
  const auto revoked_device = [&] {
    AccountContext c = context_of(shared.folder.owner, owner_device);
    c.writer_id = core::testing::id_of(0xd9);
    return c;
  }();
  // The certificate and device id belong together, but the signing key is the other device's, so
  // signatures made with it would not fit the certificate.
  const auto foreign_seed = [&] {
    AccountContext c = context_of(shared.folder.owner, owner_device);
    c.writer_signing_key = other_device.seed;
    return c;
  }();
  // Here the key and the certificate fit each other and only the device id is the other one's.
  // Comparing key and certificate alone would let this pass.
  const auto other_writer_id = [&] {
    AccountContext c = context_of(shared.folder.owner, owner_device);
    c.writer_id = other_device.writer_id;
    return c;
  }();
  const TestAccount stranger = core::testing::make_account(0x09, random);
  // No error in a row means that writing is allowed. Membership and role give a refusal that the
  // user can understand, while a key, certificate and id that do not fit together count as a
  // damaged profile.
  const struct {
    const char* what;
    AccountContext account;
    std::optional<ClientError> error;
  } cases[] = {
      {"the owner's device", context_of(shared.folder.owner, owner_device), std::nullopt},
      {"not a member", context_of(stranger, core::testing::make_writer(stranger, 0xd8, random)),
       refused_error("Je bent geen lid (meer) van deze map.")},
      {"a viewer", context_of(shared.bob, core::testing::make_writer(shared.bob, 0xd3, random)),
       refused_error("Je kunt in (naamloos) alleen lezen.")},
      {"a revoked device", revoked_device,
       refused_error("Dit apparaat is in (naamloos) ingetrokken en kan daar niet meer schrijven. Alleen een nieuw "
                     "apparaat kan daar weer schrijven: voer `lockwren logout --forget-device` uit en log daarna "
                     "opnieuw in.")},
      {"a seed that does not fit the certificate", foreign_seed, ClientError(ClientError::DamagedProfile{})},
      {"a certificate of another device", other_writer_id, ClientError(ClientError::DamagedProfile{})},
  };
  for (const auto& c : cases) {
    auto result = check_own_writer(view, c.account);
    if (!c.error) {
      ASSERT_TRUE(result) << c.what;
      // On success the caller gets the certificate back, the same one that the account context
      // holds.
      EXPECT_EQ(*result, owner_device.cert) << c.what;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), *c.error) << c.what;
    }
  }
}

TEST(RefuseIfRotationPending, RefusesWithTheFolderNameOnlyWhileTheKeyWaitsForRenewal) {
  core::SeededRandom random(73);
  core::testing::SharedFolder shared = core::testing::new_shared_folder(random);
  UnitView view;
  view.folder_id = shared.folder.folder_id;
  view.state = shared.folder.state;
  EXPECT_FALSE(rotation_pending(view));
  // The two functions have opposite senses: no rotation pending means that the refusal check
  // succeeds, and it holds an error only while one is pending.
  EXPECT_TRUE(refuse_if_rotation_pending(view));

  // The flag in the folder info is enough by itself; the chain state in the view stays as it was.
  view.folder_info.rotation_required = true;
  EXPECT_TRUE(rotation_pending(view));
  auto refused = refuse_if_rotation_pending(view);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            refused_error("In (naamloos) is toegang ingetrokken; er kan pas weer geschreven worden als de eigenaar "
                          "de sleutel vernieuwt (`lockwren share writers` of `lockwren share rotate <pad>`). Er is "
                          "niets geüpload."));
}

TEST(CheckLinkOwnerCopy, OpensOnlyTheCopyBoundToThisAccountFolderAndLink) {
  core::SeededRandom random(72);
  const TestAccount owner = core::testing::make_account(0x01, random);
  const TestAccount other = core::testing::make_account(0x02, random);
  const TestWriter device = core::testing::make_writer(owner, 0xd1, random);
  const AccountContext account = context_of(owner, device);
  const core::ByteArray<16> folder = core::testing::id_of(0xf0);
  wire::LinkInfo link;
  // A fixed link id, because the expected error text names the link by it.
  link.link_id = *wire::parse_hyphenated_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  const core::ByteArray<64> key = random.array<64>();
  // Seals one and the same key to a chosen account. The additional data ties the copy to the
  // folder, the link and the receiver's user id, so opening it takes the receiver's private key
  // and exactly these three values.
  const auto sealed_for = [&](const TestAccount& to, const core::ByteArray<16>& subject) {
    return core::seal_to_public_key(to.keys.x25519_public, core::labels::kLinkOwnerCopy,
                                    core::link_owner_copy_aad(subject, link.link_id, to.user_id), key, random)
        .value();
  };
  // The failures share one error, which does not tell a wrong key from a wrong folder or a
  // malformed copy.
  const ClientError refused = integrity_error(
      "De eigenaarskopie van link 0f8fad5b-d9cb-469f-a165-70867728950e opent niet met jouw sleutel.");
  // The copy for another folder is sealed to the right account, so only the additional data can
  // make it fail. The ten bytes at the end are no sealed copy at all and must give the same error,
  // not a crash.
  const struct {
    const char* what;
    core::Bytes copy;
    bool opens;
  } cases[] = {
      {"sealed to this account for this folder", sealed_for(owner, folder), true},
      {"sealed to another account", sealed_for(other, folder), false},
      {"bound to another folder", sealed_for(owner, core::testing::id_of(0xf1)), false},
      {"cut short", core::Bytes(10, 1), false},
  };
  for (const auto& c : cases) {
    link.owner_copy = c.copy;
    auto opened = check_link_owner_copy(account, folder, link);
    EXPECT_EQ(opened.has_value(), c.opens) << c.what;
    if (opened) {
      // Opening is not enough: the 64 bytes that come out have to be the key that was sealed.
      EXPECT_TRUE(std::equal(key.begin(), key.end(), opened->data())) << c.what;
    } else {
      EXPECT_EQ(opened.error(), refused) << c.what;
    }
  }
}

TEST(NewestGeneration, IsTheLastEntrysGeneration) {
  // A local type with nothing but a generation will do, so the function asks no more of its
  // entries than that member.
  struct Entry {
    std::uint32_t generation = 0;
  };
  const core::ByteArray<16> listed = core::testing::id_of(1);
  const core::ByteArray<16> empty = core::testing::id_of(2);
  // The generations 3, 7, 5 are out of order on purpose: the answer is 5, the last entry, and not
  // the maximum 7. The result is therefore right only while the list is kept with its newest entry
  // at the end. An empty list and an unknown id both give no generation.
  const std::map<core::ByteArray<16>, std::vector<Entry>> keys = {{listed, {{3}, {7}, {5}}}, {empty, {}}};
  EXPECT_EQ(newest_generation(keys, listed), 5u);
  EXPECT_EQ(newest_generation(keys, empty), std::nullopt);
  EXPECT_EQ(newest_generation(keys, core::testing::id_of(3)), std::nullopt);
}

}  // namespace
}  // namespace lockwren::client::tree::writer_checks_test
