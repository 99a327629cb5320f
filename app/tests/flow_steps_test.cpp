// The account commands' flow steps that need no server.
#include <lockwren/app/flow_ops.hpp>
#include <lockwren/app/flow_steps.hpp>
#include <lockwren/app/view_model.hpp>

#include <gtest/gtest.h>

#include "app_test_support.hpp"

namespace lockwren::app::flow_steps_test {
namespace {

using client::account::FfiError;
using Kind = FfiError::Kind;

// The stored result is checked twice: in the flow's own fields, then in the view model that
// build_view_model makes from them, where a looked-up invitation leads to the password screen.
TEST(StoreInvitationLookup, TheServersAddressIsSanitisedAndTheLinkMasked) {
  FlowState flow = testing::fresh_flow();
  begin_enrolment(flow);
  // The address of an earlier unfinished sign-up has to come out in flow.unfinished_email, apart
  // from the invited address.
  flow.enrolment->unfinished_signup_email = "oud@b.nl";
  store_invitation_lookup(flow, core::SecretString("https://lockwren.nl/uitnodiging#geheim"),
                          InvitationInfo{"0b6f5a2e-1111-4111-8111-111111111111",
                                         "anna@b.nl\n\xE2\x80\xAE"
                                         "evil",
                                         "lid"},
                          "https://lockwren.nl/uitnodiging#geheim");
  // One question mark per character, not per byte: the line feed gives one, and the three bytes of
  // U+202E, which reverses the text direction, give the other.
  EXPECT_EQ(flow.invitation_email, "anna@b.nl??evil");
  EXPECT_EQ(flow.enrolment->invitation_info->email, "anna@b.nl??evil");
  EXPECT_EQ(flow.unfinished_email, "oud@b.nl");
  const ViewModel model = build_view_model(flow);
  EXPECT_EQ(model.screen, Screen::wachtwoord);
  // Eight bullets stand for a secret of six letters, so the mask's width does not give its length
  // away.
  EXPECT_EQ(model.link_mask,
            "lockwren.nl/uitnodiging#\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
            "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
  EXPECT_EQ(model.link_mask->find("geheim"), std::string::npos);
}

// Setting the data aside keeps the pending login at its step, so the user stays on the code
// screen. The news goes into hint and message stays empty, since an error there would read as a
// refused code.
TEST(MarkDataSetAside, AtTheCodeStepTheRightCodeIsNotCalledWrong) {
  FlowState flow = testing::fresh_flow();
  flow.phase = Phase::login;
  flow.login = PendingLogin{};
  flow.login->step = LoginStep::code;
  mark_data_set_aside(flow);
  EXPECT_EQ(flow.login->step, LoginStep::code);
  EXPECT_TRUE(flow.login->set_aside);
  EXPECT_FALSE(flow.message);
  EXPECT_EQ(flow.hint, std::string(kSetAsideHint));
  EXPECT_EQ(choose_screen(flow).screen, Screen::inlog_code);
}

TEST(RenewalFailureText, OnlyARejectedCodeReadsAsAWrongCode) {
  const std::string code_text =
      "Die code klopt niet. Wacht op de volgende code in je telefoonapp en probeer het opnieuw.";
  // not_logged_in is listed at three stages because the stage decides its text: at code_check the
  // code is blamed, before and after it the user is told to start again.
  const struct {
    FlowError error;
    RenewalStage stage;
    std::string text;
  } cases[] = {
      {FfiError{Kind::wrong_code}, RenewalStage::code_check, code_text},
      {FfiError{Kind::not_logged_in}, RenewalStage::code_check, code_text},
      // No key file, or a session the server no longer renews: not the code.
      {FfiError{Kind::not_logged_in}, RenewalStage::before_code_check,
       "Dat duurde te lang. Begin opnieuw met inloggen."},
      {FfiError{Kind::not_logged_in}, RenewalStage::after_code_check,
       "Dat duurde te lang. Begin opnieuw met inloggen."},
      {FfiError{Kind::storage, 0, "dpapi"}, RenewalStage::before_code_check,
       "Windows gaf de bewaarde gegevens van Lockwren niet vrij. Log opnieuw in; je bestanden blijven bewaard."},
      {FlowError::Kind::passkey_account, RenewalStage::before_code_check,
       flow_error_text(FlowError::Kind::passkey_account)},
  };
  for (const auto& c : cases) EXPECT_EQ(renewal_failure_text(c.error, c.stage), c.text);
}

}  // namespace
}  // namespace lockwren::app::flow_steps_test
