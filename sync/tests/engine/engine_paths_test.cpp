// Where the engine's files are when the host names none, and the host's
// opening with the key-encryption key sealed through the data-protection seam.
#include <lockwren/sync/engine/engine.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <lockwren/platform/data_protection.hpp>

#include "engine_setup.hpp"

namespace lockwren::sync::engine_paths_test {
namespace {

namespace fs = std::filesystem;
using Kind = EngineOpenError::Kind;

// Sets (or unsets) a variable for the test's lifetime.
class EnvVar {
 public:
  // The old value is copied before the variable is changed, since the pointer from getenv need not
  // stay valid after that. No value means the variable is removed, which differs from setting it
  // to an empty text. The name is kept as a pointer and must outlive the object; the callers pass
  // literals.
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back what was found, and removes the variable again if it was not set before.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, over whatever was set in between.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(EnginePathsTest, UnnamedPathsComeFromTheUsersDataDirectoryAndHome) {
  struct Case {
    const char* what;
    std::optional<std::string> data_home;
    std::optional<std::string> home;
    EnginePaths named;
    std::optional<EnginePaths> expected;  // none: refused with "path"
  };
  const EnginePaths all_named{"/p", "/p/db.sqlite", "/map", "/p/kek"};
  // A relative data home counts as unset, so its files go below /thuis/.local/share. The synced
  // folder, when not named, comes from HOME alone, which is why a data home without HOME is still
  // refused. A named path replaces only itself: with the database at /elders/t.sqlite, the key
  // file stays in the data directory.
  const Case cases[] = {
      {"data home set",
       "/gegevens",
       "/thuis",
       {},
       EnginePaths{"/gegevens/lockwren", "/gegevens/lockwren/toestand.sqlite", "/thuis/Lockwren",
                   "/gegevens/lockwren/kek.dpapi"}},
      {"relative data home",
       "gegevens",
       "/thuis",
       {},
       EnginePaths{"/thuis/.local/share/lockwren", "/thuis/.local/share/lockwren/toestand.sqlite", "/thuis/Lockwren",
                   "/thuis/.local/share/lockwren/kek.dpapi"}},
      {"only home",
       std::nullopt,
       "/thuis",
       {},
       EnginePaths{"/thuis/.local/share/lockwren", "/thuis/.local/share/lockwren/toestand.sqlite", "/thuis/Lockwren",
                   "/thuis/.local/share/lockwren/kek.dpapi"}},
      {"named paths stay", std::nullopt, std::nullopt, all_named, all_named},
      {"only the database named", "/gegevens", "/thuis", EnginePaths{{}, "/elders/t.sqlite", {}, {}},
       EnginePaths{"/gegevens/lockwren", "/elders/t.sqlite", "/thuis/Lockwren", "/gegevens/lockwren/kek.dpapi"}},
      {"no home for the folder", "/gegevens", std::nullopt, {}, std::nullopt},
      {"no home at all", std::nullopt, std::nullopt, EnginePaths{{}, {}, "/map", {}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both variables are restored at the end of each round, so no row sees the settings of the one
    // before it.
    EnvVar data("XDG_DATA_HOME", c.data_home);
    EnvVar home("HOME", c.home);
    auto paths = engine_paths(c.named);
    if (!c.expected) {
      ASSERT_FALSE(paths);
      EXPECT_EQ(paths.error().kind, Kind::storage);
      EXPECT_EQ(paths.error().detail, "path");
      continue;
    }
    ASSERT_TRUE(paths);
    // The four paths are compared one by one, so a failure names the path that went wrong.
    EXPECT_EQ(paths->profile_dir, c.expected->profile_dir);
    EXPECT_EQ(paths->database_path, c.expected->database_path);
    EXPECT_EQ(paths->folder_root, c.expected->folder_root);
    EXPECT_EQ(paths->kek_file, c.expected->kek_file);
  }
}

class SealedKekTest : public ::testing::Test {
 protected:
  fs::path kek_file() const { return setup_.profile_dir() / "kek.dpapi"; }
  // The protection is a parameter so that a test can also seal with keys the engine will not have.
  // A failed ASSERT in here leaves only this helper, not the test that called it.
  void write_sealed(platform::DataProtection& protection, core::ByteView plain) {
    auto sealed = protection.protect(plain);
    ASSERT_TRUE(sealed) << sealed.error().text;
    // The stream is a temporary and closes at the end of the statement, so the bytes are written
    // out before an engine reads them. Opening it also empties a file left by an earlier case.
    std::ofstream(kek_file(), std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
  }
  tl::expected<std::shared_ptr<Engine>, EngineOpenError> open() {
    return test::run_task(runtime_, open_engine(runtime_, setup_.options(), kek_file(), protection_));
  }

  client::Runtime runtime_{client::Runtime::Options{2, 4}};
  test::EngineSetup setup_;
  test::TempDir keys_;
  // Built from the path of keys_, so it must stay declared below it: members are initialised in
  // the order of their declaration.
  std::shared_ptr<platform::DataProtection> protection_ = platform::key_file_protection(keys_.path().string());
};

TEST_F(SealedKekTest, TheEngineOpensWithTheKeyUnsealedThroughTheSeam) {
  write_sealed(*protection_, setup_.kek().view());
  auto opened = open();
  ASSERT_TRUE(opened) << static_cast<int>(opened.error().kind) << " " << opened.error().detail;
  EXPECT_EQ((*opened)->identity.user_id, setup_.device().user.id());
}

TEST_F(SealedKekTest, AMissingOrUnusableSealedKeyIsRefusedBeforeAnythingOpens) {
  // No key file has been written yet. Its absence means that nobody is logged in, whereas a file
  // that is there but unusable is reported below as a storage error.
  auto missing = open();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::not_logged_in);

  test::TempDir other_keys;
  auto other = platform::key_file_protection(other_keys.path().string());
  struct Case {
    const char* what;
    std::function<void()> write;
  };
  // The cases write over the same path in turn, so the directory must come last: the earlier ones
  // could not write a file once it stood there. The 31-byte key unseals properly and is refused
  // for its length alone, while the key sealed with other_keys has the right length but cannot be
  // unsealed.
  const Case cases[] = {
      {"31 bytes", [&] { write_sealed(*protection_, core::ByteView(setup_.kek().data(), 31)); }},
      {"another user's key", [&] { write_sealed(*other, setup_.kek().view()); }},
      {"not sealed", [&] { std::ofstream(kek_file()) << "geen sleutel"; }},
      {"a directory",
       [&] {
         fs::remove(kek_file());
         fs::create_directory(kek_file());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.write();
    auto refused = open();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::storage);
    EXPECT_EQ(refused.error().detail, "dpapi");
  }
  EXPECT_FALSE(fs::exists(setup_.database())) << "nothing was opened";
}

}  // namespace
}  // namespace lockwren::sync::engine_paths_test
