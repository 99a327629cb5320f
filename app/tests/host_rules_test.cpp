/*
 * GoogleTest checks of the app's rules on its host: tray choices, command line switches, data
 * paths and their modes, the key and profile files, stopping or signing out an instance, and the
 * server address. Tests that touch the disk work inside a HostTempDir, filled through write_file
 * where a file is needed. Tests that need a live instance start this test program again as a
 * second process, hand it its settings through environment variables, and wait for one byte on a
 * pipe before they send a stop request. Environment variables belong to the whole process, so
 * tests that change them keep the old value and put it back at the end.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <lockwren/app/data_dir.hpp>
#include <lockwren/app/instance.hpp>
#include <lockwren/app/tray.hpp>
#include <lockwren/client/account/account_keys.hpp>
#include <lockwren/platform/instance.hpp>

#include "file_modes.hpp"
#include "test_child.hpp"

namespace lockwren::app::host_rules_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates its directory in the constructor and removes the whole tree in the destructor, so a test
// that leaves early through a failed ASSERT still cleans up.
class HostTempDir {
 public:
  HostTempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string; afterwards
    // the same string holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "lockwren-host-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~HostTempDir() {
    // The error_code overload keeps remove_all from throwing on a file system error, which in a
    // destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(TrayChoiceTest, PictureFollowsTheStatusKind) {
  // Six kinds map onto four pictures: starting shares the busy picture and login shares the
  // attention one.
  const std::pair<StatusKind, TrayPicture> cases[] = {
      {StatusKind::ok, TrayPicture::plain},      {StatusKind::busy, TrayPicture::busy},
      {StatusKind::pause, TrayPicture::paused},  {StatusKind::attention, TrayPicture::attention},
      {StatusKind::starting, TrayPicture::busy}, {StatusKind::login, TrayPicture::attention},
  };
  for (const auto& [kind, picture] : cases) EXPECT_EQ(tray_picture(kind), picture) << static_cast<int>(kind);
}

TEST(TrayChoiceTest, SizeFollowsTheScaleFactor) {
  // The pairs sit on both sides of each step: 1.24 still gives 16 and 1.25 gives 24, 1.74 still
  // gives 24 and 1.75 gives 32. A scale of 0.0 falls back to the smallest size.
  const std::pair<double, int> cases[] = {{1.0, 16},  {1.24, 16}, {1.25, 24}, {1.5, 24},
                                          {1.74, 24}, {1.75, 32}, {2.0, 32},  {0.0, 16}};
  for (const auto& [scale, size] : cases) EXPECT_EQ(tray_icon_size(scale), size) << scale;
  EXPECT_EQ(tray_icon_name(TrayPicture::attention, 24), "lockwren-attention-24");
}

TEST(TrayChoiceTest, MenuHasFourEntriesInOrder) {
  // An ASSERT, because the lines below index up to entry 3 and must not run on a shorter menu.
  ASSERT_EQ(kTrayMenu.size(), 4u);
  EXPECT_EQ(kTrayMenu[0].text, "Lockwren-map openen");
  EXPECT_EQ(kTrayMenu[1].text, "Status");
  EXPECT_TRUE(kTrayMenu[2].id.empty());
  EXPECT_EQ(kTrayMenu[3].text, "Afsluiten");
}

TEST(SwitchTest, OnlyTheExactWordCounts) {
  struct Case {
    std::vector<const char*> argv;
    bool found;
  };
  // The false cases each differ from the switch in one way: letter case, a single dash, an
  // attached value, a trailing space, or no switch at all.
  const Case cases[] = {
      {{"lockwren-app", "--afmelden"}, true},
      {{"lockwren-app", "--verborgen", "--afmelden"}, true},
      {{"--afmelden"}, true},  // the program path counts too
      {{"lockwren-app", "--AFMELDEN"}, false},
      {{"lockwren-app", "-afmelden"}, false},
      {{"lockwren-app", "--afmelden=1"}, false},
      {{"lockwren-app", "--afmelden "}, false},
      {{"lockwren-app"}, false},
  };
  for (const Case& c : cases) {
    // The vector has no closing null pointer as a real argv has, so has_switch must stop at the
    // count it is given.
    EXPECT_EQ(has_switch(static_cast<int>(c.argv.size()), c.argv.data(), "--afmelden"), c.found) << c.argv.back();
  }
}

TEST(AppPathsTest, HomeMustBeAbsolute) {
  const char* saved_home = std::getenv("HOME");
  // Copied into a string because a later setenv or unsetenv may invalidate the pointer that getenv
  // returned.
  const std::string kept = saved_home != nullptr ? saved_home : "";
  const char* saved_data = std::getenv("XDG_DATA_HOME");
  const std::string kept_data = saved_data != nullptr ? saved_data : "";
  ::unsetenv("XDG_DATA_HOME");
  // An empty and a relative HOME both have to give the error "path" instead of a folder that
  // depends on the working directory.
  for (const char* home : {"", "relatief/pad"}) {
    ::setenv("HOME", home, 1);
    auto paths = app_paths();
    ASSERT_FALSE(paths) << home;
    EXPECT_EQ(paths.error().text, "path");
  }
  ::setenv("HOME", "/home/anna", 1);
  auto paths = app_paths();
  ASSERT_TRUE(paths);
  // With XDG_DATA_HOME unset, the data folder is HOME plus .local/share/lockwren; the database and
  // tmp lie inside it, while the sync root sits directly under HOME.
  EXPECT_EQ(paths->data_dir, "/home/anna/.local/share/lockwren");
  EXPECT_EQ(paths->database, "/home/anna/.local/share/lockwren/toestand.sqlite");
  EXPECT_EQ(paths->tmp, "/home/anna/.local/share/lockwren/tmp");
  EXPECT_EQ(paths->sync_root, "/home/anna/Lockwren");
  ::setenv("HOME", kept.c_str(), 1);
  if (saved_data != nullptr) ::setenv("XDG_DATA_HOME", kept_data.c_str(), 1);
}

// Replaces any earlier content, and the stream closes on return, so the caller's next step reads
// the new bytes.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

using file_modes::mode_of;

// A data folder an earlier start left readable for other users (names in the
// state and placeholder databases, content in the spool) is closed at start;
// one that is not this user's own directory is refused.
TEST(DataDirTest, AnOpenDataFolderIsClosedAndAForeignOneRefused) {
  HostTempDir temp;
  const fs::path data = temp.path() / "share" / "lockwren";
  const AppPaths paths{data, data / "toestand.sqlite", data / "tmp", temp.path() / "Lockwren"};
  // A fixed umask makes the starting modes independent of the user's own: directories get 0777
  // without 022, which is 0755, and files get 0666 without 022, which is 0644.
  const mode_t kept = ::umask(022);
  fs::create_directories(data / "tmp");
  fs::create_directories(data / "toestand.sqlite.spool");
  fs::create_directories(data / "plaatshouders" / "00");
  for (const fs::path& file : {data / "toestand.sqlite", data / "toestand.sqlite.spool" / "kopie",
                               data / "plaatshouders" / "00" / "plaatshouders.sqlite"}) {
    write_file(file, "x");
  }
  ::umask(kept);
  // Confirms the folder really starts out open; otherwise the 0700 checks below would prove
  // nothing.
  ASSERT_EQ(mode_of(data), 0755u);
  ASSERT_TRUE(ensure_data_dirs(paths));
  // Includes nested folders, so closing only the top directory is not enough to pass.
  for (const fs::path& dir : {data, data / "tmp", data / "toestand.sqlite.spool", data / "plaatshouders" / "00"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  for (const fs::path& file : {data / "toestand.sqlite", data / "toestand.sqlite.spool" / "kopie",
                               data / "plaatshouders" / "00" / "plaatshouders.sqlite"}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }

  // Neither this folder nor its parent exists yet, so ensure_data_dirs has to create the missing
  // parents too.
  const fs::path fresh = temp.path() / "nieuw" / "lockwren";
  ASSERT_TRUE(ensure_data_dirs(AppPaths{fresh, fresh / "toestand.sqlite", fresh / "tmp", temp.path() / "Lockwren"}));
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(fresh / "tmp"), 0700u);

  // The link points at the folder that was accepted above, so the refusal can only come from the
  // path being a symbolic link.
  const fs::path linked = temp.path() / "gelinkt";
  fs::create_directory_symlink(data, linked);
  auto refused = ensure_data_dirs(AppPaths{linked, linked / "toestand.sqlite", linked / "tmp", temp.path()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "unsafe_dir");
  // Giving a directory to another user takes root, so this part runs only then; the id just has to
  // differ from root's 0.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(data.c_str(), 4242, 4242), 0);
    refused = ensure_data_dirs(paths);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "unsafe_dir") << "another user's folder";
  }
}

TEST(DataDirFilesTest, KeyFileOpensToExactly32Bytes) {
  HostTempDir dir;
  // The same protection object seals the test keys and opens them inside files, so a failure below
  // comes from the content and not from a different sealing key.
  std::shared_ptr<platform::DataProtection> protection = platform::key_file_protection(dir.path().string());
  DataDirFiles files(dir.path(), protection);
  // load_kek has three outcomes: the value false when there is no key file, true when a key was
  // loaded, and an error when the file is there but unusable.
  EXPECT_EQ(files.load_kek(), false);

  struct Case {
    std::size_t length;
    bool opens;
  };
  // 31 and 33 are the nearest wrong lengths on either side. Each key is properly sealed, so
  // unsealing works and the length alone decides.
  for (const Case c : {Case{32, true}, Case{31, false}, Case{33, false}}) {
    const std::vector<std::uint8_t> key(c.length, 7);
    auto sealed = protection->protect(core::ByteView(key.data(), key.size()));
    ASSERT_TRUE(sealed);
    write_file(dir.path() / "kek.dpapi", std::string(sealed->begin(), sealed->end()));
    auto loaded = files.load_kek();
    if (c.opens) {
      EXPECT_EQ(loaded, true);
    } else {
      ASSERT_FALSE(loaded) << c.length;
      EXPECT_EQ(loaded.error().text, "dpapi");
    }
  }
  // Bytes that were never sealed give the same error text as a key of the wrong length.
  write_file(dir.path() / "kek.dpapi", "geen verzegelde sleutel");
  ASSERT_FALSE(files.load_kek());
  EXPECT_EQ(files.load_kek().error().text, "dpapi");
}

TEST(DataDirFilesTest, ProfileFieldsAreReadPlain) {
  HostTempDir dir;
  DataDirFiles files(dir.path(), platform::key_file_protection(dir.path().string()));
  EXPECT_FALSE(files.profile_exists());
  fs::create_directory(dir.path() / "profiel.json");
  EXPECT_FALSE(files.profile_exists());  // a directory of that name is no profile
  fs::remove(dir.path() / "profiel.json");
  write_file(dir.path() / "profiel.json", R"({"email":"anna@example.org","writer_id":"niet-een-uuid","aantal":3})");
  EXPECT_TRUE(files.profile_exists());
  EXPECT_EQ(files.read_profile_field("email"), "anna@example.org");
  // The field exists but holds the number 3; only strings are returned, so it reads like a missing
  // one.
  EXPECT_EQ(files.read_profile_field("aantal"), std::nullopt);
  EXPECT_EQ(files.read_profile_field("ontbreekt"), std::nullopt);
  // The field is a string here but not a UUID, so read_writer_id drops it, where
  // read_profile_field checks no such form for the email.
  EXPECT_EQ(files.read_writer_id(), std::nullopt);
  // The same files object has to see the new content, so a profile may not be remembered from an
  // earlier read.
  write_file(dir.path() / "profiel.json", R"({"writer_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  EXPECT_EQ(files.read_writer_id(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // Broken JSON reads as a missing field and does not throw.
  write_file(dir.path() / "profiel.json", "{kapot");
  EXPECT_EQ(files.read_profile_field("email"), std::nullopt);
}

constexpr const char* kInstanceDir = "LOCKWREN_HOST_INSTANCE_DIR";
constexpr const char* kInstanceStubborn = "LOCKWREN_HOST_INSTANCE_STUBBORN";
constexpr const char* kInstanceReadyFd = "LOCKWREN_HOST_INSTANCE_FD";

// The instance's own process: holds the instance lock; it ends on "stop"
// unless stubborn.
TEST(HostInstanceChild, HoldsTheLockAndListens) {
  // In an ordinary run of all tests this variable is unset and the test skips itself.
  // start_instance sets all three variables together, so the other two are read without a null
  // check.
  const char* dir = std::getenv(kInstanceDir);
  if (dir == nullptr) GTEST_SKIP() << "runs as the instance only";
  const bool stubborn = std::string_view(std::getenv(kInstanceStubborn)) == "1";
  const int ready_fd = std::atoi(std::getenv(kInstanceReadyFd));
  // The order matters: first the lock, then the channel, then the ready byte. Exit codes 3 and 4
  // tell which of the first two steps failed.
  auto lock = platform::InstanceLock::try_acquire(dir);
  if (!lock) ::_exit(3);
  // _exit ends the process at once with status 0, without destructors or a test report; the kernel
  // then closes its descriptors. A stubborn instance receives the message and carries on.
  auto channel = platform::ControlChannel::listen(dir, [stubborn](platform::ControlMessage message) {
    if (message == platform::ControlMessage::stop && !stubborn) ::_exit(0);
  });
  if (!channel) ::_exit(4);
  // Sent only once the channel listens, so a parent that has read this byte knows its stop request
  // can be heard.
  const char ready = 'r';
  (void)!::write(ready_fd, &ready, 1);
  // pause returns after each handled signal, hence the loop; the lock and channel are locals and
  // must stay in scope while the instance runs.
  for (;;) ::pause();
}

// Started as a new program, not forked: this process may have threads, and
// a forked child would take locks they held.
pid_t start_instance(const fs::path& dir, bool stubborn, int ready_fd) {
  // The filter makes the new program run only the child test. The pipe end is passed as a number
  // in text, which relies on the descriptor staying open under that same number in the child.
  return platform::test::start_test_child("HostInstanceChild.*", {{kInstanceDir, dir.string()},
                                                                  {kInstanceStubborn, stubborn ? "1" : "0"},
                                                                  {kInstanceReadyFd, std::to_string(ready_fd)}});
}

TEST(StopRunningInstanceTest, NoInstanceAnswersAtOnce) {
  HostTempDir dir;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_running_instance(dir.path(), 15s));
  // Far below the 15 second limit, so a version that waits out its timeout when no instance runs
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(StopRunningInstanceTest, RunningInstanceIsStoppedOrTimesOut) {
  for (const bool stubborn : {false, true}) {
    HostTempDir dir;
    int ready[2];
    ASSERT_TRUE(platform::test::pipe_to_child(ready, 1));
    const pid_t child = start_instance(dir.path(), stubborn, ready[1]);
    ::close(ready[1]);  // the instance's end alone: one that dies unheard gives end of file
    ASSERT_GT(child, 0);
    char byte = 0;
    // Blocks until the instance holds its lock and listens, so the time measured next leaves out
    // its start.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_running_instance(dir.path(), 600ms), !stubborn);
    const auto took = std::chrono::steady_clock::now() - started;
    // The stubborn instance is still alive after the timeout and has to be killed, or the waitpid
    // below would block forever.
    if (stubborn) {
      EXPECT_GE(took, 600ms);
      ::kill(child, SIGKILL);
    } else {
      EXPECT_LT(took, 600ms);
    }
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
  }
}

// A stop request is a message to the instance running now, never a flag
// that stays: neither a request made while none runs nor one that ended an
// earlier instance stops the next one.
TEST(StopRunningInstanceTest, NoRequestOutlivesTheInstanceItWasFor) {
  HostTempDir dir;
  EXPECT_TRUE(stop_running_instance(dir.path(), 1s));
  EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing is left for a later instance to find";
  // Round 0 follows a request made while nothing ran; round 1 follows one that ended an instance.
  // Both use the same directory, where a leftover would be found.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_TRUE(platform::test::pipe_to_child(ready, 1));
    const pid_t child = start_instance(dir.path(), false, ready[1]);
    ::close(ready[1]);
    ASSERT_GT(child, 0);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // Gives a leftover request time to take effect before the check; waitpid with WNOHANG then
    // returns 0 only while the child is still running.
    std::this_thread::sleep_for(500ms);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the new instance was stopped by an old request";
    EXPECT_TRUE(platform::InstanceLock::held_elsewhere(dir.path()));
    EXPECT_TRUE(stop_running_instance(dir.path(), 5s));
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Status 0 comes from the stop handler, so this tells a requested end from a failed start (3
    // or 4) or a death by signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
  }
}

TEST(SignOutRunningInstanceTest, EveryOwnRegistrationGoesAndAnUnreadableListGivesOne) {
  namespace win = provider::win;
  HostTempDir dir;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string kept = saved ? saved : "";
  fs::create_directories(dir.path() / "run");
  // Mode 0700, which the XDG base directory specification demands of the runtime directory.
  fs::permissions(dir.path() / "run", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
  // A list inside the temporary directory keeps the test away from the user's real registrations.
  const win::RegistryPlace place{dir.path() / "syncroots.json"};
  const std::string sid = *win::current_user_sid();
  for (const std::string account : {"anna", "bram"}) {
    fs::create_directories(dir.path() / account);
    ASSERT_TRUE(win::register_sync_folder(place, (dir.path() / account).string(), "Lockwren!" + sid + "!" + account,
                                          "Lockwren", "i"));
  }
  // Both registrations must be found first, or the empty list after signing out would say nothing.
  ASSERT_EQ(win::list_own_sync_roots(place, "Lockwren")->size(), 2u);
  EXPECT_EQ(sign_out_running_instance(place), 0);
  EXPECT_TRUE(win::list_own_sync_roots(place, "Lockwren")->empty());

  // The path exists but cannot be read as a list, so signing out has to return 1 and not take it
  // for an empty list, which would give 0.
  const win::RegistryPlace unreadable{dir.path() / "anna"};  // a directory
  EXPECT_EQ(sign_out_running_instance(unreadable), 1);
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace lockwren::app::host_rules_test

namespace lockwren::app::host_rules_test {
namespace {

TEST(ServerSettingTest, UsableAddressOrTheBuiltInOne) {
  HostTempDir dir;
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string kept = saved != nullptr ? saved : "";
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  const std::string builtin(client::account::kDefaultServerAddress);
  EXPECT_EQ(server_address_setting(), builtin);  // no file
  fs::create_directories(dir.path() / "lockwren");
  // A trailing slash and line ends are cut off. Plain http is accepted for the loopback address
  // but not for another host, which needs https; text that is no address and an empty file fall
  // back to the built-in address.
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:8080/\n", "http://127.0.0.1:8080"},
      {"https://sync.example.org\r\n", "https://sync.example.org"},
      {"http://sync.example.org\n", builtin},
      {"geen adres\n", builtin},
      {"", builtin},
  };
  for (const auto& [text, expected] : cases) {
    // Each case overwrites the file within one process, so server_address_setting has to read it
    // anew on every call.
    write_file(dir.path() / "lockwren" / "server", text);
    EXPECT_EQ(server_address_setting(), expected) << text;
  }
  if (saved != nullptr) {
    ::setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace lockwren::app::host_rules_test
