// The mounted face end to end: ordinary tools in child processes against a
// sync root over the real model, served by an echo provider.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <lockwren/platform/cf/fuse_front.hpp>
#include <lockwren/platform/desktop_shell.hpp>

#include "cf/fuse_echo_provider.hpp"
#include "cf/fuse_test_support.hpp"

namespace lockwren::platform::cf {
namespace {

namespace fs = std::filesystem;
using test::FuseEchoProvider;
using test::run_tool;

// 10 << 20 is 10485760, the size that the `ls` and `stat` checks below look for as text.
constexpr std::int64_t kTenMiB = 10 << 20;

// A file that can't be opened reads as an empty string, the same as an empty file, so a failed
// comparison may also mean that the file is missing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process id and the test's name keep concurrent runs apart. A child process would therefore
// compute another folder, which is why the killed host gets its folder through the environment.
// Call it only while a test runs: current_test_info() is null otherwise.
fs::path test_dir(std::string_view kind) {
  return fs::temp_directory_path() / ("lockwren-fuse-" + std::string(kind) + "-" + std::to_string(::getpid()) + "-" +
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// Gives each test its own folder with three parts: "data" for the model's stores, "Lockwren" for
// the mount and "bron" for the source files. SetUp doesn't mount. A test calls connect() itself,
// so it can first put things in the bare root or let another process be the host.
class FuseFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LOCKWREN_REQUIRE_FUSE();
    dir_ = test_dir("front");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    provider_.reset();  // unmounts before anything below the root is removed
    // TearDown also runs when SetUp ended early, with dir_ still empty. root() would then be the
    // relative path "Lockwren" in the working directory, which must not be touched. A mount left
    // by a killed host has to go before remove_all walks the tree.
    if (!dir_.empty()) {
      (void)clear_stale_mount(root());
      fs::remove_all(dir_);
    }
  }

  // Connects with the mount; false (and the test ended) without FUSE.
  bool connect() {
    // ServesUntilKilled spells out the same three paths for its own provider. Change them
    // together, or the test that kills it no longer reconnects to the same stores.
    provider_ = std::make_unique<FuseEchoProvider>(dir_ / "data", root(), dir_ / "bron");
    const auto connected = provider_->connect();
    if (!connected && connected.error() == kErrorNotSupported) {
      // A gtest skip or fatal failure returns without a value, which a function returning bool
      // can't do. The lambda gives the macro a void function to return from; the `return false`
      // after it then ends the caller's test.
      [&] { LOCKWREN_FUSE_UNAVAILABLE(); }();
      return false;
    }
    EXPECT_TRUE(connected) << std::hex << connected.error();
    return static_cast<bool>(connected);
  }

  fs::path root() const { return dir_ / "Lockwren"; }
  // For tools in child processes and for calls on the seam. Ordinary file calls on such a path
  // from this process are refused while it serves the mount, see
  // ARequestFromTheOwnProcessIsRefused.
  std::string at(std::string_view relative) const { return (root() / relative).string(); }
  // Asks the model directly and not through the mount, so this process may call it while
  // connected. An unknown name records a failure and goes on with id 0 and, if that has no state,
  // a default ItemState, so an empty result isn't dereferenced.
  ItemState state_of(std::string_view relative) {
    const auto id = provider_->model().resolve(relative);
    EXPECT_TRUE(id) << relative;
    const auto state = provider_->model().state(id ? *id : 0);
    EXPECT_TRUE(state) << relative;
    return state ? *state : ItemState{};
  }

  fs::path dir_;
  std::unique_ptr<FuseEchoProvider> provider_;
};

TEST_F(FuseFrontTest, ListingShowsLogicalSizesAndCatHydrates) {
  if (!connect()) return;
  ASSERT_TRUE(provider_->place("Groot.bin", "groot", kTenMiB, 'g'));
  ASSERT_TRUE(provider_->place("klein.txt", "klein", 5, 'k'));

  const auto listing = run_tool({"ls", "-l", root().string()});
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_NE(listing.out.find(" 10485760 "), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("Groot.bin"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find(" 5 "), std::string::npos) << listing.out;
  // The logical size is there while no block is allocated: listing and stat must work on the
  // dehydrated file, without the fetch that the next check rules out.
  const auto blocks = run_tool({"stat", "-c", "%s %b", at("Groot.bin")});
  EXPECT_EQ(blocks.out, "10485760 0\n");
  EXPECT_EQ(provider_->fetches.load(), 0);

  const auto cat = run_tool({"cat", at("Groot.bin")});
  ASSERT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, read_file(dir_ / "bron" / "groot"));
  // One callback has to cover the whole file, however many reads `cat` makes. serve() answers it
  // in pieces of at most 1 MiB, so at least ten transfers belong to this one fetch.
  EXPECT_EQ(provider_->fetches.load(), 1);
  const ItemState after = state_of("Groot.bin");
  EXPECT_TRUE(after.hydrated);
  EXPECT_TRUE(after.in_sync);
  const auto words = run_tool({"getfattr", "--only-values", "-n", std::string(kStateAttribute), at("Groot.bin")});
  EXPECT_EQ(words.out, "placeholder,in-sync,hydrated") << words.err;
  // Read again from the content file: no second fetch.
  EXPECT_EQ(run_tool({"cat", at("klein.txt")}).out, "kkkkk");
  EXPECT_EQ(run_tool({"cat", at("Groot.bin")}).out.size(), static_cast<std::size_t>(kTenMiB));
  // One fetch for Groot.bin and one for klein.txt; the second `cat` of Groot.bin added none.
  EXPECT_EQ(provider_->fetches.load(), 2);
}

TEST_F(FuseFrontTest, RemovingAPlaceholderAsksFirstAndAVetoRefusesIt) {
  if (!connect()) return;
  struct Case {
    const char* name;
    NtStatus verdict;
    bool removed;
    const char* error;
  };
  // The provider's counter isn't reset between cases, so the expected value is a running total: 1
  // after the refused file, 2 after the allowed one.
  int asked = 0;
  for (const Case& c : {Case{"geweigerd.txt", kStatusCloudFileAccessDenied, false, "Permission denied"},
                        Case{"toegestaan.txt", kStatusSuccess, true, ""}}) {
    ASSERT_TRUE(provider_->place(c.name, c.name, 3));
    // on_callback reads the verdict at the moment it is asked, so it must be set before `rm`
    // starts.
    provider_->delete_verdict = c.verdict;
    const auto rm = run_tool({"rm", at(c.name)});
    EXPECT_EQ(provider_->deletes_asked.load(), ++asked) << c.name;
    EXPECT_EQ(rm.status == 0, c.removed) << rm.err;
    // find("") gives 0, so for the allowed case this holds whatever `rm` printed; only the refused
    // case tests the message.
    EXPECT_NE(rm.err.find(c.error), std::string::npos) << rm.err;
    EXPECT_EQ(provider_->model().resolve(c.name).has_value(), !c.removed);
    EXPECT_EQ(run_tool({"stat", at(c.name)}).status == 0, !c.removed);
  }
  // A refused file is still whole.
  EXPECT_EQ(run_tool({"cat", at("geweigerd.txt")}).out, "xxx");
  // A plain file is removed without asking.
  ASSERT_EQ(run_tool({"touch", at("gewoon.txt")}).status, 0);
  EXPECT_EQ(run_tool({"rm", at("gewoon.txt")}).status, 0);
  EXPECT_EQ(provider_->deletes_asked.load(), asked);
  EXPECT_FALSE(provider_->model().resolve("gewoon.txt").has_value());
}

// Hidden system children don't stop `rmdir`, a visible one does. With a visible child the provider
// must not be asked at all, since the folder can't go anyway.
TEST_F(FuseFrontTest, RemovingAFolderWithOnlyHiddenChildrenAsksAboutTheFolderFirst) {
  if (!connect()) return;
  struct Case {
    const char* folder;
    NtStatus verdict;
    bool visible_child;
    bool removed;
    // How many questions this case adds, not the total: 1, 1 and 0 make the running total 1, 2 and
    // 2.
    int asked;
    const char* error;
  };
  constexpr std::uint32_t kHiddenSystem = kFileAttributeHidden | kFileAttributeSystem;
  int asked = 0;
  for (const Case& c : {Case{"Toegestaan", kStatusSuccess, false, true, 1, ""},
                        Case{"Geweigerd", kStatusCloudFileAccessDenied, false, false, 1, "Permission denied"},
                        Case{"Zichtbaar", kStatusSuccess, true, false, 0, "Directory not empty"}}) {
    PlaceholderCreateInfo info;
    info.relative_file_name = c.folder;
    info.fs_metadata.basic_info.file_attributes = kFileAttributeDirectory;
    info.file_identity.assign(c.folder, c.folder + std::string_view(c.folder).size());
    info.flags = kCfPlaceholderCreateFlagMarkInSync | kCfPlaceholderCreateFlagDisableOnDemandPopulation;
    std::vector<PlaceholderCreateInfo> infos{std::move(info)};
    std::uint32_t processed = 0;
    ASSERT_TRUE(provider_->files().create_placeholders(root().string(), infos, kCfCreateFlagNone, &processed));
    // The call as a whole and each entry report separately, so both are checked.
    ASSERT_EQ(infos[0].result, kSOk);
    const auto folder = provider_->model().resolve(c.folder);
    ASSERT_TRUE(folder);
    // Made through the model because the attributes have to be hidden and system from the start.
    // The result pairs the new item with an open handle.
    const auto ini = provider_->model().create(*folder, "desktop.ini", CreateRequest{.attributes = kHiddenSystem},
                                               Opener{});
    ASSERT_TRUE(ini);
    // Closed before `rmdir`, so that no open file in the folder plays a part in the outcome.
    provider_->model().close(ini->second);
    if (c.visible_child) {
      ASSERT_EQ(run_tool({"touch", at(std::string(c.folder) + "/zie.txt")}).status, 0);
    }
    provider_->delete_verdict = c.verdict;

    const auto rm = run_tool({"rmdir", at(c.folder)});
    EXPECT_EQ(rm.status == 0, c.removed) << c.folder << rm.err;
    EXPECT_NE(rm.err.find(c.error), std::string::npos) << rm.err;
    asked += c.asked;
    EXPECT_EQ(provider_->deletes_asked.load(), asked) << c.folder;
    EXPECT_EQ(run_tool({"test", "-d", at(c.folder)}).status == 0, !c.removed) << c.folder;
    // A refused folder keeps its hidden children.
    EXPECT_EQ(provider_->model().resolve(std::string(c.folder) + "/desktop.ini").has_value(), !c.removed) << c.folder;
  }
}

// A folder too: `mv` takes the other spelling for a folder to move into.
TEST_F(FuseFrontTest, CaseOnlyMoveReachesTheModelAsARename) {
  if (!connect()) return;
  ASSERT_TRUE(provider_->place("Foo", "foo-inhoud", 4));
  PlaceholderCreateInfo folder;
  folder.relative_file_name = "Map";
  folder.fs_metadata.basic_info.file_attributes = kFileAttributeDirectory;
  folder.file_identity.assign({'M', 'a', 'p'});
  folder.flags = kCfPlaceholderCreateFlagMarkInSync | kCfPlaceholderCreateFlagDisableOnDemandPopulation;
  std::vector<PlaceholderCreateInfo> infos{std::move(folder)};
  std::uint32_t processed = 0;
  ASSERT_TRUE(provider_->files().create_placeholders(root().string(), infos, kCfCreateFlagNone, &processed));
  ASSERT_EQ(infos[0].result, kSOk);
  struct Case {
    const char* from;
    const char* to;
  };
  std::size_t renamed = 0;
  for (const Case& c : {Case{"Map", "map"}, Case{"Foo", "foo"}}) {
    const ItemState before = state_of(c.from);
    const auto mv = run_tool({"mv", at(c.from), at(c.to)});
    ASSERT_EQ(mv.status, 0) << c.from << mv.err;
    {
      // The provider appends to `renames` from its callback under this mutex. The expected paths
      // also show that the folder was renamed to "map" and not moved to "map/Map".
      std::lock_guard lock(provider_->mutex);
      ASSERT_EQ(provider_->renames.size(), ++renamed) << c.from;
      EXPECT_EQ(provider_->renames.back().first, at(c.from));
      EXPECT_EQ(provider_->renames.back().second, at(c.to));
    }
    const ItemState after = state_of(c.to);
    // Lookup ignores case, so finding c.to proves nothing by itself. The same id shows that the
    // item was kept, and the stored name that its spelling changed.
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(after.name, c.to);
  }
  const auto listing = run_tool({"ls", root().string()});
  // The exact listing also rules out a second entry under the old spelling.
  EXPECT_EQ(listing.out, "foo\nmap\n");
  // Both spellings still reach the one item.
  EXPECT_EQ(run_tool({"cat", at("FOO")}).out, "xxxx");
}

TEST_F(FuseFrontTest, ThePinAttributeReadsAndSetsThePin) {
  if (!connect()) return;
  ASSERT_TRUE(provider_->place("vast.txt", "vast", 3));
  const std::string pin(kPinAttribute);
  EXPECT_EQ(run_tool({"getfattr", "--only-values", "-n", pin, at("vast.txt")}).out, "none");
  // Each word is checked on both sides: in the model's state after `setfattr`, and as text read
  // back through the mount. The last row returns the pin to where it began.
  for (const auto& [word, value] : {std::pair{"pinned", kCfPinStatePinned}, std::pair{"unpinned", kCfPinStateUnpinned},
                                    std::pair{"none", kCfPinStateUnspecified}}) {
    const auto set = run_tool({"setfattr", "-n", pin, "-v", word, at("vast.txt")});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(state_of("vast.txt").pin, value) << word;
    EXPECT_EQ(run_tool({"getfattr", "--only-values", "-n", pin, at("vast.txt")}).out, word);
  }
  // Three refusals: a word that is no pin state, a write to the state attribute, and a name that
  // isn't ours.
  EXPECT_NE(run_tool({"setfattr", "-n", pin, "-v", "soms", at("vast.txt")}).status, 0);
  EXPECT_NE(run_tool({"setfattr", "-n", std::string(kStateAttribute), "-v", "x", at("vast.txt")}).status, 0);
  EXPECT_NE(run_tool({"setfattr", "-n", "user.anders", "-v", "x", at("vast.txt")}).status, 0);
  // Names other than ours are not supported, as opposed to merely absent.
  const auto other = run_tool({"getfattr", "-n", "user.anders", at("vast.txt")});
  EXPECT_NE(other.status, 0);
  EXPECT_NE(other.err.find("Operation not supported"), std::string::npos) << other.err;
}

// This process serves the mount, so a request of its own would have it wait for itself. It gets
// EDEADLK instead, while the same `stat` from a child succeeds.
TEST_F(FuseFrontTest, ARequestFromTheOwnProcessIsRefused) {
  if (!connect()) return;
  ASSERT_TRUE(provider_->place("eigen.txt", "eigen", 3));
  struct stat st {};
  EXPECT_NE(::stat(at("eigen.txt").c_str(), &st), 0);
  EXPECT_EQ(errno, EDEADLK);
  EXPECT_EQ(run_tool({"stat", at("eigen.txt")}).status, 0);
}

// The file manager is another process: the folder opens although this
// process may not look at its own mount.
TEST_F(FuseFrontTest, TheOwnMountOpensInTheFileManager) {
  if (!connect()) return;
  const fs::path record = dir_ / "geopend";
  const fs::path program = dir_ / "opener";
  // The listing goes to a .tmp file that is then renamed, so once `record` exists it is complete
  // and the wait below can't catch it half written.
  std::ofstream(program) << "#!/bin/sh\nls \"$1\" > '" << record.string() << ".tmp' && mv '" << record.string()
                         << ".tmp' '" << record.string() << "'\n";
  ::chmod(program.c_str(), 0700);
  ASSERT_TRUE(provider_->place("open.txt", "open", 3));
  std::ostringstream logged;
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("opener", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged)));
  const bool opened = open_folder(root(), program);
  // Restored before the first assertion that can leave the test: otherwise the default logger
  // would keep a sink on `logged` after that stream is gone.
  spdlog::set_default_logger(previous);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(test::eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(read_file(record), "open.txt\n");
  // Opening looks at the mount table, never into its own mount.
  EXPECT_EQ(logged.str(), "");
}

TEST_F(FuseFrontTest, ChangesMadeThroughTheSeamAreSeenAtOnce) {
  if (!connect()) return;
  ASSERT_TRUE(provider_->place("blad.txt", "blad", 4096 * 3, 'b'));
  ASSERT_EQ(run_tool({"cat", at("blad.txt")}).out.size(), 4096u * 3);
  // 3 * 4096 is 12288 bytes, or 24 blocks of 512.
  EXPECT_EQ(run_tool({"stat", "-c", "%b", at("blad.txt")}).out, "24\n");
  // Dehydrated by the provider: no cached page or attribute outlives it.
  auto handle = provider_->files().create_file(at("blad.txt"), kFileReadAttributes, kFileShareAll, kOpenExisting, 0);
  ASSERT_TRUE(handle);
  // Offset 0 with length -1 takes the whole file, so the block count must fall to 0.
  ASSERT_TRUE(provider_->files().dehydrate_placeholder(*handle, 0, -1, 0));
  handle->close();
  ASSERT_TRUE(test::eventually(
      [&] {
        return run_tool({"stat", "-c", "%b", at("blad.txt")}).out == "0\n";
      },
      std::chrono::milliseconds(500)));
  // Counted from here, since the first `cat` already fetched once. Exactly one more fetch shows
  // that the bytes came from the provider again and not from a cache.
  const int before = provider_->fetches.load();
  EXPECT_EQ(run_tool({"cat", at("blad.txt")}).out, std::string(4096 * 3, 'b'));
  EXPECT_EQ(provider_->fetches.load(), before + 1);
  // A name the kernel was just told is missing appears as soon as it is placed.
  EXPECT_NE(run_tool({"stat", at("nieuw.txt")}).status, 0);
  ASSERT_TRUE(provider_->place("nieuw.txt", "nieuw", 2));
  // No waiting here: a remembered "missing" answer from the `stat` above would make this fail.
  EXPECT_EQ(run_tool({"cat", at("nieuw.txt")}).out, "xx");
}

TEST_F(FuseFrontTest, WritesReachTheModelAndClearInSync) {
  if (!connect()) return;
  ASSERT_TRUE(provider_->place("notities.txt", "notities", 3, 'n'));
  EXPECT_TRUE(state_of("notities.txt").in_sync);
  // The path is passed as $0, so the shell doesn't parse it as part of the script. The append
  // starts on a dehydrated file: 3 old bytes and 5 new ones make 8, and the old ones must still be
  // there.
  const auto append = run_tool({"sh", "-c", "printf erbij >> \"$0\"", at("notities.txt")});
  ASSERT_EQ(append.status, 0) << append.err;
  const ItemState after = state_of("notities.txt");
  EXPECT_FALSE(after.in_sync);
  EXPECT_EQ(after.size, 8);
  EXPECT_EQ(run_tool({"cat", at("notities.txt")}).out, "nnnerbij");
  // A new file through the mount is a plain item.
  ASSERT_EQ(run_tool({"sh", "-c", "printf hallo > \"$0\"", at("Nieuw.txt")}).status, 0);
  // Looked up in another case on purpose; the name must keep the spelling it was created with.
  const ItemState plain = state_of("nieuw.txt");
  EXPECT_FALSE(plain.placeholder);
  EXPECT_EQ(plain.name, "Nieuw.txt");
  EXPECT_EQ(plain.size, 5);
}

TEST_F(FuseFrontTest, DisconnectUnmounts) {
  if (!connect()) return;
  ASSERT_TRUE(provider_->place("blijft.txt", "blijft", 3));
  EXPECT_EQ(run_tool({"stat", "-f", "-c", "%T", root().string()}).out, "fuseblk\n");
  provider_->disconnect();
  EXPECT_NE(run_tool({"stat", "-f", "-c", "%T", root().string()}).out, "fuseblk\n");
  // This process may look at the path itself now that the mount is gone. What is left is the
  // underlying folder, in which the placeholder doesn't appear.
  EXPECT_FALSE(fs::exists(root() / "blijft.txt"));
}

TEST_F(FuseFrontTest, StrayEntriesInTheUnmountedFolderAreImported) {
  // All of this is made before connect(), so it lies in the bare folder that the mount will cover.
  fs::create_directories(root() / "map");
  std::ofstream(root() / "los.txt") << "los";
  std::ofstream(root() / "map" / "binnen.txt") << "binnen";
  fs::create_symlink("/etc/hostname", root() / "koppeling");
  fs::create_symlink("/etc/hostname", root() / "map" / "ook-koppeling");
  if (!connect()) return;
  EXPECT_EQ(run_tool({"cat", at("los.txt")}).out, "los");
  EXPECT_EQ(run_tool({"cat", at("map/binnen.txt")}).out, "binnen");
  EXPECT_FALSE(state_of("los.txt").placeholder);
  // Symlinks aren't taken into the model. They are set aside in one folder next to the root, at
  // the same relative place, so "map/ook-koppeling" keeps its "map".
  EXPECT_FALSE(provider_->model().resolve("koppeling").has_value());
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with("Lockwren (niet meegenomen ")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::is_symlink(aside[0] / "koppeling"));
  EXPECT_TRUE(fs::is_symlink(aside[0] / "map" / "ook-koppeling"));
}

TEST_F(FuseFrontTest, KillingTheHostDuringCatFailsCatAndTheNextConnectCleansTheMount) {
  LOCKWREN_REQUIRE_FUSE();
  // Starts the ServesUntilKilled test as a separate process, since this one has to survive the
  // kill. The two keep step through files: "klaar" says that the host is ready for `cat`,
  // "gevraagd" that the fetch for Groot.bin has arrived.
  const pid_t host = test::start_test_child("FuseFrontHost.ServesUntilKilled",
                                            {{"LOCKWREN_FUSE_FRONT_HOST", dir_.string()}}, dir_ / "host.out");
  ASSERT_GT(host, 0);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir_ / "klaar"); })) << read_file(dir_ / "host.out");
  // The host hydrated "heel.txt" already and holds back the second MiB of "Groot.bin".
  const pid_t cat = test::start_tool({"cat", at("Groot.bin")}, dir_ / "cat.out");
  ASSERT_GT(cat, 0);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir_ / "bron" / "gevraagd"); }));
  ::kill(host, SIGKILL);
  EXPECT_EQ(test::wait_child(host), 128 + SIGKILL);
  // The reader must end with an error; a `cat` that hangs or reports success on a partial file
  // would both be wrong.
  EXPECT_NE(test::wait_child(cat), 0);
  EXPECT_TRUE(is_stale_mount(root()));

  ASSERT_TRUE(connect());
  const auto listing = run_tool({"ls", "-l", root().string()});
  EXPECT_NE(listing.out.find(" 10485760 "), std::string::npos) << listing.out;
  EXPECT_EQ(run_tool({"cat", at("heel.txt")}).out, "hhhh");
  // The first MiB may have arrived before the kill, but a partial fetch must not count as
  // hydrated. The new provider doesn't stall, so the `cat` below gets the whole file.
  EXPECT_FALSE(state_of("Groot.bin").hydrated);
  EXPECT_EQ(run_tool({"cat", at("Groot.bin")}).out, read_file(dir_ / "bron" / "groot"));
}

// The killed host of the test above.
TEST(FuseFrontHost, ServesUntilKilled) {
  const char* dir_text = std::getenv("LOCKWREN_FUSE_FRONT_HOST");
  // In an ordinary run of the suite the variable isn't set; without this skip the test would block
  // in pause().
  if (dir_text == nullptr) GTEST_SKIP() << "runs as the killed host only";
  const fs::path dir = dir_text;
  FuseEchoProvider provider(dir / "data", dir / "Lockwren", dir / "bron");
  ASSERT_TRUE(provider.connect());
  ASSERT_TRUE(provider.place("Groot.bin", "groot", kTenMiB, 'g'));
  ASSERT_TRUE(provider.place("heel.txt", "heel", 4, 'h'));
  std::vector<std::uint8_t> buffer(4);
  // Opened through the model, as this process can't read through its own mount. The read hydrates
  // heel.txt and is fetch number 1; it must come before the stalling is switched on.
  const auto open = provider.model().open(*provider.model().resolve("heel.txt"), kFileGenericRead, kFileShareAll, {});
  ASSERT_TRUE(open);
  ASSERT_TRUE(provider.model().read(*open, 0, buffer));
  provider.model().close(*open);
  // A plain bool, so it is set before the atomic stall_fetches: serve() looks at it only after
  // seeing that flag set.
  provider.stall_forever = true;
  provider.stall_fetches = true;
  // Written last, so that `cat` can't start before the files are placed and the stalling is on.
  std::ofstream(dir / "klaar") << "ja";
  while (provider.fetches.load() < 2) ::usleep(10000);
  // The second fetch is the one for Groot.bin. It is counted before serve() sends anything, so
  // this file promises only that the request came in.
  std::ofstream(dir / "bron" / "gevraagd") << "ja";
  ::pause();
}

}  // namespace
}  // namespace lockwren::platform::cf
