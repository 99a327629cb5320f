// Fetching a file's content while later blocks are already on their way:
// the file comes out byte for byte with one progress call per block in
// order; a failure, a swapped block or a cancel part way leaves the
// destination as it was, no temporary file, and no block request running
// after the fetch returned.
#include <lockwren/sync/base/io_error_kind.hpp>
#include <lockwren/sync/pull/fetch.hpp>
#include <lockwren/sync/tables/node_rows.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "pull_fixture.hpp"

namespace lockwren::sync::fetch_test {
namespace {

using test::content_of;
using test::kChunk;
using test::run_task;
namespace ts = test::ts;

class FetchTest : public test::PullFixture {
 protected:
  void SetUp() override {
    test::PullFixture::SetUp();
    dir_ = setup_.folder_root();
    std::filesystem::create_directories(dir_);
  }

  Uuid ready(const std::string& name, const core::Bytes& content) {
    const Uuid id = commit_file(name, content);
    if (!run_task(runtime_, refresh_folder_list(engine_))) throw std::runtime_error("list");
    if (pull().status != FolderStatus{}) throw std::runtime_error("pull");
    return id;
  }

  std::size_t block_requests() {
    std::size_t n = 0;
    for (const std::string& r : requests()) n += r.starts_with("GET ") && r.find("/blocks/") != std::string::npos;
    return n;
  }

  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool temporary_left() {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename().string().find(".lockwren-") != std::string::npos) return true;
    }
    return false;
  }

  // The request for the file's n-th block is answered with this fault. The
  // block is named by its id: the blocks in flight reach the server in any
  // order, so the n-th request it sees may be for another block.
  void fault_block(const Uuid& file, std::size_t n, ts::Json fault) {
    auto node = with_read_tx(*engine_->store, [&](Transaction& tx) { return get_node(tx.db(), unit_, file); });
    ASSERT_TRUE(node && *node);
    ASSERT_GE((*node)->chunks.size(), n);
    fault.update({{"method", "GET"},
                  {"path", ts::ServerDriver::folder_path(unit_) + "/blocks/" + core::to_hex((*node)->chunks[n - 1].id)},
                  {"times", 1}});
    setup_.server().driver().control("/_test/faults", fault);
  }

  std::filesystem::path dir_;
};

TEST_F(FetchTest, EveryBlockArrivesInOrderWithOneProgressCallEach) {
  struct Case {
    const char* what;
    std::size_t size;
    std::uint32_t blocks;
  };
  const Case cases[] = {
      {"an empty file", 0, 1},
      {"one block", 1000, 1},
      {"fewer blocks than are fetched ahead", 3 * kChunk - 5, 3},
      {"many more blocks than are fetched ahead", 11 * kChunk + 1, 12},
  };
  std::uint8_t salt = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const core::Bytes content = content_of(c.size, salt++);
    const Uuid id = ready(std::string(c.what) + ".bin", content);
    setup_.server().driver().clear_request_log();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    CancelToken cancel;
    auto progress = [&](std::uint64_t written, std::uint64_t size) { calls.emplace_back(written, size); };
    auto fetched = run_task(runtime_, fetch_content(engine_, unit_, id, std::nullopt, dir_ / "doel", cancel, progress));
    ASSERT_TRUE(fetched) << sync_error_text(fetched.error());
    EXPECT_EQ(fetched->chunks, c.blocks);
    EXPECT_EQ(fetched->size, c.size);
    EXPECT_EQ(read(dir_ / "doel"), std::string(content.begin(), content.end()));
    EXPECT_EQ(block_requests(), c.blocks) << "each block asked once";
    ASSERT_EQ(calls.size(), c.blocks);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].first, std::min<std::uint64_t>((i + 1) * kChunk, c.size));
      EXPECT_EQ(calls[i].second, c.size);
    }
    EXPECT_FALSE(temporary_left());
  }
}

TEST_F(FetchTest, AFailurePartWayLeavesTheDestinationAndStopsEveryRequest) {
  struct Case {
    const char* what;
    std::size_t size;
    std::function<void(const Uuid&)> stage;  // given the file's node
    bool cancel_after_third;
    const char* kind;
    std::size_t most_asked;  // block requests the fetch may have made
  };
  const auto block_fault = [this](std::size_t n, ts::Json fault) {
    return [this, n, fault](const Uuid& file) { fault_block(file, n, fault); };
  };
  const std::size_t twelve = 12 * kChunk;
  const Case cases[] = {
      {"the server fails a later block", twelve, block_fault(6, {{"action", "unavailable"}}), false, "offline", 11},
      {"a later block is swapped", twelve, block_fault(6, {{"action", "corrupt_block"}}), false, "integrity", 11},
      {"a later block comes in cut short", twelve, block_fault(6, {{"action", "corrupt_block"}, {"truncate", 100}}),
       false, "integrity", 11},
      {"cancelled while the third block is written", twelve, [](const Uuid&) {}, true, "cancelled", 11},
      {"the last block is swapped", twelve, block_fault(12, {{"action", "corrupt_block"}}), false, "integrity", 12},
      {"the server fails the only block", 1000, block_fault(1, {{"action", "unavailable"}}), false, "offline", 1},
      {"the only block is swapped", 1000, block_fault(1, {{"action", "corrupt_block"}}), false, "integrity", 1},
      {"the only block comes in cut short", 1000, block_fault(1, {{"action", "corrupt_block"}, {"truncate", 100}}),
       false, "integrity", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Uuid id = ready(std::string(c.what) + ".bin", content_of(c.size, 7));
    {
      std::ofstream old(dir_ / "doel", std::ios::binary | std::ios::trunc);
      old << "oud";
    }
    c.stage(id);
    setup_.server().driver().clear_request_log();
    CancelToken cancel;
    std::size_t calls = 0;
    auto progress = [&](std::uint64_t, std::uint64_t) {
      if (++calls == 3 && c.cancel_after_third) cancel.cancel();
    };
    auto fetched = run_task(runtime_, fetch_content(engine_, unit_, id, std::nullopt, dir_ / "doel", cancel, progress));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(sync_error_kind(fetched.error()), c.kind) << sync_error_text(fetched.error());
    EXPECT_EQ(read(dir_ / "doel"), "oud");
    EXPECT_FALSE(temporary_left());
    if (c.cancel_after_third) {
      EXPECT_EQ(calls, 3u) << "no block after the cancel";
    }
    const std::size_t asked = block_requests();
    EXPECT_LE(asked, c.most_asked) << "the fetch stopped asking";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(block_requests(), asked) << "nothing still running";
    setup_.server().driver().http().request("DELETE", "/_test/faults");
    // The next case starts from a unit that is not blocked.
    TearDown();
    SetUp();
  }
}

// Streamed, the checked plain bytes go to the caller in order and no file is
// made; from a block that fails its check on, nothing is handed on, while
// every block before it is. A refusal of the caller ends the fetch with its
// error.
TEST_F(FetchTest, AStreamedFetchHandsOnEveryCheckedBlockInOrderAndNothingFromABadOne) {
  struct Case {
    const char* what;
    std::size_t size;
    std::size_t bad_block;     // 0: none
    std::size_t refuse_block;  // 0: none
    const char* kind;          // nullptr: success
    std::size_t handed;        // bytes handed on
  };
  // The content repeats every seventh block (equal blocks share an id), so
  // a swapped block is named where it is the only one of its content.
  const Case cases[] = {
      {"every block", 11 * kChunk + 1, 0, 0, nullptr, 11 * kChunk + 1},
      {"one block", 1000, 0, 0, nullptr, 1000},
      {"an empty file", 0, 0, 0, nullptr, 0},
      {"a later block is swapped", 12 * kChunk, 6, 0, "integrity", 5 * kChunk},
      {"the first block is swapped", 6 * kChunk, 1, 0, "integrity", 0},
      {"the only block is swapped", 1000, 1, 0, "integrity", 0},
      {"the caller refuses the third block", 12 * kChunk, 0, 3, "cancelled", 2 * kChunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const core::Bytes content = content_of(c.size, 21);
    const Uuid id = ready(std::string(c.what) + ".bin", content);
    if (c.bad_block != 0) fault_block(id, c.bad_block, {{"action", "corrupt_block"}});
    core::Bytes handed;
    std::size_t calls = 0;
    auto chunks = [&](std::uint64_t offset, core::ByteView plain, std::uint64_t size) -> tl::expected<void, SyncError> {
      EXPECT_EQ(size, c.size);
      EXPECT_EQ(offset, handed.size());
      if (++calls == c.refuse_block) return tl::unexpected(SyncError(SyncError::Cancelled{}));
      handed.insert(handed.end(), plain.begin(), plain.end());
      return {};
    };
    CancelToken cancel;
    auto fetched = run_task(runtime_, stream_content(engine_, unit_, id, std::nullopt, cancel, chunks));
    if (c.kind == nullptr) {
      ASSERT_TRUE(fetched) << sync_error_text(fetched.error());
      EXPECT_EQ(fetched->size, c.size);
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(sync_error_kind(fetched.error()), c.kind) << sync_error_text(fetched.error());
    }
    ASSERT_EQ(handed.size(), c.handed);
    EXPECT_TRUE(std::equal(handed.begin(), handed.end(), content.begin()));
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
    setup_.server().driver().http().request("DELETE", "/_test/faults");
    // The next case starts from a unit that is not blocked.
    TearDown();
    SetUp();
  }
}

// A range a reader waits for in a later block: the blocks covering it go to
// the early sink once each is checked, at their own offsets, and still reach
// the in-order sink in their turn. A swapped block there ends the fetch with
// nothing of it handed on; a block fetched ahead is handed on even when one
// before it turns out swapped. A range in the first block needs nothing
// ahead. (Of 12 blocks, 0-based blocks 5 and 6 are the only ones of their
// content.)
TEST_F(FetchTest, TheBlocksOfARangeAskedFirstAreHandedOnAsSoonAsChecked) {
  struct Case {
    const char* what;
    std::uint64_t offset;
    std::uint64_t length;
    std::size_t bad_block;                      // 1-based; 0: none
    bool refuse_early;                          // the early sink refuses
    const char* kind;                           // nullptr: success
    std::pair<std::size_t, std::size_t> early;  // blocks handed early: [first, end)
    std::size_t handed_at_most;                 // in-order bytes
  };
  constexpr std::size_t kSize = 12 * kChunk;
  const Case cases[] = {
      {"a range in a later block", 9 * kChunk + 100, 50, 0, false, nullptr, {9, 10}, kSize},
      {"a range over two later blocks", 3 * kChunk + 10, kChunk, 0, false, nullptr, {3, 5}, kSize},
      {"a range to the end", 11 * kChunk, kChunk, 0, false, nullptr, {11, 12}, kSize},
      {"a range in the first block", 10, 10, 0, false, nullptr, {0, 0}, kSize},
      {"the range's block is swapped", 6 * kChunk, 4096, 7, false, "integrity", {0, 0}, 6 * kChunk},
      {"a block before the range is swapped", 6 * kChunk, 4096, 6, false, "integrity", {6, 7}, 5 * kChunk},
      {"the caller refuses the block asked first", 6 * kChunk, 4096, 0, true, "cancelled", {0, 0}, 6 * kChunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const core::Bytes content = content_of(kSize, 21);
    const Uuid id = ready(std::string(c.what) + ".bin", content);
    if (c.bad_block != 0) fault_block(id, c.bad_block, {{"action", "corrupt_block"}});
    std::mutex mu;
    core::Bytes handed;
    std::vector<std::pair<std::uint64_t, core::Bytes>> early;
    auto chunks = [&](std::uint64_t offset, core::ByteView plain, std::uint64_t) -> tl::expected<void, SyncError> {
      std::lock_guard lock(mu);
      EXPECT_EQ(offset, handed.size());
      handed.insert(handed.end(), plain.begin(), plain.end());
      return {};
    };
    FetchFirst first{
        c.offset, c.length,
        [&](std::uint64_t offset, core::ByteView plain, std::uint64_t size) -> tl::expected<void, SyncError> {
          EXPECT_EQ(size, kSize);
          if (c.refuse_early) return tl::unexpected(SyncError(SyncError::Cancelled{}));
          std::lock_guard lock(mu);
          early.emplace_back(offset, core::Bytes(plain.begin(), plain.end()));
          return {};
        }};
    CancelToken cancel;
    auto fetched = run_task(runtime_, stream_content(engine_, unit_, id, std::nullopt, cancel, chunks, {}, first));
    if (c.kind == nullptr) {
      ASSERT_TRUE(fetched) << sync_error_text(fetched.error());
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(sync_error_kind(fetched.error()), c.kind) << sync_error_text(fetched.error());
    }
    std::sort(early.begin(), early.end());
    ASSERT_EQ(early.size(), c.early.second - c.early.first);
    for (std::size_t i = 0; i < early.size(); ++i) {
      const std::size_t block = c.early.first + i;
      EXPECT_EQ(early[i].first, block * kChunk);
      EXPECT_TRUE(std::equal(early[i].second.begin(), early[i].second.end(), content.begin() + block * kChunk,
                             content.begin() + (block + 1) * kChunk));
    }
    EXPECT_LE(handed.size(), c.handed_at_most);
    if (c.kind == nullptr) {
      EXPECT_EQ(handed.size(), kSize);
    }
    EXPECT_TRUE(std::equal(handed.begin(), handed.end(), content.begin()));
    setup_.server().driver().http().request("DELETE", "/_test/faults");
    TearDown();
    SetUp();
  }
}

TEST_F(FetchTest, ADestinationWhoseDirectoryIsNotARealOneGetsNothing) {
  const Uuid id = ready("klein.bin", content_of(1000, 3));
  std::filesystem::create_directories(dir_ / "echt");
  std::ofstream(dir_ / "bestand") << "x";
  std::filesystem::create_directory_symlink(dir_ / "echt", dir_ / "link");
  struct Case {
    const char* what;
    std::filesystem::path destination;
    IoErrorKind kind;
  };
  const Case cases[] = {
      {"a missing directory", dir_ / "weg" / "doel", IoErrorKind::NotFound},
      {"a file on the way", dir_ / "bestand" / "doel", IoErrorKind::NotADirectory},
      {"a link on the way", dir_ / "link" / "doel", IoErrorKind::NotADirectory},
      {"dot-dot on the way", dir_ / "echt" / ".." / "doel", IoErrorKind::InvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setup_.server().driver().clear_request_log();
    CancelToken cancel;
    auto fetched = run_task(runtime_, fetch_content(engine_, unit_, id, std::nullopt, c.destination, cancel));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), io_error_from_kind(c.kind)) << sync_error_text(fetched.error());
    EXPECT_EQ(block_requests(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "echt"));
    EXPECT_FALSE(temporary_left());
  }
}

}  // namespace
}  // namespace lockwren::sync::fetch_test
