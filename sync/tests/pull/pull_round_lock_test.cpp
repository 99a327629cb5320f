// The unit's round lock keeps a pull (such as one after a server event) from
// dropping the lease of a round of the same engine that is running.
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <lockwren/sync/tables/leases.hpp>

#include "local_state.hpp"
#include "pull_fixture.hpp"

namespace lockwren::sync::pull_round_lock_test {
namespace {

using test::content_of;
using test::run_task;

using PullRoundLockTest = test::PullFixture;

TEST_F(PullRoundLockTest, APullWaitsForTheUnitsRoundAndNeverDropsItsLease) {
  commit_file("een.bin", content_of(1000, 1));
  ASSERT_TRUE(run_task(runtime_, refresh_folder_list(engine_)));
  const std::string holder = engine_->config.holder;
  const auto lease_holder = [&]() -> std::optional<std::string> {
    auto read = with_read_tx(*engine_->store, [&](Transaction& tx) {
      return tx.db().query_optional<std::string>("SELECT holder FROM leases WHERE folder_id = ?1", {unit_});
    });
    return read.value();
  };

  // A round of this engine (a push) holds the unit's round and its lease.
  auto round = unit_round_mutex(*engine_, unit_)->try_lock();
  ASSERT_TRUE(round);
  ASSERT_TRUE(with_write_tx(*engine_->store, [&](Transaction& tx) {
                return acquire_lease(tx.db(), unit_, holder, tx.now_ms(), 120'000);
              }).value());

  auto pulled = boost::asio::co_spawn(runtime_.io_context(), pull_unit(engine_, unit_, PullOptions{true, false, false}),
                                      boost::asio::use_future);
  EXPECT_EQ(pulled.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << "the pull waits";
  EXPECT_EQ(lease_holder(), holder) << "the round's lease is still there";
  EXPECT_EQ(row().known_seq, 0u) << "nothing was written";

  // The round ends: its lease goes, then its lock.
  ASSERT_TRUE(with_write_tx(*engine_->store, [&](Transaction& tx) { return release_lease(tx.db(), unit_, holder); }));
  round.release();
  auto report = pulled.get();
  ASSERT_TRUE(report) << sync_error_text(report.error());
  EXPECT_EQ(report->status, FolderStatus{});
  EXPECT_EQ(report->new_links, 3u);
  EXPECT_EQ(lease_holder(), std::nullopt);
}

}  // namespace
}  // namespace lockwren::sync::pull_round_lock_test
