// Pull rounds and content fetches of one engine against the loopback server,
// while another device of the same account commits files through the chain
// layer: a full load, incremental pulls of one page each, a restore from the
// store after a restart, files fetched byte for byte, and a server that lies.
#include <lockwren/sync/pull/pull.hpp>

#include <gtest/gtest.h>

#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/chain_requests.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/core/chunk.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/platform/cf/free_memory.hpp>
#include <lockwren/sync/pull/fetch.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/link_hashes.hpp>

#include <fstream>

#include "pull_fixture.hpp"

namespace lockwren::sync::pull_round_test {
namespace {

using test::content_of;
using test::run_task;
namespace ts = test::ts;

// Takes one engine through its normal life with a unit and then through two faults of the server.
// The chain is loaded once in full, after which new commits arrive as single links, also when the
// view in memory is gone and has to come back from the store. Files are then fetched and compared
// with the bytes that were committed. The request log tells a restored view from a fresh load,
// since a fresh load would ask for changes from seq 0. A swapped block and a shortened chain must
// both leave the unit blocked, with the destination or the stored chain as it was.
class PullRoundTest : public test::PullFixture {};

TEST_F(PullRoundTest, AFullLoadThenIncrementalPullsOfOnePageThenARestoreAndFetchesByteForByte) {
  const core::Bytes first = content_of(150'000, 1);
  const Uuid first_id = commit_file("een.bin", first);
  auto listed = run_task(runtime_, refresh_folder_list(engine_));
  ASSERT_TRUE(listed) << sync_error_text(listed.error());

  const PullReport full = pull();
  EXPECT_EQ(full.status, FolderStatus{});
  EXPECT_EQ(full.new_links, 3u) << "genesis, root folder, file";
  EXPECT_EQ(row().known_seq, 3u);

  std::vector<core::Bytes> contents = {first};
  std::vector<Uuid> ids = {first_id};
  for (std::uint8_t round = 0; round < 2; ++round) {
    // Size and seed differ per round, 70000 bytes with seed 2 and then 71000 with seed 3, so a
    // fetch that mixes up two files cannot compare equal.
    contents.push_back(content_of(70'000 + round * 1000, 2 + round));
    ids.push_back(commit_file("bestand-" + std::to_string(round) + ".bin", contents.back()));
    // Cleared after the commit, so the page count below covers the pull alone.
    setup_.server().driver().clear_request_log();
    const PullReport next = pull();
    EXPECT_EQ(next.new_links, 1u);
    EXPECT_EQ(next.touched.size(), 1u);
    EXPECT_EQ(change_pages(), 1u) << "one page request per incremental pull";
  }
  const FolderRow stored = row();
  // Seq 5 by now: three links from the full load and one from each of the two rounds. The hashes
  // must join up across those separate pulls.
  auto hashes = with_read_tx(*engine_->store,
                             [&](Transaction& tx) { return load_link_hashes(tx.db(), unit_, stored.known_seq); });
  ASSERT_TRUE(hashes);
  EXPECT_TRUE(hashes->complete) << "every link hash of the chain is kept";

  // A restart: the view comes back from the store, not from the genesis.
  engine_.reset();
  // The old engine is gone before this one opens, so what the new one knows of the chain comes
  // from the store. That has seq 5 already, hence no new links below.
  engine_ = open();
  setup_.server().driver().clear_request_log();
  const PullReport restored = pull();
  EXPECT_EQ(restored.status, FolderStatus{});
  EXPECT_EQ(restored.new_links, 0u);
  for (const std::string& r : requests()) EXPECT_EQ(r.find("after=0"), std::string::npos) << r;

  const auto dir = setup_.folder_root();
  std::filesystem::create_directories(dir);
  // Covers both ways a file became known, by the full load (index 0) and by an incremental pull (1
  // and 2), all through the engine opened after the restart.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(fetch(ids[i], dir / ("f" + std::to_string(i))), contents[i]);
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".lockwren-"), std::string::npos) << "no temporary file left";
  }
}

TEST_F(PullRoundTest, AViewDroppedWhileIdleComesBackFromTheStoreForAnIncrementalPull) {
  const Uuid first_id = commit_file("een.bin", content_of(20'000, 6));
  ASSERT_TRUE(run_task(runtime_, refresh_folder_list(engine_)));
  ASSERT_EQ(pull().new_links, 3u);
  // The units are checked after the second call, so the test does not promise that a single call
  // drops an idle view.
  ASSERT_TRUE(platform::cf::return_free_memory());
  ASSERT_TRUE(platform::cf::return_free_memory());
  {
    // Other threads of the runtime may use the units too, hence the lock. Its scope ends before
    // the next pull, which must not find it held by this thread.
    std::lock_guard lock(engine_->units.mutex);
    ASSERT_TRUE(engine_->units.value.empty()) << "the idle view is dropped";
  }
  const core::Bytes second = content_of(30'000, 7);
  const Uuid second_id = commit_file("twee.bin", second);
  setup_.server().driver().clear_request_log();
  const PullReport next = pull();
  EXPECT_EQ(next.status, FolderStatus{});
  EXPECT_EQ(next.new_links, 1u);
  EXPECT_EQ(next.touched.size(), 1u);
  EXPECT_EQ(change_pages(), 1u);
  for (const std::string& r : requests()) EXPECT_EQ(r.find("after=0"), std::string::npos) << r;
  const auto dir = setup_.folder_root();
  std::filesystem::create_directories(dir);
  EXPECT_EQ(fetch(second_id, dir / "twee"), second);
  // The first file was pulled before the view was dropped, so this shows that the restored view
  // still covers older nodes. The same size and seed give the same bytes again.
  EXPECT_EQ(fetch(first_id, dir / "een"), content_of(20'000, 6));
}

TEST_F(PullRoundTest, ASwappedBlockBlocksTheUnitAndLeavesTheDestinationAsItWas) {
  const Uuid id = commit_file("een.bin", content_of(100'000, 3));
  ASSERT_TRUE(run_task(runtime_, refresh_folder_list(engine_)));
  ASSERT_EQ(pull().status, FolderStatus{});
  const auto dir = setup_.folder_root();
  std::filesystem::create_directories(dir);
  {
    std::ofstream old(dir / "doel", std::ios::binary);
    old << "oud";
  }
  // The wildcard matches whichever block the fetch asks for first, and the fault is spent after
  // that one reply.
  setup_.server().driver().control("/_test/faults", {{"method", "GET"},
                                                     {"path", ts::ServerDriver::folder_path(unit_) + "/blocks/*"},
                                                     {"action", "corrupt_block"},
                                                     {"times", 1}});
  CancelToken cancel;
  auto fetched = run_task(runtime_, fetch_content(engine_, unit_, id, std::nullopt, dir / "doel", cancel));
  ASSERT_FALSE(fetched);
  // The kind differs from the "corrupt" of a damaged version: an integrity error blocks the whole
  // unit, and the fetch stores that status itself, before another pull runs.
  EXPECT_EQ(sync_error_kind(fetched.error()), "integrity");
  std::ifstream in(dir / "doel", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "oud");
  EXPECT_TRUE(std::holds_alternative<FolderStatus::Blocked>(folder_row_status(row()).value));

  // An honest server later (the fault held once) does not clear the block.
  const PullReport after = pull();
  EXPECT_TRUE(std::holds_alternative<FolderStatus::Blocked>(after.status.value));
}

// Two files make a chain of four links, genesis and root folder included. Cut back to 2, the
// server denies links the engine has already stored.
TEST_F(PullRoundTest, ARolledBackChainLeavesTheStoredStateAndBlocksTheUnit) {
  commit_file("een.bin", content_of(1000, 4));
  commit_file("twee.bin", content_of(1000, 5));
  ASSERT_TRUE(run_task(runtime_, refresh_folder_list(engine_)));
  ASSERT_EQ(pull().status, FolderStatus{});
  const FolderRow before = row();
  setup_.server().driver().control("/_test/folders/" + ts::uuid(unit_) + "/serve", {{"truncate_to", 2}});
  const PullReport report = pull();
  ASSERT_TRUE(std::holds_alternative<FolderStatus::Blocked>(report.status.value));
  EXPECT_TRUE(report.block);
  const FolderRow after = row();
  // Still 4: the engine keeps the longer chain it has seen and does not follow the server back to
  // 2. The snapshot is compared as a whole, so a partial rewrite would show too.
  EXPECT_EQ(after.known_seq, before.known_seq);
  EXPECT_EQ(after.snapshot, before.snapshot);
  EXPECT_TRUE(after.tamper);
}

}  // namespace
}  // namespace lockwren::sync::pull_round_test
