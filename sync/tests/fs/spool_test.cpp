// Spool copies on a real directory: the copy is the content at copy time,
// its hash is the copy's, and removals tolerate what is already gone.
#include <lockwren/sync/fs/spool.hpp>

#include <fstream>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <lockwren/core/primitives.hpp>
#include <lockwren/sync/reads/item_context.hpp>
#include "file_modes.hpp"
#include "forwarding_fs.hpp"
#include "local_state.hpp"

namespace lockwren::sync::spool_test {
namespace {

// Gives each test a real file system rooted in the temporary directory, with sources in a folder
// of their own and the spool directory where the store puts it. Names passed to spool() must carry
// their stage prefix, "prep-" or "tmp-", because the copy function returns the name without it.
class SpoolTest : public test::LocalStateTest {
 protected:
  void SetUp() override {
    // The base goes first, since the directory, store and clock used here belong to it.
    LocalStateTest::SetUp();
    auto fs = new_sync_fs({dir_.path()});
    ASSERT_TRUE(fs) << sync_error_text(fs.error());
    fs_ = *fs;
    std::filesystem::create_directories(dir_.path() / "bron");
    // A fixed time, so a test can tell the time a copy was made from the modification time of its
    // source, which the system clock sets.
    clock_->set(1'700'000'000'000);
  }
  std::filesystem::path source(std::string_view name) const { return dir_.path() / "bron" / std::string(name); }
  std::filesystem::path spool(const std::string& name) { return store().spool_dir() / name; }
  std::shared_ptr<SyncFs> fs_;
};

TEST_F(SpoolTest, CopyInHashesTheCopyAndKeepsItApartFromTheSource) {
  struct Case {
    const char* name;
    std::string content;
    CopyFlush flush = CopyFlush::now;
  };
  // A large copy is hashed as it is copied: bytes that differ per position
  // show that every piece went into the hash once and in order.
  std::string large((9u << 20) + 3, '\0');
  // The i / 4096 term shifts the pattern a step further every 4096 bytes, so blocks do not simply
  // repeat: position 0 gives 0 and position 4096 gives 126977 % 251 = 222. The three bytes beyond
  // 9 MiB leave a short last piece.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 31 + i / 4096) % 251);
  const Case cases[] = {{"empty", ""},
                        {"small", "hallo wereld"},
                        {"over one read piece", std::string(200'000, 'x')},
                        {"large", large},
                        {"large, flushed by the caller", large, CopyFlush::by_caller}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(source(c.name), c.content);
    auto copy = spool_copy_in(store(), *fs_, source(c.name), false, c.flush);
    ASSERT_TRUE(copy) << sync_error_text(copy.error());
    // Hashed from the bytes in memory, so neither the source file nor the copy can influence the
    // expected value.
    const auto expected = core::primitives::blake3(
        core::ByteView(reinterpret_cast<const std::uint8_t*>(c.content.data()), c.content.size()));
    EXPECT_EQ(copy->size, c.content.size());
    EXPECT_EQ(copy->content_hash, expected);
    const auto file = spool("prep-" + copy->name);
    EXPECT_EQ(test::read_file(file), c.content);
    // The copy carries the time it was made, not the source's.
    EXPECT_EQ((*fs_->stat(file))->modified_ms, 1'700'000'000'000);
    // Writing the source afterwards leaves the copy as it was.
    { std::ofstream(source(c.name), std::ios::app) << "later"; }
    // The line appended to the source would show up here if the copy were a hard link to it.
    EXPECT_EQ(test::read_file(file), c.content);
    auto matches = spool_copy_matches(*fs_, file, expected);
    ASSERT_TRUE(matches);
    EXPECT_TRUE(*matches);
  }
}

// A copy holds a file's plain content: this user's alone, however it is
// flushed and whatever the umask and the source's mode.
TEST_F(SpoolTest, ACopyIsThisUsersAloneWhateverTheUmask) {
  // With this umask a file created with the usual 0666 would end up as 0644, the same mode the
  // source gets below. The expected 0600 can therefore come only from the copying itself.
  const file_modes::ScopedUmask open_umask(022);
  test::write_file(source("f"), std::string(200'000, 'x'));
  std::filesystem::permissions(source("f"), std::filesystem::perms(0644));
  for (const CopyFlush flush : {CopyFlush::now, CopyFlush::by_caller}) {
    auto copy = spool_copy_in(store(), *fs_, source("f"), false, flush);
    ASSERT_TRUE(copy) << sync_error_text(copy.error());
    EXPECT_EQ(file_modes::mode_of(spool("prep-" + copy->name)), 0600u);
  }
}

TEST_F(SpoolTest, CopyInRefusesWhatIsNotAPlainFileAndCreatesNothing) {
  std::filesystem::create_directories(source("map"));
  // The link leads to a directory, yet the expected error differs from the directory's own. That
  // shows the link itself was judged and not what it points to.
  std::filesystem::create_symlink(source("map"), source("link"));
  struct Case {
    const char* name;
    std::filesystem::path path;
    IoErrorKind kind;
  };
  const Case cases[] = {{"missing", source("weg"), IoErrorKind::NotFound},
                        {"directory", source("map"), IoErrorKind::IsADirectory},
                        {"link", source("link"), IoErrorKind::InvalidInput}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = spool_copy_in(store(), *fs_, c.path);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error(), io_error_from_kind(c.kind));
  }
  // Both outcomes are fine: a refusal may come before the spool directory is made or after it, as
  // long as no file is left in it.
  EXPECT_TRUE(!std::filesystem::exists(store().spool_dir()) || std::filesystem::is_empty(store().spool_dir()));
}

TEST_F(SpoolTest, CopyInMakesAMissingSpoolDirectoryButNotThroughAFile) {
  test::write_file(source("f"), "inhoud");
  struct Case {
    const char* name;
    bool file_in_the_way;
    std::optional<IoErrorKind> refused;
  };
  const Case cases[] = {{"missing", false, std::nullopt}, {"a file in its place", true, IoErrorKind::NotADirectory}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts without a spool directory, because the copy of the first round would
    // otherwise still be there and the second could not put a file in its place.
    std::filesystem::remove_all(store().spool_dir());
    if (c.file_in_the_way) test::write_file(store().spool_dir(), "x");
    auto copy = spool_copy_in(store(), *fs_, source("f"));
    if (c.refused) {
      ASSERT_FALSE(copy);
      EXPECT_EQ(copy.error(), io_error_from_kind(*c.refused));
      continue;
    }
    ASSERT_TRUE(copy) << sync_error_text(copy.error());
    EXPECT_EQ(test::read_file(spool("prep-" + copy->name)), "inhoud");
  }
}

TEST_F(SpoolTest, SizeAboveSixteenGibibytesIsRefusedBeforeAnyCopy) {
  // A sparse file: the limit is checked against the stat before any copy.
  {
    const auto path = source("groot");
    test::write_file(path, "");
    // One byte over the limit. Growing a file this way allocates hardly any disk space where
    // sparse files are supported, so the test stays quick and small.
    std::filesystem::resize_file(path, kMaxSpoolFileSize + 1);
    auto copy = spool_copy_in(store(), *fs_, path);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error(), SyncError(SyncError::TooLarge{}));
    // Hashing keeps the same limit by itself, since it can be called for a file that never went
    // through the copy function.
    auto hashed = hash_spool_file(*fs_, path);
    ASSERT_FALSE(hashed);
    EXPECT_EQ(hashed.error(), SyncError(SyncError::TooLarge{}));
  }
  EXPECT_TRUE(!std::filesystem::exists(store().spool_dir()) || std::filesystem::is_empty(store().spool_dir()));
}

// Files read in order only, as a reader without reads by position reads them.
class InOrderFs final : public test::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  FsResult<std::unique_ptr<FsReader>> open_read(const Path& p) override {
    // A failed open is returned as it is; only a reader that exists gets wrapped.
    auto inner = ForwardingFs::open_read(p);
    if (!inner) return inner;
    return std::make_unique<InOrder>(std::move(*inner));
  }

 private:
  // Overrides nothing but read(), so everything else a reader offers falls back to the base class,
  // even when the wrapped reader can do more.
  class InOrder final : public FsReader {
   public:
    explicit InOrder(std::unique_ptr<FsReader> inner) : inner_(std::move(inner)) {}
    FsResult<std::size_t> read(std::span<std::uint8_t> out) override { return inner_->read(out); }

   private:
    std::unique_ptr<FsReader> inner_;
  };
};

TEST_F(SpoolTest, HashWithHelpersIsTheHashOfTheWholeFile) {
  // Around the piece the helpers hash apart, 1 MiB, and several of them.
  const std::size_t sizes[] = {0, 1, (1u << 20) - 1, 1u << 20, (1u << 20) + 1, (3u << 20) + 5, 4u << 20};
  std::string bytes((4u << 20) + 1, '\0');
  // Values differ by position, so pieces hashed in the wrong order or twice would change the
  // result.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 1000) % 253);
  boost::asio::thread_pool pool(kHashHelpers);
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const auto path = source("h");
    test::write_file(path, bytes.substr(0, size));
    // Only the first size bytes are hashed, the same prefix that was written to the file.
    const auto expected = core::primitives::blake3(
        core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), size));
    InOrderFs in_order(fs_);
    // Each size is hashed four ways: with and without reads by position, and with and without
    // helper threads. All must agree with the hash made in one go, so helpers may change the speed
    // but never the result.
    for (SyncFs* fs : {fs_.get(), static_cast<SyncFs*>(&in_order)}) {
      for (boost::asio::thread_pool* helpers : {static_cast<boost::asio::thread_pool*>(nullptr), &pool}) {
        auto hashed = hash_spool_file(*fs, path, helpers);
        ASSERT_TRUE(hashed) << sync_error_text(hashed.error());
        EXPECT_EQ(hashed->first, size);
        EXPECT_EQ(hashed->second, expected);
      }
    }
  }
  pool.join();
}

TEST_F(SpoolTest, SpoolNamesAreFreshVersionFourHex) {
  const auto a = new_spool_name();
  const auto b = new_spool_name();
  EXPECT_NE(a, b);
  for (const auto& name : {a, b}) {
    // In a version 4 UUID written without dashes the thirteenth digit is always 4, which is index
    // 12 here. Sixteen hex digits are half of such a UUID, and the search below also rules out
    // capitals and dashes.
    ASSERT_EQ(name.size(), 16u);
    EXPECT_EQ(name[12], '4');
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST_F(SpoolTest, RemovalsTolerateWhatIsGoneAndTakeBothStages) {
  std::filesystem::create_directories(store().spool_dir());
  test::write_file(spool("prep-abc"), "a");
  test::write_file(spool("tmp-abc"), "b");
  // Takes the bare name and clears both stages, whereas remove_spool_file below wants the full
  // name with its prefix.
  ASSERT_TRUE(remove_spool_leftovers(store(), *fs_, "abc"));
  EXPECT_FALSE(std::filesystem::exists(spool("prep-abc")));
  EXPECT_FALSE(std::filesystem::exists(spool("tmp-abc")));
  EXPECT_TRUE(remove_spool_leftovers(store(), *fs_, "abc"));
  EXPECT_TRUE(remove_spool_file(store(), *fs_, "tmp-nooit"));
  // Many at once: only what is there and cannot go counts as not removed.
  test::write_file(spool("tmp-x"), "x");
  // A directory under a spool name stands for an entry that is there but cannot be removed as a
  // file.
  std::filesystem::create_directory(spool("tmp-map"));
  // tmp-x is removed, tmp-nooit was never there and does not count, and tmp-map stays, which makes
  // 1.
  EXPECT_EQ(remove_spool_files(store(), *fs_, {"tmp-x", "tmp-nooit", "tmp-map"}), 1u);
  EXPECT_FALSE(std::filesystem::exists(spool("tmp-x")));
  std::filesystem::remove_all(store().spool_dir());
  // With the whole spool directory gone there is nothing left to remove, so the count is 0 and not
  // 1.
  EXPECT_EQ(remove_spool_files(store(), *fs_, {"tmp-x"}), 0u);
}

TEST_F(SpoolTest, SetAsideCopyLosesItsNameAndIsLeftForTheCleanUp) {
  std::filesystem::create_directories(store().spool_dir());
  test::write_file(spool("tmp-abc"), "groot");
  auto aside = set_spool_file_aside(store(), *fs_, "tmp-abc");
  ASSERT_TRUE(aside) << sync_error_text(aside.error());
  // There are two layers: the outer one tells whether the call failed, the inner one whether there
  // was a file to set aside.
  ASSERT_TRUE(*aside);
  EXPECT_FALSE(std::filesystem::exists(spool("tmp-abc")));
  // The new name must stay inside the spool directory, because that is where the clean-up below
  // finds it.
  EXPECT_EQ((*aside)->parent_path(), store().spool_dir());
  EXPECT_EQ(test::read_file(**aside), "groot");
  auto again = set_spool_file_aside(store(), *fs_, "tmp-abc");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "a copy already gone has nothing to set aside";
  // Its unlink never came (a crash): no row names it, so the clean-up takes it.
  auto cleaned = clean_orphan_spool_files(store(), *fs_);
  ASSERT_TRUE(cleaned) << sync_error_text(cleaned.error());
  // The result is the number of files removed, here just the one set aside.
  EXPECT_EQ(*cleaned, 1u);
  EXPECT_TRUE(std::filesystem::is_empty(store().spool_dir()));
}

TEST_F(SpoolTest, AlteredOrMissingCopyIsNoticed) {
  test::write_file(source("f"), "inhoud");
  auto copy = spool_copy_in(store(), *fs_, source("f"));
  ASSERT_TRUE(copy);
  const auto file = spool("prep-" + copy->name);
  // Same length as before with one letter changed, so comparing sizes would miss it and only the
  // content hash can tell.
  test::write_file(file, "inhouD");
  auto matches = spool_copy_matches(*fs_, file, copy->content_hash);
  ASSERT_TRUE(matches);
  EXPECT_FALSE(*matches);
  std::filesystem::remove(file);
  auto gone = spool_copy_matches(*fs_, file, copy->content_hash);
  // A missing copy is an error and not a plain "no match", so callers can tell a lost file from an
  // altered one.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), io_error_from_kind(IoErrorKind::NotFound));
}

}  // namespace
}  // namespace lockwren::sync::spool_test
