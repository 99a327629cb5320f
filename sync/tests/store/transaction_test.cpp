/*
 * Checks that work done in a store transaction is kept whole or dropped whole, and that callers
 * get the right value or error text. A closure goes to with_write_tx or with_read_tx, which runs
 * it inside a transaction; for a write, its result decides between commit and rollback. Later
 * tests send such closures through run_on_store, which takes them from a coroutine to a blocking
 * pool and back. The last test needs a second process: WriteLockHolder starts one test of this
 * program as a child, and the two sides keep in step over a pair of pipes.
 */
#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lockwren/client/runtime.hpp>
#include <lockwren/client/testing/dropped_pool.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include "child_process.hpp"
#include "temp_dir.hpp"

namespace lockwren::sync::transaction_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Void = tl::expected<void, SyncError>;

std::string storage_text(std::string_view detail) {
  return "De lokale toestand is niet te lezen of te schrijven (" + std::string(detail) + ").";
}

template <class T>
std::string outcome_text(const tl::expected<T, SyncError>& r) {
  return r ? "geslaagd" : sync_error_text(r.error());
}

class Transactions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(dir_.path() / "toestand.sqlite", system_clock());
    ASSERT_TRUE(opened) << sync_error_text(opened.error());
    store_ = *opened;
  }

  // Reads in a transaction of its own. A new store has no meta rows, so tests can compare with 0
  // and 1; a failed read throws from value().
  std::int64_t meta_rows() {
    return with_read_tx(*store_,
                        [](Transaction& tx) { return tx.db().query_one<std::int64_t>("SELECT count(*) FROM meta"); })
        .value();
  }

  static sqlite::Result<std::int64_t> insert_meta(Transaction& tx, std::string_view key) {
    return tx.db().execute("INSERT INTO meta (key, value) VALUES (?1, 'waarde')", {key});
  }

  test::TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(Transactions, AWriteCommitsAndAReadSeesIt) {
  auto written = with_write_tx(*store_, [](Transaction& tx) { return insert_meta(tx, "a"); });
  ASSERT_TRUE(written) << sync_error_text(written.error());
  EXPECT_EQ(*written, 1);
  auto value = with_read_tx(*store_, [](Transaction& tx) {
    return tx.db().query_one<std::string>("SELECT value FROM meta WHERE key = ?1", {"a"});
  });
  EXPECT_EQ(value.value(), "waarde");
}

TEST_F(Transactions, AClosureErrorAfterWritingLeavesNoTraceAndIsReturnedUnchanged) {
  auto failed = with_write_tx(*store_, [](Transaction& tx) -> Void {
    if (auto r = insert_meta(tx, "a"); !r) return tl::unexpected(r.error());
    return tl::unexpected(SyncError::Busy{});
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), SyncError{SyncError::Busy{}});
  EXPECT_EQ(meta_rows(), 0);
}

TEST_F(Transactions, AThrowingClosureRollsBackAndReleasesTheStore) {
  EXPECT_THROW(with_write_tx(*store_,
                             [](Transaction& tx) -> Void {
                               (void)insert_meta(tx, "a");
                               throw std::runtime_error("stuk");
                             }),
               std::runtime_error);
  // Another thread can take the mutex: it was released while unwinding.
  auto next = std::async(std::launch::async,
                         [&] { return with_write_tx(*store_, [](Transaction& tx) { return insert_meta(tx, "b"); }); });
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome_text(next.get()), "geslaagd");
  EXPECT_EQ(meta_rows(), 1);
}

TEST_F(Transactions, AFailedCommitRollsBackAndGivesTheStorageError) {
  auto committed = with_write_tx(*store_, [](Transaction& tx) -> Void {
    // Deferred key checks make COMMIT itself fail and leave the transaction open.
    if (auto r = tx.db().execute_batch("PRAGMA defer_foreign_keys = ON"); !r) return r;
    // These sixteen bytes name a unit without a row, which breaks a foreign key. The insert itself
    // still succeeds, because the check is put off until COMMIT.
    if (auto r = tx.db().execute("INSERT INTO link_hashes VALUES (?1, 1, x'00')", {core::Bytes(16, 7)}); !r) {
      return tl::unexpected(r.error());
    }
    return insert_meta(tx, "a").map([](auto) {});
  });
  // SQLite's extended code is the base code plus 256 times a subcode: 19 + 3 * 256 = 787, the
  // foreign key kind of constraint violation.
  EXPECT_EQ(outcome_text(committed), storage_text("sqlite ConstraintViolation, code 787"));
  EXPECT_EQ(meta_rows(), 0);
  // This write can only begin if the failed commit was followed by a rollback, since SQLite does
  // not start a transaction inside an open one.
  EXPECT_EQ(outcome_text(with_write_tx(*store_, [](Transaction& tx) { return insert_meta(tx, "b"); })), "geslaagd");
}

TEST_F(Transactions, ConstraintViolationsGiveTheirCodeInTheStorageText) {
  struct Case {
    const char* name;
    std::string_view sql;
    std::string text;
  };
  const Case cases[] = {
      {"primary key", "INSERT INTO leases VALUES (x'01', 'a', 1), (x'01', 'b', 2)",
       storage_text("sqlite ConstraintViolation, code 1555")},
      {"unique", "CREATE TEMP TABLE uniek (x UNIQUE); INSERT INTO uniek VALUES (1), (1);",
       storage_text("sqlite ConstraintViolation, code 2067")},
      {"check", "INSERT INTO refresh_lease (id) VALUES (5)", storage_text("sqlite ConstraintViolation, code 275")},
  };
  for (const auto& c : cases) {
    auto r = with_write_tx(*store_, [&](Transaction& tx) { return tx.db().execute_batch(c.sql); });
    EXPECT_EQ(outcome_text(r), c.text) << c.name;
  }
  // The first lease row of the pair was valid on its own, so a count of 0 shows that it was undone
  // too.
  EXPECT_EQ(with_read_tx(*store_,
                         [](Transaction& tx) { return tx.db().query_one<std::int64_t>("SELECT count(*) FROM leases"); })
                .value(),
            0);
}

TEST_F(Transactions, ClosuresReadTheStoresClock) {
  struct FixedClock : Clock {
    std::int64_t now_ms() const override { return 1'700'000'000'123; }
    std::int32_t utc_offset_minutes() const override { return 120; }
  };
  auto opened = open_store(dir_.path() / "klok.sqlite", std::make_shared<FixedClock>());
  ASSERT_TRUE(opened);
  // Adds both readings so that one number covers them: 1'700'000'000'123 + 120 =
  // 1'700'000'000'243. The mixed units have no further meaning.
  auto now = with_read_tx(**opened, [](Transaction& tx) -> tl::expected<std::int64_t, SyncError> {
    return tx.now_ms() + tx.store().clock().utc_offset_minutes();
  });
  EXPECT_EQ(now.value(), 1'700'000'000'243);
}

TEST_F(Transactions, AnOpenReadTransactionDoesNotBlockAWriterOnAnotherConnection) {
  auto other = open_store(dir_.path() / "toestand.sqlite", system_clock());
  ASSERT_TRUE(other);
  std::latch reading(1);
  std::promise<void> finish_reading;
  auto reader = std::async(std::launch::async, [&, done = finish_reading.get_future()]() mutable {
    return with_read_tx(*store_, [&](Transaction& tx) -> tl::expected<std::int64_t, SyncError> {
      auto before = tx.db().query_one<std::int64_t>("SELECT count(*) FROM meta");
      // Signalled only after the first count: a deferred transaction takes its snapshot at its
      // first read. A writer let in earlier could commit before that, and the first count would
      // already be 1.
      reading.count_down();
      done.wait();
      // The snapshot of the read transaction stays as it was.
      auto after = tx.db().query_one<std::int64_t>("SELECT count(*) FROM meta");
      if (!before || !after) return tl::unexpected(before ? after.error() : before.error());
      // Puts both counts in one number. 0 means neither saw a row; a snapshot that moved would
      // give 0 * 10 + 1 = 1.
      return *before * 10 + *after;
    });
  });
  reading.wait();
  const auto started = std::chrono::steady_clock::now();
  auto written = with_write_tx(**other, [](Transaction& tx) { return insert_meta(tx, "schrijver"); });
  // The checks from here to set_value must not leave the test early. The reader waits for the
  // promise, and the destructor of its std::async future waits for the reader, so a returning
  // ASSERT would hang the program.
  EXPECT_EQ(outcome_text(written), "geslaagd");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  finish_reading.set_value();
  EXPECT_EQ(reader.get().value(), 0);
  EXPECT_EQ(meta_rows(), 1);
}

// ---- run_on_store ---------------------------------------------------------

template <class T>
T await_on(client::Runtime& rt, asio::awaitable<T> task) {
  // Blocks the calling thread until the coroutine ends and rethrows what it throws. Call it from
  // outside rt: a single worker that waited here could not run the coroutine.
  return asio::co_spawn(rt.io_context(), std::move(task), asio::use_future).get();
}

TEST_F(Transactions, RunOnStoreReturnsTheClosuresResultOrErrorUnchanged) {
  client::Runtime rt({.workers = 2, .blocking_threads = 2});
  // The lambda must be a named local. Its captures live in the lambda object, not in the
  // coroutine, so the object has to outlive the run; await_on returns only when the coroutine is
  // finished.
  auto task = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto insert = [key = std::string("k")](Store& s) {
      return with_write_tx(s, [&](Transaction& tx) { return insert_meta(tx, key); });
    };
    auto ok = co_await run_on_store(rt, store_, insert);
    auto refused = co_await run_on_store(rt, store_, insert);
    co_return std::pair{outcome_text(ok), outcome_text(refused)};
  };
  const auto [ok, refused] = await_on(rt, task());
  EXPECT_EQ(ok, "geslaagd");
  EXPECT_EQ(refused, storage_text("sqlite ConstraintViolation, code 1555"));
}

#ifndef NDEBUG
TEST_F(Transactions, EnteringTheStoreOnAnAsyncWorkerFailsADebugBuild) {
  // This style runs the test program anew for the dying part instead of only forking, which
  // matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        client::Runtime rt({.workers = 1, .blocking_threads = 1});
        auto task = [&]() -> asio::awaitable<std::int64_t> { co_return meta_rows(); };
        (void)await_on(rt, task());
      },
      "blocking pool");
  // The same read through the pool, and on a thread of no runtime, is fine.
  client::Runtime rt({.workers = 1, .blocking_threads = 1});
  auto task = [&]() -> asio::awaitable<std::int64_t> {
    auto count = [](Store& s) {
      return with_read_tx(s,
                          [](Transaction& tx) { return tx.db().query_one<std::int64_t>("SELECT count(*) FROM meta"); });
    };
    auto counted = co_await run_on_store(rt, store_, count);
    co_return counted.value();
  };
  EXPECT_EQ(await_on(rt, task()), meta_rows());
}
#endif

TEST_F(Transactions, AThrowingClosureInRunOnStoreIsTaskAbortedAndTheStoreKeepsWorking) {
  client::Runtime rt({.workers = 1, .blocking_threads = 1});
  auto task = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto throwing = [](Store& s) {
      return with_write_tx(s, [](Transaction& tx) -> Void {
        (void)insert_meta(tx, "weg");
        throw std::logic_error("fout in de closure");
      });
    };
    // Unlike a direct call of with_write_tx, this does not let the exception through. The
    // coroutine gets a storage error for an aborted task, without the exception's own message.
    auto thrown = co_await run_on_store(rt, store_, throwing);
    auto working = [](Store& s) { return with_write_tx(s, [](Transaction& tx) { return insert_meta(tx, "blijft"); }); };
    auto next = co_await run_on_store(rt, store_, working);
    co_return std::pair{outcome_text(thrown), outcome_text(next)};
  };
  const auto [thrown, next] = await_on(rt, task());
  EXPECT_EQ(thrown, storage_text("taak afgebroken"));
  EXPECT_EQ(next, "geslaagd");
  EXPECT_EQ(meta_rows(), 1);
}

TEST_F(Transactions, AClosureThePoolDropsIsTaskAborted) {
  // Starts empty, so a coroutine that was never resumed can be told apart from one that got an
  // error.
  std::optional<tl::expected<std::int64_t, SyncError>> seen;
  client::testing::run_against_dropping_pool([&](asio::thread_pool& pool) -> asio::awaitable<void> {
    auto never = [](Store& s) { return with_write_tx(s, [](Transaction& tx) { return insert_meta(tx, "nooit"); }); };
    seen = co_await run_on_store(pool, store_, never);
  });

  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(outcome_text(*seen), storage_text("taak afgebroken"));
  EXPECT_EQ(meta_rows(), 0);
}

// ---- two processes --------------------------------------------------------

constexpr const char* kHolderVariable = "LOCKWREN_WRITE_LOCK_HOLDER";

// The holder's own process ("database|go fd|report fd"): takes the write
// lock, says so, and commits when the parent lets go.
TEST(WriteLockHolderChild, HoldsTheWriteLockUntilLetGo) {
  // In an ordinary run the variable is not set and the test skips itself. WriteLockHolder sets it
  // for the process it starts.
  const char* spec = std::getenv(kHolderVariable);
  if (spec == nullptr) GTEST_SKIP() << "runs as the holder only";
  const std::vector<std::string> parts = test::split_fields(spec, '|');
  ASSERT_EQ(parts.size(), 3u);
  const int from_parent = std::stoi(parts[1]);
  const int to_parent = std::stoi(parts[2]);
  auto store = open_store(parts[0], system_clock());
  if (!store) ::_exit(2);
  auto held = with_write_tx(**store, [&](Transaction& tx) -> Void {
    // Insert first, report second: once the byte is sent, the parent relies on this transaction
    // already holding the write lock.
    if (auto r = tx.db().execute("INSERT INTO meta (key, value) VALUES ('kind', 'ja')"); !r) {
      return tl::unexpected(r.error());
    }
    char c = 'h';
    // The exit code tells the parent what failed: 2 the open, 3 the transaction, 4 this report.
    // The result of the read that follows is ignored, so the child goes on to commit on a byte as
    // well as on end of file, when the parent has closed its end or died.
    if (::write(to_parent, &c, 1) != 1) ::_exit(4);
    (void)::read(from_parent, &c, 1);
    return {};
  });
  ::_exit(held ? 0 : 3);
}

// Holds the write lock in a child process until the parent lets go. The
// child is a new program, not a fork, so it inherits no SQLite state and no
// lock another thread held.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const std::filesystem::path& db_path) {
    if (!test::pipe_to_child(to_child_, 0) || !test::pipe_to_child(to_parent_, 1)) throw std::runtime_error("pipe");
    // The child's ends are closed here once it has been started. If the parent kept the write end
    // of to_parent_, a child that died early would cause no end of file, and wait_until_held would
    // block forever.
    pid_ = test::start_test_child("WriteLockHolderChild.*",
                                  {{kHolderVariable, db_path.string() + "|" + std::to_string(to_child_[0]) + "|" +
                                                         std::to_string(to_parent_[1])}});
    ::close(to_child_[0]);
    ::close(to_parent_[1]);
    if (pid_ < 0) throw std::runtime_error("spawn");
  }

  ~WriteLockHolder() {
    // Release comes before the wait, because a child still blocked in its read would not exit.
    // After release_and_wait both steps are skipped: the descriptor and pid_ are -1 by then.
    release();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // True once the child holds the lock.
  bool wait_until_held() {
    char c = 0;
    // Blocks until the byte arrives or the child's end closes. A child that fails before reporting
    // exits, read returns 0 and the result is false.
    return ::read(to_parent_[0], &c, 1) == 1 && c == 'h';
  }

  // Lets the child commit; its exit status (0: committed).
  int release_and_wait() {
    release();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  void release() {
    if (to_child_[1] >= 0) {
      char c = 'g';
      (void)::write(to_child_[1], &c, 1);
      ::close(to_child_[1]);
      to_child_[1] = -1;
    }
  }

  int to_child_[2] = {-1, -1};
  int to_parent_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST(StoreAcrossProcesses, AWriterBlockedPastTheBusyTimeoutGetsDatabaseBusyWhileReadersGoOn) {
  test::TempDir dir;
  const auto db_path = dir.path() / "toestand.sqlite";
  {
    // Create the database before the child opens it.
    auto created = open_store(db_path, system_clock());
    ASSERT_TRUE(created);
    ASSERT_TRUE(with_write_tx(**created, [](Transaction& tx) {
      return tx.db().execute("INSERT INTO meta (key, value) VALUES ('ouder', 'ja')");
    }));
  }

  WriteLockHolder child(db_path);
  ASSERT_TRUE(child.wait_until_held());
  auto store = open_store(db_path, system_clock());
  ASSERT_TRUE(store) << sync_error_text(store.error());

  // A deferred read runs beside the writer and sees only committed rows.
  const auto read_started = std::chrono::steady_clock::now();
  auto keys = with_read_tx(
      **store, [](Transaction& tx) { return tx.db().query_all<std::string>("SELECT key FROM meta ORDER BY key"); });
  ASSERT_TRUE(keys) << sync_error_text(keys.error());
  EXPECT_EQ(*keys, std::vector<std::string>{"ouder"});
  EXPECT_LT(std::chrono::steady_clock::now() - read_started, 2s);

  const auto write_started = std::chrono::steady_clock::now();
  auto blocked = with_write_tx(**store, [](Transaction& tx) {
    return tx.db().execute("INSERT INTO meta (key, value) VALUES ('tweede', 'ja')");
  });
  const auto waited = std::chrono::steady_clock::now() - write_started;
  // Code 5 is SQLite's busy error. The lower bound on the time shows that the write waited for the
  // lock and did not fail at once.
  EXPECT_EQ(outcome_text(blocked), storage_text("sqlite DatabaseBusy, code 5"));
  EXPECT_GE(waited, 4800ms);

  EXPECT_EQ(child.release_and_wait(), 0);
  // The child has exited, so the lock is free. Its row is now committed, while tweede is absent
  // because that write failed.
  auto after = with_write_tx(
      **store, [](Transaction& tx) { return tx.db().query_all<std::string>("SELECT key FROM meta ORDER BY key"); });
  EXPECT_EQ(after.value(), (std::vector<std::string>{"kind", "ouder"}));
}

}  // namespace
}  // namespace lockwren::sync::transaction_test
