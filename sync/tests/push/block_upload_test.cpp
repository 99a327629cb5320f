// Block uploads from a real spool copy to the loopback server: what is sent,
// what is confirmed, how an interrupted upload resumes, and how a copy that
// no longer matches its rows is refused before anything is sent.
#include <lockwren/sync/push/block_upload.hpp>

#include <algorithm>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/sync/fs/spool.hpp>
#include <lockwren/sync/reads/item_context.hpp>
#include "loopback_server.hpp"
#include "outbox_fixture.hpp"
#include "push/content_chunks.hpp"
#include "push/op_blocks.hpp"
#include "run_task.hpp"

namespace lockwren::sync::block_upload_test {
namespace {

namespace ts = testserver::testing;

using test::run;

// Small enough that short files make several blocks: 4500 bytes give five, 2500 give three and 10
// give one. The rows and the upload request must use the same size, or the rows would not describe
// the copy.
constexpr std::uint32_t kTestBlock = 1000;

class BlockUploadTest : public test::LocalStateTest {
 protected:
  void SetUp() override {
    // Runs first because the directory, the store and the clock used below come from the base
    // fixture.
    LocalStateTest::SetUp();
    auto server = ts::LoopbackServer::start();
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    user_ = server_->driver().enrol("bram@voorbeeld.nl");
    folder_ = server_->driver().create_folder(user_).folder;
    auto api = client::api::new_api_client(server_->address(), user_.access);
    ASSERT_TRUE(api);
    api_ = *api;
    auto fs = new_sync_fs({dir_.path()});
    ASSERT_TRUE(fs);
    fs_ = *fs;
    test::insert_folder(db(), folder_);
    // One fixed key for the whole test: the rows made in make_op and the later upload have to
    // agree on it, since the blocks are derived from it.
    key_ = std::make_shared<core::Key32>(core::Key32::from(core::Bytes(32, 0x5a)));
    // The lease case below depends on this time: a lease until 5,000,000 is still running at
    // 1,000,000.
    clock_->set(1'000'000);
  }

  // A queued file of `size` bytes taken into a round: its spool copy under
  // its "tmp-" name and its stored block rows.
  void make_op(std::size_t size) {
    std::string content(size, '\0');
    // The letters repeat every 26 bytes, starting a, h, o, v, c. A block of 1000 bytes shifts the
    // pattern by 12, so the five blocks of a 4500-byte file start at different points and differ.
    // block_requests tells blocks apart by their ids and needs that.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7) % 26);
    test::write_file(dir_.path() / "bestand", content);
    auto copy = spool_copy_in(store(), *fs_, dir_.path() / "bestand");
    ASSERT_TRUE(copy) << sync_error_text(copy.error());
    spool_file_ = "tmp-" + copy->name;
    // The spooled copy arrives under a "prep-" name. It is moved to the "tmp-" name that the op's
    // row and the upload request both use.
    ASSERT_TRUE(fs_->rename(store().spool_dir() / ("prep-" + copy->name), store().spool_dir() / spool_file_));
    // The op has to be in the uploading state, since an upload for an op in another state stops
    // with NotUploading.
    op_ = test::add_op(db(),
                       test::OpSpec{.unit = folder_, .node = node_, .state = OpState::uploading, .spool = spool_file_});
    auto chunks = chunk_list_of_file(*fs_, store().spool_dir() / spool_file_, *key_, node_, kTestBlock);
    ASSERT_TRUE(chunks) << sync_error_text(chunks.error());
    // The copy was hashed while it was made and is hashed again while it is cut into blocks. Equal
    // hashes show that both saw the same bytes.
    EXPECT_EQ(chunks->content_hash, copy->content_hash);
    content_hash_ = copy->content_hash;
    blocks_ = chunks->blocks;
    ASSERT_TRUE(replace_upload_chunks(db(), op_, blocks_));
  }

  // The holder name is what the upload compares with the lease. The api client is passed as a
  // plain pointer and stays owned by the fixture.
  UploadSite site(std::string holder = "wij") {
    return UploadSite{&runtime_.blocking_pool(), store_, fs_, api_.get(), std::move(holder)};
  }
  tl::expected<UploadOutcome, SyncError> upload(UploadMode mode, std::string holder = "wij") {
    // The rows are loaded for each call, so a second upload starts from what the first one
    // confirmed. The check is an EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    auto rows = load_upload_chunks(db(), op_);
    EXPECT_TRUE(rows);
    UploadRequest request{folder_, node_, op_, spool_file_, *rows, key_, kTestBlock, mode};
    return run(runtime_, upload_blocks(site(std::move(holder)), std::move(request)));
  }
  // The first number of the progress pair is the confirmed rows and the second is the rows in
  // total.
  std::uint32_t confirmed() { return chunk_progress(db(), op_)->first; }
  // (method, block index) of every block request the server received.
  std::vector<std::pair<std::string, int>> block_requests() {
    // Matches the full target against the blocks of make_op and leaves out other requests. An
    // empty result therefore says nothing about blocks that are not in blocks_.
    std::vector<std::pair<std::string, int>> out;
    for (const auto& entry : server_->driver().request_log()) {
      const std::string target = entry["target"];
      for (std::size_t i = 0; i < blocks_.size(); ++i) {
        if (target == client::api::block_path(folder_, blocks_[i].first)) {
          out.emplace_back(entry["method"], static_cast<int>(i));
        }
      }
    }
    return out;
  }
  void fault(ts::Json rule) { server_->driver().control("/_test/faults", rule); }

  // Declared before the server and the client, so it is destroyed after them.
  client::Runtime runtime_{client::Runtime::Options{2, 2}};
  std::unique_ptr<ts::LoopbackServer> server_;
  ts::User user_;
  Uuid folder_{};
  Uuid node_ = test::id_of(0x42);
  std::shared_ptr<client::api::ApiClient> api_;
  std::shared_ptr<SyncFs> fs_;
  std::shared_ptr<const core::Key32> key_;
  std::string spool_file_;
  std::int64_t op_ = 0;
  BlockList blocks_;
  core::ByteArray<32> content_hash_{};
};

using Put = std::pair<std::string, int>;

TEST_F(BlockUploadTest, InterruptedUploadResumesWithoutResendingConfirmedBlocks) {
  make_op(4500);  // five blocks, the last of 500 bytes
  ASSERT_EQ(blocks_.size(), 5u);
  // Four blocks of 1000 leave 500 for the last. The recorded size is that of the content.
  EXPECT_EQ(blocks_.back().second, 500u);
  // The third block's put fails on the server's side: the unit waits
  // offline. Later blocks may have gone up beside it, but only the blocks
  // before it are confirmed.
  fault({{"method", "PUT"},
         {"path", "*/blocks/" + core::to_hex(blocks_[2].first)},
         {"times", 1},
         {"action", "reply"},
         {"status", 500},
         {"json", {{"error", "internal"}, {"message", "kapot"}}}});
  auto first = upload(UploadMode::resume);
  ASSERT_TRUE(first) << sync_error_text(first.error());
  EXPECT_EQ(*first, UploadOutcome{UploadOutcome::Wait{WaitKind::offline}});
  EXPECT_EQ(confirmed(), 2u);

  // The rule and the log are both cleared, so what follows shows the second upload alone.
  server_->driver().http().request("DELETE", "/_test/faults");
  server_->driver().clear_request_log();
  auto second = upload(UploadMode::resume);
  ASSERT_TRUE(second) << sync_error_text(second.error());
  EXPECT_EQ(*second, UploadOutcome{UploadOutcome::Uploaded{}});
  EXPECT_EQ(confirmed(), 5u);
  // The confirmed blocks are only asked about, before anything is put; the
  // rest is put once each, side by side, so in any order.
  auto requests = block_requests();
  // Has to be fatal: the sort below steps two entries in, which a shorter list would not allow.
  ASSERT_EQ(requests.size(), 5u);
  // Only the entries from the third on are sorted. The first two keep their order of arrival,
  // which is how the test sees that the questions came before the puts.
  std::sort(requests.begin() + 2, requests.end());
  EXPECT_EQ(requests, (std::vector<Put>{{"HEAD", 0}, {"HEAD", 1}, {"PUT", 2}, {"PUT", 3}, {"PUT", 4}}));

  server_->driver().clear_request_log();
  // With all rows confirmed this mode sends nothing at all, whereas resume would still ask about
  // each block.
  auto trusted = upload(UploadMode::trusted_resume);
  ASSERT_TRUE(trusted);
  EXPECT_EQ(*trusted, UploadOutcome{UploadOutcome::Uploaded{}});
  EXPECT_TRUE(block_requests().empty());
}

TEST_F(BlockUploadTest, ConfirmedBlockTheServerLostIsPutAgain) {
  make_op(2500);
  ASSERT_TRUE(upload(UploadMode::trusted_resume));
  EXPECT_EQ(confirmed(), 3u);
  // Removes the block on the server's side only; the local row goes on saying confirmed.
  server_->driver().http().request("DELETE",
                                   "/_test/folders/" + ts::uuid(folder_) + "/blocks/" + core::to_hex(blocks_[1].first));
  server_->driver().clear_request_log();
  auto again = upload(UploadMode::resume);
  ASSERT_TRUE(again) << sync_error_text(again.error());
  EXPECT_EQ(*again, UploadOutcome{UploadOutcome::Uploaded{}});
  // Compared without sorting: the lost block is put straight after its own question and before
  // block 2 is asked about. Blocks 0 and 2 are not sent again.
  EXPECT_EQ(block_requests(), (std::vector<Put>{{"HEAD", 0}, {"HEAD", 1}, {"PUT", 1}, {"HEAD", 2}}));
}

TEST_F(BlockUploadTest, ChangedOrVanishedCopySendsNothing) {
  make_op(2500);
  // The length stays 2500, so only the content can give the change away.
  test::write_file(store().spool_dir() / spool_file_, std::string(2500, 'z'));
  struct Case {
    const char* name;
    UploadMode mode;
    std::string text;
  };
  // The same damage has two answers. Rows from an earlier attempt may simply be out of date, so
  // resume reports them as stale; rows made in this attempt leave only the copy to blame.
  const Case cases[] = {{"stored rows", UploadMode::resume, std::string(kRowsStale)},
                        {"rows of this attempt", UploadMode::fresh, std::string(kSpoolCopyChangedText)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->driver().clear_request_log();
    auto outcome = upload(c.mode);
    ASSERT_TRUE(outcome) << sync_error_text(outcome.error());
    EXPECT_EQ(*outcome, UploadOutcome{UploadOutcome::Failed{c.text}});
    EXPECT_TRUE(block_requests().empty());
  }
  // At 100 bytes the copy cannot fill even the first block of 1000. That comes back as an error,
  // not as a Failed outcome.
  test::write_file(store().spool_dir() / spool_file_, std::string(100, 'z'));
  auto shorter = upload(UploadMode::resume);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(sync_error_text(shorter.error()), test::storage_text(kSpoolNoLongerFitsDetail));

  std::filesystem::remove(store().spool_dir() / spool_file_);
  auto gone = upload(UploadMode::resume);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), io_error_from_kind(IoErrorKind::NotFound));
  // The log was last cleared in the final pass of the loop, so this covers the short and the
  // vanished copy as well.
  EXPECT_TRUE(block_requests().empty());
}

TEST_F(BlockUploadTest, ACopyCutShortPutsAndConfirmsTheBlocksBeforeTheCutThenStops) {
  make_op(4500);  // five blocks; the next ones are read and sealed while one is put
  // The cut leaves blocks 0 and 1 whole and block 2 with 500 of its 1000 bytes, so reading goes
  // wrong only at the third block.
  std::filesystem::resize_file(store().spool_dir() / spool_file_, 2500);
  server_->driver().clear_request_log();
  auto cut = upload(UploadMode::resume);
  ASSERT_FALSE(cut);
  EXPECT_EQ(sync_error_text(cut.error()), test::storage_text(kSpoolNoLongerFitsDetail));
  // Put side by side, so in either order.
  auto requests = block_requests();
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<Put>{{"PUT", 0}, {"PUT", 1}}));
  // The error does not undo the two rows already confirmed, so a later resume need not put those
  // blocks again.
  EXPECT_EQ(confirmed(), 2u);
}

// An op without rows: its blocks go up while its rows are sealed beside
// them, and the rows are stored, confirmed only once every block is in; a
// copy that is not the op's content or has too many blocks sends nothing and
// gets no rows.
TEST_F(BlockUploadTest, SealingUploadConfirmsTheRowsItStoresOnlyForTheOpsContent) {
  struct Case {
    const char* name;
    bool own_content;
    std::uint32_t block;
    std::optional<std::string> error;  // else uploaded
  };
  // The last case cuts the same 4500 bytes into blocks of one byte, which makes 4500 blocks and
  // runs into the limit.
  const Case cases[] = {
      {"the op's content", true, kTestBlock, std::nullopt},
      {"another content", false, kTestBlock, test::storage_text(kSpoolNotOpContentDetail)},
      {"too many blocks", true, 1, sync_error_text(SyncError(SyncError::TooLarge{}))},
  };
  make_op(4500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves five confirmed rows behind; each case has to start without them for
    // the zero counts below to mean anything.
    ASSERT_TRUE(delete_upload_chunks(db(), op_));
    server_->driver().clear_request_log();
    // Sealing starts with an empty row list and is given the op's content hash to check the copy
    // against. The upload() helper passes stored rows and no hash, so the request is built here.
    UploadRequest request{folder_, node_, op_, spool_file_, {}, key_, c.block, UploadMode::sealing};
    request.content_hash = c.own_content ? content_hash_ : core::ByteArray<32>{7};
    auto outcome = run(runtime_, upload_blocks(site(), std::move(request)));
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(sync_error_text(outcome.error()), *c.error);
      EXPECT_EQ(confirmed(), 0u);
      EXPECT_EQ(chunk_progress(db(), op_)->second, 0u);
    } else {
      ASSERT_TRUE(outcome) << sync_error_text(outcome.error());
      EXPECT_EQ(*outcome, UploadOutcome{UploadOutcome::Uploaded{}});
      auto rows = load_upload_chunks(db(), op_);
      ASSERT_TRUE(rows);
      // The expected rows come from the list make_op computed. Sealing with the same key, node and
      // block size must arrive at the same blocks.
      std::vector<UploadChunk> expected = upload_rows_from_chunks(blocks_);
      for (auto& row : expected) row.confirmed = true;
      EXPECT_EQ(*rows, expected);
      auto requests = block_requests();
      std::sort(requests.begin(), requests.end());
      EXPECT_EQ(requests, (std::vector<Put>{{"PUT", 0}, {"PUT", 1}, {"PUT", 2}, {"PUT", 3}, {"PUT", 4}}));
    }
    // Both are known before any block is put.
    if (c.error) {
      // Looks at the whole log and not at block_requests, which knows only the blocks of 1000
      // bytes and would overlook puts of one-byte blocks.
      EXPECT_TRUE(server_->driver().request_log().empty());
    }
  }
}

TEST_F(BlockUploadTest, StopsBetweenBlocksWhenTheRoundNoLongerOwnsTheOp) {
  make_op(2500);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    UploadOutcome expected;
  };
  // The lease held by another process runs until 5,000,000 with the clock at 1,000,000, so it is
  // in force and the unit is busy. The cancelled op is no wait: the upload reports that the op is
  // no longer uploading.
  const Case cases[] = {
      {"lease taken by another process", [&] { test::lease_unit(db(), folder_, "ander", 5'000'000); },
       UploadOutcome{UploadOutcome::Wait{WaitKind::busy}}},
      {"op cancelled", [&] { ASSERT_TRUE(db().execute("UPDATE outbox SET state = 7 WHERE op_id = ?1", {op_})); },
       UploadOutcome{UploadOutcome::NotUploading{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case undoes what the one before arranged: no lease, and the op back in uploading.
    // Otherwise the second case could stop on the first one's lease.
    ASSERT_TRUE(db().execute("DELETE FROM leases"));
    ASSERT_TRUE(db().execute("UPDATE outbox SET state = 2 WHERE op_id = ?1", {op_}));
    c.arrange();
    server_->driver().clear_request_log();
    auto outcome = upload(UploadMode::resume);
    ASSERT_TRUE(outcome) << sync_error_text(outcome.error());
    EXPECT_EQ(*outcome, c.expected);
    EXPECT_TRUE(block_requests().empty());
    EXPECT_EQ(confirmed(), 0u);
  }
}

TEST_F(BlockUploadTest, NothingToSendTouchesNeitherCopyNorStore) {
  // Op 999 has no row and the request names no copy. With no blocks to send the upload ends as
  // uploaded before either could matter.
  UploadRequest request{folder_, node_, 999, std::nullopt, {}, key_, kTestBlock, UploadMode::fresh};
  auto empty = run(runtime_, upload_blocks(site(), request));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, UploadOutcome{UploadOutcome::Uploaded{}});
  // One row is enough to need a copy, so the absent spool name now becomes an error.
  request.rows = {UploadChunk{0, {}, 3, false}};
  auto no_copy = run(runtime_, upload_blocks(site(), request));
  ASSERT_FALSE(no_copy);
  EXPECT_EQ(sync_error_text(no_copy.error()), test::storage_text("opdracht zonder spoolkopie"));
}

TEST_F(BlockUploadTest, RemovingSpoolCopiesNeverFails) {
  make_op(10);
  // The call gives no result to check. The first removes the copy, the second finds it gone and
  // the third gets no name; the test passes as long as none of them throws.
  run(runtime_, remove_spool_copies(site(), spool_file_));
  EXPECT_FALSE(std::filesystem::exists(store().spool_dir() / spool_file_));
  run(runtime_, remove_spool_copies(site(), spool_file_));
  run(runtime_, remove_spool_copies(site(), std::nullopt));
}

// A list long enough for every removal job, some copies already gone: each
// job's share goes, whatever order the jobs end in.
TEST_F(BlockUploadTest, ALongListOfSpoolCopiesIsRemovedWhole) {
  // Three names more than all jobs take at a full share each, so the remainder has to be handled
  // too.
  const std::size_t count = kRemovalJobsAtOnce * kRemovalsPerJob + 3;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back("tmp-lijst-" + std::to_string(i));
    // Names 0, 5, 10 and so on are never written, which spreads absent files through the list. A
    // job that stopped at one of them would leave later files behind, and the loop at the end
    // would find them.
    if (i % 5 != 0) test::write_file(store().spool_dir() / names.back(), "inhoud");
  }
  run(runtime_, remove_spool_copies(site(), names));
  for (const auto& name : names) EXPECT_FALSE(std::filesystem::exists(store().spool_dir() / name)) << name;
}

}  // namespace
}  // namespace lockwren::sync::block_upload_test
