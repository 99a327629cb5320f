// Sealing an op's spool copy into its upload block list, on real files and
// a real database.
#include "push/op_blocks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <lockwren/core/chunk.hpp>
#include "outbox_fixture.hpp"
#include "push/content_chunks.hpp"

namespace lockwren::sync::op_blocks_test {
namespace {

using test::add_op;
using test::id_of;
using test::kOpsUnit;
using test::op_row;
using test::OpSpec;

// Gives each test one op in the uploading state, whose row names "tmp-a" as its spool copy, and a
// fixed key so that expected block ids can be computed again. Tests write the spool file
// themselves, since the row is there before any file is.
class OpBlocksTest : public test::OpsUnitTest {
 protected:
  void SetUp() override {
    OpsUnitTest::SetUp();
    fs_ = new_sync_fs({dir_.path()}).value();
    key_ = core::Key32(core::ByteArray<32>{7});
    op_ = add_op(
        db(),
        OpSpec{.unit = kOpsUnit, .node = id_of(0x21), .state = OpState::uploading, .spool = std::string("tmp-a")});
  }
  // All bytes are the same, so any two blocks of equal length hold equal content. That is why
  // id_of_block below needs nothing but a length.
  void spool_file(std::string_view name, std::size_t size) {
    test::write_file(store().spool_dir() / std::string(name), std::string(size, 'x'));
  }
  core::ByteArray<32> id_of_block(std::size_t size) {
    const std::string text(size, 'x');
    return core::seal_chunk(key_, id_of(0x21), core::as_bytes(text)).value().id;
  }
  std::vector<UploadChunk> rows() { return load_upload_chunks(db(), op_).value(); }

  std::shared_ptr<SyncFs> fs_;
  core::Key32 key_;
  std::int64_t op_ = 0;
};

// An empty file still gives one block, of length 0, and then a chunk size of 0 is accepted too.
// Nine bytes in chunks of 4 give 4, 4 and 1.
TEST_F(OpBlocksTest, TheCopyIsCutIntoFullBlocksAndAShortLastOne) {
  struct Case {
    std::size_t size;
    std::uint32_t chunk;
    std::vector<std::uint32_t> lengths;
  };
  const Case cases[] = {
      {0, 4, {0}},       {8, 4, {4, 4}},  // exactly two blocks, no empty third one
      {9, 4, {4, 4, 1}}, {3, 4, {3}},    {0, 0, {0}},
  };
  // Every case seals the same op again, so the row count also shows that a new list replaces the
  // old one: after three rows for 9 bytes, the 3-byte case must leave one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    spool_file("tmp-a", c.size);
    auto blocks = seal_op_blocks(store(), op_, "tmp-a", *fs_, key_, id_of(0x21), c.chunk);
    ASSERT_TRUE(blocks) << sync_error_text(blocks.error());
    ASSERT_EQ(blocks->size(), c.lengths.size());
    const auto stored = rows();
    ASSERT_EQ(stored.size(), c.lengths.size());
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      EXPECT_EQ((*blocks)[i].second, c.lengths[i]);
      EXPECT_EQ((*blocks)[i].first, id_of_block(c.lengths[i]));
      // Rows are numbered from 0 in file order, and a freshly sealed block starts with its last
      // field false.
      EXPECT_EQ(stored[i],
                (UploadChunk{static_cast<std::uint32_t>(i), id_of_block(c.lengths[i]), c.lengths[i], false}));
    }
  }
}

TEST_F(OpBlocksTest, AFailedSealingLeavesTheBlockListAsItWas) {
  spool_file("tmp-a", 3);
  ASSERT_TRUE(seal_op_blocks(store(), op_, "tmp-a", *fs_, key_, id_of(0x21), 4));
  // Confirming one block makes the stored list differ from a freshly sealed one, so a failed call
  // that wrote the same blocks again would show up below.
  ASSERT_TRUE(confirm_chunk(db(), op_, 0));
  const auto before = rows();

  // 4,097 blocks of one byte, one over the limit.
  spool_file("tmp-b", 4097);
  EXPECT_EQ(seal_op_blocks(store(), op_, "tmp-b", *fs_, key_, id_of(0x21), 1).error(),
            SyncError(SyncError::TooLarge{}));
  // Content with a chunk size of 0 cannot be cut at all, and is reported as TooLarge like a file
  // with too many blocks.
  spool_file("tmp-c", 1);
  EXPECT_EQ(seal_op_blocks(store(), op_, "tmp-c", *fs_, key_, id_of(0x21), 0).error(),
            SyncError(SyncError::TooLarge{}));
  // A name without a file is an Io error, while having no name at all, as in the next call, is a
  // storage error with its own text.
  auto missing = seal_op_blocks(store(), op_, "tmp-weg", *fs_, key_, id_of(0x21), 4);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().get_if<SyncError::Io>());
  EXPECT_EQ(seal_op_blocks(store(), op_, std::nullopt, *fs_, key_, id_of(0x21), 4).error(),
            storage_error(kNoSpoolCopyText));
  // One comparison covers all the failures above, so it must stay before the sealing that
  // succeeds.
  EXPECT_EQ(rows(), before);

  // 4,096 blocks are allowed.
  spool_file("tmp-d", 4096);
  EXPECT_EQ(seal_op_blocks(store(), op_, "tmp-d", *fs_, key_, id_of(0x21), 1).value().size(), 4096u);
}

TEST_F(OpBlocksTest, ResealingStoresTheNewKeyAndBlocksTogetherAndKeepsTheSpoolName) {
  // The values differ from what the op was set up with, so each of the fields read back below must
  // come from the reseal.
  const OpWrap wrap{{9, 9, 9}, 4, id_of(0x31)};
  spool_file("tmp-a", 5);
  ASSERT_TRUE(reseal_op_blocks(store(), op_, "tmp-a", *fs_, key_, id_of(0x21), 4, wrap));
  OutboxOp op = op_row(db(), op_);
  EXPECT_EQ(op.wrapped_node_key, wrap.wrapped_node_key);
  EXPECT_EQ(op.wrap_generation, 4u);
  EXPECT_EQ(op.effective_node_id, id_of(0x31));
  EXPECT_EQ(op.spool_name, "tmp-a");
  EXPECT_EQ(rows().size(), 2u);

  // Without a copy: one empty block.
  ASSERT_TRUE(reseal_op_blocks(store(), op_, std::nullopt, *fs_, key_, id_of(0x21), 4, wrap));
  EXPECT_EQ(rows(), (std::vector<UploadChunk>{{0, id_of_block(0), 0, false}}));
  // The call was given no name, but the row keeps the one it had.
  EXPECT_EQ(op_row(db(), op_).spool_name, "tmp-a");
}

// Seals the same file once without a pool and once on four threads, and demands equal results in
// blocks, hash and progress. Sizes of 128, 193 and 6,213 bytes cover an exact multiple, a last
// block of one byte, and 98 blocks, far more than there are threads.
TEST_F(OpBlocksTest, BlocksSealedSideBySideComeOutInFileOrderAsWhenSealedOneByOne) {
  boost::asio::thread_pool pool(4);
  constexpr std::uint32_t kChunk = 64;
  for (const std::size_t size : {std::size_t{2} * kChunk, std::size_t{3} * kChunk + 1, std::size_t{97} * kChunk + 5}) {
    SCOPED_TRACE(size);
    std::string text(size, '\0');
    // Gives every block different content, so blocks put in the wrong order would show. Byte 0 is
    // 0 and byte 64 is (64 * 131 + 1) & 0xff = 193; each block is shifted by 193 from the one
    // before, which does not repeat within 98 blocks.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / kChunk) & 0xff);
    test::write_file(store().spool_dir() / "tmp-a", text);
    const auto path = store().spool_dir() / "tmp-a";
    SealedSoFar alone_so_far;
    SealedSoFar side_so_far;
    auto alone = chunk_list_of_file(*fs_, path, key_, id_of(0x21), kChunk, nullptr, nullptr, &alone_so_far);
    auto side = chunk_list_of_file(*fs_, path, key_, id_of(0x21), kChunk, nullptr, &pool, &side_so_far);
    ASSERT_TRUE(alone && side);
    EXPECT_EQ(side->blocks, alone->blocks);
    // Each block was handed on as sealed, as the result has it.
    for (const SealedSoFar* so_far : {&alone_so_far, &side_so_far}) {
      for (std::size_t k = 0; k < alone->blocks.size(); ++k) {
        auto block = so_far->find(k);
        ASSERT_TRUE(block) << k;
        // The nonce and tag are compared besides the id, as whoever reads a block early must get
        // the very sealing that the finished list describes.
        EXPECT_EQ(block->id, alone->blocks[k].first);
        EXPECT_EQ(block->sealing.nonce, alone->sealings[k].nonce);
        EXPECT_EQ(block->sealing.tag, alone->sealings[k].tag);
      }
      // One past the last block nothing may be found, so no extra empty block was handed on.
      EXPECT_FALSE(so_far->find(alone->blocks.size()));
    }
    EXPECT_EQ(side->content_hash, alone->content_hash);
    EXPECT_EQ(side->size, size);
    // Rounds up: 193 bytes give (193 + 63) / 64 = 4 blocks.
    EXPECT_EQ(side->blocks.size(), (size + kChunk - 1) / kChunk);
    // Seals the tail of the text independently. For 193 bytes the last block has length 1, so the
    // tail starts at 192.
    EXPECT_EQ(side->blocks.back().first,
              core::seal_chunk(key_, id_of(0x21), core::as_bytes(text).subspan(size - side->blocks.back().second))
                  .value()
                  .id);
    // Stored rows, and a content hash that is not the copy's.
    ASSERT_EQ(seal_op_blocks(store(), op_, "tmp-a", *fs_, key_, id_of(0x21), kChunk, alone->content_hash, &pool),
              alone->blocks);
    EXPECT_EQ(rows(), upload_rows_from_chunks(alone->blocks));
    EXPECT_EQ(
        seal_op_blocks(store(), op_, "tmp-a", *fs_, key_, id_of(0x21), kChunk, core::ByteArray<32>{1}, &pool).error(),
        storage_error(kSpoolNotOpContentDetail));
  }
  // The block limit holds on the pool as well, with the same boundary between 4,096 and 4,097.
  spool_file("tmp-b", 4097);
  EXPECT_EQ(seal_op_blocks(store(), op_, "tmp-b", *fs_, key_, id_of(0x21), 1, std::nullopt, &pool).error(),
            SyncError(SyncError::TooLarge{}));
  spool_file("tmp-c", 4096);
  EXPECT_EQ(seal_op_blocks(store(), op_, "tmp-c", *fs_, key_, id_of(0x21), 1, std::nullopt, &pool).value().size(),
            4096u);
}

// The size given decides how blocks are cut, but reading goes on to the real end. Given 3 and
// finding 5, the blocks are 3 and 2; given 9 and finding 3, there is one block of 3.
TEST_F(OpBlocksTest, AFileOfAKnownSizeIsCutByThatSizeAndReadToItsEnd) {
  struct Case {
    std::size_t given;
    std::size_t actual;
    std::vector<std::uint32_t> lengths;
  };
  constexpr std::uint32_t kChunk = 4;
  const Case cases[] = {
      {9, 9, {4, 4, 1}},  // as with a stat first
      {0, 0, {0}},
      {3, 5, {3, 2}},  // grown: blocks of the size given, up to the end
      {9, 3, {3}},     // shrunk
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.given) + " " + std::to_string(c.actual));
    spool_file("tmp-a", c.actual);
    const auto path = store().spool_dir() / "tmp-a";
    std::vector<core::SealedChunk> kept;
    auto sized = chunk_list_of_sized_file(*fs_, path, c.given, key_, id_of(0x21), kChunk, &kept);
    auto statted = chunk_list_of_file(*fs_, path, key_, id_of(0x21), kChunk);
    ASSERT_TRUE(sized && statted);
    std::vector<std::uint32_t> lengths;
    for (const auto& block : sized->blocks) lengths.push_back(block.second);
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_EQ(kept.size(), c.lengths.size());
    EXPECT_EQ(sized->size, c.actual);
    // The content hash covers the bytes and not the cut, so it is the same even when the size
    // given was wrong.
    EXPECT_EQ(sized->content_hash, statted->content_hash);
    // With a wrong size the cuts may differ: 5 bytes give 3 and 2 when 3 was given, but 4 and 1
    // when the file's own size is used. So block lists are compared just for a correct size.
    if (c.given == c.actual) {
      EXPECT_EQ(sized->blocks, statted->blocks);
    }
  }
  EXPECT_EQ(chunk_list_of_sized_file(*fs_, store().spool_dir() / "geen", 3, key_, id_of(0x21), kChunk).error(),
            io_error_from_kind(IoErrorKind::NotFound));
}

}  // namespace
}  // namespace lockwren::sync::op_blocks_test
