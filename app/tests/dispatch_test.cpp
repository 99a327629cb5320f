// The command frame: the dispatcher, the arguments and the bodies of the
// navigation, quit and folder commands, run as the page's calls are.
#include <lockwren/app/commands.hpp>
#include <lockwren/app/flow_ops.hpp>
#include <lockwren/app/view_model.hpp>
#include <lockwren/client/runtime.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "freed_memory.hpp"
#include "test_app.hpp"

namespace lockwren::app::dispatch_test {
namespace {

using testing::CallResult;
using testing::RecordingHost;
using Result = CallResult;

// GoogleTest builds a new fixture for each test, so the counts in host_ start afresh and tests can
// compare them with absolute numbers. Within one test the calls share state_, so their order
// matters.
class CommandTest : public ::testing::Test {
 protected:
  CommandTest() {
    // Members are built before this body runs, so the pointer leads to a live runtime. Since
    // runtime_ is declared ahead of host_, it is also destroyed after it.
    host_.commands_runtime = &runtime_;
    host_.io = &runtime_.io_context();
  }
  CommandContext context() { return CommandContext{runtime_.io_context(), state_, host_}; }

  // Sends one call as the shell does and waits for its answer; a call that
  // quits the program gives no answer.
  Result call(std::string_view name, std::string args = "{}") {
    return testing::call_command(context(), host_, name, std::move(args));
  }

  // Runs one call's whole task, up to its end and the release of its
  // memory, and gives its answer.
  Result run_task(std::string_view name, core::SecretString args) {
    // Shared between this function and both callbacks, which move into the task together with the
    // reply. Whichever lets go last frees it.
    auto answer = std::make_shared<Result>();
    Reply reply{[answer](std::string json) {
                  *answer = {true, true, std::move(json)};
                },
                [answer](std::string error) {
                  *answer = {true, false, std::move(error)};
                }};
    std::promise<void> done;
    // The completion handler drops the exception. A task that throws before it replies therefore
    // still ends the wait, and the caller gets a default Result instead of hanging.
    boost::asio::co_spawn(runtime_.io_context(),
                          command_task(context(), std::string(name), std::move(args), std::move(reply)),
                          [&done](std::exception_ptr) { done.set_value(); });
    // Waits for the task's completion and not for its reply, because a reply comes while the task
    // still holds its arguments. Memory freed between the two would otherwise escape a watch set
    // by the caller.
    done.get_future().wait();
    return *answer;
  }

  // For commands that must succeed. A refused call records a test failure and gives a null value,
  // so a caller that compares a field of it sees a mismatch as well.
  nlohmann::json view(std::string_view name, std::string args = "{}") {
    Result result = call(name, std::move(args));
    EXPECT_TRUE(result.resolved) << name << ": " << result.text;
    return result.resolved ? nlohmann::json::parse(result.text) : nlohmann::json();
  }

  client::Runtime runtime_{client::Runtime::Options{2, 1}};
  AppState state_{{}, testing::fresh_flow()};
  RecordingHost host_;
};

// Builds the smallest arguments that pass the type check: an empty string for a text, an empty
// array for anything else. For apparaat_afmelden that is an empty code and an empty writerId. The
// name must be in the command table, since the lookup's result is used unchecked.
std::string valid_args(std::string_view name) {
  nlohmann::json args = nlohmann::json::object();
  const auto declared = command_args(name);
  for (const ArgSpec& arg : *declared) {
    args[std::string(arg.key)] = arg.type == ArgType::text ? nlohmann::json("") : nlohmann::json::array();
  }
  return args.dump();
}

TEST_F(CommandTest, AllFortyNamesAreCommands) {
  ASSERT_EQ(command_names().size(), 40u);
  // The set drops duplicates, so 40 here as well as in the list means that no name occurs twice.
  std::set<std::string_view> distinct(command_names().begin(), command_names().end());
  EXPECT_EQ(distinct.size(), 40u);
  for (std::string_view name : command_names()) {
    // Both bounds are reached: "terug" has 5 characters and "kies_wachtwoord_wijzigen" has 24.
    EXPECT_GE(name.size(), 5u);
    EXPECT_LE(name.size(), 24u);
    // Taken anew for each command, because a command that quits gives no answer and is recognised
    // by the count going up during its own call.
    const int quits = host_.quits;
    Result result = call(name, valid_args(name));
    EXPECT_TRUE(result.answered || host_.quits > quits) << name;
    // Whether the call resolved is not checked: a body may refuse empty values or the step the
    // flow is at. This text marks a refusal by the argument reader, which valid types must not
    // cause.
    EXPECT_EQ(result.text.find("ongeldige argumenten"), std::string::npos) << name << ": " << result.text;
  }
  EXPECT_EQ(command_args("herstelcode_controleren")->at(0).type, ArgType::text_list);
  EXPECT_EQ(command_args("apparaat_afmelden")->at(0).key, "writerId");
}

TEST_F(CommandTest, NamesOutsideTheTableAreRefused) {
  // Near misses of real names: another case, a trailing space, a hyphen, a name cut short, and a
  // name with more behind it. A lookup by prefix or without regard to case would let some of them
  // through.
  for (std::string_view name : {"Toestand", "toestand ", "", "kies-inloggen", "toest", "stoppen_annuleren_nu",
                                "kies_wachtwoord_wijzigen_", "opnieuw_inlogge"}) {
    bool called = false;
    Reply reply{[&](std::string) { called = true; }, [&](std::string) { called = true; }};
    // The false return is the whole signal here: neither callback runs, so a caller that ignores
    // it would wait for an answer in vain.
    EXPECT_FALSE(invoke_handler(context(), name, "{}", std::move(reply))) << "[" << name << "]";
    EXPECT_FALSE(called);
  }
}

TEST_F(CommandTest, ArgumentsThatCannotBeTakenAreRefusedBeforeTheBody) {
  // Gives uitnodiging_later a real invitation to postpone. Without it, the later check that
  // nothing was postponed would say little about whether a body ran.
  state_.flow.invitations = {{"f1", "C", std::nullopt, false}};
  const struct {
    std::string_view name;
    std::string args;
  } refused[] = {
      {"apparaat_afmelden", R"({"writerId":"w"})"},
      {"apparaat_afmelden", R"({"writerId":"w","code":123456})"},
      {"apparaat_afmelden", R"({"writerId":"w","code":null})"},
      {"herstelcode_controleren", R"({"antwoorden":"AB10"})"},
      {"herstelcode_controleren", R"({"antwoorden":["AB10",7]})"},
      {"herstelcode_controleren", R"({"antwoorden":null})"},
      {"uitnodiging_later", R"({})"},
      {"uitnodiging_later", R"({"folderId":["f1"]})"},
      {"uitnodiging_later", R"(["f1"])"},
      {"uitnodiging_later", R"(niet json)"},
  };
  for (const auto& c : refused) {
    Result result = call(c.name, c.args);
    EXPECT_TRUE(result.answered && !result.resolved) << c.name << " " << c.args;
    // The error must name the command, so that a failed call can be traced from its text alone.
    EXPECT_NE(result.text.find(std::string(c.name)), std::string::npos) << result.text;
  }
  EXPECT_TRUE(state_.flow.postponed_invitations.empty()) << "no body ran";
  // Neither the command's name nor the arguments sent contain "code", so finding it shows that the
  // error names the missing key.
  EXPECT_NE(call("apparaat_afmelden", R"({"writerId":"w"})").text.find("code"), std::string::npos);

  // An empty string reaches the body; extra keys make no difference.
  EXPECT_EQ(call("apparaat_afmelden", R"({"writerId":"w","code":""})").text.find("ongeldige argumenten"),
            std::string::npos);
  view("herstelcode_controleren", R"({"antwoorden":["AB10"]})");
  view("terug", R"({"code":"123456"})");
  view("uitnodiging_later", R"({"folderId":"f1","extra":{"a":[1,2]}})");
  // The same folder id that the refused calls left alone is now postponed, which shows that the
  // body does run once its arguments are accepted.
  EXPECT_EQ(state_.flow.postponed_invitations, std::set<std::string>{"f1"});
}

TEST_F(CommandTest, TypedSecretsAreWipedBeforeTheirMemoryIsFreed) {
  if (!testing::FreedMemoryWatch::available()) GTEST_SKIP() << "needs AddressSanitizer's free hook";
  client::testing::TempDir keys;
  host_.protection = platform::key_file_protection(keys.path().string());
  // A login at its code step, which keeps a previous password.
  state_.flow.login = PendingLogin{};
  state_.flow.login->step = LoginStep::code;
  // The JSON parser keeps its own copy of a text with an escape as the call
  // wrote it; so written, the secret itself appears only once read.
  const std::string secret = "Geheim4711PaardBatterijNietjeWolk";  // 33 characters
  const std::string typed = R"(Geheim\u0034711PaardBatterijNietjeWolk)";
  const struct {
    std::string_view name;
    std::string args;
    std::string marker;
  } calls[] = {
      // The call's own text, across its tokens.
      {"vorig_wachtwoord", R"({"wachtwoord":")" + secret + R"("})", R"(wachtwoord":")" + secret},
      {"vorig_wachtwoord", R"({"wachtwoord":")" + typed + R"("})", secret},
      // Unescaped, the text is taken from the call itself, not from the reader's copies.
      {"vorig_wachtwoord", R"({"wachtwoord":")" + secret + R"("})", secret},
      {"wachtwoord_kiezen", R"({"wachtwoord":")" + typed + R"(","herhaling":"iets anders"})", secret},
      {"uitnodiging_lezen", R"({"link":")" + typed + R"("})", secret},
      {"herstel_beginnen", R"({"adres":"anna@voorbeeld.nl","herstelcode":")" + typed + R"("})", secret},
      {"code_app_bevestigen", R"({"code":")" + typed + R"("})", secret},
      {"nieuwe_herstelcode_code", R"({"code":")" + typed + R"("})", secret},
      {"herstel_bevestigen", R"({"code":")" + typed + R"("})", secret},
      {"wachtwoord_code", R"({"code":")" + typed + R"("})", secret},
      // An argument missing: what was read before is wiped all the same.
      {"wachtwoord_kiezen", R"({"wachtwoord":")" + typed + R"("})", secret},
  };
  auto check = [&](std::string_view name, std::string args, const std::string& marker) {
    // A copy for the failure message. It is made before the watch begins and outlives it, so its
    // own release is not counted.
    const std::string shown = args;
    Result result;
    int found = 0;
    {
      core::SecretString text(args.data(), args.size());
      // The watch starts after the call's text is built and is read before its scope ends, so the
      // count covers what the task itself frees.
      testing::FreedMemoryWatch watch(marker);
      result = run_task(name, std::move(text));
      found = watch.found();
    }
    // Needed beside the zero count: a task that stopped before replying might never have read the
    // secret and would then pass unnoticed.
    EXPECT_TRUE(result.answered) << name;
    EXPECT_EQ(found, 0) << name << " " << shown;
  };
  for (const auto& c : calls) check(c.name, c.args, c.marker);
  // The stored password shows that the calls above really parsed the secret; otherwise their zero
  // counts could mean that it never was in memory.
  ASSERT_TRUE(state_.flow.login && state_.flow.login->previous_password);
  EXPECT_EQ(core::text_of(*state_.flow.login->previous_password), secret) << "the escape is read";

  // A new recovery code asked for on a system without its key file.
  state_.flow.signed_in = true;
  state_.flow.phase = Phase::new_recovery_code;
  state_.flow.new_code_step = NewCodeStep::code;
  // The marker is the code without its space, a form the call's text does not contain, so it looks
  // for copies made while the code is tidied up.
  check("nieuwe_herstelcode_code", R"({"code":"864 209"})", "864209");
  EXPECT_EQ(state_.flow.message, "Dat duurde te lang. Begin opnieuw met inloggen.");
}

// A call for no command is refused before any task starts; its text may
// hold a typed password all the same.
TEST_F(CommandTest, TheTextOfACallForNoCommandIsWipedAsItIsDropped) {
  if (!testing::FreedMemoryWatch::available()) GTEST_SKIP() << "needs AddressSanitizer's free hook";
  const std::string text = R"({"wachtwoord":"Geheim4711PaardBatterijNietjeWolk"})";
  int found = 0;
  {
    // The marker runs across the key, the punctuation and the value, so it matches a copy of the
    // call's raw text and not a parsed value. The local string outlives the count and does not
    // disturb it.
    testing::FreedMemoryWatch watch(R"(wachtwoord":"Geheim4711PaardBatterijNietjeWolk)");
    EXPECT_FALSE(
        invoke_handler(context(), "geen_opdracht", text.c_str(), Reply{[](std::string) {}, [](std::string) {}}));
    found = watch.found();
  }
  EXPECT_EQ(found, 0);
}

TEST_F(CommandTest, ToestandChangesNothing) {
  const nlohmann::json first = view("toestand");
  EXPECT_EQ(view("toestand"), first);
  EXPECT_EQ(first["screen"], "welkom");
  EXPECT_EQ(first.size(), 26u);
}

TEST_F(CommandTest, TwoCallsAtOnceAreBothAnswered) {
  std::promise<Result> a;
  std::promise<Result> b;
  // The callbacks hold the promises by reference, which is sound because the test waits on both
  // futures before it returns. A second answer to one call would throw, as a promise can be set
  // once.
  auto reply_into = [](std::promise<Result>& p) {
    return Reply{[&p](std::string json) {
                   p.set_value({true, true, json});
                 },
                 [&p](std::string error) {
                   p.set_value({true, false, error});
                 }};
  };
  ASSERT_TRUE(invoke_handler(context(), "kies_aanmelden", "{}", reply_into(a)));
  // Sent before the first answer is awaited, so both calls can be under way together. The test
  // assumes no order between them.
  ASSERT_TRUE(invoke_handler(context(), "toestand", "{}", reply_into(b)));
  const Result ra = a.get_future().get();
  const Result rb = b.get_future().get();
  EXPECT_TRUE(ra.resolved && rb.resolved);
}

TEST_F(CommandTest, BeginningsStopTheEngineOnlyWhenTheFlowMoved) {
  // From the welcome screen kies_herstel moves nothing, so no stop is counted. It works after
  // kies_inloggen, and then adds the second stop.
  EXPECT_EQ(view("kies_herstel")["screen"], "welkom");
  EXPECT_EQ(host_.stops, 0);
  EXPECT_EQ(view("kies_inloggen")["screen"], "inloggen");
  EXPECT_EQ(host_.stops, 1);
  EXPECT_EQ(view("kies_herstel")["screen"], "herstel_code");
  EXPECT_EQ(host_.stops, 2);
  EXPECT_EQ(view("terug")["screen"], "inloggen");
  EXPECT_EQ(view("kies_aanmelden")["screen"], "uitnodiging");
  // Three and not four: going back with terug changed the screen without stopping the engine.
  EXPECT_EQ(host_.stops, 3);

  state_.flow.signed_in = true;
  state_.flow.phase = Phase::status;
  // For a signed-in device the beginnings leave the screen as it is, and the count stays at 3, so
  // a stray call cannot interrupt syncing.
  EXPECT_EQ(view("kies_aanmelden")["screen"], "status");
  EXPECT_EQ(view("opnieuw_inloggen")["screen"], "status");
  EXPECT_EQ(host_.stops, 3);
  EXPECT_EQ(view("instellingen")["screen"], "instellingen");
  EXPECT_EQ(view("kies_wachtwoord_wijzigen")["screen"], "wachtwoord_wijzigen");
  EXPECT_EQ(view("terug")["screen"], "instellingen");
}

TEST_F(CommandTest, KlaarStartsTheEngineOnlyWhenAStepAskedForIt) {
  state_.flow.phase = Phase::enrolment;
  state_.flow.enrolment_step = EnrolmentStep::invitation;
  state_.flow.engine_start_pending = true;
  EXPECT_EQ(view("klaar")["screen"], "uitnodiging");
  EXPECT_EQ(host_.starts, 1);
  // The request is used up by the start. That is why the second klaar below, though it moves on to
  // the status screen, leaves the count at 1.
  EXPECT_FALSE(state_.flow.engine_start_pending);
  state_.flow.enrolment_step = EnrolmentStep::done;
  state_.flow.signed_in = true;
  EXPECT_EQ(view("klaar")["screen"], "status");
  EXPECT_EQ(host_.starts, 1);
}

TEST_F(CommandTest, StoppenWarnsOnceWhileACodeIsUnproved) {
  begin_enrolment(state_.flow);
  state_.flow.enrolment_step = EnrolmentStep::show_code;
  state_.flow.recovery_code = core::SecretString("AAAA-BBBB");
  nlohmann::json warned = view("stoppen");
  EXPECT_EQ(warned["screen"], "stoppen");
  EXPECT_EQ(warned["quit_warning"],
            "Je herstelcode is nog niet gecontroleerd. Stop je Lockwren nu, dan kun je hem daarna niet meer bekijken.");
  EXPECT_EQ(view("stoppen_annuleren")["screen"], "herstel_tonen");
  // Cancelling also takes back the warning, so this request warns again instead of quitting. Only
  // the next one, with no cancel in between, ends the program.
  EXPECT_EQ(view("stoppen")["screen"], "stoppen");
  EXPECT_EQ(host_.quits, 0);
  EXPECT_FALSE(call("stoppen").answered) << "the second request quits";
  EXPECT_EQ(host_.quits, 1);
}

TEST_F(CommandTest, StoppenWithNothingToLoseQuitsAtOnce) {
  state_.flow.signed_in = true;
  state_.flow.phase = Phase::status;
  EXPECT_FALSE(call("stoppen").answered);
  EXPECT_EQ(host_.quits, 1);
}

TEST_F(CommandTest, MapOpenenSetsTheHintOnlyWhenTheFolderDidNotOpen) {
  // An earlier hint is set first to show that a successful opening leaves it alone and does not
  // clear it.
  state_.flow.hint = "eerder";
  host_.folder_opens = true;
  EXPECT_EQ(view("map_openen")["hint"], "eerder");
  host_.folder_opens = false;
  EXPECT_EQ(view("map_openen")["hint"],
            "De Lockwren-map staat nog niet in je bestandsbeheer. Probeer het zo nog eens.");
  EXPECT_EQ(host_.opens, 2);
}

TEST_F(CommandTest, RecoveryCodeScreensMoveBetweenShowAndCheck) {
  begin_enrolment(state_.flow);
  state_.flow.enrolment_step = EnrolmentStep::show_code;
  state_.flow.recovery_code = core::SecretString("AB10-CDEF-7K2M-0000");
  // The positions count from zero inside and from one on the screen: {0, 2} is shown as 1 and 3,
  // and asks for the groups AB10 and 7K2M.
  state_.flow.challenge = {0, 2};
  EXPECT_EQ(view("herstelcode_opnieuw")["screen"], "herstel_tonen");
  nlohmann::json check = view("herstelcode_verder");
  EXPECT_EQ(check["screen"], "herstel_controleren");
  EXPECT_EQ(check["challenge"], nlohmann::json::array({1, 3}));
  EXPECT_EQ(view("herstelcode_controleren", R"({"antwoorden":["AB10","7K2N"]})")["message"],
            "Dat klopt nog niet. Kijk nog eens op je papier.");
  EXPECT_EQ(view("herstelcode_opnieuw")["screen"], "herstel_tonen");
  view("herstelcode_verder");
  // Accepted although typed loosely: lower case, the letter o for the zero in AB10, and a space
  // inside 7K2M. The wrong answer above, 7K2N, differs in a real character and is refused.
  EXPECT_EQ(view("herstelcode_controleren", R"({"antwoorden":["ab1o","7k 2m"]})")["screen"], "aangemeld");
}

TEST_F(CommandTest, CodeAppGeheimFlipsTheSecretText) {
  state_.flow.phase = Phase::enrolment;
  state_.flow.enrolment_step = EnrolmentStep::authenticator;
  state_.flow.totp_uri = core::SecretString("otpauth://totp/L:a?secret=ABCDEFGH");
  // The secret is taken from the URI's query and shown in groups of four. The next call hides it
  // again as a JSON null, not as an empty string.
  EXPECT_EQ(view("code_app_geheim")["totp_secret"], "ABCD EFGH");
  EXPECT_TRUE(view("code_app_geheim")["totp_secret"].is_null());
}

}  // namespace
}  // namespace lockwren::app::dispatch_test
