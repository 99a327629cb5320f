// Signing a device out: the server session ended, the local state removed,
// the login profile kept without anything another process wrote meanwhile
// being overwritten, and no secret left on disk in the clear.
#include <lockwren/client/account/enrolment.hpp>
#include <lockwren/client/account/profile_store.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/sync/base/clock.hpp>
#include <lockwren/sync/engine/device_logout.hpp>
#include <lockwren/sync/store/store.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <future>
#include <iterator>

#include "loopback_server.hpp"
#include "profile_setup.hpp"
#include "run_task.hpp"
#include "store/store_internals.hpp"
#include "temp_dir.hpp"

namespace lockwren::sync::device_logout_test {
namespace {

namespace ts = testserver::testing;
namespace fs = std::filesystem;
using Kind = LogoutError::Kind;

using test::run;

// Reads the file as raw bytes and looks for the needle as one unbroken run. A file that cannot be
// opened reads as empty and gives false. An empty needle matches at the start of any non-empty
// file, so an empty secret in the caller's list would fail the test and not slip through.
bool file_contains(const fs::path& file, core::ByteView needle) {
  std::ifstream in(file, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::search(content.begin(), content.end(), needle.begin(), needle.end()) != content.end();
}

TEST(DeviceLogout, EndsTheSessionRemovesTheLocalStateAndLeavesNoSecretOnDisk) {
  auto server = ts::LoopbackServer::start();
  ASSERT_TRUE(server) << server.error();
  client::Runtime runtime{client::Runtime::Options{2, 2}};
  test::TempDir dir;
  const fs::path data = dir.path() / "gegevens";
  const std::string email = "fien@voorbeeld.nl";
  auto invitation = (*server)->driver().control("/_test/invitations", {{"email", email}});
  auto pending = run(runtime,
                     client::account::accept_invitation(runtime.blocking_pool(), (*server)->address(),
                                                        core::SecretString(invitation["token"].get<std::string>()),
                                                        core::SecretString("paard batterij nietje")));
  ASSERT_TRUE(pending) << pending.error().source;
  // Copied here because the last part of the test searches the disk for the recovery code, long
  // after the enrolment is finished.
  const core::RecoveryCode recovery = (*pending)->state->recovery_secret;
  ASSERT_TRUE(run(runtime, client::account::start_totp(*pending)));
  auto outcome = run(runtime, client::account::finish_totp_enrollment(*pending, (*server)->driver().totp_code(email),
                                                                      "Laptop", data, {}));
  ASSERT_TRUE(outcome) << outcome.error().source;

  const fs::path db = data / "toestand.sqlite";
  // Opened only so that a database file exists for the logout to remove; the returned store is
  // dropped at the end of the statement.
  ASSERT_TRUE(open_store(db, system_clock()));
  auto profile = client::read_profile(data);
  ASSERT_TRUE(profile && *profile);
  auto before = client::open_profile_secrets(**profile, outcome->kek);
  ASSERT_TRUE(before);
  // The token as it stood before the logout. The profile may hold another one afterwards, so the
  // search at the end looks for both.
  const std::string refresh(before->refresh_token);

  // The logout takes its key by move, so it gets a copy: outcome->kek is needed again below to
  // open the profile that was kept.
  core::SecretBytes kek(outcome->kek.view());
  auto done = run(runtime, logout_device(runtime.blocking_pool(), data, db, std::move(kek), false));
  ASSERT_TRUE(done) << static_cast<int>(done.error().kind);

  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(spool_dir_for(db)));
  // The profile must outlive the logout. It still opens with the same key and still names the
  // writer and root folder given at enrolment.
  auto after = client::read_profile(data);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->writer_id, outcome->writer_id);
  auto secrets = client::open_profile_secrets(**after, outcome->kek);
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->root_folder, outcome->root_folder);

  // The ended session's refresh token is no longer taken.
  auto api = client::api::new_api_client((*server)->address(), std::nullopt);
  // This client is made without a session, so the refresh token passed to it is the only
  // credential in play.
  ASSERT_TRUE(api);
  auto refreshed = run(runtime, (*api)->refresh_tokens(secrets->refresh_token));
  // Two levels are checked. The call itself must succeed, so that a failed connection cannot pass
  // for a refusal; the value inside must then be empty, which is how a token no longer taken is
  // reported.
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_FALSE(*refreshed);

  // Nothing in the data directory holds a secret in the clear.
  auto account_secret = core::open_account_secret((*after)->wrapped_account_secret, outcome->user_id, outcome->kek);
  ASSERT_TRUE(account_secret);
  // The values are compared as raw bytes, the form in which they would lie on disk if written
  // unsealed. Each must be non-empty for the search to mean anything.
  const std::vector<core::Bytes> secret_values = {
      core::Bytes(outcome->kek.view().begin(), outcome->kek.view().end()),
      core::Bytes(secrets->writer_secret.view().begin(), secrets->writer_secret.view().end()),
      core::Bytes(account_secret->bytes.view().begin(), account_secret->bytes.view().end()),
      core::Bytes(recovery.view().begin(), recovery.view().end()),
      core::Bytes(refresh.begin(), refresh.end()),
      core::Bytes(secrets->refresh_token.begin(), secrets->refresh_token.end()),
      core::Bytes(secrets->access_token.begin(), secrets->access_token.end()),
  };
  // Walks the subdirectories too, so a secret in a side file is found as well as one in the
  // profile. Entries that are not regular files are skipped, having no content to search.
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    for (const core::Bytes& secret : secret_values) {
      EXPECT_FALSE(file_contains(entry.path(), secret)) << entry.path();
    }
  }
}

// One set of secrets and one binding, both from the first read, serve for two wipes while the
// profile on disk changes underneath them. The first change keeps the login and renews its tokens;
// the second brings another writer id. The first wipe must succeed and the second must be refused.
TEST(DeviceLogout, TheWipeKeepsWhatAnotherProcessWroteAndRefusesAnotherLogin) {
  test::TempDir dir;
  const fs::path db = dir.path() / "toestand.sqlite";
  test::write_test_profile(dir.path(), "oud-toegang", "oud-verversen");
  auto profile = client::read_profile(dir.path());
  ASSERT_TRUE(profile && *profile);
  auto stale = client::open_profile_secrets(**profile, test::profile_kek());
  ASSERT_TRUE(stale);
  // Records whose login the wipe is meant for: the user and writer id as first read. The last
  // profile written below has a writer id starting with 0x23, which no longer fits this binding.
  client::ProfileContext binding{dir.path(), **profile, (*profile)->user_id, (*profile)->writer_id,
                                 test::profile_kek()};

  // Another process renewed the session after this one read the profile.
  test::write_test_profile(dir.path(), "nieuw-toegang", "nieuw-verversen");
  ASSERT_TRUE(open_store(db, system_clock()));
  // The secrets handed in still hold "oud-verversen". Had the wipe written them back, the renewed
  // token read below would be lost and the device left with an outdated one.
  ASSERT_TRUE(wipe_local_account(db, *stale, binding, false));
  auto kept = client::open_profile_secrets(**client::read_profile(dir.path()), test::profile_kek());
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::string(kept->refresh_token), "nieuw-verversen");
  EXPECT_FALSE(fs::exists(db));

  // Another device's login replaced the profile: nothing is removed or written.
  test::write_test_profile(dir.path(), "ander", "ander", 0x23);
  // The first wipe removed the database, so it is made anew; otherwise the check that a refused
  // wipe leaves it in place would have nothing to look at.
  ASSERT_TRUE(open_store(db, system_clock()));
  auto refused = wipe_local_account(db, *stale, binding, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::profile);
  EXPECT_TRUE(fs::exists(db));
  EXPECT_EQ((*client::read_profile(dir.path()))->writer_id[0], 0x23);
}

TEST(DeviceLogout, ArgumentsAreCheckedBeforeAnythingIsRead) {
  client::Runtime runtime{client::Runtime::Options{1, 1}};
  test::TempDir dir;
  struct Case {
    std::string name;
    fs::path data;
    std::size_t kek_size;
    Kind kind;
  };
  test::TempDir damaged;
  // The text breaks off after its first key, so the file can be read but not parsed.
  std::ofstream(damaged.path() / client::kProfileFileName) << "{\"server\": ";
  // A directory under the profile's file name exists but cannot be read as a file. Unlike removed
  // permissions, this also works when the tests run as root.
  test::TempDir unreadable;
  fs::create_directory(unreadable.path() / client::kProfileFileName);
  // The order of the checks shows in the first row: its directory has no profile either, yet the
  // answer is kek_length and not not_logged_in, so the key's length is looked at first.
  const std::vector<Case> cases = {
      {"short key", dir.path(), 31, Kind::kek_length},
      {"relative directory", "gegevens", 32, Kind::path},
      {"no profile", dir.path(), 32, Kind::not_logged_in},
      // As when its key does not open it: the user is asked to log in again.
      {"damaged profile", damaged.path(), 32, Kind::wrong_kek},
      {"profile that cannot be read", unreadable.path(), 32, Kind::profile},
  };
  for (const Case& c : cases) {
    // Only the key's length matters here, since no row has a profile complete enough to be opened
    // with it.
    auto done = run(runtime, logout_device(runtime.blocking_pool(), c.data, dir.path() / "toestand.sqlite",
                                           core::SecretBytes(c.kek_size), false));
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().kind, c.kind) << c.name;
  }
}

}  // namespace
}  // namespace lockwren::sync::device_logout_test
