// Queueing local changes on a real database and real files: each kind of
// change becomes one queued row, content always with its own spool copy.
#include <lockwren/sync/intake/outbox_queue.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include <lockwren/core/node_key.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/sync/fs/spool.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include "child_process.hpp"
#include "forwarding_fs.hpp"
#include "loaded_unit.hpp"
#include "moves/vm_steps.hpp"

namespace lockwren::sync::outbox_queue_test {
namespace {

using test::kLoadedRoot;
using test::kLoadedUnit;

core::Bytes bytes(std::string_view s) { return core::Bytes(s.begin(), s.end()); }
// The expected hash is taken over the plain content, which is what the rows must record, whatever
// is later done to the bytes for upload.
Hash32 hash_of(std::string_view s) { return core::primitives::blake3(bytes(s)); }

// Queues changes through a QueueSite on a loaded unit, with a real file system, a key ring made
// for the test and a clock set by hand. A test replaces one of these parts to provoke a failure
// and then compares the outbox rows with the files in the spool.
class OutboxQueueTest : public test::LoadedUnitTest {
 protected:
  void SetUp() override {
    LoadedUnitTest::SetUp();
    auto fs = new_sync_fs({dir_.path()});
    ASSERT_TRUE(fs);
    fs_ = *fs;
    // A fresh ring starts at generation 1, the number the tests expect on wrapped keys.
    ring_ = core::new_folder_key_ring(kLoadedUnit, core::system_random());
    // A fixed time makes the modification time of a new folder predictable.
    clock_->set(5'000'000);
  }
  // The lookup reads ring_opens_ when it is called, not when the site is made, so a test can
  // switch the flag at any point.
  QueueSite site() {
    return QueueSite{store(), *fs_,
                     [this](const FolderRow&) -> tl::expected<std::optional<core::FolderKeyRing>, SyncError> {
                       // The missing ring is a successful but empty answer; turning it into a
                       // Crypto error is the work of the queueing code.
                       if (!ring_opens_) return std::optional<core::FolderKeyRing>();
                       return std::optional<core::FolderKeyRing>(ring_);
                     }};
  }
  // The sources live outside the spool directory, so spool_files() does not count them. Writing
  // the same name again replaces the earlier content, which is how tests imitate a user's edit.
  std::filesystem::path local(std::string_view name, std::string_view content) {
    const auto path = dir_.path() / "lokaal" / std::string(name);
    std::filesystem::create_directories(path.parent_path());
    test::write_file(path, std::string(content));
    return path;
  }
  std::vector<std::string> spool_files() {
    std::vector<std::string> names;
    // The spool directory may not exist before the first copy is made; that counts as an empty
    // spool, since directory_iterator would throw.
    if (!std::filesystem::exists(store().spool_dir())) return names;
    for (const auto& e : std::filesystem::directory_iterator(store().spool_dir())) names.push_back(e.path().filename());
    // A directory is listed in no set order, so tests that compare names need them sorted.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::int64_t rows() { return *db().query_one<std::int64_t>("SELECT count(*) FROM outbox"); }
  const Item root_{kLoadedUnit, kLoadedRoot};

  std::shared_ptr<SyncFs> fs_;
  core::FolderKeyRing ring_;
  bool ring_opens_ = true;
};

TEST_F(OutboxQueueTest, NewFileIsQueuedWithItsOwnSpoolCopyAndFreshKey) {
  const auto path = local("a.txt", "eerste inhoud");
  auto op_id = enqueue_new_file(site(), root_, bytes("a.txt"), path);
  ASSERT_TRUE(op_id) << sync_error_text(op_id.error());
  const OutboxOp op = test::op_row(db(), *op_id);
  EXPECT_EQ(op.kind, OpKind::CreateFile);
  EXPECT_EQ(op.state, OpState::queued);
  EXPECT_EQ(op.parent_id, kLoadedRoot);
  EXPECT_EQ(op.content_hash, hash_of("eerste inhoud"));
  // The text \"eerste inhoud\" is 6 + 1 + 6 = 13 bytes.
  EXPECT_EQ(op.size, 13u);
  ASSERT_TRUE(op.spool_name);
  // Exactly one file is present, and it bears the name the row gives, so no working copy was left
  // beside it.
  EXPECT_EQ(spool_files(), std::vector<std::string>{*op.spool_name});
  EXPECT_EQ(test::read_file(store().spool_dir() / *op.spool_name), "eerste inhoud");
  // The user's later edit does not reach the copy.
  test::write_file(path, "later gewijzigd");
  EXPECT_EQ(test::read_file(store().spool_dir() / *op.spool_name), "eerste inhoud");
  // The row holds the node key in wrapped form. Opening it with the unit's ring and the row's own
  // node id shows that the wrap belongs to this node.
  auto key = core::open_node_key(ring_, kLoadedUnit, op.node_id, *op.wrapped_node_key);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->generation, 1u);
  EXPECT_EQ(op.wrap_generation, 1u);
}

TEST_F(OutboxQueueTest, NewFolderCarriesTheEmptyHashAndNoCopy) {
  auto op_id = enqueue_new_folder(site(), root_, bytes("map"));
  ASSERT_TRUE(op_id) << sync_error_text(op_id.error());
  const OutboxOp op = test::op_row(db(), *op_id);
  EXPECT_EQ(op.kind, OpKind::CreateFolder);
  // A folder has no content, yet the field is filled with the hash of zero bytes instead of being
  // left empty.
  EXPECT_EQ(op.content_hash, core::primitives::blake3({}));
  EXPECT_EQ(op.size, 0u);
  // There is no local file to take a time from, so the time comes from the clock.
  EXPECT_EQ(op.modified_ms, 5'000'000);
  EXPECT_FALSE(op.spool_name);
}

TEST_F(OutboxQueueTest, RefusalsWriteNoRowAndLeaveNoCopy) {
  struct Case {
    const char* name;
    std::string item_name;
    bool file_exists;
    bool ring_opens;
    SyncError error;
  };
  // Each case breaks one condition and leaves the others in order, so the error can have one
  // cause. A backslash counts as a slash and gets the same text as one.
  const Case cases[] = {
      {"256 bytes", std::string(256, 'n'), true, true,
       SyncError(SyncError::InvalidName{"Een naam mag hoogstens 255 bytes lang zijn."})},
      {"backslash", "a\\b", true, true,
       SyncError(SyncError::InvalidName{"Een naam mag geen schuine streep bevatten."})},
      {"local file gone", "weg.txt", false, true, io_error_from_kind(IoErrorKind::NotFound)},
      {"ring does not open", "b.txt", true, false, SyncError(SyncError::Crypto{std::string(kRingDoesNotOpenText)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ring_opens_ = c.ring_opens;
    const auto path = c.file_exists ? local("f", "x") : dir_.path() / "lokaal" / "nergens";
    auto op_id = enqueue_new_file(site(), root_, bytes(c.item_name), path);
    ASSERT_FALSE(op_id);
    EXPECT_EQ(op_id.error(), c.error);
    // The check for an empty outbox holds across cases, because none of them may leave a row for
    // the next to find.
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(spool_files().empty());
  }
  // The last case left the ring closed, which would refuse the file below before its name length
  // could matter.
  ring_opens_ = true;
  // Counterpart of the 256-byte case: 255 bytes is the longest name that is accepted.
  EXPECT_TRUE(enqueue_new_file(site(), root_, bytes(std::string(255, 'n')), local("g", "y")));
}

TEST_F(OutboxQueueTest, ABatchOfNewFilesQueuesEachAsAloneAndKeepsFailuresApart) {
  auto folder = enqueue_new_folder(site(), root_, bytes("map"));
  ASSERT_TRUE(folder);
  // The folder exists only as a queued creation, so its id is read from that row; files can be
  // queued under it before it is uploaded.
  const Item in_folder{kLoadedUnit, test::op_row(db(), *folder).node_id};
  struct Case {
    const char* name;
    Item parent;
    std::string item_name;
    std::string content;  // empty: no local file
    std::optional<SyncError> error;
  };
  // Refused files stand between accepted ones, so a result that slipped to another index would
  // show up.
  const Case cases[] = {
      {"under the root", root_, "a.txt", "inhoud a", std::nullopt},
      {"under a queued folder", in_folder, "b.txt", "inhoud b", std::nullopt},
      {"bad name", root_, "x/y", "z", SyncError(SyncError::InvalidName{"Een naam mag geen schuine streep bevatten."})},
      {"local file gone", in_folder, "weg.txt", "", io_error_from_kind(IoErrorKind::NotFound)},
      {"unknown parent", Item{kLoadedUnit, new_random_uuid()}, "c.txt", "c", SyncError(SyncError::NotFound{})},
      {"second under the queued folder", in_folder, "d.txt", "inhoud d", std::nullopt},
  };
  std::vector<NewFile> files;
  for (const auto& c : cases) {
    // The bad name \"x/y\" gives the source lokaal/x/y.bron. local() makes the directory x, so the
    // file exists and the name alone is at fault.
    const auto path = c.content.empty() ? dir_.path() / "lokaal" / "nergens" : local(c.item_name + ".bron", c.content);
    files.push_back(NewFile{c.parent, bytes(c.item_name), path});
  }
  const auto results = enqueue_new_files(site(), files);
  // There is one result per file, in the order of the input, whether the file was queued or
  // refused.
  ASSERT_EQ(results.size(), std::size(cases));
  std::vector<std::string> copies;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.error) {
      ASSERT_FALSE(results[i]);
      EXPECT_EQ(results[i].error(), *c.error);
      continue;
    }
    ASSERT_TRUE(results[i]) << sync_error_text(results[i].error());
    const OutboxOp op = test::op_row(db(), *results[i]);
    EXPECT_EQ(op.kind, OpKind::CreateFile);
    EXPECT_EQ(op.state, OpState::queued);
    EXPECT_EQ(op.parent_id, c.parent.second);
    EXPECT_EQ(op.name, bytes(c.item_name));
    EXPECT_EQ(op.content_hash, hash_of(c.content));
    EXPECT_EQ(op.size, c.content.size());
    ASSERT_TRUE(op.spool_name);
    EXPECT_EQ(test::read_file(store().spool_dir() / *op.spool_name), c.content);
    EXPECT_TRUE(core::open_node_key(ring_, kLoadedUnit, op.node_id, *op.wrapped_node_key));
    copies.push_back(*op.spool_name);
  }
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(spool_files(), copies);  // no copy of a refused file stays
  EXPECT_EQ(rows(), 4);              // the folder and three files
}

TEST_F(OutboxQueueTest, ARowThatFailsInsideTheSharedWriteIsTheOnlyOneNotWritten) {
  struct Case {
    const char* name;
    bool copy_vanishes;  // else the store refuses the middle row itself
  };
  for (const Case c : {Case{"copy vanished", true}, Case{"row refused", false}}) {
    SCOPED_TRACE(c.name);
    // Both rounds expect exactly two rows at the end, so the second has to start with an empty
    // outbox.
    ASSERT_TRUE(db().execute("DELETE FROM outbox"));
    ASSERT_TRUE(db().execute("DROP TRIGGER IF EXISTS refuse_b"));
    std::vector<QueuedCopy> rows_in;
    for (const char* name : {"a", "b", "c"}) {
      // The copies and rows are prepared by hand, so that one can be spoiled between the making of
      // the copy and the shared write.
      auto copy = spool_copy_in(store(), *fs_, local(name, name));
      ASSERT_TRUE(copy);
      OutboxOp op = new_outbox_op(kLoadedUnit, new_random_uuid(), OpKind::CreateFile, 5'000'000);
      op.parent_id = kLoadedRoot;
      op.name = bytes(name);
      // The row already gives the name the copy will have after insert_ops_with_spool_copies
      // renames it. Until then the file is in the spool with the prefix prep-.
      op.spool_name = std::string(kSpoolFinalPrefix) + copy->name;
      rows_in.push_back(QueuedCopy{std::move(op), copy->name});
    }
    if (c.copy_vanishes) {
      // The middle copy vanishes before its row is written.
      std::filesystem::remove(store().spool_dir() / ("prep-" + *rows_in[1].spool_copy));
    } else {
      // Refused after the row went in: the store must take back that row alone.
      ASSERT_TRUE(db().execute(
          "CREATE TRIGGER refuse_b AFTER INSERT ON outbox WHEN NEW.name = X'62' BEGIN SELECT RAISE(ABORT, 'nee'); "
          "END"));
    }
    auto written = insert_ops_with_spool_copies(store(), rows_in, store().spool_dir(), *fs_);
    // The outer result covers the shared write as a whole, and each inner one a single row. A
    // refused row must not turn into a failure of the whole.
    ASSERT_TRUE(written) << sync_error_text(written.error());
    ASSERT_EQ(written->size(), 3u);
    EXPECT_TRUE((*written)[0]);
    ASSERT_FALSE((*written)[1]);
    if (c.copy_vanishes) {
      EXPECT_EQ((*written)[1].error(), storage_error("een spoolkopie is verdwenen voordat haar rij geschreven was"));
    }
    EXPECT_TRUE((*written)[2]);
    EXPECT_EQ(rows(), 2);
    // The third id must lead to the row named \"c\", which shows that the failure in the middle
    // did not shift the results.
    EXPECT_EQ(test::op_row(db(), *(*written)[2]).name, bytes("c"));
  }
  ASSERT_TRUE(db().execute("DROP TRIGGER refuse_b"));
}

// The renamed copies must be on disk before the rows naming them commit: a
// spool directory that cannot be flushed queues nothing and keeps no copy.
class UnflushableFs final : public test::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  // Counts the attempts, so the test can tell that the flush was reached and that nothing earlier
  // failed.
  int flushes = 0;
  FsResult<void> flush_dir(const std::filesystem::path&) override {
    ++flushes;
    return tl::unexpected(io_error_from_kind(IoErrorKind::Other));
  }
};

TEST_F(OutboxQueueTest, ASpoolDirectoryThatCannotBeFlushedQueuesNothing) {
  UnflushableFs unflushable(fs_);
  // Takes over the ring lookup of site() and replaces just the file system, so the flush is the
  // one thing that differs from a working site.
  const QueueSite broken{store(), unflushable, site().load_unit_key_ring};
  auto alone = enqueue_new_file(broken, root_, bytes("a.txt"), local("a.txt", "a"));
  EXPECT_FALSE(alone);
  std::vector<NewFile> batch;
  for (const char* name : {"b.txt", "c.txt"}) batch.push_back(NewFile{root_, bytes(name), local(name, name)});
  // The files of a batch share the write of their rows, so a failed directory flush fails them
  // all.
  for (const auto& queued : enqueue_new_files(broken, batch)) EXPECT_FALSE(queued);
  // One attempt for the file queued alone and at least one for the batch.
  EXPECT_GE(unflushable.flushes, 2);
  EXPECT_EQ(rows(), 0);
  // By the time the flush fails the copies are already in the spool, so an empty spool shows that
  // they were taken away again.
  EXPECT_TRUE(spool_files().empty());
}

// Records the calls that put spool copies on disk, in order; with
// die_at_flush_dir the process is killed where the write of the rows flushes
// the spool directory, before its commit.
class RecordingFs final : public test::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  FsResult<FsCopy> copy_new_open(const Path& s, const Path& t, std::int64_t ms,
                                 const std::function<FsResult<void>(const FsStat&)>& check) override {
    // Noted before the call is passed on, so the log gives the order in which calls began. The
    // wording also tells this call, which flushes as it copies, from the unflushed one below.
    note("copy flushed");
    return ForwardingFs::copy_new_open(s, t, ms, check);
  }
  FsResult<FsCopy> copy_new_open_unflushed(const Path& s, const Path& t, std::int64_t ms,
                                           const std::function<FsResult<void>(const FsStat&)>& check) override {
    note("copy");
    return ForwardingFs::copy_new_open_unflushed(s, t, ms, check);
  }
  std::vector<FsResult<void>> sync_files_in(const Path& d, const std::vector<std::string>& names) override {
    // The tests read the number back with sscanf, so this wording and their pattern have to stay
    // the same.
    note("flush " + std::to_string(names.size()) + " copies");
    return ForwardingFs::sync_files_in(d, names);
  }
  FsResult<void> flush_dir(const Path& d) override {
    note("flush spool directory");
    // The process dies before the real flush, and with it the write that was waiting for it.
    if (die_at_flush_dir) test::die();
    return ForwardingFs::flush_dir(d);
  }
  // Returns a copy made under the lock, so a test can go through it without holding the mutex.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool die_at_flush_dir = false;

 private:
  // A batch makes its copies in parallel, so several threads can add to the log at once.
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST_F(OutboxQueueTest, ABatchFlushesItsCopiesBeforeTheWriteOfItsRows) {
  RecordingFs recording(fs_);
  const QueueSite watched{store(), recording, site().load_unit_key_ring};
  // Enough files to tell flushing in groups from one flush for all and from one flush per file.
  constexpr std::size_t kFiles = 20;
  std::vector<NewFile> batch;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    batch.push_back(NewFile{root_, bytes(name), local(name, "inhoud " + name)});
  }
  for (const auto& queued : enqueue_new_files(watched, batch)) ASSERT_TRUE(queued) << sync_error_text(queued.error());
  // Copies are flushed a few at a time once made, and every flush is done
  // before the write of the rows flushes the spool directory.
  const std::vector<std::string> calls = recording.calls();
  ASSERT_FALSE(calls.empty());
  // Being last means that no copy was made or flushed after the directory flush that belongs to
  // the write of the rows.
  EXPECT_EQ(calls.back(), "flush spool directory");
  std::size_t copies = 0;
  std::size_t flushed = 0;
  std::size_t flushes = 0;
  // Leaves out the last entry, checked above. Any other entry must be a copy or a flush of copies:
  // a second directory flush has no number to read and would fail the sscanf check.
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    if (calls[i] == "copy") {
      ++copies;
    } else {
      std::size_t n = 0;
      ASSERT_EQ(std::sscanf(calls[i].c_str(), "flush %zu copies", &n), 1) << calls[i];
      flushed += n;
      ++flushes;
      // Running totals: after five copies have begun, at most five can have been flushed. A higher
      // number would mean that a flush named a copy not yet made.
      EXPECT_LE(flushed, copies) << i;
    }
  }
  EXPECT_EQ(copies, kFiles);
  EXPECT_EQ(flushed, kFiles);
  // More than one flush and fewer than twenty: the copies are flushed in groups while the batch is
  // running.
  EXPECT_GT(flushes, 1u);
  EXPECT_LT(flushes, kFiles);
  EXPECT_EQ(rows(), static_cast<int>(kFiles));
  EXPECT_EQ(spool_files().size(), kFiles);

  // A change queued alone still flushes its copy as it makes it.
  RecordingFs alone(fs_);
  const QueueSite single{store(), alone, site().load_unit_key_ring};
  ASSERT_TRUE(enqueue_new_file(single, root_, bytes("g"), local("g", "g")));
  // Without a batch there is nothing to group, so the copy goes through the flushing call and no
  // sync_files_in appears.
  EXPECT_EQ(alone.calls(), (std::vector<std::string>{"copy flushed", "flush spool directory"}));
}

TEST_F(OutboxQueueTest, ABatchTakesPrivateCopiesIntoTheSpoolInsteadOfCopyingThemAndFlushesThem) {
  RecordingFs recording(fs_);
  const QueueSite watched{store(), recording, site().load_unit_key_ring};
  struct Case {
    const char* name;
    bool private_copy;
    bool parent_known;
  };
  // The private file under an unknown parent is the case to watch: it could be moved into the
  // spool, but as it is refused its source must still be there afterwards.
  const Case cases[] = {
      {"private", true, true},
      {"shared", false, true},
      {"private under an unknown parent", true, false},
      {"second private", true, true},
  };
  std::vector<NewFile> batch;
  for (const Case& c : cases) {
    // A random id belongs to no node or queued creation, so the parent cannot be found.
    const Item parent = c.parent_known ? root_ : Item{kLoadedUnit, new_random_uuid()};
    batch.push_back(NewFile{parent, bytes(c.name), local(c.name, std::string("inhoud ") + c.name), c.private_copy});
  }
  const auto queued = enqueue_new_files(watched, batch);
  ASSERT_EQ(queued.size(), std::size(cases));
  for (std::size_t i = 0; i < queued.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string content = std::string("inhoud ") + c.name;
    // A refused file keeps its source, taken or not; a queued private copy
    // is moved into the spool, a shared source stays.
    EXPECT_EQ(std::filesystem::exists(batch[i].path), !c.private_copy || !c.parent_known);
    if (!c.parent_known) {
      EXPECT_FALSE(queued[i]);
      continue;
    }
    ASSERT_TRUE(queued[i]) << sync_error_text(queued[i].error());
    const OutboxOp op = test::op_row(db(), *queued[i]);
    EXPECT_EQ(op.content_hash, hash_of(content));
    EXPECT_EQ(op.size, content.size());
    EXPECT_EQ(test::read_file(store().spool_dir() / *op.spool_name), content);
  }
  // Only the shared source is copied; every copy is flushed before the
  // write of the rows flushes the spool directory.
  const std::vector<std::string> calls = recording.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "flush spool directory");
  // Four files but one copy: the private ones are moved, and the shared one keeps its source.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "copy"), 1);
  std::size_t flushed = 0;
  for (const auto& call : calls) {
    std::size_t n = 0;
    // Entries without a number, \"copy\" and \"flush spool directory\", do not match the pattern
    // and add nothing.
    if (std::sscanf(call.c_str(), "flush %zu copies", &n) == 1) flushed += n;
  }
  // Two private files and the shared one. Files that were moved need the flush as much as copied
  // ones, since moving a file does not put its content on disk.
  EXPECT_EQ(flushed, 3u);
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(spool_files().size(), 3u);
}

// Holds the copy of the file named "laatste" until the flush of another copy
// of its batch has begun, for at most a few seconds.
class HeldLastCopyFs final : public test::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  FsResult<FsCopy> copy_new_open_unflushed(const Path& s, const Path& t, std::int64_t ms,
                                           const std::function<FsResult<void>(const FsStat&)>& check) override {
    if (s.filename() == "laatste") {
      std::unique_lock lock(mutex_);
      // wait_for gives up the mutex while it waits, so sync_files_in can raise the counter. It
      // returns the value of the condition, so a timeout is recorded as false and the test fails
      // instead of hanging.
      flushed_first_ = flushing_.wait_for(lock, std::chrono::seconds(5), [&] { return flushes_ > 0; });
    }
    // The lock ended with the block above, so the copying itself holds up no other thread.
    return ForwardingFs::copy_new_open_unflushed(s, t, ms, check);
  }
  std::vector<FsResult<void>> sync_files_in(const Path& d, const std::vector<std::string>& names) override {
    {
      std::lock_guard lock(mutex_);
      // Raised before the flush is passed on, because the held copy waits for a flush to begin and
      // not for it to end.
      ++flushes_;
    }
    flushing_.notify_all();
    return ForwardingFs::sync_files_in(d, names);
  }
  bool flushed_first() {
    std::lock_guard lock(mutex_);
    return flushed_first_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable flushing_;
  int flushes_ = 0;
  bool flushed_first_ = false;
};

TEST_F(OutboxQueueTest, ACopyIsFlushedWhileTheRestOfItsBatchIsCopied) {
  HeldLastCopyFs held(fs_);
  const QueueSite watched{store(), held, site().load_unit_key_ring};
  // The eight files ahead of \"laatste\" supply copies that can be flushed while the last one is
  // held back.
  std::vector<NewFile> batch;
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h", "laatste"})
    batch.push_back(NewFile{root_, bytes(name), local(name, name)});
  for (const auto& queued : enqueue_new_files(watched, batch)) ASSERT_TRUE(queued) << sync_error_text(queued.error());
  // Code that flushed only after copying the whole batch would let the five seconds run out and
  // leave this false.
  EXPECT_TRUE(held.flushed_first());
  EXPECT_EQ(rows(), 9);
}

// Copies are made in parallel: the one that cannot be flushed is found by
// its content.
class UnsyncableCopyFs final : public test::ForwardingFs {
 public:
  UnsyncableCopyFs(std::shared_ptr<SyncFs> inner, std::string content)
      : ForwardingFs(std::move(inner)), content_(std::move(content)) {}
  std::vector<FsResult<void>> sync_files_in(const Path& d, const std::vector<std::string>& names) override {
    // The real flush runs first for all names, and then the result of the matching copy is
    // replaced. Results line up with names by index, so the other copies keep their own outcome.
    auto out = ForwardingFs::sync_files_in(d, names);
    for (std::size_t i = 0; i < names.size(); ++i) {
      // A name in the spool says nothing about the source file, so the content has to identify it.
      if (test::read_file(d / names[i]) == content_) out[i] = tl::unexpected(io_error_from_kind(IoErrorKind::Other));
    }
    return out;
  }

 private:
  std::string content_;
};

TEST_F(OutboxQueueTest, ACopyThatCannotBeFlushedFailsItsFileAloneAndIsRemoved) {
  // The sources below contain their own name, so the content \"b\" picks out the second file.
  UnsyncableCopyFs failing(fs_, "b");
  const QueueSite broken{store(), failing, site().load_unit_key_ring};
  std::vector<NewFile> batch;
  for (const char* name : {"a", "b", "c"}) batch.push_back(NewFile{root_, bytes(name), local(name, name)});
  const auto queued = enqueue_new_files(broken, batch);
  ASSERT_EQ(queued.size(), 3u);
  ASSERT_TRUE(queued[0]);
  ASSERT_FALSE(queued[1]);
  // The flush error reaches the caller unchanged, as the result of that one file.
  EXPECT_EQ(queued[1].error(), io_error_from_kind(IoErrorKind::Other));
  ASSERT_TRUE(queued[2]);
  EXPECT_EQ(rows(), 2);
  std::vector<std::string> kept{*test::op_row(db(), *queued[0]).spool_name, *test::op_row(db(), *queued[2]).spool_name};
  std::sort(kept.begin(), kept.end());
  // Just the copies of the two queued files are left, so the one that failed was removed.
  EXPECT_EQ(spool_files(), kept);
}

// Set for the child process alone. It carries the paths of the database and the folder, and its
// absence makes the child test skip itself.
constexpr const char* kCrashChildVariable = "LOCKWREN_QUEUE_CRASH_CHILD";
constexpr int kCrashBatch = 4;

// Shared by the code that writes the sources and the code that checks the copies after the kill,
// so both expect the same bytes.
std::string crash_content(int i) { return "inhoud van bestand " + std::to_string(i); }

// The killed process: queues a batch into the database named in the
// environment ("database|folder") and is killed just before the commit.
TEST(OutboxQueueCrashChild, QueuesABatchAndIsKilledBeforeItsCommit) {
  const char* spec = std::getenv(kCrashChildVariable);
  // In an ordinary run the variable is not set. Skipping here keeps the kill further down from
  // ending the whole test program.
  if (spec == nullptr) GTEST_SKIP() << "runs as the killed process only";
  const std::vector<std::string> parts = test::split_fields(spec, '|');
  ASSERT_EQ(parts.size(), 2u);
  auto store = test::open_test_store(parts[0], std::make_shared<test::ManualClock>(5'000'000));
  RecordingFs dying(new_sync_fs({std::filesystem::path(parts[1])}).value());
  // From here on the first directory flush kills the process, and that flush belongs to the write
  // of the rows.
  dying.die_at_flush_dir = true;
  // The child makes a ring of its own. It need not match the fixture's, because no row survives
  // whose key would have to be opened.
  const core::FolderKeyRing ring = core::new_folder_key_ring(kLoadedUnit, core::system_random());
  const QueueSite site{*store, dying,
                       [&](const FolderRow&) -> tl::expected<std::optional<core::FolderKeyRing>, SyncError> {
                         return std::optional<core::FolderKeyRing>(ring);
                       }};
  std::vector<NewFile> batch;
  for (int i = 0; i < kCrashBatch; ++i) {
    const std::string name = "f" + std::to_string(i);
    batch.push_back(
        NewFile{{kLoadedUnit, kLoadedRoot}, bytes(name), std::filesystem::path(parts[1]) / "lokaal" / name});
  }
  (void)enqueue_new_files(site, batch);
  // Reached only if the kill did not happen. The child then ends normally, which the parent
  // notices from its status.
  FAIL() << "the batch reached its commit";
}

TEST_F(OutboxQueueTest, AKillBeforeTheBatchCommitsLeavesWholeCopiesAndNoRow) {
  // The parent writes the sources before it starts the child, which just names their paths.
  for (int i = 0; i < kCrashBatch; ++i) local("f" + std::to_string(i), crash_content(i));
  const pid_t child = test::start_test_child("OutboxQueueCrashChild.*",
                                             {{kCrashChildVariable, path().string() + "|" + dir_.path().string()}});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Being ended by SIGKILL sets the intended death apart from a failed assertion or a skipped
  // test, after which the child would exit by itself.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  EXPECT_EQ(rows(), 0);
  // Every copy was flushed before the write began: all are there, whole,
  // and the next start removes them, since no row names them.
  std::vector<std::string> contents;
  for (const auto& name : spool_files()) {
    // The prefix tmp- instead of prep- shows that the copies had already been renamed when the
    // process died.
    EXPECT_TRUE(name.starts_with("tmp-")) << name;
    contents.push_back(test::read_file(store().spool_dir() / name));
  }
  std::sort(contents.begin(), contents.end());
  std::vector<std::string> expected;
  // Built in sorted order, which matches the sorted contents as long as the numbers have one
  // digit; with kCrashBatch above 10, \"10\" would sort before \"2\".
  for (int i = 0; i < kCrashBatch; ++i) expected.push_back(crash_content(i));
  EXPECT_EQ(contents, expected);
  auto cleaned = clean_orphan_spool_files(store(), *fs_);
  ASSERT_TRUE(cleaned) << sync_error_text(cleaned.error());
  // The cleanup reports how many files it removed, here one for each file of the batch.
  EXPECT_EQ(*cleaned, static_cast<std::uint32_t>(kCrashBatch));
  EXPECT_TRUE(spool_files().empty());
}

TEST_F(OutboxQueueTest, NewContentForAQueuedCreationReplacesItInPlace) {
  auto created = enqueue_new_file(site(), root_, bytes("c.txt"), local("c", "oud"));
  ASSERT_TRUE(created);
  const OutboxOp before = test::op_row(db(), *created);
  auto modified = enqueue_modify(site(), {kLoadedUnit, before.node_id}, 0, local("c", "nieuwer"));
  ASSERT_TRUE(modified) << sync_error_text(modified.error());
  // The queued creation takes the new content and keeps its id; no separate Modify is queued for a
  // file that was never sent.
  EXPECT_EQ(*modified, *created);
  const OutboxOp after = test::op_row(db(), *created);
  EXPECT_EQ(after.content_hash, hash_of("nieuwer"));
  // The new content gets a copy under another name, and the check below shows that the earlier
  // copy is gone.
  EXPECT_NE(after.spool_name, before.spool_name);
  EXPECT_EQ(spool_files(), std::vector<std::string>{*after.spool_name});
  EXPECT_EQ(rows(), 1);

  // Once a round took the creation, new content must wait.
  ASSERT_TRUE(db().execute("UPDATE outbox SET state = 2 WHERE op_id = ?1", {*created}));
  auto busy = enqueue_modify(site(), {kLoadedUnit, before.node_id}, 0, local("c", "nog later"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), SyncError(SyncError::Busy{kLoadedUnit}));
  // The refused content leaves nothing behind: the spool still holds just the copy that the
  // creation names.
  EXPECT_EQ(spool_files(), std::vector<std::string>{*after.spool_name});
}

TEST_F(OutboxQueueTest, ModifyOfAKnownFileKeepsItsKeyOnlyWhenCurrent) {
  const Uuid file = test::id_of(0x61);
  test::insert_node(db(), kLoadedUnit, file, kLoadedRoot, 1, false, {}, 4);
  // The two bytes are a placeholder and not a real wrap. The test compares them and never opens
  // them.
  ASSERT_TRUE(
      db().execute("UPDATE nodes SET wrapped_node_key = x'0102', wrap_generation = 1 WHERE node_id = ?1", {file}));
  struct Case {
    const char* name;
    int key_generation;
    bool own_key;
  };
  // The ring is at generation 1. A node key of generation 1 is kept as it is, while one of
  // generation 0 is out of date and must be replaced.
  for (const auto& c : {Case{"current generation", 1, true}, Case{"older generation", 0, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().execute("UPDATE nodes SET key_generation = ?2 WHERE node_id = ?1", {file, c.key_generation}));
    auto op_id = enqueue_modify(site(), {kLoadedUnit, file}, 4, local("m", c.name));
    ASSERT_TRUE(op_id) << sync_error_text(op_id.error());
    const OutboxOp op = test::op_row(db(), *op_id);
    EXPECT_EQ(op.kind, OpKind::Modify);
    EXPECT_EQ(op.base_version, 4u);
    EXPECT_EQ(op.content_hash, hash_of(c.name));
    // Compares two truth values: the stored bytes have to come back for the current key and must
    // not come back for the older one.
    EXPECT_EQ(op.wrapped_node_key == bytes("\x01\x02"), c.own_key);
  }
  auto folder = enqueue_modify(site(), root_, 1, local("m", "x"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), SyncError(SyncError::InvalidName{std::string(kFolderHasNoContentText)}));
  // The node is at version 4, so a change based on version 3 finds no match and gets the same
  // answer as an unknown file.
  auto unknown_version = enqueue_modify(site(), {kLoadedUnit, file}, 3, local("m", "x"));
  ASSERT_FALSE(unknown_version);
  EXPECT_EQ(unknown_version.error(), SyncError(SyncError::NotFound{}));
}

TEST_F(OutboxQueueTest, RepeatedCreationOfTheSameFileIsFoundOnlyWithTheSameContent) {
  auto first = enqueue_new_file(site(), root_, bytes("d.txt"), local("d", "zelfde"));
  ASSERT_TRUE(first);
  // The source has another path but the same parent, name and content, which is enough to
  // recognise the waiting creation.
  auto same = dedup_repeated_create(site(), root_, bytes("d.txt"), local("d2", "zelfde"));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *first);
  auto other = dedup_repeated_create(site(), root_, bytes("d.txt"), local("d3", "andere"));
  ASSERT_TRUE(other);
  // An empty answer is a success: it means that no such creation is waiting, not that the check
  // failed.
  EXPECT_EQ(*other, std::nullopt);
  // A creation whose spool copy is gone does not count as a repeat, even though its row still has
  // the same hash.
  std::filesystem::remove(store().spool_dir() / *test::op_row(db(), *first).spool_name);
  auto copy_gone = dedup_repeated_create(site(), root_, bytes("d.txt"), local("d2", "zelfde"));
  ASSERT_TRUE(copy_gone);
  EXPECT_EQ(*copy_gone, std::nullopt);
}

// A burst of new files is checked in one read, however many files it has;
// each answer is the one the file would get alone.
TEST_F(OutboxQueueTest, ABatchIsCheckedForRepeatedCreationsInOneRead) {
  auto first = enqueue_new_file(site(), root_, bytes("d.txt"), local("d", "zelfde"));
  ASSERT_TRUE(first);
  std::vector<NewFile> files;
  // These forty names match no waiting creation. They take up indexes 0 to 39, so the two files
  // named d.txt are found at 40 and 41.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "n" + std::to_string(i) + ".txt";
    files.push_back(NewFile{root_, bytes(name), local(name, "inhoud " + std::to_string(i))});
  }
  files.push_back(NewFile{root_, bytes("d.txt"), local("d2", "zelfde")});
  files.push_back(NewFile{root_, bytes("d.txt"), local("d3", "andere")});
  files.push_back(NewFile{root_, bytes("weg.txt"), dir_.path() / "lokaal" / "weg.txt"});
  files.push_back(NewFile{{kLoadedUnit, test::id_of(0x7E)}, bytes("x.txt"), local("x", "x")});
  // Counting covers the batch call alone; the single checks in the loop below would add
  // transactions of their own.
  test::start_vm_steps();
  const auto found = dedup_repeated_creates(site(), files);
  test::stop_vm_steps();
  // One transaction for 44 files. A check per file would show up here as a number that grows with
  // the batch.
  EXPECT_EQ(test::transactions_begun(), 1);
  ASSERT_EQ(found.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The single call serves as the yardstick, also for the missing source at index 42 and the
    // unknown parent at 43.
    const auto alone = dedup_repeated_create(site(), files[i].parent, files[i].name, files[i].path);
    EXPECT_EQ(found[i], alone) << i;
  }
  EXPECT_EQ(found[40], *first);
  EXPECT_EQ(found[41], std::nullopt);
  // The last file has an unknown parent, which is an error and not the empty answer for a file
  // that is merely new.
  EXPECT_FALSE(found.back());
}

TEST_F(OutboxQueueTest, RestoreQueuesOnlyTrashedNodesWithoutOneWaiting) {
  const Uuid trashed = test::id_of(0x71);
  test::insert_node(db(), kLoadedUnit, trashed, kLoadedRoot, 1, true);
  auto first = enqueue_restore(site(), {{kLoadedUnit, trashed}, root_});
  ASSERT_TRUE(first);
  // Two items were passed, but the root is not in the trash, so one restore is queued.
  EXPECT_EQ(*first, 1u);
  auto again = enqueue_restore(site(), {{kLoadedUnit, trashed}});
  ASSERT_TRUE(again);
  // The first restore is still waiting, so asking again succeeds with a count of 0 instead of
  // queueing a second one.
  EXPECT_EQ(*again, 0u);
}

TEST_F(OutboxQueueTest, StampAndProgressReadTheRows) {
  auto op_id = enqueue_new_file(site(), root_, bytes("e.txt"), local("e", "abc"));
  ASSERT_TRUE(op_id);
  auto stamp = op_content_stamp(store(), *op_id);
  // The outer value tells whether the read worked, the inner one whether the op has a content
  // stamp; both are needed before the fields can be read.
  ASSERT_TRUE(stamp && *stamp);
  EXPECT_EQ((*stamp)->content_hash, hash_of("abc"));
  EXPECT_EQ((*stamp)->size, 3u);
  auto progress = upload_progress(store(), kLoadedUnit);
  ASSERT_TRUE(progress);
  ASSERT_EQ(progress->size(), 1u);
  EXPECT_EQ((*progress)[0].op_id, *op_id);
  // Nothing has been uploaded yet, and the op is still listed, with zero blocks.
  EXPECT_EQ((*progress)[0].recorded_blocks, 0u);
  auto hashed = hash_local_file(*fs_, local("h", "abc"));
  ASSERT_TRUE(hashed);
  // Hashing a local file gives the same value as queueing it, so the two can be compared to see
  // whether the content differs.
  EXPECT_EQ(*hashed, hash_of("abc"));
}

}  // namespace
}  // namespace lockwren::sync::outbox_queue_test
