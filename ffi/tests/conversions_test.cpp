// Every row of the facade's conversions and text forms.
#include <lockwren/client/runtime.hpp>
#include <lockwren/ffi/actions.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/engine_open.hpp>
#include <lockwren/ffi/ffi_errors.hpp>
#include <lockwren/ffi/text_forms.hpp>

#include <iterator>
#include <set>

#include <gtest/gtest.h>

namespace lockwren::ffi {
namespace {

using Kind = FfiError::Kind;
using client::ClientError;
using sync::SyncError;

constexpr std::string_view kUnitText = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kNodeText = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The refused texts spell the same UUID in upper case, in braces, with a urn prefix and without
// hyphens, plus the empty text. Upper case falls at parse_unit_key's comparison with the rewritten
// text, so one unit cannot have two different keys.
TEST(FacadeTextForms, UnitKeysAreOnlyTheCanonicalForm) {
  EXPECT_TRUE(parse_unit_key(kUnitText));
  EXPECT_EQ(format_unit_key(*parse_unit_key(kUnitText)), kUnitText);
  for (std::string_view refused :
       {"0F8FAD5B-D9CB-469F-A165-70867728950E", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
        "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5bd9cb469fa16570867728950e", ""}) {
    EXPECT_FALSE(parse_unit_key(refused)) << refused;
  }
}

// What follows the first slash goes to the node parser whole. With a third part that is
// "node/node", which is no UUID; with a trailing slash it is empty. Both are refused, as is a text
// without a slash.
TEST(FacadeTextForms, ItemKeysSplitAtTheFirstSlash) {
  const std::string key = std::string(kUnitText) + "/" + std::string(kNodeText);
  auto ids = parse_item_key(key);
  ASSERT_TRUE(ids);
  EXPECT_EQ(format_item_key(ids->first, ids->second), key);
  EXPECT_FALSE(parse_item_key(key + "/" + std::string(kNodeText)));
  EXPECT_FALSE(parse_item_key(kUnitText));
  EXPECT_FALSE(parse_item_key(std::string(kUnitText) + "/"));
}

// One sign is taken off, then each character must be a digit, so "+-1" fails on its '-' and a
// space fails too. 9223372036854775808 fits as a negative number but is one too many for a
// positive one.
TEST(FacadeTextForms, OpKeysAreSignedDecimals) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"17", 17},
      {"+17", 17},
      {"-0", 0},
      {"-17", -17},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_op_key(c.text), c.value) << c.text;
  EXPECT_EQ(format_op_key(-5), "-5");
}

// The first colon separates the parts, so "a:b:+3" leaves "b:+3" as the position and is refused. A
// leading plus and an empty generation are accepted, a minus or a missing number is not.
TEST(FacadeTextForms, ChangesCursorsAreGenerationAndPosition) {
  // The parentheses around the expected cursor keep the macro from taking the comma inside the
  // braces as an argument separator.
  EXPECT_EQ(parse_changes_cursor("abc:12"), (ChangesCursor{"abc", 12}));
  EXPECT_EQ(parse_changes_cursor("a:b:+3"), std::nullopt);
  EXPECT_EQ(parse_changes_cursor("abc:+3"), (ChangesCursor{"abc", 3}));
  EXPECT_EQ(parse_changes_cursor(":0"), (ChangesCursor{"", 0}));
  EXPECT_FALSE(parse_changes_cursor("abc"));
  EXPECT_FALSE(parse_changes_cursor("abc:-1"));
  EXPECT_FALSE(parse_changes_cursor("abc:"));
  EXPECT_EQ(format_changes_cursor("gen", 42), "gen:42");
}

// A kind put in the middle of the enum would renumber those after it. The loop compares the name
// of number i with entry i, from offline at 0 to recovery_refused at 40.
TEST(FfiErrorKinds, FortyOneKindsInTheirFixedOrder) {
  const std::string_view names[] = {
      "offline",
      "unavailable",
      "not_logged_in",
      "wrong_password",
      "wrong_code",
      "rate_limited",
      "device_revoked",
      "other_account",
      "old_password_needed",
      "password_too_short",
      "invalid_invitation",
      "needs_confirmation",
      "blocked",
      "read_only",
      "quota_full",
      "busy",
      "not_found",
      "invalid_name",
      "too_large",
      "corrupt",
      "anchor_expired",
      "cancelled",
      "storage",
      "internal",
      "enrollment_spent",
      "step_up_required",
      "wrong_kek",
      "not_shareable",
      "not_owner",
      "not_member",
      "already_member",
      "unknown_contact",
      "share_with_self",
      "owner_cannot_leave",
      "not_editor",
      "app_keys_active",
      "member_deleted",
      "invalid_expiry",
      "this_device",
      "repair_needed",
      "recovery_refused",
  };
  static_assert(std::size(names) == FfiError::kKindCount);
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(client::account::ffi_error_kind_name(static_cast<Kind>(i)), names[i]) << i;
  }
  // The loop casts numbers to Kind; these lines tie the enumerators themselves to their numbers.
  EXPECT_EQ(static_cast<int>(Kind::needs_confirmation), 11);
  EXPECT_EQ(static_cast<int>(Kind::busy), 15);
  EXPECT_EQ(static_cast<int>(Kind::storage), 22);
  EXPECT_EQ(static_cast<int>(Kind::enrollment_spent), 24);
  EXPECT_EQ(static_cast<int>(Kind::recovery_refused), 40);
}

// Expected values list the kind, a number and a detail text. The detail keeps apart causes that
// share a kind: key_changed and rotation_required both come out as blocked. A Server error is
// judged by its own kind text, hence two rows with different results.
TEST(FfiErrorConversions, EachSyncErrorKind) {
  const Uuid unit{};
  struct Case {
    SyncError error;
    FfiError expected;
    std::string_view name;  // the engine kind's name in diagnostics
  };
  // The Storage rows show that the text is compared whole: kDamagedProfileText gives wrong_kek,
  // while the same text with a full stop added gives storage with local_state, as an unknown text
  // does.
  const Case cases[] = {
      {SyncError::Offline{"x"}, {Kind::offline}, "offline"},
      {SyncError::Server{"too_many_attempts", "m"}, {Kind::rate_limited, 900}, "server"},
      {SyncError::Server{"unauthorized", "m"}, {Kind::not_logged_in}, "server"},
      {SyncError::Crypto{"x"}, {Kind::internal, 0, "crypto"}, "crypto"},
      {SyncError::Integrity{sync::BlockKind{sync::BlockKind::Other{}}}, {Kind::blocked, 0, "tamper"}, "integrity"},
      {SyncError::Corrupt{}, {Kind::corrupt}, "corrupt"},
      {SyncError::KeyChanged{}, {Kind::blocked, 0, "key_changed"}, "key_changed"},
      {SyncError::OwnKeyChanged{}, {Kind::blocked, 0, "own_key_changed"}, "own_key_changed"},
      {SyncError::NeedsOwnerConfirmation{}, {Kind::blocked, 0, "needs_owner_confirmation"}, "needs_owner_confirmation"},
      {SyncError::ReadOnly{}, {Kind::read_only}, "read_only"},
      {SyncError::QuotaFull{}, {Kind::quota_full}, "quota_full"},
      {SyncError::RotationRequired{}, {Kind::blocked, 0, "rotation_required"}, "rotation_required"},
      {SyncError::Unavailable{unit}, {Kind::unavailable}, "unavailable"},
      {SyncError::Busy{unit}, {Kind::busy, 0}, "busy"},
      {SyncError::Blocked{unit}, {Kind::blocked, 0, "blocked"}, "blocked"},
      {SyncError::AnchorExpired{}, {Kind::anchor_expired}, "anchor_expired"},
      {SyncError::NotFound{}, {Kind::not_found}, "not_found"},
      {SyncError::TooLarge{}, {Kind::too_large}, "too_large"},
      {SyncError::InvalidName{"x"}, {Kind::invalid_name}, "invalid_name"},
      {SyncError::Storage{std::string(kDamagedProfileText)}, {Kind::wrong_kek}, "storage"},
      {SyncError::Storage{std::string(kDamagedProfileText) + "."}, {Kind::storage, 0, "local_state"}, "storage"},
      {SyncError::Storage{std::string(kSpoolMissingText)}, {Kind::storage, 0, "spool_missing"}, "storage"},
      {SyncError::Storage{"iets"}, {Kind::storage, 0, "local_state"}, "storage"},
      {SyncError::Io{"x"}, {Kind::storage, 0, "io"}, "io"},
      {SyncError::Cancelled{}, {Kind::cancelled}, "cancelled"},
  };
  // Collects distinct names: 25 rows, with server twice and storage four times, leave 21. Dropping
  // a kind's row lowers the count; a new kind with its own row needs the number raised.
  std::set<std::string_view> named;
  for (const auto& c : cases) {
    EXPECT_EQ(ffi_error_from_sync(c.error), c.expected) << c.name;
    EXPECT_EQ(sync::sync_error_kind(c.error), c.name);
    named.insert(c.name);
  }
  EXPECT_EQ(named.size(), 21u) << "every engine kind has a row";
}

// The damaged profile text is recognised in a Crypto error here; in a Storage error it gives
// storage with the detail profile. ffi_error_from_sync turns that same Storage error into
// wrong_kek, so the two conversions are not interchangeable.
TEST(FfiErrorConversions, ProfileOpening) {
  EXPECT_EQ(ffi_error_from_profile_open(SyncError::Crypto{std::string(kDamagedProfileText)}),
            FfiError{Kind::wrong_kek});
  EXPECT_EQ(ffi_error_from_profile_open(SyncError::Crypto{"anders"}), (FfiError{Kind::internal, 0, "crypto"}));
  EXPECT_EQ(ffi_error_from_profile_open(SyncError::Storage{std::string(kDamagedProfileText)}),
            (FfiError{Kind::storage, 0, "profile"}));
  EXPECT_EQ(ffi_error_from_profile_open(SyncError::Offline{"x"}), FfiError{Kind::offline});
}

// The kind decides where the cause sits: in the text, in the SyncError in third place or in the
// ClientError in fourth. A Crypto cause follows the profile-opening rule: wrong_kek for the
// damaged profile text, internal for another.
TEST(FfiErrorConversions, EngineOpeningFailures) {
  using O = sync::EngineOpenError;
  struct Case {
    O error;
    FfiError expected;
  };
  const Case cases[] = {
      {O{O::Kind::internal, "kek_length", {}, {}}, FfiError{Kind::internal, 0, "kek_length"}},
      {O{O::Kind::storage, "path", {}, {}}, FfiError{Kind::storage, 0, "path"}},
      {O{O::Kind::not_logged_in, {}, {}, {}}, FfiError{Kind::not_logged_in}},
      {O{O::Kind::action, {}, {}, ClientError(ClientError::Transport{"weg"})}, FfiError{Kind::offline}},
      {O{O::Kind::engine, {}, SyncError(SyncError::Crypto{std::string(kDamagedProfileText)}), {}},
       FfiError{Kind::wrong_kek}},
      {O{O::Kind::engine, {}, SyncError(SyncError::Crypto{"anders"}), {}}, FfiError{Kind::internal, 0, "crypto"}},
      {O{O::Kind::engine, {}, SyncError(SyncError::Offline{"weg"}), {}}, FfiError{Kind::offline}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ffi_error_from_engine_open(c.error), c.expected) << static_cast<int>(c.error.kind);
  }
}

// LogoutError holds its ClientError before its SyncError, the reverse of EngineOpenError. The
// number after the kind is passed on for busy: 3 stays 3, and 0 still gives busy. Storage takes
// its detail from the SyncError, here io.
TEST(FfiErrorConversions, SignOutFailures) {
  using L = sync::LogoutError;
  struct Case {
    L error;
    FfiError expected;
  };
  const Case cases[] = {
      {L{L::Kind::busy, 3, {}, {}}, FfiError{Kind::busy, 3}},
      {L{L::Kind::busy, 0, {}, {}}, FfiError{Kind::busy, 0}},
      {L{L::Kind::kek_length, 0, {}, {}}, FfiError{Kind::internal, 0, "kek_length"}},
      {L{L::Kind::path, 0, {}, {}}, FfiError{Kind::storage, 0, "path"}},
      {L{L::Kind::not_logged_in, 0, {}, {}}, FfiError{Kind::not_logged_in}},
      {L{L::Kind::wrong_kek, 0, {}, {}}, FfiError{Kind::wrong_kek}},
      {L{L::Kind::profile, 0, {}, {}}, FfiError{Kind::storage, 0, "profile"}},
      {L{L::Kind::storage, 0, {}, SyncError(SyncError::Io{"weg"})}, FfiError{Kind::storage, 0, "io"}},
      {L{L::Kind::blocking, 0, {}, {}}, FfiError{Kind::internal, 0, "blocking"}},
      {L{L::Kind::action, 0, ClientError(ClientError::Transport{"weg"}), {}}, FfiError{Kind::offline}},
      {L{L::Kind::action, 0, ClientError(ClientError::Api{"not_found", "Weg."}), {}}, FfiError{Kind::not_found}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ffi_error_from_logout(c.error), c.expected) << static_cast<int>(c.error.kind);
  }
}

// The Refused errors here carry just a Dutch text, so the conversion recognises them by wording.
// Rewording a message in the client without changing the conversion would turn its specific kind
// into internal with the detail refused.
TEST(FfiErrorConversions, ActionErrorsByVariantAndRefusedMessage) {
  struct Case {
    ClientError error;
    FfiError expected;
  };
  auto refused = [](std::string text) { return ClientError(ClientError::Refused{std::move(text)}); };
  // Messages that hold a name or address are matched on their fixed part: "Bob is geen lid van
  // deze map." and the same text without the name both give not_member. The account message cut
  // off after "met het" is not recognised.
  const Case cases[] = {
      {refused("Alleen een map die met `mkdir --shared` is gemaakt kun je delen."), {Kind::not_shareable}},
      {refused("Een deellink kan alleen voor een gedeelde map (gemaakt met `mkdir --shared`) of een bestand."),
       {Kind::not_shareable}},
      {refused("Alleen de eigenaar van deze map kan dat."), {Kind::not_owner}},
      {refused("Je kunt een map niet met jezelf delen."), {Kind::share_with_self}},
      {refused("De eigenaar kan niet worden verwijderd."), {Kind::owner_cannot_leave}},
      {refused("Alleen een bewerker (editor) kan eigenaar worden; een kijker kan in deze map niet schrijven."),
       {Kind::not_editor}},
      {refused("Trek eerst de app-sleutels van deze map in (`lockwren appkey revoke`); de nieuwe eigenaar kan "
               "daarna eigen sleutels maken."),
       {Kind::app_keys_active}},
      {refused("--expires moet een datum zijn als JJJJ-MM-DD, vandaag of later en hooguit een jaar vooruit."),
       {Kind::invalid_expiry}},
      {refused("Deze link bestaat niet (meer)."), {Kind::not_found}},
      {refused("Dit onderdeel bestaat niet (meer)."), {Kind::not_found}},
      {refused("Dit apparaat meld je af door uit te loggen."), {Kind::this_device}},
      {refused("Het wachtwoord van een link moet minstens 8 tekens hebben; er is geen link gemaakt."),
       {Kind::password_too_short}},
      {refused("Bob is geen lid van deze map."), {Kind::not_member}},
      {refused(" is geen lid van deze map."), {Kind::not_member}},
      {refused("Die persoon is al lid van deze map."), {Kind::already_member}},
      {refused("Link x is onbekend, of je bent niet de eigenaar van de map waar hij bij hoort."), {Kind::not_found}},
      {refused("Verwijder eerst het opgeheven lid bob@voorbeeld.nl"), {Kind::member_deleted}},
      {refused("Er is geen Lockwren-account met het adres bob@voorbeeld.nl."), {Kind::unknown_contact}},
      {refused("Er is geen Lockwren-account met het"), {Kind::internal, 0, "refused"}},
      {refused("Iets anders."), {Kind::internal, 0, "refused"}},
      {ClientError::WrongPassword{}, {Kind::wrong_password}},
      {ClientError::DamagedProfile{}, {Kind::wrong_kek}},
      {ClientError::NotTrusted{"vinger", "Bob", {}, 0}, {Kind::needs_confirmation, 0, "vinger", 0}},
      {ClientError::KeyChanged{}, {Kind::blocked, 0, "key_changed"}},
      {ClientError::Integrity{"x"}, {Kind::blocked, 0, "tamper"}},
      {ClientError::Transport{"x"}, {Kind::offline}},
      {ClientError::Api{"quota_exceeded", "m"}, {Kind::quota_full}},
      {ClientError::Api{"chain_rejected", "revoked-device-writer"}, {Kind::internal, 0, "server"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ffi_error_from_action(c.error), c.expected) << c.error;
}

// runtime_ comes before facade_ because the facade is made from it, and reverse destruction then
// ends the facade first. The engine is null, which limits these tests to error conversion and the
// session flag.
class FacadeSessionTest : public ::testing::Test {
 protected:
  client::Runtime runtime_{client::Runtime::Options{2, 2}};
  std::shared_ptr<EngineFacade> facade_ = std::make_shared<EngineFacade>(runtime_, nullptr);
};

// Without a facade an unauthorized SyncError becomes not_logged_in; with one it becomes
// device_revoked and the session is marked rejected. A second report gives the same answer, and an
// unrelated error afterwards keeps its own kind.
TEST_F(FacadeSessionTest, UnauthorizedThroughTheEngineFormIsOneRejectedSession) {
  EXPECT_EQ(ffi_error_from_engine(SyncError::Server{"unauthorized", "m"}, *facade_), FfiError{Kind::device_revoked});
  EXPECT_TRUE(facade_->session_rejected());
  EXPECT_EQ(ffi_error_from_engine(SyncError::Server{"unauthorized", "m"}, *facade_), FfiError{Kind::device_revoked});
  EXPECT_EQ(ffi_error_from_engine(SyncError::QuotaFull{}, *facade_), FfiError{Kind::quota_full});
}

// Results can differ from ffi_error_from_action: WrongPassword becomes internal with crypto
// instead of wrong_password, and a chain_rejected whose message contains revoked-device-writer
// becomes repair_needed instead of internal with server. The Refused and NotTrusted rows match the
// action form.
TEST_F(FacadeSessionTest, ClientErrorsOfEngineWorkGoThroughTheEngineKinds) {
  struct Case {
    ClientError error;
    FfiError expected;
  };
  const Case cases[] = {
      {ClientError::Api{"chain_rejected", "writer: revoked-device-writer here"}, {Kind::repair_needed}},
      {ClientError::Refused{"Dit apparaat meld je af door uit te loggen."}, {Kind::this_device}},
      {ClientError::NotTrusted{"vinger", std::nullopt, {}, 0}, {Kind::needs_confirmation, 0, "vinger", 0}},
      {ClientError::WrongPassword{}, {Kind::internal, 0, "crypto"}},
      {ClientError::Api{"too_many_attempts", "m"}, {Kind::offline}},
      {ClientError::Api{"unavailable", "m"}, {Kind::offline}},
      {ClientError::Api{"internal", "m"}, {Kind::offline}},
  };
  for (const auto& c : cases) EXPECT_EQ(ffi_error_from_client(c.error, *facade_, std::nullopt), c.expected) << c.error;
  // Has to come before the unauthorized error, which sets the flag; the rows above must not have
  // touched it.
  EXPECT_FALSE(facade_->session_rejected());
  EXPECT_EQ(ffi_error_from_client(ClientError::Api{"unauthorized", "m"}, *facade_, std::nullopt),
            FfiError{Kind::device_revoked});
  EXPECT_TRUE(facade_->session_rejected());
}

// On Windows "C:x" is relative to the current folder of that drive, so it is refused along with
// the plain relative paths.
TEST(FacadeChecks, AbsolutePathsOnly) {
  EXPECT_EQ(require_absolute_path("/tmp/x").value(), "/tmp/x");
  for (std::string_view refused : {"x/y", "", "C:x", "./a"}) {
    EXPECT_EQ(require_absolute_path(refused).error(), (FfiError{Kind::storage, 0, "path"})) << refused;
  }
}

// Neither a short nor a long secret is padded or cut to size.
TEST(FacadeChecks, OnlyThirtyTwoBytesMakeAKey) {
  for (std::size_t size : {31U, 32U, 33U}) {
    core::SecretBytes secret(size);
    for (std::size_t i = 0; i < size; ++i) secret[i] = static_cast<std::uint8_t>(i + 1);
    auto key = key32_from_secret(std::move(secret));
    EXPECT_EQ(key.has_value(), size == 32) << size;
    if (key) {
      // Byte i holds i + 1, so 32 at the end shows that the last byte came over unchanged.
      EXPECT_EQ(key->data()[31], 32);
    }
  }
}

// totp becomes 0 and webauthn 1; sms is left out. Repeats and order are kept, so four names give
// three numbers.
TEST(FacadeChecks, SecondFactorKindsKeepTheirOrder) {
  EXPECT_EQ(second_factor_kinds({"totp", "sms", "webauthn", "totp"}), (std::vector<std::uint8_t>{0, 1, 0}));
  EXPECT_TRUE(second_factor_kinds({}).empty());
}

// Decides whether a failed action is followed by a pull. The refusals for a missing item and an
// existing member say no, as does NotTrusted. The removed-member message does pull, and so do an
// unrecognised refusal and the other errors in the table.
TEST(FacadeActions, OnlyUnknownOrRemovedMemberRefusalsAndOtherFailuresPull) {
  struct Case {
    ClientError error;
    bool pull;
  };
  const Case cases[] = {
      {ClientError::NotTrusted{"v", std::nullopt, {}, 0}, false},
      {ClientError::Refused{"Verwijder eerst het opgeheven lid bob"}, true},
      {ClientError::Refused{"Geen bekende melding."}, true},
      {ClientError::Refused{"Dit onderdeel bestaat niet (meer)."}, false},
      {ClientError::Refused{"Die persoon is al lid van deze map."}, false},
      {ClientError::WrongPassword{}, true},
      {ClientError::Transport{"x"}, true},
      {ClientError::Api{"x", "y"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(should_pull_after_failure(c.error), c.pull) << c.error;
}

}  // namespace
}  // namespace lockwren::ffi
