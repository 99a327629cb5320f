// Trust in an owner or key sharer by fingerprint: asked, typed or deferred.
#include <lockwren/client/tree/trust.hpp>

#include <gtest/gtest.h>

#include "chain_support.hpp"

namespace lockwren::client::tree::trust_test {
namespace {

using namespace testing;

// Exercises the decision whether another account's keys may be trusted. confirm_fingerprint takes
// one of three modes: put a question to the sink, compare a typed fingerprint, or defer with an
// error that carries the details. check_key_sharer looks at the pins first and falls back on that
// confirmation, then writes the outcome into the pins. The sink returns a preset answer and
// records the questions, so the tests see both the decision and whether anyone was asked.
TEST(Trust, AnswersAndTypedFingerprints) {
  core::SeededRandom random(31);
  const TestAccount sharer = core::testing::make_account(0x02, random);
  const std::string fingerprint = core::account_fingerprint(sharer.keys);

  // Case and surrounding white space do not count, but what remains has to be exactly ja: "  Ja\n"
  // is accepted, while "ja.", "jaa" and an empty answer are refused.
  const struct {
    const char* answer;
    bool accepted;
  } answers[] = {{"ja", true},   {"JA", true}, {"  Ja\n", true}, {"jA", true},  {"ja.", false},
                 {"jaa", false}, {"j", false}, {"", false},      {"nee", false}};
  for (const auto& c : answers) {
    RecordingSink sink;
    sink.answer = c.answer;
    auto result = confirm_fingerprint(sink, sharer.user_id, sharer.keys, AskUser{});
    EXPECT_EQ(result.has_value(), c.accepted) << '"' << c.answer << '"';
    if (!c.accepted) {
      EXPECT_EQ(result.error(), refused_error(kNotTrustedText)) << c.answer;
    }
    // One question even after a refused answer: a wrong reply ends the step and is not asked
    // again.
    ASSERT_EQ(sink.questions.size(), 1u);
    EXPECT_EQ(sink.questions[0],
              "Deze map is gedeeld door 02020202-0202-0202-0202-020202020202, "
              "vingerafdruk " +
                  fingerprint + ". Vergelijk die met de deler en typ 'ja' om te vertrouwen.");
  }

  // The same fingerprint without its spaces, and with each space turned into a newline, as a copy
  // broken over lines would give.
  std::string run_together;
  std::string over_lines;
  for (char c : fingerprint) {
    if (c != ' ') run_together += c;
    over_lines += c == ' ' ? '\n' : c;
  }
  // White space is ignored, yet blanks alone must not count as a match, and a fingerprint that
  // lacks its first character is refused: part of it is not enough.
  const struct {
    std::string typed;
    bool accepted;
  } typed[] = {{fingerprint, true}, {run_together, true}, {over_lines, true},
               {"   ", false},      {"", false},          {fingerprint.substr(1), false}};
  for (const auto& c : typed) {
    RecordingSink sink;
    auto result = confirm_fingerprint(sink, sharer.user_id, sharer.keys, GivenFingerprint{c.typed});
    EXPECT_EQ(result.has_value(), c.accepted) << '"' << c.typed << '"';
    if (!c.accepted) {
      EXPECT_EQ(result.error(), refused_error(kFingerprintMismatchText));
    }
    EXPECT_TRUE(sink.questions.empty());
  }

  RecordingSink sink;
  auto deferred = confirm_fingerprint(sink, sharer.user_id, sharer.keys, DeferConfirmation{});
  ASSERT_FALSE(deferred);
  // The error carries the fingerprint and the user id, so a caller can still show whom to trust
  // after the step has ended.
  EXPECT_EQ(deferred.error(), not_trusted_error(fingerprint, sharer.user_id));
  EXPECT_EQ(client_error_text(deferred.error()), "Niet vertrouwd; er is niets gewijzigd.");
  auto named = set_missing_name(deferred, "Foto's");
  EXPECT_EQ(named.error().get<ClientError::NotTrusted>()->name, "Foto's");
  // The name is filled in only while it is missing: "Foto's" was set first, so the later "ander"
  // leaves it alone.
  EXPECT_EQ(set_missing_name(named, "ander").error().get<ClientError::NotTrusted>()->name, "Foto's");
}

TEST(Trust, KeySharerNeedsAConfirmedPinOfItsKeysOrAConfirmationNow) {
  core::SeededRandom random(32);
  const TestAccount sharer = core::testing::make_account(0x02, random);
  // The same user id as the sharer, but with keys drawn later from the same random source: an
  // account whose keys have changed.
  const TestAccount changed = core::testing::make_account(0x02, random);
  const KeyMap trusted = {{sharer.user_id, sharer.keys}};

  Pins confirmed;
  pin_account_keys(confirmed, sharer.user_id, sharer.keys, std::nullopt, true);
  // Neither mode could succeed here by itself, as the sink has no answer set and a deferral ends
  // in an error. Success therefore shows that the confirmed pin decided.
  for (const OwnerConfirmation& mode : {OwnerConfirmation{AskUser{}}, OwnerConfirmation{DeferConfirmation{}}}) {
    RecordingSink sink;
    Pins pins = confirmed;
    EXPECT_TRUE(check_key_sharer(sink, pins, sharer.user_id, trusted, mode));
    EXPECT_TRUE(sink.questions.empty());
    EXPECT_EQ(pins, confirmed) << "nothing written";
  }

  Pins unconfirmed;
  pin_account_keys(unconfirmed, sharer.user_id, sharer.keys, std::nullopt, false);
  // An email on the pin shows that confirming updates the existing entry and does not build a
  // fresh one.
  unconfirmed[sharer.user_id].email = "deler@x.nl";
  {
    RecordingSink sink;
    sink.answer = "ja";
    Pins pins = unconfirmed;
    ASSERT_TRUE(check_key_sharer(sink, pins, sharer.user_id, trusted, AskUser{}));
    EXPECT_EQ(sink.questions.size(), 1u);
    EXPECT_TRUE(pins.at(sharer.user_id).confirmed);
    EXPECT_EQ(pins.at(sharer.user_id).email, "deler@x.nl");
  }
  {
    RecordingSink engine;  // refuses every question
    Pins pins = unconfirmed;
    auto refused = check_key_sharer(engine, pins, sharer.user_id, trusted, AskUser{});
    EXPECT_EQ(refused, tl::unexpected(refused_error("De motor stelt geen vragen.")));
    // A refused confirmation leaves the pins exactly as they were.
    EXPECT_EQ(pins, unconfirmed);
  }
  {
    RecordingSink sink;
    sink.answer = "ja";
    Pins pins = confirmed;
    const KeyMap new_keys = {{sharer.user_id, changed.keys}};
    ASSERT_TRUE(check_key_sharer(sink, pins, sharer.user_id, new_keys, AskUser{}));
    EXPECT_EQ(sink.questions.size(), 1u) << "a confirmed pin of other keys is asked again";
    EXPECT_EQ(pinned_keys(pins, sharer.user_id), changed.keys);
  }
  RecordingSink sink;
  Pins pins;
  // The map of keys has no entry for 0x07, so there is no fingerprint to ask about and the result
  // is an integrity error.
  EXPECT_EQ(check_key_sharer(sink, pins, id_of(0x07), trusted, AskUser{}),
            tl::unexpected(integrity_error(kUnknownSharerText)));
}

}  // namespace
}  // namespace lockwren::client::tree::trust_test
