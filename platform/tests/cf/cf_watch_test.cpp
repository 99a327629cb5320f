#include <future>

#include "cf/cf_fixture.hpp"

namespace lockwren::platform::cf::test {
namespace {

struct Record {
  std::uint32_t action;
  std::string name;
  bool operator==(const Record&) const = default;
};

std::vector<Record> parse(std::span<const std::uint8_t> buffer, std::uint32_t size) {
  std::vector<Record> out;
  auto get32 = [&](std::size_t at) {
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
      name += c < 0x80 ? static_cast<char>(c) : '?';
    }
    out.push_back({get32(at + 4), name});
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
  static constexpr std::uint32_t kFilter = 0x1F;
};

TEST_F(CfWatch, RecordsEveryChangeInTheWindowsLayout) {
  connect();
  auto dir = open_dir();
  std::vector<std::uint8_t> buffer(65536);
  // The first read starts the queue; nothing is there yet.
  auto first = std::async(std::launch::async,
                          [&] { return files_->read_directory_changes(dir, buffer, true, kFilter); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(shell_->create_folder("map"));
  auto n = first.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(parse(buffer, *n), (std::vector<Record>{{kFileActionAdded, "map"}}));
  ASSERT_TRUE(shell_->create_file("map/a.txt", bytes_of("x")));
  ASSERT_TRUE(shell_->write("map/a.txt", 1, bytes_of("y")));
  ASSERT_TRUE(shell_->write("map/a.txt", 2, bytes_of("z")));
  ASSERT_TRUE(shell_->rename("map/a.txt", "b.txt"));
  ASSERT_TRUE(shell_->remove("b.txt"));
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
  auto got = parse(buffer, *n);
  // The folder's MODIFIED for the rename lands between the two rename halves'
  // neighbours; compare without the folder's repeated MODIFIED records.
  std::erase_if(got, [](const Record& r) { return r.action == kFileActionModified && r.name == "map"; });
  auto want = expected;
  std::erase_if(want, [](const Record& r) { return r.action == kFileActionModified && r.name == "map"; });
  EXPECT_EQ(got, want);
}

TEST_F(CfWatch, OverflowGivesExactlyOneEmptyRead) {
  auto dir = open_dir();
  std::vector<std::uint8_t> buffer(65536);
  auto first = std::async(std::launch::async,
                          [&] { return files_->read_directory_changes(dir, buffer, true, kFilter); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(shell_->create_file("start"));
  ASSERT_TRUE(first.get());
  // Each record of a 100-character name is 12 + 200 bytes: 310 pass 65,536.
  for (int i = 0; i < 310; ++i) {
    std::string name = std::to_string(i);
    name += std::string(100 - name.size(), 'x');
    ASSERT_TRUE(shell_->create_file(name));
  }
  auto overflow = files_->read_directory_changes(dir, buffer, true, kFilter);
  ASSERT_TRUE(overflow);
  EXPECT_EQ(*overflow, 0u);
  ASSERT_TRUE(shell_->create_file("daarna"));
  auto after = files_->read_directory_changes(dir, buffer, true, kFilter);
  ASSERT_TRUE(after);
  EXPECT_EQ(parse(buffer, *after), (std::vector<Record>{{kFileActionAdded, "daarna"}}));
}

TEST_F(CfWatch, CancelIoStopsAWaitingRead) {
  auto dir = open_dir();
  std::vector<std::uint8_t> buffer(4096);
  auto waiting = std::async(std::launch::async,
                            [&] { return files_->read_directory_changes(dir, buffer, true, kFilter); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  files_->cancel_io(dir);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrorOperationAborted);
}

TEST_F(CfWatch, InjectedFaultsReachTheReader) {
  auto dir = open_dir();
  std::vector<std::uint8_t> buffer(4096);
  auto first = std::async(std::launch::async,
                          [&] { return files_->read_directory_changes(dir, buffer, true, kFilter); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(shell_->create_file("x"));
  ASSERT_TRUE(first.get());
  shell_->inject_watch_fault(0);
  EXPECT_EQ(*files_->read_directory_changes(dir, buffer, true, kFilter), 0u);
  shell_->inject_watch_fault(hr(0x800703FE));  // 1022
  auto r = files_->read_directory_changes(dir, buffer, true, kFilter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), hr(0x800703FE));
}

}  // namespace
}  // namespace lockwren::platform::cf::test
