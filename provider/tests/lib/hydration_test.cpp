// Hydration over a real engine on the loopback server: through SimShell,
// the folder handler and the fetch pool, and by hand with a recording
// channel where a test needs a range or a file size Windows would not give.
#include <lockwren/provider/hydration.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/provider/fetch_sink.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include "engine_root_fixture.hpp"

namespace lockwren::provider::test {
namespace {

using namespace std::chrono_literals;
using Kind = FfiError::Kind;
constexpr std::size_t kMiB = 1u << 20;

std::string sample(std::size_t size, int salt) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + i / 4099 + salt) & 0xff);
  return out;
}

// What a request sent to Windows.
struct ChannelLog {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::string>> pieces;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> failed;
  std::vector<win::FetchFailure> reasons;
  int progress = 0;
  std::function<void(std::uint64_t offset)> on_piece;  // called before a piece is logged
  std::string content() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& [offset, bytes] : pieces) {
      if (offset != out.size()) return "gat";
      out += bytes;
    }
    return out;
  }
  // The bytes sent, wherever they went: "gat" when some are missing.
  std::string assembled(std::size_t size) {
    std::lock_guard lock(mu);
    std::string out(size, '\0');
    std::vector<bool> sent(size, false);
    for (const auto& [offset, bytes] : pieces) {
      if (offset + bytes.size() > size) return "te lang";
      out.replace(offset, bytes.size(), bytes);
      std::fill_n(sent.begin() + static_cast<std::ptrdiff_t>(offset), bytes.size(), true);
    }
    return std::find(sent.begin(), sent.end(), false) == sent.end() ? out : "gat";
  }
};

struct LoggingChannel final : win::TransferChannel {
  explicit LoggingChannel(std::shared_ptr<ChannelLog> l) : log(std::move(l)) {}
  win::CfOutcome<void> transfer_data(std::int64_t offset, std::span<const std::uint8_t> data) override {
    if (log->on_piece) log->on_piece(offset);
    std::lock_guard lock(log->mu);
    log->pieces.emplace_back(offset, std::string(data.begin(), data.end()));
    return {};
  }
  win::CfOutcome<void> transfer_failure(std::int64_t offset, std::int64_t length, win::FetchFailure reason) override {
    std::lock_guard lock(log->mu);
    log->failed.emplace_back(offset, length);
    log->reasons.push_back(reason);
    return {};
  }
  win::CfOutcome<void> report_progress(std::int64_t, std::int64_t) override {
    std::lock_guard lock(log->mu);
    ++log->progress;
    return {};
  }
  std::shared_ptr<ChannelLog> log;
};

class HydrationTest : public EngineRootFixture {
 protected:
  // fetch_file for one request of [start, end) of a file Windows knows as
  // `file_size`, answered like a job does.
  tl::expected<void, FetchFailure> fetch_by_hand(const std::string& identity, std::uint64_t file_size,
                                                 std::uint64_t start, std::uint64_t end,
                                                 std::shared_ptr<std::atomic<bool>> cancel = nullptr,
                                                 bool report_progress = true,
                                                 std::pair<std::uint64_t, std::uint64_t> wanted = {0, 0}) {
    if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
    FetchSink sink(win::FetchRequest(std::make_unique<LoggingChannel>(log_), 7, file_size, start, end), cancel,
                   counters_->progress_reports, report_progress, wanted);
    auto outcome = fetch_file(*state_, bytes_of(identity), sink);
    sink.take_request().reset();
    return outcome;
  }

  // The ids of the item's blocks, in order.
  std::vector<core::ByteArray<32>> block_ids(const std::string& key) {
    const auto ids = ffi::parse_item_key(key);
    auto node = sync::with_read_tx(
        *engine().store, [&](sync::Transaction& tx) { return sync::get_node(tx.db(), ids->first, ids->second); });
    if (!node || !*node) throw std::runtime_error("get_node");
    std::vector<core::ByteArray<32>> out;
    for (const auto& chunk : (*node)->chunks) out.push_back(chunk.id);
    return out;
  }

  // The server sends this block with a byte flipped, so it no longer fits its id.
  void corrupt_block(const core::ByteArray<32>& id) {
    setup_->server().driver().control(
        "/_test/faults",
        {{"method", "GET"}, {"path", "/api/v1/folders/*/blocks/" + core::to_hex(id)}, {"action", "corrupt_block"}});
  }

  // The server answers this block's request once, after ms.
  void delay_block(const core::ByteArray<32>& id, int ms) {
    setup_->server().driver().control("/_test/faults", {{"method", "GET"},
                                                        {"path", "/api/v1/folders/*/blocks/" + core::to_hex(id)},
                                                        {"action", "delay_ms"},
                                                        {"delay_ms", ms},
                                                        {"times", 1}});
  }

  // A file of kBlocks blocks of 1 MiB on the server, which sends block kBad
  // damaged: its content, key and version.
  static constexpr std::size_t kBlocks = 8;
  static constexpr std::size_t kBad = 5;
  std::tuple<std::string, std::string, std::uint64_t> damaged_file(const std::string& name, int salt) {
    std::string content = sample(kBlocks * kMiB, salt);
    const auto [key, version] = server_file(name, content);
    const auto ids = block_ids(key);
    if (ids.size() != kBlocks) throw std::runtime_error("blocks");
    corrupt_block(ids[kBad]);
    return {std::move(content), key, version};
  }

  // Block downloads the server has answered so far.
  std::size_t blocks_served() {
    std::size_t n = 0;
    for (const auto& entry : setup_->server().driver().request_log()) {
      n += entry["method"] == "GET" && entry["path"].get<std::string>().find("/blocks/") != std::string::npos;
    }
    return n;
  }

  std::shared_ptr<ChannelLog> log_ = std::make_shared<ChannelLog>();
};

TEST_F(HydrationTest, ATenMebibyteFileReadThroughTheShellArrivesInTenPieces) {
  constexpr std::size_t kSize = 10u << 20;
  const std::string content = sample(kSize, 3);
  const auto [key, version] = server_file("groot.bin", content);
  place_file("", "groot.bin", kSize, format_identity(key, version), true);
  connect();

  auto read = shell_->read("groot.bin");
  ASSERT_TRUE(read) << std::hex << read.error();
  EXPECT_TRUE(std::string(read->begin(), read->end()) == content);
  EXPECT_EQ(bridge_->pieces.load(), 10);
  {
    std::lock_guard lock(bridge_->mu);
    ASSERT_EQ(bridge_->outcomes.size(), 1u);
    EXPECT_EQ(bridge_->outcomes[0], std::nullopt);
  }
  EXPECT_EQ(counters_->fetch_jobs.load(), 1u);
  auto item = facade_->item_view(key);
  ASSERT_TRUE(item && *item);
  EXPECT_TRUE((*item)->materialized);
  EXPECT_TRUE(temp_dir_empty());
  std::lock_guard lock(pool_->pending_lock);
  EXPECT_TRUE(pool_->pending.empty());
}

// The content reaches the disk once, streamed into the placeholder in pieces
// as it is checked: no whole fetched file to move in, nothing in the temp
// folder, even where the sink could take one.
TEST_F(HydrationTest, AFetchedFileIsStreamedInPiecesWithoutATemporaryFile) {
  constexpr std::size_t kSize = 3u << 20;
  const std::string content = sample(kSize, 4);
  const auto [key, version] = server_file("heel.bin", content);
  place_file("", "heel.bin", kSize, format_identity(key, version), true);
  connect();
  bridge_->pass_hand_over = true;

  auto read = shell_->read("heel.bin");
  ASSERT_TRUE(read) << std::hex << read.error();
  EXPECT_TRUE(std::string(read->begin(), read->end()) == content);
  EXPECT_EQ(bridge_->pieces.load(), 3);
  EXPECT_EQ(bridge_->hand_overs.load(), 0);
  {
    std::lock_guard lock(bridge_->mu);
    ASSERT_EQ(bridge_->outcomes.size(), 1u);
    EXPECT_EQ(bridge_->outcomes[0], std::nullopt);
  }
  EXPECT_TRUE(shell_->state("heel.bin")->hydrated);
  auto item = facade_->item_view(key);
  ASSERT_TRUE(item && *item);
  EXPECT_TRUE((*item)->materialized);
  EXPECT_TRUE(temp_dir_empty());
}

// The first piece goes to Windows while later blocks are still to come: when
// it is sent, the fetch cannot yet have asked for more blocks than it keeps
// on their way at once (six), of the file's sixteen.
TEST_F(HydrationTest, TheFirstPieceIsSentBeforeTheLaterBlocksAreFetched) {
  constexpr std::size_t kSixteen = 16;
  const std::string content = sample(kSixteen * kMiB, 12);
  const auto [key, version] = server_file("vroeg.bin", content);
  setup_->server().driver().clear_request_log();
  std::optional<std::size_t> served_at_first;
  log_->on_piece = [&](std::uint64_t offset) {
    if (offset == 0) served_at_first = blocks_served();
  };
  EXPECT_TRUE(fetch_by_hand(format_identity(key, version), content.size(), 0, content.size()));
  EXPECT_TRUE(log_->content() == content);
  ASSERT_TRUE(served_at_first);
  EXPECT_LE(*served_at_first, 6u);
  EXPECT_EQ(blocks_served(), kSixteen);
}

// A reader of the last block does not wait for the beginning: with the
// first block held up at the server, which keeps the in-order blocks to the
// six the fetch asks for at once, the last block's piece goes out once that
// block is checked, while the server has answered at most five blocks
// besides it. The piece that completes the request still comes last, after
// the whole content checked.
TEST_F(HydrationTest, APieceNearTheEndIsSentBeforeTheBlocksBeforeItAreFetched) {
  constexpr std::size_t kSixteen = 16;
  const std::string content = sample(kSixteen * kMiB, 15);
  const auto [key, version] = server_file("laat.bin", content);
  delay_block(block_ids(key).front(), 3000);
  setup_->server().driver().clear_request_log();
  std::optional<std::size_t> served_at_last;
  log_->on_piece = [&](std::uint64_t offset) {
    if (offset == (kSixteen - 1) * kMiB && !served_at_last) served_at_last = blocks_served();
  };
  EXPECT_TRUE(fetch_by_hand(format_identity(key, version), content.size(), 0, content.size(), nullptr, true,
                            {(kSixteen - 1) * kMiB + 8192, 4096}));
  EXPECT_TRUE(log_->assembled(content.size()) == content);
  EXPECT_TRUE(log_->failed.empty());
  ASSERT_TRUE(served_at_last);
  EXPECT_LE(*served_at_last, 6u);
  EXPECT_EQ(blocks_served(), kSixteen);
  std::lock_guard lock(log_->mu);
  ASSERT_EQ(log_->pieces.size(), kSixteen);
  EXPECT_GE(log_->pieces.back().first, (kSixteen - 2) * kMiB);
}

// Block k fails its check: a reader of a later block gets that block's
// checked bytes, a reader of block k an error, and the file never counts
// as hydrated.
TEST_F(HydrationTest, AReaderOfALaterBlockGetsItsBytesWhileABlockBeforeItIsBad) {
  const auto [content, key, version] = damaged_file("staart.bin", 16);
  place_file("", "staart.bin", content.size(), format_identity(key, version), true);
  connect();

  const std::uint64_t last = (kBlocks - 1) * kMiB + 4096;
  auto tail = shell_->read_range("staart.bin", last, 4096);
  ASSERT_TRUE(tail) << std::hex << tail.error();
  EXPECT_TRUE(std::string(tail->begin(), tail->end()) == content.substr(last, 4096));
  EXPECT_FALSE(shell_->read_range("staart.bin", kBad * kMiB + 4096, 4096));
  EXPECT_FALSE(shell_->read("staart.bin"));
  EXPECT_FALSE(shell_->state("staart.bin")->hydrated);
}

// Block k fails its check: the pieces of the blocks before it have gone to
// Windows, every byte from block k on is failed, never sent. A reader of the
// first bytes gets them; a reader of block k and a later read of the whole
// file get an error.
TEST_F(HydrationTest, ABlockThatFailsItsCheckIsNeverSentWhileTheBlocksBeforeItAre) {
  const auto [content, key, version] = damaged_file("kapot.bin", 13);

  EXPECT_EQ(fetch_by_hand(format_identity(key, version), content.size(), 0, content.size()),
            tl::unexpected(FetchFailure::Failed));
  EXPECT_TRUE(log_->content() == content.substr(0, kBad * kMiB)) << log_->pieces.size() << " pieces";
  for (const auto& [offset, bytes] : log_->pieces) EXPECT_LE(offset + bytes.size(), kBad * kMiB);
  ASSERT_EQ(log_->failed.size(), 1u);
  EXPECT_EQ(log_->failed[0], std::pair(std::uint64_t{kBad * kMiB}, std::uint64_t{(kBlocks - kBad) * kMiB}));
  auto item = facade_->item_view(key);
  ASSERT_TRUE(item && *item);
  EXPECT_FALSE((*item)->materialized);
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(HydrationTest, AReaderGetsTheGoodFirstBytesAndAnErrorForTheBadBlockNeverItsBytes) {
  const auto [content, key, version] = damaged_file("lezer.bin", 14);
  place_file("", "lezer.bin", content.size(), format_identity(key, version), true);
  connect();

  auto head = shell_->read_range("lezer.bin", 0, 4096);
  ASSERT_TRUE(head) << std::hex << head.error();
  EXPECT_TRUE(std::string(head->begin(), head->end()) == content.substr(0, 4096));
  EXPECT_FALSE(shell_->read_range("lezer.bin", kBad * kMiB, 4096));
  EXPECT_FALSE(shell_->read("lezer.bin"));
  EXPECT_FALSE(shell_->state("lezer.bin")->hydrated);
}

TEST_F(HydrationTest, TheWholeFileIsSentFromItsFirstByteWhateverRangeIsAsked) {
  const std::string content = sample(3 * 4096 + 100, 5);
  const auto [key, version] = server_file("midden.bin", content);
  struct Case {
    std::string identity;
    std::uint64_t start;
    std::uint64_t end;
  };
  // Version 0: the engine is asked for the current version.
  for (const auto& c : {Case{format_identity(key, version), 4096, 8192}, Case{format_identity(key, 0), 0, 100}}) {
    SCOPED_TRACE(c.identity);
    log_ = std::make_shared<ChannelLog>();
    EXPECT_TRUE(fetch_by_hand(c.identity, content.size(), c.start, c.end));
    EXPECT_TRUE(log_->content() == content);
    EXPECT_TRUE(log_->failed.empty());
  }
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(HydrationTest, AnEmptyFileCompletesWithoutAPiece) {
  const auto [key, version] = server_file("leeg.txt", "");
  EXPECT_TRUE(fetch_by_hand(format_identity(key, version), 0, 0, 0));
  EXPECT_TRUE(log_->pieces.empty());
  EXPECT_TRUE(log_->failed.empty());
}

TEST_F(HydrationTest, ContentLongerThanWindowsKnowsFailsAtThePieceThatPassesTheEnd) {
  const std::string content = sample(2 * 4096 + 10, 9);
  const auto [key, version] = server_file("langer.bin", content);
  auto outcome = fetch_by_hand(format_identity(key, version), 4096, 0, 4096);
  EXPECT_EQ(outcome, tl::unexpected(FetchFailure::Failed));
  EXPECT_TRUE(log_->pieces.empty());
  EXPECT_EQ(log_->failed.size(), 1u);
  auto item = facade_->item_view(key);
  ASSERT_TRUE(item && *item);
  EXPECT_FALSE((*item)->materialized);
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(HydrationTest, ARecordOfAnotherSizeSendsNothingAndQueuesTheKey) {
  const std::string content = sample(5000, 1);
  const auto [key, version] = server_file("ander.bin", content);
  state_->with_inner([&](ProviderInner& inner) {
    inner.index.emplace();
    inner.index->items[key] = ItemRecord{key, "ander.bin", "", std::nullopt, std::nullopt, std::nullopt, version, 4000};
  });
  EXPECT_EQ(fetch_by_hand(format_identity(key, version), 5000, 0, 5000), tl::unexpected(FetchFailure::TryLater));
  EXPECT_TRUE(log_->pieces.empty());
  EXPECT_FALSE(log_->failed.empty());
  EXPECT_EQ(state_->with_inner([](ProviderInner& inner) { return inner.retry_keys; }), std::set<std::string>{key});
  EXPECT_TRUE(temp_dir_empty());
}

// A newer version arriving updates the placeholder before the record: a
// reader in between (an append to the file) gets the version the
// placeholder names, not an error.
TEST_F(HydrationTest, ARecordOfAnOlderVersionThanThePlaceholderNamesDoesNotFailTheReader) {
  const std::string content = sample(5000, 2);
  const auto [key, version] = server_file("nieuwer.bin", content);
  ASSERT_GT(version, 0u);
  state_->with_inner([&](ProviderInner& inner) {
    inner.index.emplace();
    inner.index->items[key] = ItemRecord{key,          "nieuwer.bin", "",          std::nullopt,
                                         std::nullopt, std::nullopt,  version - 1, 4000};
  });
  EXPECT_TRUE(fetch_by_hand(format_identity(key, version), 5000, 0, 5000));
  EXPECT_TRUE(log_->content() == content);
  EXPECT_TRUE(log_->failed.empty());
}

TEST_F(HydrationTest, IdentitiesTheEngineDoesNotKnowAreNotFound) {
  client::log::Capture logs;
  const std::string stranger = ffi::format_item_key(unit_, sync::new_random_uuid());
  for (const std::string& identity : {std::string("geen identiteit"), format_identity(stranger, 1)}) {
    SCOPED_TRACE(identity);
    EXPECT_EQ(fetch_by_hand(identity, 4096, 0, 4096), tl::unexpected(FetchFailure::NotFound));
  }
  const auto texts = logs.texts("lockwren_win_provider::remote");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("ophalen mislukt"), std::string::npos);
  EXPECT_NE(texts[0].find("NotFound"), std::string::npos);
}

TEST_F(HydrationTest, EngineErrorsAreClassifiedWithTheirMarks) {
  const auto [key, version] = server_file("bekend.txt", "x");
  const std::string stranger = ffi::format_item_key(unit_, sync::new_random_uuid());
  struct Case {
    Kind kind;
    std::string key;
    FetchFailure outcome;
  };
  const std::vector<Case> cases = {
      {Kind::offline, key, FetchFailure::Offline},         {Kind::unavailable, key, FetchFailure::Offline},
      {Kind::not_found, stranger, FetchFailure::NotFound}, {Kind::not_found, key, FetchFailure::TryLater},
      {Kind::busy, key, FetchFailure::TryLater},           {Kind::storage, key, FetchFailure::TryLater},
      {Kind::rate_limited, key, FetchFailure::TryLater},   {Kind::corrupt, key, FetchFailure::Corrupt},
      {Kind::cancelled, key, FetchFailure::Cancelled},     {Kind::device_revoked, key, FetchFailure::Failed},
      {Kind::read_only, key, FetchFailure::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(client::account::ffi_error_kind_name(c.kind)));
    EXPECT_EQ(classify_fetch_error(*state_, c.key, FfiError{c.kind}), c.outcome);
  }
  const auto inner = state_->with_inner([](ProviderInner& in) { return in; });
  EXPECT_TRUE(inner.device_revoked);
  EXPECT_EQ(inner.notices, std::vector<std::uint8_t>{kNoticeDamagedFile});
  // A vanished item the engine still holds is applied again next round.
  EXPECT_EQ(inner.retry_keys, std::set<std::string>{key});
}

TEST_F(HydrationTest, ACancelFromWindowsWhileTheEngineFetchesEndsTheJob) {
  const std::string content = sample(40'000, 2);
  const auto [key, version] = server_file("traag.bin", content, 4096);
  delay_blocks(1500);
  connect(false);
  auto request = win::FetchRequest(std::make_unique<LoggingChannel>(log_), 21, content.size(), 0, content.size());
  win::FetchInfo info{
      {bytes_of(format_identity(key, version)), abs("traag.bin"), std::nullopt}, 21, content.size(), 0, content.size()};
  const auto started = std::chrono::steady_clock::now();
  handler_->fetch_data(std::move(info), std::move(request));
  std::this_thread::sleep_for(300ms);
  handler_->cancel_fetch_data(win::CancelFetch{{}, 21, 0, 4096});
  ASSERT_TRUE(bridge_->wait_until([&] { return !bridge_->outcomes.empty(); }));
  const auto took = std::chrono::steady_clock::now() - started;
  {
    std::lock_guard lock(bridge_->mu);
    EXPECT_EQ(bridge_->outcomes[0], FetchFailure::Cancelled);
  }
  EXPECT_LT(took, 12s);
  EXPECT_TRUE(log_->pieces.empty());
  EXPECT_FALSE(log_->failed.empty());
  EXPECT_EQ(log_->reasons[0], win::FetchFailure::failed);
  EXPECT_EQ(log_->progress, 0);  // progress reports were switched off
  EXPECT_EQ(counters_->cancel_requests.load(), 1u);
  EXPECT_TRUE(temp_dir_empty());
}

class HydrationLimitTest : public HydrationTest {
 protected:
  void SetUp() override {
    fetch_time_limit_ = 1500ms;
    HydrationTest::SetUp();
  }
};

TEST_F(HydrationLimitTest, AFetchThatWritesNothingForTheLimitIsAbandoned) {
  client::log::Capture logs;
  const std::string content = sample(9000, 4);
  const auto [key, version] = server_file("stil.bin", content, 4096);
  delay_blocks(4000);
  EXPECT_EQ(fetch_by_hand(format_identity(key, version), content.size(), 0, content.size()),
            tl::unexpected(FetchFailure::TryLater));
  EXPECT_TRUE(log_->pieces.empty());
  EXPECT_GE(log_->progress, 1);
  const auto texts = logs.texts("lockwren_win_provider::remote");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("ophalen duurde te lang: geannuleerd"), std::string::npos);
  EXPECT_NE(texts[1].find("TryLater"), std::string::npos);
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(HydrationLimitTest, AFetchThatKeepsWritingMayTakeLongerThanTheLimit) {
  // 24 blocks, six at a time, each 600 ms late: about 2.4 s in all, never
  // 1.5 s without a block written.
  const std::string content = sample(24 * 4096, 6);
  const auto [key, version] = server_file("gestaag.bin", content, 4096);
  delay_blocks(600);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(fetch_by_hand(format_identity(key, version), content.size(), 0, content.size()));
  EXPECT_GT(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_TRUE(log_->content() == content);
}

TEST(ReadFull, FillsTheBufferUntilTheFileEnds) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string content = sample(5000, 8);
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
  std::rewind(file);
  std::vector<std::uint8_t> buffer(4096);
  std::vector<std::size_t> counts;
  for (int i = 0; i < 3; ++i) counts.push_back(read_full(file, buffer).value());
  EXPECT_EQ(counts, (std::vector<std::size_t>{4096, 904, 0}));
  std::fclose(file);
}

TEST(StaleTempFiles, OnlyThoseOfEndedProcessesAreRemoved) {
  const auto dir = std::filesystem::temp_directory_path() / ("lockwren-tmp-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> gone = {"provider-" + dead + "-1.tmp",
                                         ".provider-" + dead + "-2.tmp.lockwren-0123456789abcdef.tmp"};
  const std::vector<std::string> kept = {"provider-" + self + "-3.tmp", "provider-1-4.tmp", "provider-" + dead + ".tmp",
                                         "provider-" + dead + "-5.tmp.bak", "anders.tmp"};
  for (const auto& name : gone) std::ofstream(dir / name) << "x";
  for (const auto& name : kept) std::ofstream(dir / name) << "x";
  remove_stale_temp_files(dir);
  for (const auto& name : gone) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lockwren::provider::test
