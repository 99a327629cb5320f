// The local state reset at sign-out: what counts as "no database", what a
// forced sign-out goes past, and that pins of the database reach the profile
// without a confirmation being lost on the way.
#include <lockwren/sync/engine/device_logout.hpp>

#include <lockwren/client/account/profile_store.hpp>
#include <lockwren/sync/base/clock.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/pins.hpp>

#include "local_state.hpp"
#include "profile_setup.hpp"

namespace lockwren::sync::sign_out_reset_test {
namespace {

namespace fs = std::filesystem;
using Kind = LogoutError::Kind;

// Keeps the profile and its secrets as they were read back from disk, and hands both to the wipe
// under test.
class SignOutResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_test_profile(dir_.path(), "toegang", "verversen");
    profile_ = **client::read_profile(dir_.path());
    secrets_ = *client::open_profile_secrets(profile_, test::profile_kek());
  }
  fs::path db() const { return dir_.path() / "toestand.sqlite"; }
  // Passes secrets_ as it stands in memory, so a test can change its pins first without writing
  // them to the profile.
  LogoutResult wipe(bool force) {
    client::ProfileContext binding{dir_.path(), profile_, profile_.user_id, profile_.writer_id, test::profile_kek()};
    return wipe_local_account(db(), secrets_, binding, force);
  }
  // Reads the profile from disk again, to show what a wipe stored there and not what secrets_
  // holds.
  client::ProfileSecrets stored_secrets() {
    return *client::open_profile_secrets(**client::read_profile(dir_.path()), test::profile_kek());
  }
  // Makes a proper database and then raises its version beyond what the store accepts. The inner
  // block closes the connection before the code under test opens the file.
  void newer_database() {
    {
      sqlite::Connection raw = test::open_local_state(db());
      ASSERT_TRUE(raw.execute("PRAGMA user_version = 9"));
    }
  }

  test::TempDir dir_;
  client::Profile profile_;
  client::ProfileSecrets secrets_;
};

TEST_F(SignOutResetTest, OnlyAMissingDatabaseCountsAsNoWork) {
  EXPECT_TRUE(check_unsent_work(db(), false)) << "no database, nothing to look at";
  // The check must not create the database it looks for.
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_TRUE(check_unsent_work(dir_.path() / "profiel.json" / "toestand.sqlite", false))
      << "a file where a directory would be: no database either";

  // A path that cannot be looked at is an io error, and nothing goes.
  fs::create_directory_symlink("lus", dir_.path() / "lus");
  // The link points to itself, so resolving the path fails with an error other than "not found".
  // Even with force set, that is no proof that the database is absent.
  auto looped = check_unsent_work(dir_.path() / "lus" / "toestand.sqlite", true);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, Kind::storage);
  ASSERT_TRUE(looped.error().storage);
  EXPECT_EQ(looped.error().storage->kind(), SyncErrorKind::io);
}

TEST_F(SignOutResetTest, AForcedSignOutGoesPastADatabaseOfANewerVersion) {
  newer_database();
  auto refused = check_unsent_work(db(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::storage);
  ASSERT_TRUE(wipe(false).has_value() == false);
  EXPECT_TRUE(fs::exists(db()));

  EXPECT_TRUE(check_unsent_work(db(), true));
  auto wiped = wipe(true);
  ASSERT_TRUE(wiped) << static_cast<int>(wiped.error().kind);
  EXPECT_FALSE(fs::exists(db()));
  // wipe_local_account removes the database only; remove_local_account, tested below, takes the
  // profile along.
  EXPECT_EQ(stored_secrets().refresh_token, secrets_.refresh_token) << "the profile stays";
}

TEST_F(SignOutResetTest, PinsThatCannotBeReadKeepTheDatabase) {
  {
    sqlite::Connection raw = test::open_local_state(db());
    // The version stays right and only the pins are unreadable. Unlike a newer version, force does
    // not go past this, because deleting the file would lose the pins.
    ASSERT_TRUE(raw.execute("DROP TABLE pins"));
  }
  // Both rounds use the one database, so the first refusal has to leave it in place for the
  // second.
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    auto refused = wipe(force);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::storage);
    EXPECT_TRUE(fs::exists(db())) << "the pins are not dropped with the database";
  }
}

// Covers three cases. For same, both sides hold key 1 and the profile's confirmation wins over the
// unconfirmed row. For other, key 3 replaces key 2 and the old confirmation does not carry over.
// For fresh, only the database has a pin, and it arrives with its confirmation.
TEST_F(SignOutResetTest, TheDatabasesPinsReachTheProfileWithoutLosingAConfirmation) {
  Uuid same{}, other{}, fresh{};
  same.fill(0x51);
  other.fill(0x52);
  fresh.fill(0x53);
  // The time is in seconds here and in milliseconds in the rows below: 1'700'000'000 and
  // 1'700'000'000'000 are the same moment, which the comparisons of whole pins at the end rely on.
  auto pin = [](std::uint8_t key, bool confirmed) {
    return client::Pin{core::Bytes{key}, "V" + std::to_string(key), std::nullopt,
                       client::wire::DateTime{1'700'000'000, 0}, confirmed};
  };
  secrets_.pins[same] = pin(1, true);
  secrets_.pins[other] = pin(2, true);
  {
    sqlite::Connection raw = test::open_local_state(db());
    ASSERT_TRUE(upsert_pin(raw, PinRow{same, core::Bytes{1}, "V1", std::nullopt, 1'700'000'000'000, false}));
    ASSERT_TRUE(upsert_pin(raw, PinRow{other, core::Bytes{3}, "V3", std::nullopt, 1'700'000'000'000, false}));
    ASSERT_TRUE(upsert_pin(raw, PinRow{fresh, core::Bytes{4}, "V4", std::nullopt, 1'700'000'000'000, true}));
  }
  ASSERT_TRUE(wipe(false));
  const auto pins = stored_secrets().pins;
  ASSERT_EQ(pins.size(), 3u);
  EXPECT_TRUE(pins.at(same).confirmed) << "the same keys keep their confirmation";
  EXPECT_EQ(pins.at(other), pin(3, false)) << "other keys replace the profile's pin";
  EXPECT_EQ(pins.at(fresh), pin(4, true));
}

TEST_F(SignOutResetTest, TheProfileGoesAlongWhenTheSignOutRemovesIt) {
  const fs::path profile = dir_.path() / "profiel.json";
  {
    sqlite::Connection raw = test::open_local_state(db());
    // The end time lies far in the future, so the lease counts as live, and force does not
    // override it.
    ASSERT_TRUE(raw.execute("INSERT INTO leases (folder_id, holder, until_ms) VALUES (zeroblob(16), 'ander', ?1)",
                            {std::int64_t{9'000'000'000'000'000}}));
  }
  auto held = remove_local_account(dir_.path(), db(), true);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, Kind::busy);
  EXPECT_TRUE(fs::exists(db()) && fs::exists(profile)) << "a live lease keeps everything";
  {
    sqlite::Connection raw = test::open_local_state(db());
    ASSERT_TRUE(raw.execute("DELETE FROM leases"));
  }
  ASSERT_TRUE(remove_local_account(dir_.path(), db(), false));
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_FALSE(fs::exists(profile));
  // Removing twice is no error, so a sign-out that was cut short can be run again.
  EXPECT_TRUE(remove_local_account(dir_.path(), db(), false)) << "nothing left to remove";

  // Puts a directory with something in it where the profile file belongs, so that removing it
  // fails. The database is already gone, which leaves the profile as the only thing that can be
  // refused.
  fs::create_directories(profile / "bezet");
  auto refused = remove_local_account(dir_.path(), db(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::profile);
  EXPECT_EQ(refused.error().source,
            client::ClientError(client::ClientError::Refused{"Kon het profiel niet verwijderen."}));
}

}  // namespace
}  // namespace lockwren::sync::sign_out_reset_test
