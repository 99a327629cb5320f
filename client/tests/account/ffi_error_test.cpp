// Account errors in the facade's form and their texts.
#include <lockwren/client/account/ffi_error.hpp>

#include <gtest/gtest.h>

namespace lockwren::client::account::ffi_error_test {
namespace {

using Kind = FfiError::Kind;
using A = AccountError::Kind;

// Most kinds keep their name, but some are folded together. The detail of a protocol error, here
// kdf_unusable, is replaced by internal with "protocol", and an unrecognised server code such as
// conflict becomes internal with "server". A damaged profile turns into wrong_kek, while a failed
// profile write turns into storage, so the two stay distinguishable.
TEST(FfiErrorFromAccount, EachAccountKindGivesItsFacadeKind) {
  const struct {
    const char* what;
    AccountFailure failure;
    // Holds the kind, then a number, then a short word naming the area. Fields left out take their
    // defaults, so a row with only a kind also demands that no number or word is set.
    FfiError expected;
  } cases[] = {
      {"offline", describe_account_error(A::offline), {Kind::offline}},
      {"wrong password", describe_account_error(A::wrong_password), {Kind::wrong_password}},
      {"wrong code", describe_account_error(A::wrong_code), {Kind::wrong_code}},
      {"rate limited", describe_account_error(AccountError::rate_limited(120)), {Kind::rate_limited, 120}},
      {"device revoked", describe_account_error(A::device_revoked), {Kind::device_revoked}},
      {"other account", describe_account_error(A::other_account), {Kind::other_account}},
      {"old password needed", describe_account_error(A::old_password_needed), {Kind::old_password_needed}},
      {"password too short", describe_account_error(A::password_too_short), {Kind::password_too_short}},
      {"invalid invitation", describe_account_error(A::invalid_invitation), {Kind::invalid_invitation}},
      {"enrolment spent", describe_account_error(A::enrollment_spent), {Kind::enrollment_spent}},
      {"recovery refused", describe_account_error(A::recovery_refused), {Kind::recovery_refused}},
      {"not logged in", describe_account_error(A::not_logged_in), {Kind::not_logged_in}},
      {"protocol", account_protocol_error("kdf_unusable"), {Kind::internal, 0, "protocol"}},
      {"damaged profile", account_error_from_profile(ClientError::DamagedProfile{}), {Kind::wrong_kek}},
      {"profile not written",
       account_error_from_profile(ClientError::Refused{"Kon het profiel niet wegschrijven."}),
       {Kind::storage, 0, "profile"}},
      {"server step-up", describe_account_error(AccountError::server("step_up_required")), {Kind::step_up_required}},
      {"server other", describe_account_error(AccountError::server("conflict")), {Kind::internal, 0, "server"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ffi_error_from_account(c.failure), c.expected) << c.what;
}

// Codes are matched exactly: "Unauthorized" with a capital falls through to the general server
// fault, as do an unknown code and an empty one. A bare code has no waiting time, so
// too_many_attempts gets 900 seconds.
TEST(FfiErrorFromServerCode, KnownKindsMapAndTheRestIsAServerFault) {
  const struct {
    std::string_view kind;
    FfiError expected;
  } cases[] = {
      {"not_found", {Kind::not_found}},
      {"read_only", {Kind::read_only}},
      {"unauthorized", {Kind::not_logged_in}},
      {"quota_exceeded", {Kind::quota_full}},
      {"step_up_required", {Kind::step_up_required}},
      {"too_many_attempts", {Kind::rate_limited, 900}},
      {"rotation_required", {Kind::blocked, 0, "rotation_required"}},
      {"unavailable", {Kind::internal, 0, "server"}},
      {"internal", {Kind::internal, 0, "server"}},
      {"iets anders", {Kind::internal, 0, "server"}},
      {"Unauthorized", {Kind::internal, 0, "server"}},
      {"", {Kind::internal, 0, "server"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ffi_error_from_server_code(c.kind), c.expected) << c.kind;
}

// The number's meaning depends on the kind. For rate_limited it is seconds, rounded up to minutes:
// 60 reads as "een minuut", 61 as 2 and 900 as 15. For busy it counts waiting changes: 0 gives a
// plain request to wait, 1 gives the sign-out question. For storage the word picks the sentence,
// and quota_full gets the general text.
TEST(UserErrorText, KindsWithAValueFillItIn) {
  const struct {
    FfiError error;
    std::string text;
  } cases[] = {
      {{Kind::rate_limited, 60}, "Er is te vaak geprobeerd. Probeer het over ongeveer een minuut opnieuw."},
      {{Kind::rate_limited, 61}, "Er is te vaak geprobeerd. Probeer het over ongeveer 2 minuten opnieuw."},
      {{Kind::rate_limited, 900}, "Er is te vaak geprobeerd. Probeer het over ongeveer 15 minuten opnieuw."},
      {{Kind::busy, 0}, "Lockwren is nog even bezig. Probeer het over een minuut opnieuw."},
      {{Kind::busy, 1}, sign_out_question_text(1)},
      {{Kind::storage, 0, "dpapi"},
       "Windows gaf de bewaarde gegevens van Lockwren niet vrij. Log opnieuw in; je bestanden blijven bewaard."},
      {{Kind::storage, 0, "profile"},
       "Lockwren kon niet op dit systeem schrijven. Kijk of er genoeg ruimte vrij is en probeer het opnieuw."},
      {{Kind::password_too_short},
       "Kies een wachtwoord van minstens 10 tekens. Drie of vier woorden achter elkaar is goed."},
      {{Kind::quota_full}, "Er ging iets mis. Probeer het opnieuw."},
  };
  for (const auto& c : cases) EXPECT_EQ(user_error_text(c.error), c.text) << ffi_error_kind_name(c.error.kind);
  // Only the opening sentence is compared, exactly 60 characters with the singular verb and noun.
  // These texts are plain ASCII, so bytes and characters agree.
  EXPECT_EQ(sign_out_question_text(1).substr(0, 60), "Er staat nog 1 wijziging klaar die nog niet bij Lockwren is.");
  // The plural sentence has 64 characters; the 65th is the space after the full stop, which shows
  // that more text follows.
  EXPECT_EQ(sign_out_question_text(3).substr(0, 65),
            "Er staan nog 3 wijzigingen klaar die nog niet bij Lockwren zijn. ");
}

}  // namespace
}  // namespace lockwren::client::account::ffi_error_test
