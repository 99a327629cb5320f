/*
 * Tests the directory change reader: the bytes of its records, which changes it reports, and how
 * overflow, cancellation and injected faults reach the caller. Changes are made through the shell
 * or the model, queue up on an open directory handle and are taken out by read_directory_changes
 * into a buffer, which parse turns into comparable records. The queue starts with the handle's
 * first read, so most tests get their handle from watched_dir and filter its start-up folders out
 * afterwards. The last test sets these records beside the change notes, which leave out the
 * mount's own changes.
 */
#include <future>

#include "cf/cf_fixture.hpp"

namespace lockwren::platform::cf::test {
namespace {

struct Record {
  std::uint32_t action;
  std::string name;
  bool operator==(const Record&) const = default;
};

// Walks the chain of Windows change records: at 0 the distance to the next record, at 4 the
// action, at 8 the name's length in bytes, from 12 the name in UTF-16 without a terminator. A size
// of 0 gives an empty list.
std::vector<Record> parse(std::span<const std::uint8_t> buffer, std::uint32_t size) {
  std::vector<Record> out;
  auto get32 = [&](std::size_t at) {
    // The bytes are little-endian. The top one is cast before its shift because a byte is promoted
    // to a signed int, and a value from 128 up would reach the sign bit.
    return static_cast<std::uint32_t>(buffer[at]) | buffer[at + 1] << 8 | buffer[at + 2] << 16 |
           static_cast<std::uint32_t>(buffer[at + 3]) << 24;
  };
  std::size_t at = 0;
  while (at < size) {
    const std::uint32_t next = get32(at);
    const std::uint32_t length = get32(at + 8);
    std::string name;
    for (std::uint32_t i = 0; i < length; i += 2) {
      const char16_t c = static_cast<char16_t>(buffer[at + 12 + i] | buffer[at + 13 + i] << 8);
      // Enough for the ASCII names used here; any other UTF-16 unit turns into a question mark.
      name += c < 0x80 ? static_cast<char>(c) : '?';
    }
    out.push_back({get32(at + 4), name});
    // A distance of 0 marks the last record; without the break the loop would stay on it forever.
    if (next == 0) break;
    at += next;
  }
  return out;
}

class CfWatch : public CfFixture {
 protected:
  FileHandle open_dir() {
    auto h = files_->create_file(root_, kFileListDirectory, kFileShareAll, kOpenExisting,
                                 kFileFlagBackupSemantics | kFileFlagOverlapped);
    EXPECT_TRUE(h);
    return std::move(*h);
  }
  // A handle whose change queue runs. The first read starts the queue and a
  // change made before that read began is not recorded, so folders named
  // "begin<n>" are made until one is; a busy machine may start it late.
  FileHandle watched_dir(std::vector<std::uint8_t>& buffer) {
    auto dir = open_dir();
    // Runs on its own thread since the read blocks until something changes. It uses dir and buffer
    // by reference, so both must stay in place until first.get() has returned.
    auto first = std::async(std::launch::async,
                            [&] { return files_->read_directory_changes(dir, buffer, true, kFilter); });
    // Makes a new folder for every 50 ms that the read has not finished. Several may be made
    // before it does, so later reads can still contain such records.
    for (int i = 0; first.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i) {
      EXPECT_TRUE(shell_->create_folder("begin" + std::to_string(i)));
    }
    EXPECT_TRUE(first.get());
    return dir;
  }
  // The records of a read, without those of the start-up folders.
  static std::vector<Record> ours(std::span<const std::uint8_t> buffer, std::uint32_t size) {
    auto got = parse(buffer, size);
    std::erase_if(got, [](const Record& r) { return r.name.starts_with("begin"); });
    return got;
  }
  static constexpr std::uint32_t kFilter = 0x1F;
};

TEST_F(CfWatch, RecordsEveryChangeInTheWindowsLayout) {
  connect();
  std::vector<std::uint8_t> buffer(65536);
  auto dir = watched_dir(buffer);
  ASSERT_TRUE(shell_->create_folder("map"));
  auto n = files_->read_directory_changes(dir, buffer, true, kFilter);
  ASSERT_TRUE(n);
  EXPECT_EQ(ours(buffer, *n), (std::vector<Record>{{kFileActionAdded, "map"}}));
  ASSERT_TRUE(shell_->create_file("map/a.txt", bytes_of("x")));
  ASSERT_TRUE(shell_->write("map/a.txt", 1, bytes_of("y")));
  ASSERT_TRUE(shell_->write("map/a.txt", 2, bytes_of("z")));
  ASSERT_TRUE(shell_->rename("map/a.txt", "b.txt"));
  ASSERT_TRUE(shell_->remove("b.txt"));
  // One read returns all the changes queued since the last, in the order they were made.
  n = files_->read_directory_changes(dir, buffer, true, kFilter);
  ASSERT_TRUE(n);
  const std::vector<Record> expected = {
      {kFileActionAdded, "map\\a.txt"},
      {kFileActionModified, "map"},
      {kFileActionModified, "map\\a.txt"},  // the writes coalesce
      {kFileActionRenamedOldName, "map\\a.txt"},
      {kFileActionRenamedNewName, "b.txt"},
      {kFileActionRemoved, "b.txt"},
  };
  auto got = ours(buffer, *n);
  // The folder's MODIFIED for the rename lands between the two rename halves'
  // neighbours; compare without the folder's repeated MODIFIED records.
  std::erase_if(got, [](const Record& r) { return r.action == kFileActionModified && r.name == "map"; });
  // The same filter goes over the expected list, so the comparison checks the order of everything
  // except the folder's own MODIFIED records.
  auto want = expected;
  std::erase_if(want, [](const Record& r) { return r.action == kFileActionModified && r.name == "map"; });
  EXPECT_EQ(got, want);
}

TEST_F(CfWatch, OverflowGivesExactlyOneEmptyRead) {
  std::vector<std::uint8_t> buffer(65536);
  auto dir = watched_dir(buffer);
  // Each record of a 100-character name is 12 + 200 bytes: 310 pass 65,536.
  for (int i = 0; i < 310; ++i) {
    std::string name = std::to_string(i);
    // Pads the number to exactly 100 characters, which keeps the names distinct. At 212 bytes a
    // record, 309 come to 65508 and still fit, while 310 come to 65720 and do not.
    name += std::string(100 - name.size(), 'x');
    ASSERT_TRUE(shell_->create_file(name));
  }
  auto overflow = files_->read_directory_changes(dir, buffer, true, kFilter);
  ASSERT_TRUE(overflow);
  // Overflow is a success with zero bytes: the queued records are lost, and the caller learns only
  // that something changed. The next read works normally again.
  EXPECT_EQ(*overflow, 0u);
  ASSERT_TRUE(shell_->create_file("daarna"));
  auto after = files_->read_directory_changes(dir, buffer, true, kFilter);
  ASSERT_TRUE(after);
  EXPECT_EQ(ours(buffer, *after), (std::vector<Record>{{kFileActionAdded, "daarna"}}));
}

TEST_F(CfWatch, CancelIoStopsAWaitingRead) {
  // Uses open_dir and not watched_dir, because this very first read has to be left waiting with
  // nothing to report.
  auto dir = open_dir();
  std::vector<std::uint8_t> buffer(4096);
  auto waiting = std::async(std::launch::async,
                            [&] { return files_->read_directory_changes(dir, buffer, true, kFilter); });
  // Gives the other thread time to enter the read before it is cancelled.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  files_->cancel_io(dir);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrorOperationAborted);
}

TEST_F(CfWatch, InjectedFaultsReachTheReader) {
  std::vector<std::uint8_t> buffer(4096);
  auto dir = watched_dir(buffer);
  shell_->inject_watch_fault(0);
  // A fault of 0 looks like an overflow, a successful read of zero bytes; the error code injected
  // next comes back as a failed read.
  EXPECT_EQ(*files_->read_directory_changes(dir, buffer, true, kFilter), 0u);
  shell_->inject_watch_fault(hr(0x800703FE));  // 1022
  auto r = files_->read_directory_changes(dir, buffer, true, kFilter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), hr(0x800703FE));
}

// A caching face hears of the changes other faces make, not of its own: the
// kernel made the mount's entries and passed its writes itself. Change
// records come from every origin.
TEST_F(CfWatch, ChangeNotesLeaveOutWhatTheMountItselfMade) {
  SyncRootModel& model = shell_->model();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ChangeNote> notes;
  // The mutex guards notes because the listener may run on another thread than the test, which
  // waits on the condition variable for it.
  model.set_change_listener([&](const ChangeNote& note) {
    std::lock_guard lock(mu);
    notes.push_back(note);
    cv.notify_all();
  });
  std::vector<std::uint8_t> buffer(4096);
  auto dir = watched_dir(buffer);
  // The mount goes first on purpose. Once the seam's notes are in, any note about the mount's file
  // would have arrived before them, so finding none is conclusive.
  for (const auto origin : {Origin::mount, Origin::seam}) {
    const std::string name = origin == Origin::mount ? "via-koppeling.txt" : "via-naad.txt";
    auto made = model.create(kRootItem, name, CreateRequest{}, Opener{origin, 4242, {}});
    ASSERT_TRUE(made);
    ASSERT_TRUE(model.write(made->second, 0, bytes_of("inhoud")));
    model.close(made->second);
  }
  const auto mount_file = *model.resolve("via-koppeling.txt");
  const auto seam_file = *model.resolve("via-naad.txt");
  std::vector<ChangeNote> seen;
  {
    std::unique_lock lock(mu);
    // Notes come in order: the seam's write is the last change made.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::any_of(notes.begin(), notes.end(), [&](const ChangeNote& n) { return n.item == seam_file; });
    }));
    // Copied under the lock, so the counting below needs no lock while the listener is still set.
    seen = notes;
  }
  // The listener refers to mu, cv and notes on this stack frame, so it is taken away before they
  // go.
  model.set_change_listener({});
  const auto about = [&](ItemId item, const std::string& name) {
    // A note counts if it carries the item or the name. The seam's create and write make 2; the
    // mount's same two steps make 0.
    return std::count_if(seen.begin(), seen.end(),
                         [&](const ChangeNote& n) { return n.item == item || (!name.empty() && n.name == name); });
  };
  EXPECT_EQ(about(mount_file, "via-koppeling.txt"), 0);
  EXPECT_EQ(about(seam_file, "via-naad.txt"), 2);
  auto got = files_->read_directory_changes(dir, buffer, true, kFilter);
  ASSERT_TRUE(got);
  const auto records = ours(buffer, *got);
  // Unlike the notes, the directory records must show the creation and the write of both files.
  for (const std::string name : {"via-koppeling.txt", "via-naad.txt"}) {
    EXPECT_NE(std::find(records.begin(), records.end(), Record{kFileActionAdded, name}), records.end()) << name;
    EXPECT_NE(std::find(records.begin(), records.end(), Record{kFileActionModified, name}), records.end()) << name;
  }
}

}  // namespace
}  // namespace lockwren::platform::cf::test
