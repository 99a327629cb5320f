/*
 * Drives acquiring, renewing and releasing the refresh lease from two stores on the same database
 * file and compares the single lease row after every step. The steps form one story: each starts
 * from the row that the step before left behind, so they cannot be reordered or run alone. Time
 * comes from a clock that the test sets, which makes the exact moment of lapse testable. A second
 * test checks what an acquire does while the database is locked for writing.
 */
#include <limits>

#include <gtest/gtest.h>

#include <lockwren/sync/tables/leases.hpp>
#include "local_state.hpp"

namespace lockwren::sync::refresh_lease_test {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
using Row = std::tuple<std::optional<std::string>, std::optional<std::int64_t>>;

class RefreshLeaseTest : public test::LocalStateTest {
 protected:
  // The base SetUp has to run first, since the second store is opened with the path and clock of
  // the fixture.
  void SetUp() override {
    LocalStateTest::SetUp();
    other_ = test::open_test_store(path(), clock_);
  }
  // The outer optional is empty when the table has no row. The inner ones are empty when a row
  // exists but a column is NULL, and the steps need both cases.
  std::optional<Row> row() {
    return db().query_optional<Row>("SELECT holder, until_ms FROM refresh_lease WHERE id = 1").value();
  }
  void put(const char* sql) { ASSERT_TRUE(db().execute(sql)); }

  std::shared_ptr<Store> other_;
};

TEST_F(RefreshLeaseTest, TakeRenewAndReleaseBetweenTwoProcesses) {
  enum class Op { acquire, renew, release };
  struct Step {
    const char* what;
    const char* setup;  // SQL run first, or null
    bool second_store;
    Op op;
    const char* holder;
    std::int64_t now;
    std::int64_t ttl;
    bool answer;
    std::optional<Row> after;
  };
  const Row a{"A", 1000 + kRefreshLeaseTtlMs};
  // The end of a claim is exclusive: A acquires at 1000 for 30000 ms, so B is refused at 30999 and
  // succeeds at 31000. Renewal looks at the holder and not at the time: B's claim ends at 61000,
  // yet B can renew at 70000 because nobody took it over. Near the largest 64-bit value the sum of
  // now and ttl would overflow, so the end stops at kMax.
  const std::vector<Step> steps = {
      {"empty table: A takes it", nullptr, false, Op::acquire, "A", 1000, kRefreshLeaseTtlMs, true, a},
      {"B is refused while A's claim is live", nullptr, true, Op::acquire, "B", 30999, kRefreshLeaseTtlMs, false, a},
      {"A's own second acquire is refused too", nullptr, false, Op::acquire, "A", 2000, kRefreshLeaseTtlMs, false, a},
      {"B's renewal of A's lease changes nothing", nullptr, true, Op::renew, "B", 2000, kRefreshLeaseTtlMs, false, a},
      {"B's release of A's lease changes nothing", nullptr, true, Op::release, "B", 2000, 0, true, a},
      {"at until_ms the claim has lapsed: B takes it", nullptr, true, Op::acquire, "B", 31000, kRefreshLeaseTtlMs, true,
       Row{"B", 61000}},
      {"A's renewal after the takeover answers false", nullptr, false, Op::renew, "A", 31001, kRefreshLeaseTtlMs, false,
       Row{"B", 61000}},
      {"B renews after its claim lapsed", nullptr, true, Op::renew, "B", 70000, kRefreshLeaseTtlMs, true,
       Row{"B", 100000}},
      {"B releases", nullptr, true, Op::release, "B", 70000, 0, true, std::nullopt},
      {"renewal of a released lease answers false", nullptr, true, Op::renew, "B", 70000, kRefreshLeaseTtlMs, false,
       std::nullopt},
      {"a row without holder is free", "INSERT INTO refresh_lease (id, holder, until_ms) VALUES (1, NULL, 999999)",
       false, Op::acquire, "A", 5, 10, true, Row{"A", 15}},
      {"a row without end is free", "UPDATE refresh_lease SET until_ms = NULL", true, Op::acquire, "B", 5, 10, true,
       Row{"B", 15}},
      {"the end saturates", "DELETE FROM refresh_lease", false, Op::acquire, "A", kMax - 5, kRefreshLeaseTtlMs, true,
       Row{"A", kMax}},
      {"renewal saturates", nullptr, false, Op::renew, "A", kMax - 1, kRefreshLeaseTtlMs, true, Row{"A", kMax}},
  };
  for (const auto& s : steps) {
    if (s.setup) put(s.setup);
    // Both stores share this clock, so one call moves the time for both.
    clock_->set(s.now);
    Store& st = s.second_store ? *other_ : store();
    switch (s.op) {
      case Op::acquire: {
        auto r = acquire_refresh_lease(st, s.holder, s.ttl);
        ASSERT_TRUE(r) << s.what;
        EXPECT_EQ(*r, s.answer) << s.what;
        break;
      }
      case Op::renew: {
        auto r = renew_refresh_lease(st, s.holder, s.ttl);
        ASSERT_TRUE(r) << s.what;
        EXPECT_EQ(*r, s.answer) << s.what;
        break;
      }
      // A release only reports whether it ran, so the answer column of a release step is not
      // compared. That a foreign release does nothing shows only in the row.
      case Op::release: ASSERT_TRUE(release_refresh_lease(st, s.holder)) << s.what; break;
    }
    EXPECT_EQ(row(), s.after) << s.what;
  }
}

TEST_F(RefreshLeaseTest, BusyDatabaseIsAStorageErrorAndChangesNothing) {
  // IMMEDIATE takes SQLite's write lock at once instead of at the first write, so the acquire
  // meets a locked database.
  ASSERT_TRUE(db().execute("BEGIN IMMEDIATE"));
  clock_->set(1000);
  auto r = acquire_refresh_lease(store(), "A", kRefreshLeaseTtlMs);
  // Rolled back before the result is checked, so a failed assertion cannot leave the transaction
  // open.
  ASSERT_TRUE(db().execute("ROLLBACK"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SyncErrorKind::storage);
  EXPECT_EQ(row(), std::nullopt);
}

}  // namespace
}  // namespace lockwren::sync::refresh_lease_test
