// The asker of actions that cannot ask anyone.
#include <lockwren/client/tree/silent_prompter.hpp>
#include <lockwren/client/tree/trust.hpp>

#include <gtest/gtest.h>

#include "chain_support.hpp"

namespace lockwren::client::tree::silent_prompter_test {
namespace {

// Checks a prompter that has nobody to ask: an empty question, a real one and the bare word "ja"
// end in the same Refused error. confirm_fingerprint then has to pass that refusal's text on to
// its caller, not the text for a user who declined.
TEST(SilentPrompter, RefusesEveryQuestionAndDropsEveryNotice) {
  SilentPrompter prompter;
  const std::string questions[] = {"", "Vertrouw je deze sleutel? (ja/nee)", "ja"};
  for (const auto& question : questions) {
    auto answer = prompter.ask(question);
    ASSERT_FALSE(answer) << question;
    EXPECT_EQ(client_error_text(answer.error()), "Deze actie stelt geen vragen.") << question;
    EXPECT_NE(answer.error().get<ClientError::Refused>(), nullptr) << question;
  }
  prompter.notice("Dit apparaat is nu schrijver in Werk.");
}

TEST(SilentPrompter, AQuestionOfTrustEndsTheStepWithItsRefusal) {
  core::SeededRandom random(7);
  const auto sharer = core::testing::make_account(0x02, random);
  SilentPrompter prompter;
  // AskUser is the mode that makes confirm_fingerprint call the prompter; with a typed fingerprint
  // or a deferral no question would be put.
  auto refused = confirm_fingerprint(prompter, sharer.user_id, sharer.keys, AskUser{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(client_error_text(refused.error()), "Deze actie stelt geen vragen.");
}

}  // namespace
}  // namespace lockwren::client::tree::silent_prompter_test
