/*
 * Checks leases kept as rows with a holder and an end time: taking, renewing, giving back,
 * counting and clearing them. The rule behind nearly every number is that a lease is live while
 * now is before until_ms and no longer live at until_ms itself. The fixture opens two stores on
 * one file with a shared clock, so what one store commits can be read through the other. Some
 * tests take the time from the transaction, others pass it in directly, and rows that the lease
 * functions would not write are put in with plain SQL.
 */
#include <limits>

#include <gtest/gtest.h>

#include <lockwren/client/log.hpp>
#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include "local_state.hpp"

namespace lockwren::sync::leases_test {
namespace {

using test::id_of;
using test::storage_text;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

using LeaseRow = std::tuple<std::string, std::int64_t>;

// Reads the table without the lease functions, so a lease that has run out but was not cleared is
// still visible. nullopt means the unit has no row.
std::optional<LeaseRow> lease_row(sqlite::Connection& db, const Uuid& unit) {
  return db.query_optional<LeaseRow>("SELECT holder, until_ms FROM leases WHERE folder_id = ?1", {unit}).value();
}

// Two stores on one database file, as two processes sharing the local state
// would have, reading one clock the test moves.
class LeasesTest : public test::LocalStateTest {
 protected:
  // The base set-up goes first, because the second store is opened with the path and the clock of
  // the base fixture.
  void SetUp() override {
    LocalStateTest::SetUp();
    other_ = test::open_test_store(path(), clock_);
  }
  // Only 0 and 1 are meant; the table test relies on this when it picks the opposite store with 1
  // - process.
  Store& process(int which) { return which == 0 ? store() : *other_; }

  std::shared_ptr<Store> other_;
};

// One scenario, not separate cases: each step starts from the row the previous one left, so steps
// cannot be moved or removed on their own. The clock also jumps back at times, which is harmless
// as nothing but the given now is compared with the end.
TEST_F(LeasesTest, TwoHoldersInTwoProcessesTakeTurnsByExpiry) {
  enum class Op { acquire, holds, release, live_count };
  struct Step {
    const char* what;
    int process;
    Op op;
    const char* holder;
    std::int64_t now;
    std::int64_t duration;
    std::uint64_t expected;  // the boolean answer as 0/1, or the count
    // Checked after refused steps too, as a refusal must leave the holder and end of the live
    // lease untouched.
    std::optional<LeaseRow> row_after;
  };
  const Uuid unit = id_of(0x42);
  // The ends follow from now plus duration: 1000 + 120000 = 121000, the renewal 60000 + 30000 =
  // 90000, and B's lease 90000 + 120000 = 210000. The renewal makes the end earlier, so renewing
  // replaces the end and does not keep the later of the two.
  const LeaseRow a_first{"A", 121000};
  const LeaseRow a_renewed{"A", 90000};
  const LeaseRow b_taken{"B", 210000};
  const std::vector<Step> steps = {
      {"A takes the free unit", 0, Op::acquire, "A", 1000, kUnitLeaseMs, 1, a_first},
      {"B is refused while A is live", 1, Op::acquire, "B", 1000, kUnitLeaseMs, 0, a_first},
      {"A is live 1 ms before the end", 1, Op::holds, "A", 120999, 0, 1, a_first},
      {"A is not live at the end", 1, Op::holds, "A", 121000, 0, 0, a_first},
      {"B does not hold what A holds", 0, Op::holds, "B", 1000, 0, 0, a_first},
      {"B is refused 1 ms before the end", 1, Op::acquire, "B", 120999, kUnitLeaseMs, 0, a_first},
      {"the unit lease and the refresh lease are live", 0, Op::live_count, "", 1000, 0, 2, a_first},
      {"A renews to an earlier end", 0, Op::acquire, "A", 60000, 30000, 1, a_renewed},
      {"B is still refused before the new end", 1, Op::acquire, "B", 89999, kUnitLeaseMs, 0, a_renewed},
      {"B cannot give back A's lease", 1, Op::release, "B", 0, 0, 0, a_renewed},
      {"only the refresh lease is live at A's end", 1, Op::live_count, "", 90000, 0, 1, a_renewed},
      {"B takes over at A's end", 1, Op::acquire, "B", 90000, 120000, 1, b_taken},
      {"A no longer holds it", 0, Op::holds, "A", 90000, 0, 0, b_taken},
      {"A is refused now", 0, Op::acquire, "A", 100000, kUnitLeaseMs, 0, b_taken},
      {"B holds it 1 ms before its end", 0, Op::holds, "B", 209999, 0, 1, b_taken},
      {"A cannot give back B's lease", 0, Op::release, "A", 0, 0, 0, b_taken},
      {"B gives it back", 1, Op::release, "B", 0, 0, 1, std::nullopt},
      {"nothing is live after the refresh lease ran out", 0, Op::live_count, "", 100000, 0, 0, std::nullopt},
      {"A takes the free unit again", 0, Op::acquire, "A", 300000, kUnitLeaseMs, 1, LeaseRow{"A", 420000}},
  };

  // Its end at 95000 lies between the counting steps: it adds one at 1000 and at 90000 but no
  // longer at 100000, giving the counts 2, 1 and 0.
  ASSERT_TRUE(db().execute("INSERT INTO refresh_lease (id, holder, until_ms) VALUES (1, 'C', 95000)"));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Set before the transaction opens, so tx.now_ms() inside it gives the time of this step.
    clock_->set(step.now);
    // The return type is spelled out because the branches return different results, a yes or no
    // and a count, and a lambda can deduce only one type.
    auto answer = with_write_tx(process(step.process), [&](Transaction& tx) -> sqlite::Result<std::uint64_t> {
      switch (step.op) {
        case Op::acquire: return acquire_lease(tx.db(), unit, step.holder, tx.now_ms(), step.duration);
        case Op::holds: return holds_lease(tx.db(), unit, step.holder, tx.now_ms());
        case Op::release: return release_lease(tx.db(), unit, step.holder);
        case Op::live_count: return live_lease_count(tx.db(), tx.now_ms());
      }
      return 0u;
    });
    ASSERT_TRUE(answer) << sync_error_text(answer.error());
    EXPECT_EQ(*answer, step.expected);
    // Read through the other store, so the row must have been committed and be visible outside the
    // connection that wrote it.
    auto row = with_read_tx(process(1 - step.process), [&](Transaction& tx) {
      return tx.db().query_optional<LeaseRow>("SELECT holder, until_ms FROM leases WHERE folder_id = ?1", {unit});
    });
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, step.row_after);
  }
}

// Taking a lease reads the row and then writes it, so two processes must not do that at once. The
// test shows that the second one cannot begin a write while the first is at it, and that it finds
// the lease once it gets its turn.
TEST_F(LeasesTest, AnotherProcessWaitsForTheWriteTransactionThatTakesTheLease) {
  const Uuid unit = id_of(7);
  clock_->set(1000);
  // With a timeout above 0 the BEGIN below would wait for a lock that this same thread holds and
  // cannot release meanwhile.
  ASSERT_TRUE(db().set_busy_timeout(std::chrono::milliseconds(0)));
  auto taken = with_write_tx(store(), [&](Transaction& tx) {
    auto mine = acquire_lease(tx.db(), unit, "A", tx.now_ms(), kUnitLeaseMs);
    // BEGIN IMMEDIATE asks for the write lock at once, so the clash shows here and not at a later
    // statement. Code 5 is SQLite's busy result.
    auto begun = db().execute_batch("BEGIN IMMEDIATE");
    EXPECT_FALSE(begun);
    if (!begun) {
      EXPECT_EQ(sync_error_text(begun.error()), storage_text("sqlite DatabaseBusy, code 5"));
    }
    return mine;
  });
  ASSERT_TRUE(taken && *taken);

  ASSERT_TRUE(db().execute_batch("BEGIN IMMEDIATE"));
  auto refused = acquire_lease(db(), unit, "B", 1000, kUnitLeaseMs);
  // Committed before the result is asserted, so that a failing ASSERT does not leave the
  // transaction open.
  ASSERT_TRUE(db().execute_batch("COMMIT"));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
}

// The end is now plus duration, held within the range of the type: kMax - 5 plus 120000 becomes
// kMax, and kMin minus 1 stays kMin. Whether the lease counts as held then follows from end > now,
// so a duration of zero or less gives false.
TEST_F(LeasesTest, EndOfLeaseSaturatesInsteadOfOverflowing) {
  struct Case {
    const char* what;
    std::int64_t now;
    std::int64_t duration;
    std::int64_t until;
    bool held;
  };
  const Case cases[] = {
      {"ordinary", 1000, kUnitLeaseMs, 121000, true},
      {"largest duration", 1000, kMax, kMax, true},
      {"largest duration at time 0", 0, kMax, kMax, true},
      {"late now", kMax - 5, kUnitLeaseMs, kMax, true},
      {"negative now", -1000, kUnitLeaseMs, 119000, true},
      {"smallest now, negative duration", kMin, -1, kMin, false},
      {"zero duration", 1000, 0, 1000, false},
      {"negative duration", 1000, -5, 995, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case without a row, so the end read back is the one this case computed.
    ASSERT_TRUE(db().execute("DELETE FROM leases"));
    auto taken = acquire_lease(db(), id_of(1), "A", c.now, c.duration);
    ASSERT_TRUE(taken) << sync_error_text(taken.error());
    EXPECT_EQ(*taken, c.held);
    // The row is there even when the answer was false: a duration of -5 at 1000 stores 995, a
    // lease that has already run out.
    EXPECT_EQ(lease_row(db(), id_of(1)), LeaseRow("A", c.until));
    EXPECT_EQ(holds_lease(db(), id_of(1), "A", c.now).value(), c.held);
  }
  // A lease that ends at the largest time is still not live at that time.
  EXPECT_FALSE(holds_lease(db(), id_of(1), "A", kMax).value());
}

// The variants differ in case, in a trailing space, by being a prefix and by being empty. None may
// match, or one process could renew or give back the lease of another.
TEST_F(LeasesTest, HoldersAreComparedAsExactText) {
  ASSERT_TRUE(acquire_lease(db(), id_of(1), "houder-a", 0, kUnitLeaseMs).value());
  for (const char* other : {"Houder-a", "houder-a ", "houder", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(holds_lease(db(), id_of(1), other, 0).value());
    EXPECT_FALSE(acquire_lease(db(), id_of(1), other, 0, kUnitLeaseMs).value());
    EXPECT_FALSE(release_lease(db(), id_of(1), other).value());
  }
  // Also shows that the refused calls in the loop left the real holder's lease in place.
  EXPECT_TRUE(holds_lease(db(), id_of(1), "houder-a", 0).value());
}

class LeaseDebugEvents : public LeasesTest {
 protected:
  void SetUp() override {
    LeasesTest::SetUp();
    // The clearing of old leases is reported at debug level, so the level has to be lowered before
    // a capture can see it.
    client::log::set_level(client::log::Level::debug);
  }
  void TearDown() override { client::log::set_level(client::log::Level::info); }
};

// At time 1000 the leases ending at 500 and 1000 have both run out, and the one ending at 5000 has
// not, hence stale=2. Taking unit 4 clears rows of other units and other holders alike, reported
// in one event and not one per row.
TEST_F(LeaseDebugEvents, TakingALeaseClearsRunOutLeasesOfEveryUnitWithOneEvent) {
  ASSERT_TRUE(acquire_lease(db(), id_of(1), "A", 0, 500).value());
  ASSERT_TRUE(acquire_lease(db(), id_of(2), "B", 0, 1000).value());
  ASSERT_TRUE(acquire_lease(db(), id_of(3), "A", 0, 5000).value());

  client::log::Capture capture;
  ASSERT_TRUE(acquire_lease(db(), id_of(4), "B", 1000, kUnitLeaseMs).value());
  EXPECT_EQ(capture.texts("lockwren_sync::store::tables"),
            std::vector<std::string>{"verlopen leases opgeruimd stale=2"});
  EXPECT_EQ(lease_row(db(), id_of(1)), std::nullopt);
  EXPECT_EQ(lease_row(db(), id_of(2)), std::nullopt);
  EXPECT_EQ(lease_row(db(), id_of(3)), LeaseRow("A", 5000));

  // Nothing run out: no event.
  ASSERT_TRUE(acquire_lease(db(), id_of(4), "B", 1000, kUnitLeaseMs).value());
  // The size is still 1 because the capture keeps the earlier event; the renewal added none.
  EXPECT_EQ(capture.texts("lockwren_sync::store::tables").size(), 1u);
}

TEST_F(LeasesTest, PurgeRemovesExactlyTheRunOutLeases) {
  // Gives ends at 1000, 2000, 3000 and 4000. Purging at 999 finds nothing, purging at 2000 takes
  // the first two since an end equal to now has run out, and two remain live.
  for (std::uint8_t unit = 1; unit <= 4; ++unit) {
    ASSERT_TRUE(acquire_lease(db(), id_of(unit), "A", 0, unit * 1000).value());
  }
  EXPECT_EQ(purge_expired_leases(db(), 999).value(), 0u);
  EXPECT_EQ(purge_expired_leases(db(), 2000).value(), 2u);
  EXPECT_EQ(live_lease_count(db(), 2000).value(), 2u);
  EXPECT_EQ(purge_expired_leases(db(), 2000).value(), 0u);
  EXPECT_FALSE(holds_lease(db(), id_of(2), "A", 0).value());  // a purged lease is gone, not resurrected
  EXPECT_TRUE(holds_lease(db(), id_of(3), "A", 2000).value());
}

// The unit lease always supplies 1, and the refresh lease adds 1 only if it has a holder and an
// end after 1000. An end of 1001 counts, 1000 does not, and a NULL in either column means it is
// not held.
TEST_F(LeasesTest, RefreshLeaseCountsOnlyWithAHolderWhileLive) {
  struct Case {
    const char* what;
    const char* row;
    std::uint64_t count_at_1000;
  };
  const Case cases[] = {
      {"no refresh lease", nullptr, 1},
      {"live refresh lease", "INSERT INTO refresh_lease (id, holder, until_ms) VALUES (1, 'R', 1001)", 2},
      {"refresh lease at its end", "INSERT INTO refresh_lease (id, holder, until_ms) VALUES (1, 'R', 1000)", 1},
      {"refresh lease without holder", "INSERT INTO refresh_lease (id, holder, until_ms) VALUES (1, NULL, 99999)", 1},
      {"refresh lease without end", "INSERT INTO refresh_lease (id, holder, until_ms) VALUES (1, 'R', NULL)", 1},
  };
  ASSERT_TRUE(acquire_lease(db(), id_of(1), "A", 0, 5000).value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(db().execute("DELETE FROM refresh_lease"));
    // A null row is the case in which the table stays empty.
    if (c.row != nullptr) {
      ASSERT_TRUE(db().execute(c.row));
    }
    EXPECT_EQ(live_lease_count(db(), 1000).value(), c.count_at_1000);
  }
}

// SQLite can keep text in a column meant for numbers. Such an end must surface as an error from
// both calls: answering "not held" would let B take a lease whose real end is unknown.
TEST_F(LeasesTest, DamagedLeaseRowIsAStorageError) {
  ASSERT_TRUE(db().execute("INSERT INTO leases (folder_id, holder, until_ms) VALUES (?1, 'A', 'morgen')", {id_of(1)}));
  auto held = holds_lease(db(), id_of(1), "A", 0);
  ASSERT_FALSE(held);
  EXPECT_EQ(sync_error_text(held.error()), storage_text("onverwachte waarde in een kolom"));
  auto taken = acquire_lease(db(), id_of(1), "B", 0, kUnitLeaseMs);
  ASSERT_FALSE(taken);
  EXPECT_EQ(sync_error_text(taken.error()), storage_text("onverwachte waarde in een kolom"));
}

}  // namespace
}  // namespace lockwren::sync::leases_test
