/*
 * Exercises the sealing of a byte string under a key kept in a key file or in the desktop keyring,
 * and the choice between the two. Tests of the key file point the factory at a temporary
 * directory, seal there, then look at or spoil the file on disk before opening the sealed bytes
 * again. The keyring is reached in two steps: the last test starts this same program again inside
 * a private session bus, where an environment variable switches on the inner test.
 */
#include <lockwren/platform/data_protection.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lockwren::platform {
namespace {

namespace fs = std::filesystem;

// Owns one freshly made directory for the life of the object, so that key files of different tests
// or loop rounds never meet.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X's in place, so it needs a writable string, and
    // path_ is taken from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "lockwren-platform-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const core::Bytes kSecret(32, 0x5c);

TEST(KeyFileProtectionTest, SealsForThisUserOnly) {
  TempDir home;
  auto protection = key_file_protection(home.path().string());
  EXPECT_EQ(protection->name(), "sleutelbestand");
  auto sealed = protection->protect(kSecret);
  ASSERT_TRUE(sealed);
  EXPECT_NE(*sealed, kSecret);

  const fs::path key = home.path() / "lockwren" / "beschermsleutel";
  // The mask drops bits outside rwx, leaving 0600 to compare for the file and 0700 for its
  // directory.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(key.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::file_size(key), 32u);

  // A new object has seen nothing of the first one, so it can open the bytes only with the key
  // stored under the same directory.
  auto again = key_file_protection(home.path().string())->unprotect(*sealed);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(core::Bytes(again->view().begin(), again->view().end()), kSecret);
  auto second = protection->protect(kSecret);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *sealed) << "a fresh nonce each time; the key stays";

  TempDir other_user;
  auto foreign = key_file_protection(other_user.path().string());
  // Sealing first gives the other directory a working key, so the refusal below comes from a key
  // that differs and not from one that is absent.
  ASSERT_TRUE(foreign->protect(kSecret));
  auto refused = foreign->unprotect(*sealed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProtectionError::Kind::unprotect_failed);
}

TEST(KeyFileProtectionTest, UnsafeOrDamagedKeyFilesAreRefusedNotRepaired) {
  struct Case {
    const char* what;
    void (*spoil)(const fs::path& key);
    ProtectionError::Kind kind;
  };
  const Case cases[] = {
      {"readable by others",
       [](const fs::path& k) { fs::permissions(k, fs::perms::group_read, fs::perm_options::add); },
       ProtectionError::Kind::key_unusable},
      {"too short", [](const fs::path& k) { fs::resize_file(k, 31); }, ProtectionError::Kind::key_unusable},
      {"too long", [](const fs::path& k) { fs::resize_file(k, 33); }, ProtectionError::Kind::key_unusable},
      {"a symbolic link",
       [](const fs::path& k) {
         // The link leads to the untouched key with the right length and content, so only its
         // being a link can cause the refusal.
         fs::rename(k, k.string() + ".echt");
         fs::create_symlink(k.string() + ".echt", k);
       },
       ProtectionError::Kind::unavailable},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto protection = key_file_protection(home.path().string());
    auto sealed = protection->protect(kSecret);
    ASSERT_TRUE(sealed) << c.what;
    const fs::path key = home.path() / "lockwren" / "beschermsleutel";
    const auto before = fs::file_size(key);
    // Spoiled after a successful seal by the same object, which therefore may not carry on with a
    // key it read earlier.
    c.spoil(key);
    auto opened = protection->unprotect(*sealed);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().kind, c.kind) << c.what;
    auto resealed = protection->protect(kSecret);
    EXPECT_FALSE(resealed) << c.what << ": no new key replaces a spoiled one";
    (void)before;
  }
}

TEST(KeyFileProtectionTest, NoDataDirectoryIsUnavailable) {
  auto protection = key_file_protection("");
  auto sealed = protection->protect(kSecret);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().kind, ProtectionError::Kind::unavailable);
}

TEST(DataProtectionChoiceTest, WithoutASessionBusTheKeyFileIsChosen) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because unsetenv and setenv may invalidate the pointer that getenv gave.
  const std::string keep = saved ? saved : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto choice = select_data_protection();
  // Put back before the checks, so later tests in this process see the old value; a variable that
  // was absent stays absent.
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  EXPECT_EQ(choice.protection->name(), "sleutelbestand");
  EXPECT_EQ(choice.why, "geen sessiebus; de beschermsleutel staat in een sleutelbestand");
}

// Runs inside the D-Bus session with a gnome-keyring-daemon that the test
// below starts; on its own it has nothing to talk to and is skipped.
TEST(SecretServiceInside, SealsWithTheKeyringsKey) {
  if (std::getenv("LOCKWREN_KEYRING_TEST") == nullptr) GTEST_SKIP() << "runs inside the keyring session only";
  auto choice = select_data_protection();
  ASSERT_EQ(choice.protection->name(), "secret-service") << choice.why;
  EXPECT_EQ(choice.why, "de beschermsleutel staat in de sleutelbos van de desktop");
  auto sealed = choice.protection->protect(kSecret);
  ASSERT_TRUE(sealed) << sealed.error().text;
  // Opened through a separately made object, so the key has to come from the keyring and not from
  // the object that sealed.
  auto opened = secret_service_protection()->unprotect(*sealed);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(core::Bytes(opened->view().begin(), opened->view().end()), kSecret);
  EXPECT_FALSE(key_file_protection(std::getenv("HOME"))->unprotect(*sealed)) << "another key";
  EXPECT_FALSE(fs::exists(fs::path(std::getenv("HOME")) / ".local/share/lockwren/beschermsleutel"))
      << "nothing falls back to the key file";
}

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string rest = path;
  std::size_t start = 0;
  // For "/usr/bin::/bin" start goes 0, 9, 10: the empty entry at 9 is skipped and "/bin" is the
  // last. The <= admits a trailing colon, where start equals the size and substr still gives an
  // empty string.
  while (start <= rest.size()) {
    const std::size_t end = rest.find(':', start);
    const std::string dir = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

TEST(SecretServiceProtectionTest, RealKeyringInItsOwnSessionBus) {
  if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon")) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  }
  TempDir home;
  // The path of the running test program, which the command below starts again with a filter for
  // the inner test.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The single quotes keep popen's shell from expanding the script; the inner sh gets the
  // directory as $0 and the program as $1. Inherited shard variables are unset because they could
  // leave the filtered test to another shard.
  const std::string command =
      "timeout 120 dbus-run-session -- sh -c '"
      "export HOME=\"$0\" XDG_DATA_HOME= XDG_RUNTIME_DIR=\"$0\"; "
      "unset GTEST_SHARD_INDEX GTEST_TOTAL_SHARDS GTEST_SHARD_STATUS_FILE; "
      "printf lockwren | gnome-keyring-daemon --login >/dev/null 2>&1; "
      "eval \"$(gnome-keyring-daemon --start --components=secrets)\"; "
      "LOCKWREN_KEYRING_TEST=1 \"$1\" --gtest_filter=SecretServiceInside.*' '" +
      home.path().string() + "' '" + self + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  const int status = ::pclose(pipe);
  // A skipped test also exits with 0, so the status alone proves little; the output must show one
  // passed test and no skip.
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

}  // namespace
}  // namespace lockwren::platform
