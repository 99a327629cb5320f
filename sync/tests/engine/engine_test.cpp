// Opening the engine for a signed-in device against the loopback server:
// the store bound to the account, the key material read, the label logged,
// refusals that keep nothing, two processes on one database, and a lease a
// killed process left behind.
#include <lockwren/sync/engine/engine.hpp>

#include <csignal>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/platform/cf/free_memory.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/pins.hpp>

#include "child_process.hpp"
#include "engine_setup.hpp"
#include "local_state.hpp"

namespace lockwren::sync::engine_test {
namespace {

namespace fs = std::filesystem;
using Kind = EngineOpenError::Kind;
constexpr std::string_view kEngineTarget = "lockwren_sync::engine";

// Reads one value through a connection of its own, closed again on return. An empty result means
// the key is not in the table; a failing query throws, so that it cannot be taken for a missing
// key.
std::optional<std::string> meta_of(const fs::path& db_path, std::string_view key) {
  sqlite::Connection db = test::open_local_state(db_path);
  auto value = get_meta(db, key);
  if (!value) throw std::runtime_error(sync_error_text(value.error()));
  return *value;
}

class EngineTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after setup_ and after any engine a test opened on it.
  client::Runtime runtime_{client::Runtime::Options{2, 4}};
  test::EngineSetup setup_;
};

TEST_F(EngineTest, OpensForARegisteredAccountBindsTheStoreAndLogsItsLabel) {
  // Must exist before the engine opens, or the line with the label would be missed.
  client::log::Capture capture;
  auto opened = setup_.open(runtime_);
  // The texts after the macro are evaluated only when the check fails, so error() is never asked
  // of a successful result.
  ASSERT_TRUE(opened) << static_cast<int>(opened.error().kind) << " " << opened.error().detail
                      << (opened.error().error ? sync_error_text(*opened.error().error) : "");
  Engine& engine = **opened;

  const std::string pid = std::to_string(::getpid());
  const std::string base = "motortest-" + pid;
  // The plain form appears only if this is the first engine of the process; after other tests the
  // label also carries a number.
  EXPECT_TRUE(engine.config.holder == base || engine.config.holder.rfind(base + "-", 0) == 0) << engine.config.holder;
  // The comparison with the whole list also shows that opening a fresh database logs nothing else
  // under this target.
  EXPECT_EQ(capture.texts(kEngineTarget), std::vector<std::string>{"motor geopend label=" + engine.config.holder});
  EXPECT_EQ(engine.identity.label, "ada");
  EXPECT_EQ(engine.identity.server, setup_.server().address());
  EXPECT_EQ(engine.identity.user_id, setup_.device().user.id());
  EXPECT_EQ(engine.identity.writer_id, setup_.device().user.device.writer);
  EXPECT_EQ(engine.config.database_path, setup_.database());
  EXPECT_FALSE(engine.config.always_local);
  EXPECT_EQ(engine.size_limit, 4'194'304u);
  EXPECT_TRUE(fs::is_directory(setup_.folder_root()));

  // Opening binds the database to the account by storing these three values; the ids are kept as
  // text.
  EXPECT_EQ(meta_of(setup_.database(), "user_id"), client::wire::format_uuid(engine.identity.user_id));
  EXPECT_EQ(meta_of(setup_.database(), "server"), setup_.server().address());
  EXPECT_EQ(meta_of(setup_.database(), "writer_id"), client::wire::format_uuid(engine.identity.writer_id));

  {
    const EngineKeys& keys = engine.keys.value;
    EXPECT_EQ(keys.account_secret, setup_.device().account_secret);
    EXPECT_EQ(keys.writer_secret, setup_.device().writer_seed);
    EXPECT_EQ(keys.secrets.writer_cert, setup_.device().writer_cert);
    // The engine's own copy of the secrets no longer holds the tokens. The request further down
    // still succeeds, so the client got them before they were emptied here.
    EXPECT_TRUE(keys.secrets.access_token.empty());
    EXPECT_TRUE(keys.secrets.refresh_token.empty());
    EXPECT_EQ(keys.counter, 0u);
    const client::tree::AccountContext& account = engine.trust.value.account;
    EXPECT_EQ(account.user_id, engine.identity.user_id);
    EXPECT_EQ(account.writer_cert.writer_id, engine.identity.writer_id);
    EXPECT_FALSE(account.accept_key_changes);
  }

  // The session reaches the server with the profile's tokens.
  auto folders = test::run_task(runtime_, engine.api->list_folders());
  ASSERT_TRUE(folders) << folders.error();

  // A second engine in the same process gets a holder of its own.
  auto second = setup_.open(runtime_);
  ASSERT_TRUE(second);
  // The holder's name marks who owns a lease, so two engines sharing one name could take each
  // other's leases for their own.
  EXPECT_NE((*second)->config.holder, engine.config.holder);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ((*second)->config.holder.rfind("motortest-" + pid + "-", 0), 0u) << (*second)->config.holder;
  EXPECT_NE((*second)->keys.value.session_secret, engine.keys.value.session_secret);
}

TEST_F(EngineTest, TheLabelFallsBackToTheAddressBeforeTheAt) {
  struct Case {
    // A label of nothing but spaces and tabs counts as empty and gives way to the part of the
    // address before the at sign. Any other label is kept as given, outer spaces included.
    const char* label;
    const char* expected;
  } cases[] = {{"", "ada"}, {"  \t ", "ada"}, {"Werklaptop", "Werklaptop"}, {" Thuis ", " Thuis "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto opened = setup_.open(runtime_, setup_.options(c.label));
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)->identity.label, c.expected);
  }
}

TEST_F(EngineTest, RefusedOpeningsSayWhy) {
  // Each row spoils one thing and leaves the rest valid. The root "/" passes as an absolute path
  // but names no file, so it is refused just like the relative paths.
  struct Case {
    const char* name;
    std::size_t kek_size;
    std::function<void(EngineOptions&)> change;
    Kind kind;
    const char* detail;
  } cases[] = {
      {"31-byte key", 31, [](EngineOptions&) {}, Kind::internal, "kek_length"},
      {"33-byte key", 33, [](EngineOptions&) {}, Kind::internal, "kek_length"},
      {"relative profile", 32, [](EngineOptions& o) { o.profile_dir = "gegevens"; }, Kind::storage, "path"},
      {"relative database", 32, [](EngineOptions& o) { o.database_path = "toestand.sqlite"; }, Kind::storage, "path"},
      {"relative folder", 32, [](EngineOptions& o) { o.folder_root = "Lockwren"; }, Kind::storage, "path"},
      {"database at the root", 32, [](EngineOptions& o) { o.database_path = "/"; }, Kind::storage, "path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineOptions options = setup_.options();
    c.change(options);
    core::SecretBytes kek = setup_.unsealed_kek();
    // Cuts or lengthens the right key, so that its length is the only thing wrong with it.
    kek.resize(c.kek_size);
    auto refused = test::run_task(runtime_, open_engine(runtime_, options, std::move(kek)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.kind);
    EXPECT_EQ(refused.error().detail, c.detail);
  }
  EXPECT_FALSE(fs::exists(setup_.database())) << "nothing was opened";

  // Another key does not open the profile.
  core::SecretBytes wrong(32);
  auto refused = test::run_task(runtime_, open_engine(runtime_, setup_.options(), std::move(wrong)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::engine);
  ASSERT_TRUE(refused.error().error);
  EXPECT_EQ(refused.error().error->kind(), SyncErrorKind::crypto);
}

TEST_F(EngineTest, ADatabaseOfAnotherAccountIsRefusedAndLeftAsItWas) {
  {
    // Only the user id is stored beforehand. That server and writer_id are still missing
    // afterwards shows that the account was compared before anything was written. The block closes
    // this connection before the engine opens the file.
    sqlite::Connection db = test::open_local_state(setup_.database());
    ASSERT_TRUE(set_meta(db, "user_id", "99999999-9999-9999-9999-999999999999"));
  }
  auto refused = setup_.open(runtime_);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().error);
  EXPECT_EQ(sync_error_text(*refused.error().error), kOtherAccountText);
  EXPECT_EQ(meta_of(setup_.database(), "user_id"), "99999999-9999-9999-9999-999999999999");
  EXPECT_FALSE(meta_of(setup_.database(), "server"));
  EXPECT_FALSE(meta_of(setup_.database(), "writer_id"));
}

TEST_F(EngineTest, ConfirmedSharersOfTheProfileReturnIntoAnEmptyPinsTable) {
  auto profile = client::read_profile(setup_.profile_dir());
  ASSERT_TRUE(profile && *profile);
  auto secrets = client::open_profile_secrets(**profile, setup_.kek());
  ASSERT_TRUE(secrets);
  client::Pin confirmed{core::Bytes{1, 2, 3}, "BEVESTIGD", std::string("bea@voorbeeld.nl"),
                        client::wire::DateTime{1'700'000'000, 0}, true};
  client::Pin unconfirmed{core::Bytes{4}, "OPEN", std::nullopt, client::wire::DateTime{1'700'000'001, 0}, false};
  // Two sharers go into the profile, one confirmed and one not; only the first may come back in
  // the engine, its trust data and the pins table.
  secrets->pins[test::id_of(0x51)] = confirmed;
  secrets->pins[test::id_of(0x52)] = unconfirmed;
  {
    // The lock covers the rewriting of the profile and is released with the block, before the
    // engine opens.
    auto lock = client::lock_profile_blocking(setup_.profile_dir());
    ASSERT_TRUE(lock);
    ASSERT_TRUE(client::write_profile(setup_.profile_dir(), **profile, setup_.kek(), *secrets));
  }

  client::log::Capture capture;
  auto opened = setup_.open(runtime_);
  ASSERT_TRUE(opened);
  EXPECT_EQ(capture.texts(kEngineTarget).back(), "bevestigde delers uit het profiel teruggezet inserted=1");
  EXPECT_EQ((*opened)->keys.value.secrets.pins.at(test::id_of(0x51)), confirmed);
  // The unconfirmed pin is not merely kept out of the table: it is also gone from the secrets the
  // engine holds.
  EXPECT_FALSE((*opened)->keys.value.secrets.pins.contains(test::id_of(0x52)));
  EXPECT_EQ((*opened)->trust.value.account.pins.at(test::id_of(0x51)), confirmed);
  {
    sqlite::Connection db = test::open_local_state(setup_.database());
    auto rows = load_pins(db);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().user_id, test::id_of(0x51));
  }

  // A table that holds a pin keeps it: nothing is inserted.
  opened->reset();
  client::log::Capture again;
  ASSERT_TRUE(setup_.open(runtime_));
  EXPECT_EQ(again.texts(kEngineTarget).back(), "bevestigde delers uit het profiel teruggezet inserted=0");
}

// The second process of the test below: opens an engine on the same profile
// and database while the first keeps its own open.
TEST(EngineChild, OpensTheSharedDatabase) {
  // Without the variable the test skips itself, so an ordinary run of this binary passes over it.
  // The test that starts the child sets it.
  const char* spec = std::getenv("LOCKWREN_ENGINE_CHILD");
  if (spec == nullptr) GTEST_SKIP() << "runs as the second process only";
  const std::string s = spec;
  // The fields are profile directory, database, folder and key in hex. For "/a|/b|/c|0102" the
  // bars are found at 2, 5 and 8, so the database is the two characters from position 3 and the
  // key starts at 9. A path containing a bar would shift the fields.
  const auto a = s.find('|'), b = s.find('|', a + 1), c = s.find('|', b + 1);
  EngineOptions options;
  options.profile_dir = s.substr(0, a);
  options.database_path = s.substr(a + 1, b - a - 1);
  options.folder_root = s.substr(b + 1, c - b - 1);
  options.holder_base = "tweede";
  core::Bytes kek;
  ASSERT_TRUE(core::from_hex(s.substr(c + 1), kek));
  client::Runtime runtime{client::Runtime::Options{2, 2}};
  auto opened = test::run_task(runtime, open_engine(runtime, options, core::SecretBytes(core::ByteView(kek))));
  ASSERT_TRUE(opened) << static_cast<int>(opened.error().kind);
  // The child runs only this test, so its engine is the first of its process and the label carries
  // no number.
  EXPECT_EQ((*opened)->config.holder, "tweede-" + std::to_string(::getpid()));
  auto folders = test::run_task(runtime, (*opened)->api->list_folders());
  ASSERT_TRUE(folders) << folders.error();
}

TEST_F(EngineTest, ASecondProcessOpensTheSameDatabaseWithoutConflict) {
  // Kept open for the whole life of the child, so the two processes really share the database.
  auto mine = setup_.open(runtime_);
  ASSERT_TRUE(mine);
  const std::string spec = setup_.profile_dir().string() + "|" + setup_.database().string() + "|" +
                           setup_.folder_root().string() + "|" + core::to_hex(setup_.kek().view());
  const pid_t child = test::start_test_child("EngineChild.*", {{"LOCKWREN_ENGINE_CHILD", spec}});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Both parts are needed: a child ended by a signal has no exit status of its own to read.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second process could not open the engine";
  // The engine opened first must still work after the other process has come and gone.
  auto folders = test::run_task(runtime_, (*mine)->api->list_folders());
  ASSERT_TRUE(folders) << folders.error();
}

// The process killed in the test below ("database|unit|taken at|ready
// fd"): takes the unit's lease and says whether it got it.
TEST(EngineLeaseChild, TakesTheLeaseUntilKilled) {
  const char* spec = std::getenv("LOCKWREN_ENGINE_LEASE_CHILD");
  if (spec == nullptr) GTEST_SKIP() << "runs as the killed process only";
  const std::vector<std::string> parts = test::split_fields(spec, '|');
  ASSERT_EQ(parts.size(), 4u);
  sqlite::Connection db = test::open_local_state(parts[0]);
  // The time comes from the parent, which later sets its clock relative to it; a time read here
  // would make the edge of the lease inexact.
  auto taken = acquire_lease(db, test::uuid_of(parts[1]), "gestopt-1", std::stoll(parts[2]), kUnitLeaseMs);
  // One letter covers both outcomes: 'n' stands for a lease held by another as well as for a
  // failed query.
  const char c = taken && *taken ? 'y' : 'n';
  (void)!::write(std::stoi(parts[3]), &c, 1);
  // Never gives the lease back. pause() returns after a handled signal, hence the loop; the parent
  // ends this process with SIGKILL, which leaves it no chance to tidy up.
  for (;;) ::pause();
}

TEST_F(EngineTest, ALeaseOfAKilledProcessIsFreeAfterItsTime) {
  const Uuid unit = test::id_of(0x61);
  {
    sqlite::Connection db = test::open_local_state(setup_.database());
    test::insert_folder(db, unit);
  }
  const std::int64_t taken_at = system_clock()->now_ms();
  int ready[2];
  // The child writes its answer to ready[1], whose number it receives as the last field of its
  // spec.
  ASSERT_TRUE(test::pipe_to_child(ready, 1));
  // A new program, not a fork: the runtime's and the server's threads may
  // hold locks that a forked child would wait on for ever.
  const std::string spec = setup_.database().string() + "|" + test::hex_of(unit) + "|" + std::to_string(taken_at) +
                           "|" + std::to_string(ready[1]);
  const pid_t child = test::start_test_child("EngineLeaseChild.*", {{"LOCKWREN_ENGINE_LEASE_CHILD", spec}});
  ::close(ready[1]);  // the child's end alone: a child that dies unheard gives end of file
  ASSERT_GT(child, 0);
  char c = 0;
  // Waits until the child has answered or is gone, so the lease is known to be taken before the
  // child is killed.
  const auto got = ::read(ready[0], &c, 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked only after the child was killed and waited for, because a failing ASSERT leaves the
  // test at once and would otherwise leave the child running.
  ASSERT_EQ(got, 1);
  ASSERT_EQ(c, 'y');

  // One millisecond before the lease runs out, the last moment at which it must still hold.
  auto clock = std::make_shared<test::ManualClock>(taken_at + kUnitLeaseMs - 1);
  EngineOptions options = setup_.options();
  options.clock = clock;
  auto early = setup_.open(runtime_, options);
  ASSERT_TRUE(early);
  auto held = with_write_tx(*(*early)->store, [&](Transaction& tx) {
    return acquire_lease(tx.db(), unit, (*early)->config.holder, clock->now_ms(), kUnitLeaseMs);
  });
  ASSERT_TRUE(held);
  // A lease held by another is an ordinary answer, not an error: the transaction succeeds and the
  // value in it is false.
  EXPECT_FALSE(*held) << "still the killed process's until its time";
  // Closed before the clock moves on, so the next engine is the one that finds the lease run out.
  early->reset();

  // The lease is free from exactly this millisecond on, not only after it.
  clock->set(taken_at + kUnitLeaseMs);
  client::log::Capture capture;
  auto later = setup_.open(runtime_, options);
  ASSERT_TRUE(later);
  // The clearing of lapsed leases is logged before the label, so it comes first in the list. It
  // happens while opening, before any unit is asked for.
  EXPECT_EQ(capture.texts(kEngineTarget).front(), "verlopen leases opgeruimd stale=1");
  auto free = with_write_tx(*(*later)->store, [&](Transaction& tx) {
    return acquire_lease(tx.db(), unit, (*later)->config.holder, clock->now_ms(), kUnitLeaseMs);
  });
  ASSERT_TRUE(free);
  EXPECT_TRUE(*free);
}

TEST_F(EngineTest, UnitViewsAndRoundLocksAreKeptPerUnit) {
  auto opened = setup_.open(runtime_);
  ASSERT_TRUE(opened);
  Engine& engine = **opened;
  EXPECT_FALSE(take_unit_view(engine, test::id_of(1)));
  client::tree::UnitView view;
  view.folder_id = test::id_of(1);
  // Put and take work as a pair: a round takes the view out, works on it and puts it back, so no
  // two rounds hold the same kept view.
  put_unit_view(engine, test::id_of(1), view);
  auto taken = take_unit_view(engine, test::id_of(1));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->folder_id, test::id_of(1));
  EXPECT_FALSE(take_unit_view(engine, test::id_of(1))) << "a round takes the view out";

  EXPECT_EQ(unit_round_mutex(engine, test::id_of(1)), unit_round_mutex(engine, test::id_of(1)));
  EXPECT_NE(unit_round_mutex(engine, test::id_of(1)), unit_round_mutex(engine, test::id_of(2)));
  auto round = unit_round_mutex(engine, test::id_of(1));
  auto held = round->try_lock();
  EXPECT_TRUE(held);
  // The second lookup must return the very mutex locked above; a fresh one for the same unit would
  // let two rounds run at once.
  EXPECT_FALSE(unit_round_mutex(engine, test::id_of(1))->try_lock());

  // Marking also answers whether the mark is new: true the first time, false after that. The
  // caller thus learns in one step whether the name was still to be loaded.
  EXPECT_TRUE(mark_name_loaded(engine, test::id_of(3)));
  EXPECT_FALSE(mark_name_loaded(engine, test::id_of(3)));
  EXPECT_TRUE(is_name_loaded(engine, test::id_of(3)));
  EXPECT_FALSE(is_name_loaded(engine, test::id_of(4)));
}

// A kept view holds every node of its unit: one that no round put back since
// the last return of free memory is dropped then, and a round restores it
// from the rows.
TEST_F(EngineTest, AKeptViewUnusedSinceTheLastReturnOfFreeMemoryIsDropped) {
  auto opened = setup_.open(runtime_);
  ASSERT_TRUE(opened);
  Engine& engine = **opened;
  client::tree::UnitView view;
  put_unit_view(engine, test::id_of(1), view);
  put_unit_view(engine, test::id_of(2), view);
  // The first return begins the gap that counts. The call is given no engine, yet it reaches the
  // views this one keeps.
  ASSERT_TRUE(platform::cf::return_free_memory());
  // Only the second unit's view is put back within the gap, so the next return finds the first one
  // unused and drops it.
  put_unit_view(engine, test::id_of(2), view);
  ASSERT_TRUE(platform::cf::return_free_memory());
  EXPECT_FALSE(take_unit_view(engine, test::id_of(1))) << "unused through a whole gap";
  EXPECT_TRUE(take_unit_view(engine, test::id_of(2))) << "put back since the last return";
}

}  // namespace
}  // namespace lockwren::sync::engine_test
