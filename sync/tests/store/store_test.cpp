/*
 * Exercises the local store on real files: opening and configuring it, reading beside a writer,
 * giving memory back, refusing what it can't use, and removing it again. A store here is a
 * database, the -wal and -shm files SQLite puts next to it, and a spool directory whose name is
 * derived from the database path. Tests open it with open_store and work through with_write_tx and
 * with_read_tx, or plant files first and watch how opening or removal reacts. Outcomes are mostly
 * compared as full Dutch sentences. Tests with a second thread use a pair of promises to fix the
 * order of events. The clock is tested separately at the end.
 */
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <lockwren/platform/cf/free_memory.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include "file_modes.hpp"
#include "store/schema.hpp"
#include "store/store_internals.hpp"
#include "temp_dir.hpp"

namespace lockwren::sync::store_test {
namespace {

namespace fs = std::filesystem;

std::string storage_text(std::string_view detail) {
  return "De lokale toestand is niet te lezen of te schrijven (" + std::string(detail) + ").";
}

// File system failures have a sentence of their own, so a test also proves that an error was
// reported as io and not as storage.
std::string io_text(std::string_view kind) {
  return "Een lokaal bestand kon niet gelezen of geschreven worden (" + std::string(kind) + ").";
}

template <class T>
std::string outcome_text(const tl::expected<T, SyncError>& r) {
  // Turns success into text as well, so one comparison covers both outcomes and a mismatch prints
  // the real error.
  return r ? "geslaagd" : sync_error_text(r.error());
}

class StoreFiles : public ::testing::Test {
 protected:
  // Only a path: nothing exists there until a test creates it, so each test decides what opening
  // or removal finds.
  fs::path db_path() const { return dir_.path() / "toestand.sqlite"; }
  fs::path spool() const { return dir_.path() / "toestand.sqlite.spool"; }
  test::TempDir dir_;
};

TEST_F(StoreFiles, OpeningANewPathGivesAVersion8DatabaseWithItsSettingsAndAnEmptySpool) {
  auto store = open_store(db_path(), system_clock());
  ASSERT_TRUE(store) << sync_error_text(store.error());
  EXPECT_EQ((*store)->spool_dir(), spool());
  // symlink_status does not follow links, so a link to a directory would not pass as the spool.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(spool())));
  EXPECT_TRUE(fs::is_empty(spool()));

  // Foreign keys, synchronous and the busy timeout belong to a connection and not to the file, so
  // they are asked inside a transaction of the store; a separate connection would show its own
  // values.
  auto settings = with_read_tx(**store, [](Transaction& tx) -> sqlite::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const char* pragma : {"PRAGMA user_version", "PRAGMA journal_mode", "PRAGMA foreign_keys",
                               "PRAGMA synchronous", "PRAGMA busy_timeout"}) {
      auto value = tx.db().query_one<std::optional<std::string>>(std::string("SELECT CAST((") +
                                                                 "SELECT * FROM pragma_" + (pragma + 7) + ") AS TEXT)");
      if (!value) return tl::unexpected(value.error());
      out.push_back(value->value_or("NULL"));
    }
    return out;
  });
  ASSERT_TRUE(settings) << sync_error_text(settings.error());
  // In the order of the list above: schema version 8, write-ahead log, foreign keys on,
  // synchronous 1 (NORMAL) and a wait of 5000 ms on a lock.
  EXPECT_EQ(*settings, (std::vector<std::string>{"8", "wal", "1", "1", "5000"}));
}

// The database holds every file's plain name, size and time: under a umask
// that leaves new files readable for others it and the log files SQLite makes
// beside it are this user's alone, and so are those an older version left
// open when the next process opens the store.
TEST_F(StoreFiles, TheDatabaseAndItsLogFilesAreThisUsersAloneWhateverTheUmask) {
  // With this mask a file created with the usual 0666 would end up as 0644, so the 0600 below
  // can't come from the mask.
  const file_modes::ScopedUmask open_umask(022);
  auto store = open_store(db_path(), system_clock());
  ASSERT_TRUE(store) << sync_error_text(store.error());
  // += glues the suffix to the file name, where / would start a new path component. The log files
  // are there because the store is still open.
  const fs::path files[] = {db_path(), fs::path(db_path()) += "-wal", fs::path(db_path()) += "-shm"};
  for (const fs::path& file : files) EXPECT_EQ(file_modes::mode_of(file), 0600u) << file;

  // Loosens the modes while the first store still holds the files, so the second opening meets
  // existing files rather than creating them.
  for (const fs::path& file : files) fs::permissions(file, fs::perms(0644));
  auto again = open_store(db_path(), system_clock());
  ASSERT_TRUE(again) << sync_error_text(again.error());
  for (const fs::path& file : files) EXPECT_EQ(file_modes::mode_of(file), 0600u) << file;
}

TEST_F(StoreFiles, AReadRunsBesideAnOpenWriteAndCannotWrite) {
  auto store = open_store(db_path(), system_clock());
  ASSERT_TRUE(store) << sync_error_text(store.error());
  ASSERT_TRUE(with_write_tx(**store, [](Transaction& tx) {
    return tx.db().execute_batch("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1);");
  }));
  auto read_v = [&] {
    return with_read_tx(**store, [](Transaction& tx) { return tx.db().query_one<std::int64_t>("SELECT v FROM t"); });
  };
  // The writer sets inside once its update has run, and the main thread sets release once it has
  // read. The read thus falls within the open transaction without any sleeping.
  std::promise<void> inside;
  std::promise<void> release;
  std::thread writer([&] {
    auto done = with_write_tx(**store, [&](Transaction& tx) -> sqlite::Result<void> {
      // The result is kept and returned only after the signal. Returning early on a failure would
      // leave the main thread waiting forever.
      auto updated = tx.db().execute_batch("UPDATE t SET v = 2;");
      inside.set_value();
      release.get_future().wait();
      return updated;
    });
    EXPECT_TRUE(done);
  });
  inside.get_future().wait();
  // The writer holds its transaction open: the read does not wait for it.
  auto during = read_v();
  // Release and join come before the fatal assertion: leaving the test with a thread still
  // joinable would terminate the process.
  release.set_value();
  writer.join();
  ASSERT_TRUE(during) << sync_error_text(during.error());
  // The update to 2 was made but not committed, so the read sees the last committed value.
  EXPECT_EQ(*during, 1);
  EXPECT_EQ(read_v().value(), 2);
  // The refusal must come from the read transaction itself, since no writer is active any more;
  // the next line checks that nothing changed.
  EXPECT_FALSE(with_read_tx(**store, [](Transaction& tx) { return tx.db().execute_batch("UPDATE t SET v = 3;"); }));
  EXPECT_EQ(read_v().value(), 2);
  // The reader maps the file, so a commit of the writer does not make it copy every page in again.
  auto mapped = with_read_tx(**store,
                             [](Transaction& tx) { return tx.db().query_one<std::int64_t>("PRAGMA mmap_size"); });
  // 1 shifted left by 30 is 1073741824 bytes, or 1 GiB.
  EXPECT_EQ(mapped.value(), std::int64_t{1} << 30);
}

// KiB of the file's mapped pages resident in this process.
std::int64_t mapped_kib(const fs::path& file) {
  // In smaps each mapping has a header line that ends in the file path, followed by lines such as
  // "Rss: 128 kB" that belong to it.
  std::ifstream maps("/proc/self/smaps");
  std::int64_t kib = 0;
  bool ours = false;
  for (std::string line; std::getline(maps, line);) {
    if (line.empty()) continue;
    // substr(4) drops "Rss:"; stoll skips the blanks and stops before the unit, so "Rss: 128 kB"
    // adds 128.
    if (line.rfind("Rss:", 0) == 0) {
      if (ours) kib += std::stoll(line.substr(4));
    } else if (!std::isupper(static_cast<unsigned char>(line[0])) || line.find(':') > line.find(' ')) {
      // Reached for header lines, which start with a hexadecimal address rather than a capitalised
      // key with a colon. The path must end the line, so the -shm mapping, whose name only begins
      // the same way, does not count. The flag holds until the next header.
      ours = line.size() >= file.native().size() &&
             line.compare(line.size() - file.native().size(), file.native().size(), file.native()) == 0;
    }
  }
  return kib;
}

// The caches fill to their cap with a large tree and would keep it for good.
TEST_F(StoreFiles, ThePageCachesAreEmptiedWhenTheProcessGivesMemoryBackButNotUnderARunningTransaction) {
  auto store = open_store(db_path(), system_clock());
  ASSERT_TRUE(store) << sync_error_text(store.error());
  auto& s = **store;
  // Must equal the 4000 written in the SQL below, which is what the counts are compared with. 4000
  // rows of 2000 bytes make 8000000 bytes.
  constexpr std::int64_t kRows = 4000;  // about 8 MiB of rows, every page read below
  ASSERT_TRUE(with_write_tx(s, [](Transaction& tx) {
    return tx.db().execute_batch(
        "CREATE TABLE t(v BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
        "INSERT INTO t SELECT randomblob(2000) FROM n;");
  }));
  // Into the file itself, where the reader maps it.
  auto other = sqlite::Connection::open(db_path().native());
  // TRUNCATE copies the log into the database file and cuts the log to zero length. Rows left in
  // the log would be read from there and not through the mapping measured below.
  ASSERT_TRUE(other && other->query_one<std::int64_t>("PRAGMA wal_checkpoint(TRUNCATE)"));
  const auto count = [](Transaction& tx) { return tx.db().query_one<std::int64_t>("SELECT count(length(v)) FROM t"); };
  // The same count runs in both kinds of transaction, once to fill the writer's page cache and
  // once to make the reader touch the mapped file.
  ASSERT_EQ(with_write_tx(s, count).value(), kRows);
  ASSERT_EQ(with_read_tx(s, count).value(), kRows);
  // The two thresholds are both 4 MiB in different units: cache_bytes counts bytes, mapped_kib
  // counts KiB.
  ASSERT_GT(s.cache_bytes(), 4 << 20);
  ASSERT_GT(mapped_kib(db_path()), 4 << 10);

  // A write that runs keeps its pages, and the return does not wait for it.
  std::promise<void> inside;
  std::promise<void> release;
  std::thread writer([&] {
    EXPECT_TRUE(with_write_tx(s, [&](Transaction& tx) -> sqlite::Result<std::int64_t> {
      // Counts before signalling, so the transaction is open and has read its pages by the time
      // memory is given back.
      auto seen = count(tx);
      inside.set_value();
      release.get_future().wait();
      return seen;
    }));
  });
  inside.get_future().wait();
  // The writer is released only after this call, so a call that waited for the transaction would
  // hang the test here.
  EXPECT_TRUE(platform::cf::return_free_memory());
  release.set_value();
  writer.join();
  EXPECT_GT(s.cache_bytes(), 4 << 20);

  EXPECT_TRUE(platform::cf::return_free_memory());
  // 512 shifted left by 10 is 524288 bytes. The bound is not zero, so a small remainder is
  // allowed, while the file mapping must be gone entirely.
  EXPECT_LT(s.cache_bytes(), 512 << 10);
  EXPECT_EQ(mapped_kib(db_path()), 0);
  // Emptied caches must only cost reading time: both connections still find all rows.
  EXPECT_EQ(with_write_tx(s, count).value(), kRows);
  EXPECT_EQ(with_read_tx(s, count).value(), kRows);
}

TEST_F(StoreFiles, ASpoolThatIsNoRealDirectoryMakesOpeningFail) {
  const fs::path elsewhere = dir_.path() / "ergens";
  fs::create_directory(elsewhere);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"file", [](const fs::path& p) { test::write_file(p, "x"); }},
      {"link to a directory", [&](const fs::path& p) { fs::create_directory_symlink(elsewhere, p); }},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir_.path() / "weg", p); }},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own database, db0.sqlite, db1.sqlite and so on, so nothing planted or
    // created for one case affects the next.
    const fs::path db = dir_.path() / ("db" + std::to_string(i++) + ".sqlite");
    // Planted before opening, at the path the store itself derives, so that opening has to judge
    // what is already there.
    c.make(spool_dir_for(db));
    auto store = open_store(db, system_clock());
    // The link to a directory is refused too, although following it would lead to a usable
    // directory.
    EXPECT_EQ(outcome_text(store), storage_text("de spool is geen map")) << c.name;
  }
}

TEST_F(StoreFiles, EnsureSpoolDirCreatesMissingParentsAndReportsFileSystemFailuresAsIo) {
  const fs::path nested = dir_.path() / "a" / "b" / "c.spool";
  ASSERT_EQ(outcome_text(ensure_spool_dir(nested)), "geslaagd");
  EXPECT_TRUE(fs::is_directory(nested));
  // A second call finds the directory and succeeds, so callers need not check for it first.
  EXPECT_EQ(outcome_text(ensure_spool_dir(nested)), "geslaagd");

  test::write_file(dir_.path() / "bestand", "x");
  // A plain file stands where a parent directory is needed, so creating below it fails.
  EXPECT_EQ(outcome_text(ensure_spool_dir(dir_.path() / "bestand" / "s.spool")), io_text("NotADirectory"));

  // The lookup finds nothing through a dangling link, but creating stops at the link.
  fs::create_symlink(dir_.path() / "nergens", dir_.path() / "los");
  EXPECT_EQ(outcome_text(ensure_spool_dir(dir_.path() / "los" / "s.spool")), io_text("AlreadyExists"));
}

TEST_F(StoreFiles, ANewerDatabaseIsRefusedAndLeftByteForByteUntouched) {
  {
    // The block closes this connection before the bytes are read, so the comparison starts from a
    // finished file.
    auto db = sqlite::Connection::open(db_path().string());
    ASSERT_TRUE(db);
    // Version 9 is one above the 8 that a new store gets.
    ASSERT_TRUE(
        db->execute_batch("CREATE TABLE toekomst (x); INSERT INTO toekomst VALUES (1); PRAGMA user_version = 9;"));
  }
  const auto before = test::read_file(db_path());
  auto store = open_store(db_path(), system_clock());
  EXPECT_EQ(outcome_text(store), "De lokale toestand komt van een nieuwere versie van Lockwren; werk Lockwren bij.");
  // Switching a database to write-ahead logging rewrites its header, so equal bytes show that the
  // version is checked before the connection settings are applied.
  EXPECT_EQ(test::read_file(db_path()), before);
  EXPECT_FALSE(fs::exists(fs::path(db_path()).concat("-wal")));
  EXPECT_FALSE(fs::exists(fs::path(db_path()).concat("-shm")));
  EXPECT_FALSE(fs::exists(spool()));
}

TEST_F(StoreFiles, OpeningFailuresAreStorageErrors) {
  test::write_file(db_path(), std::string(8192, 'z'));
  auto damaged = open_store(db_path(), system_clock());
  ASSERT_FALSE(damaged);
  // The file exists and can be opened, but its contents are not a database. This differs from the
  // two failures below, where the path is the problem.
  EXPECT_EQ(sync_error_text(damaged.error()), storage_text("sqlite NotADatabase, code 26"));
  EXPECT_TRUE(is_damaged_database(damaged.error()));

  EXPECT_EQ(outcome_text(open_store(dir_.path() / "kap\xfft.sqlite", system_clock())), storage_text("ongeldig pad"));
  EXPECT_EQ(outcome_text(open_store(dir_.path() / "geen" / "map.sqlite", system_clock())),
            storage_text("sqlite CannotOpen, code 14"));
}

TEST_F(StoreFiles, OnlyTheWriteAheadLogIsAccepted) {
  const std::pair<std::string_view, bool> answers[] = {
      {"wal", true}, {"WAL", true}, {"Wal", true}, {"delete", false}, {"memory", false}, {"wal2", false}, {"", false},
  };
  // Case does not matter, but the whole word must match: "wal2" begins well and is still refused,
  // as is an empty answer.
  for (const auto& [answer, accepted] : answers) EXPECT_EQ(is_wal_answer(answer), accepted) << answer;

  // An in-memory database can't use a write-ahead log. SQLite keeps its own journal mode and
  // reports that as the answer instead of an error, so the answer has to be checked.
  auto memory = sqlite::Connection::open(":memory:");
  ASSERT_TRUE(memory);
  EXPECT_EQ(outcome_text(configure_connection(*memory)), storage_text("WAL niet beschikbaar"));
}

TEST_F(StoreFiles, DroppingTheStoreClosesItAndReopeningKeepsTheData) {
  {
    auto store = open_store(db_path(), system_clock());
    ASSERT_TRUE(store);
    // Committed data may still sit in the log at this point; the end of the block destroys the
    // store, and the value must survive that.
    ASSERT_TRUE(with_write_tx(**store, [](Transaction& tx) {
      return tx.db().execute("INSERT INTO meta (key, value) VALUES ('user_id', 'u')");
    }));
  }
  // The last connection checkpoints and removes the log when it closes.
  EXPECT_FALSE(fs::exists(fs::path(db_path()).concat("-wal")));
  auto again = open_store(db_path(), system_clock());
  ASSERT_TRUE(again);
  EXPECT_EQ(with_read_tx(**again,
                         [](Transaction& tx) {
                           return tx.db().query_one<std::string>("SELECT value FROM meta WHERE key = 'user_id'");
                         })
                .value(),
            "u");
}

// ---- removal --------------------------------------------------------------

TEST_F(StoreFiles, RemovingWhatDoesNotExistSucceeds) {
  EXPECT_EQ(outcome_text(remove_local_state(db_path())), "geslaagd");
  // Removal must not create anything either, such as the spool or an empty database.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(StoreFiles, RemovingTakesWhicheverPartsExist) {
  // Only two of the parts exist, and the spool is a plain file instead of a directory. Neither the
  // gaps nor the wrong kind may stop the removal.
  test::write_file(fs::path(db_path()).concat("-shm"), "shm");
  test::write_file(spool(), "de spool als bestand");
  EXPECT_EQ(outcome_text(remove_local_state(db_path())), "geslaagd");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(StoreFiles, RemovingAWholeLocalStateLeavesNothingBehind) {
  {
    auto store = open_store(db_path(), system_clock());
    ASSERT_TRUE(store);
    test::write_file(spool() / "tmp-1", "kopie");
    fs::create_directories(spool() / "diep" / "dieper");
    test::write_file(spool() / "diep" / "dieper" / "prep-2", "kopie");
    // Removal runs only once no store on the path is open.
  }
  // Closing the store above already took the log files away, so they are put back to give removal
  // every part at once.
  test::write_file(fs::path(db_path()).concat("-wal"), "");
  test::write_file(fs::path(db_path()).concat("-shm"), "");
  EXPECT_EQ(outcome_text(remove_local_state(db_path())), "geslaagd");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(StoreFiles, RemovalNeverFollowsALinkOutOfTheSpool) {
  const fs::path outside = dir_.path() / "buiten";
  fs::create_directories(outside / "binnen");
  test::write_file(outside / "waardevol.txt", "blijft");
  test::write_file(outside / "binnen" / "ook.txt", "blijft");
  const fs::path outside_file = dir_.path() / "los-bestand.txt";
  test::write_file(outside_file, "blijft");

  fs::create_directories(spool() / "sub");
  // One link sits directly in the spool, another a level deeper and a third points to a file, so
  // both the top level and the recursion are covered. Only the links may go, not what they point
  // to.
  fs::create_directory_symlink(outside, spool() / "naar-buiten");
  fs::create_directory_symlink(outside, spool() / "sub" / "ook-naar-buiten");
  fs::create_symlink(outside_file, spool() / "naar-bestand");
  test::write_file(db_path(), "");

  ASSERT_EQ(outcome_text(remove_local_state(db_path())), "geslaagd");
  // Looks at the entry itself; a plain exists would follow a link and report a dangling one as
  // absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(spool())));
  EXPECT_FALSE(fs::exists(db_path()));
  EXPECT_EQ(test::read_file(outside / "waardevol.txt"), "blijft");
  EXPECT_EQ(test::read_file(outside / "binnen" / "ook.txt"), "blijft");
  EXPECT_EQ(test::read_file(outside_file), "blijft");
}

TEST_F(StoreFiles, ASpoolThatIsALinkIsRemovedAsALink) {
  const fs::path target = dir_.path() / "doel";
  fs::create_directory(target);
  test::write_file(target / "blijft.txt", "ja");
  // Here the spool path itself is the link, so the check for links has to come before any descent
  // into a directory.
  fs::create_directory_symlink(target, spool());
  ASSERT_EQ(outcome_text(remove_local_state(db_path())), "geslaagd");
  EXPECT_FALSE(fs::exists(fs::symlink_status(spool())));
  EXPECT_EQ(test::read_file(target / "blijft.txt"), "ja");
}

TEST_F(StoreFiles, ARemovalFailureStopsAndLeavesTheLaterPartsInPlace) {
  fs::create_directories(spool());
  // A directory with contents can't be removed as a file, which makes the step for the -wal file
  // fail.
  fs::create_directories(fs::path(db_path()).concat("-wal") / "inhoud");
  test::write_file(fs::path(db_path()).concat("-shm"), "");
  test::write_file(db_path(), "");
  EXPECT_EQ(outcome_text(remove_local_state(db_path())), io_text("IsADirectory"));
  // The spool goes before the log and is already gone, while -shm and the database come after it
  // and are untouched. A failed removal thus still leaves the database in place.
  EXPECT_FALSE(fs::exists(spool()));
  EXPECT_TRUE(fs::exists(fs::path(db_path()).concat("-shm")));
  EXPECT_TRUE(fs::exists(db_path()));
}

// ---- clock ----------------------------------------------------------------

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copies the text at once, because the pointer from getenv may no longer be valid after
    // setenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // Unset and empty are different states for TZ, so a variable that was not there is removed
    // again instead of being set to an empty text.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(SystemClock, GivesMillisecondsSince1970AndTheLocalOffset) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto now = system_clock()->now_ms();
  EXPECT_GE(now, before);
  // Five seconds leave room for a slow machine, yet a clock in seconds or microseconds would still
  // fall outside the two bounds.
  EXPECT_LT(now - before, 5000);

  // POSIX writes the offset as what must be added to local time to reach UTC, so the sign flips:
  // "XYZ-5:30" is ahead of UTC by 5 * 60 + 30 = 330 minutes, and "ABC+3" is 180 minutes behind.
  const std::pair<const char*, std::int32_t> zones[] = {{"UTC0", 0}, {"XYZ-5:30", 330}, {"ABC+3", -180}};
  for (const auto& [tz, minutes] : zones) {
    // Lives for one round, so the previous zone is back before the next one is set, also after the
    // last.
    ScopedTimeZone zone(tz);
    EXPECT_EQ(system_clock()->utc_offset_minutes(), minutes) << tz;
  }
}

}  // namespace
}  // namespace lockwren::sync::store_test
