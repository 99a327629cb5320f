// Signing this device out through the page commands, end to end against the
// loopback server: unsent work asked about, kept in a backup when discarded,
// and a refusing server leaving everything as it was.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lockwren/app/flow_error.hpp>
#include <lockwren/app/linux_words.hpp>
#include <lockwren/client/account/ffi_error.hpp>
#include <lockwren/platform/data_protection.hpp>

#include "signed_in_device.hpp"

namespace lockwren::app::testing::sign_out_test {
namespace {

namespace fs = std::filesystem;
using client::account::FfiError;

// Signs a device out through the commands uitloggen and uitloggen_toch and checks what remains on
// disk, in the flow and of the engine. The first command stops the engine and either completes the
// sign-out or, with unsent work, starts the engine again and asks; the second is accepted only
// after that question. Backups are looked for next to the data directory, and the host's stop and
// start counters show whether the engine was left as the outcome requires. Each test builds its
// own app, so those counters begin at zero.
std::vector<fs::path> backups_of(const TestApp& app) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(app.paths().data_dir.parent_path())) {
    if (entry.path().filename().string().starts_with("Lockwren-niet-verstuurd-")) found.push_back(entry.path());
  }
  return found;
}

// What a completed sign-out leaves: the profile and the device mark, nothing else of the account.
void expect_signed_out_files(const TestApp& app) {
  const fs::path& dir = app.paths().data_dir;
  EXPECT_FALSE(fs::exists(dir / "kek.dpapi"));
  EXPECT_FALSE(fs::exists(dir / "herstelcontrole.dpapi"));
  EXPECT_FALSE(fs::exists(dir / "map-eigenaar.txt"));
  EXPECT_FALSE(fs::exists(app.paths().database));
  EXPECT_TRUE(fs::exists(dir / "apparaat.dpapi"));
  EXPECT_TRUE(fs::exists(dir / "profiel.json"));
}

// Looks only at files that a completed sign-out removes. The profile and the device mark stay in
// both outcomes, so they would prove nothing here.
void expect_still_signed_in_files(const TestApp& app) {
  const fs::path& dir = app.paths().data_dir;
  EXPECT_TRUE(fs::exists(dir / "kek.dpapi"));
  EXPECT_TRUE(fs::exists(dir / "herstelcontrole.dpapi"));
  EXPECT_TRUE(fs::exists(dir / "map-eigenaar.txt"));
  EXPECT_TRUE(fs::exists(app.paths().database));
}

TEST(SignOut, WithNothingUnsentTheDeviceIsSignedOutAndKeepsOnlyItsProfileAndMark) {
  TestApp app;
  ASSERT_TRUE(sign_in_device(app, "anna@voorbeeld.nl"));
  ASSERT_TRUE(queue_unsent_work(app, 0));

  auto model = app.view("uitloggen");
  EXPECT_EQ(model["screen"], "welkom");
  // The argument says whether a backup was made, here none.
  EXPECT_EQ(model["hint"], signed_out_text(false));
  EXPECT_TRUE(model["message"].is_null());
  expect_signed_out_files(app);
  EXPECT_TRUE(backups_of(app).empty());
  EXPECT_EQ(app.host().stops, 1);
  EXPECT_EQ(app.host().starts, 0) << "no engine start after a sign-out";
  EXPECT_EQ(app.host().code_clears, 1);
  EXPECT_FALSE(app.flow().signed_in);
  EXPECT_FALSE(app.flow().account_email);

  // The flow is no longer signed in, so the command does nothing and the engine is not stopped a
  // second time.
  EXPECT_EQ(app.view("uitloggen")["screen"], "welkom") << "a second sign-out does not apply";
  EXPECT_EQ(app.host().stops, 1);
}

TEST(SignOut, UnsentChangesAreAskedAboutThenBackedUpWhenDiscarded) {
  struct Case {
    int unsent;
    std::string question;
  };
  // One and several changes need different Dutch sentences, "staat ... wijziging" and "staan ...
  // wijzigingen", so both are tried.
  for (const Case& c : {Case{1, "Er staat nog 1 wijziging klaar die nog niet bij Lockwren is."},
                        Case{3, "Er staan nog 3 wijzigingen klaar die nog niet bij Lockwren zijn."}}) {
    SCOPED_TRACE(c.unsent);
    TestApp app;
    ASSERT_TRUE(sign_in_device(app, "bram@voorbeeld.nl"));
    ASSERT_TRUE(queue_unsent_work(app, c.unsent));

    auto asked = app.view("uitloggen");
    EXPECT_EQ(asked["screen"], "instellingen");
    EXPECT_EQ(asked["sign_out_question"], client::account::sign_out_question_text(c.unsent));
    // The comparison above uses the program's own text function; this one holds the opening words
    // against a literal, so a mistake in that function shows too.
    EXPECT_TRUE(asked["sign_out_question"].get<std::string>().starts_with(c.question));
    // The user may still decide to stay, so the device must keep working while the question is
    // open.
    EXPECT_EQ(app.host().starts, 1) << "the stopped engine is started again";
    expect_still_signed_in_files(app);
    EXPECT_TRUE(backups_of(app).empty());

    auto done = app.view("uitloggen_toch");
    EXPECT_EQ(done["screen"], "welkom");
    EXPECT_EQ(done["hint"], signed_out_text(true));
    expect_signed_out_files(app);
    auto backups = backups_of(app);
    ASSERT_EQ(backups.size(), 1U);
    // The discarded changes survive as a copy of the database, which itself is gone from the data
    // directory.
    EXPECT_TRUE(fs::is_regular_file(backups[0] / "toestand.sqlite"));
    // Still the one start after the question; a completed sign-out adds none.
    EXPECT_EQ(app.host().starts, 1);
  }
}

TEST(SignOut, DiscardingWithoutAQuestionChangesNothing) {
  TestApp app;
  ASSERT_TRUE(sign_in_device(app, "cas@voorbeeld.nl"));
  ASSERT_TRUE(queue_unsent_work(app, 0));
  // An old message is planted so that its disappearance can be seen, even though the command
  // itself does not apply.
  app.flow().message = "oud";
  auto model = app.view("uitloggen_toch");
  EXPECT_EQ(model["screen"], "instellingen");
  EXPECT_TRUE(model["message"].is_null());
  EXPECT_EQ(app.host().stops, 0);
  expect_still_signed_in_files(app);
}

TEST(SignOut, ARefusingServerLeavesTheDeviceSignedInWithoutABackupAndRestartsTheEngine) {
  TestApp app;
  ASSERT_TRUE(sign_in_device(app, "dirk@voorbeeld.nl"));
  ASSERT_TRUE(queue_unsent_work(app, 1));
  // The question has to be asked first, or uitloggen_toch would change nothing and the fault would
  // never be reached.
  ASSERT_TRUE(app.view("uitloggen")["sign_out_question"].is_string());
  app.driver().control("/_test/faults", {{"method", "POST"}, {"path", "/api/v1/auth/logout"}, {"action", "drop"}});

  auto model = app.view("uitloggen_toch");
  EXPECT_EQ(model["screen"], "instellingen");
  EXPECT_EQ(model["message"], client::account::user_error_text(FfiError{FfiError::Kind::offline}));
  // The question is withdrawn after the failure, so a new attempt begins with uitloggen again.
  EXPECT_TRUE(model["sign_out_question"].is_null());
  EXPECT_TRUE(backups_of(app).empty()) << "the backup of the failed attempt is removed again";
  expect_still_signed_in_files(app);
  // One start after the question and one after the failed sign-out.
  EXPECT_EQ(app.host().starts, 2);
  EXPECT_TRUE(app.flow().signed_in);
}

TEST(SignOut, AKeyStoreThatRefusesSignsTheDeviceOutHereAndKeepsItsLocalState) {
  TestApp app;
  ASSERT_TRUE(sign_in_device(app, "fem@voorbeeld.nl"));
  ASSERT_TRUE(queue_unsent_work(app, 1));
  // A key file others can read is one the key store refuses to use.
  const fs::path key_file = fs::path(platform::xdg_data_home()) / "lockwren" / "beschermsleutel";
  ASSERT_TRUE(fs::is_regular_file(key_file));
  // Adds read rights for the group and others and keeps those of the owner, so the file can still
  // be opened and only its permissions are the reason to refuse it.
  fs::permissions(key_file, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  app.driver().clear_request_log();

  auto model = app.view("uitloggen");
  EXPECT_EQ(model["screen"], "welkom") << model.dump();
  // The error text is expected in its Linux wording, not as user_error_text gives it.
  EXPECT_EQ(model["message"],
            in_linux_words(client::account::user_error_text(FfiError{FfiError::Kind::storage, 0, "dpapi"})));
  EXPECT_TRUE(model["hint"].is_null());
  EXPECT_TRUE(model["account_email"].is_null());
  EXPECT_FALSE(app.flow().signed_in);
  EXPECT_EQ(app.host().stops, 1);
  // Without a usable key the engine could not open its data, so this failure is not followed by a
  // restart, unlike a refusing server.
  EXPECT_EQ(app.host().starts, 0) << "no engine start that cannot work";
  const fs::path& dir = app.paths().data_dir;
  // The key and the check are removed even though they could not be unsealed, while the database
  // and its owner file stay.
  EXPECT_FALSE(fs::exists(dir / "kek.dpapi"));
  EXPECT_FALSE(fs::exists(dir / "herstelcontrole.dpapi"));
  EXPECT_TRUE(fs::exists(dir / "profiel.json"));
  EXPECT_TRUE(fs::exists(dir / "map-eigenaar.txt"));
  EXPECT_TRUE(fs::exists(app.paths().database)) << "the unsent change stays for the next login";
  EXPECT_TRUE(backups_of(app).empty());
  EXPECT_TRUE(app.driver().request_log().empty()) << "nothing sent without the key";
  EXPECT_EQ(app.view("kies_inloggen")["screen"], "inloggen") << "the way on is a new login";
}

TEST(SignOut, WhileTheEngineStartsTheSignOutIsRefusedAndNothingStops) {
  TestApp app;
  ASSERT_TRUE(sign_in_device(app, "eva@voorbeeld.nl"));
  ASSERT_TRUE(queue_unsent_work(app, 0));
  // The refusal must come before the stop, or a start that is still under way would be cut off.
  app.host().start_running = true;
  auto model = app.view("uitloggen");
  EXPECT_EQ(model["message"], std::string(kEngineStartingText));
  EXPECT_EQ(app.host().stops, 0);
  expect_still_signed_in_files(app);
}

}  // namespace
}  // namespace lockwren::app::testing::sign_out_test
