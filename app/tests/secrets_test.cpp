// The sealed local secret files in a real data directory, sealed by the key
// file protection.
#include <lockwren/app/secrets.hpp>

#include <gtest/gtest.h>

#include <filesystem>

#include <lockwren/client/testing/temp_dir.hpp>

namespace lockwren::app {
namespace {

namespace fs = std::filesystem;
using client::account::FfiError;
using Kind = FfiError::Kind;
using client::testing::read_file;
using client::testing::TempDir;
using client::testing::write_file;

// Checks how the key, the recovery check and the device mark are sealed, read back, refused and
// deleted. Each test has one temporary directory that holds both the protection's key and the data
// directory, so the files are real and vanish together. Errors are compared as whole FfiError
// values, because the detail text separates a wrong length, a failed unsealing and a file that
// cannot be read.
core::Bytes filled(std::size_t size, std::uint8_t value) { return core::Bytes(size, value); }

class SecretsTest : public ::testing::Test {
 protected:
  // The fixture does not create this directory, so a test can show that a refused call left
  // nothing behind.
  fs::path data() const { return dir_.path() / "lockwren"; }
  bool has(std::string_view name) const { return fs::exists(data() / name); }

  TempDir dir_;
  // Must be declared after dir_: members are initialised in that order, and this one uses its
  // path.
  std::unique_ptr<platform::DataProtection> protection_ = platform::key_file_protection(dir_.path().string());
};

TEST_F(SecretsTest, StoredSecretsReadBackAndAMissingKeyIsNone) {
  // A missing file is a successful read with an empty optional, not an error.
  EXPECT_EQ(read_sealed_key(*protection_, data(), "kek.dpapi").value(), std::nullopt);
  ASSERT_TRUE(store_local_secrets(*protection_, data(), filled(32, 7), filled(32, 9), "schrijver-1"));
  auto key = read_sealed_key(*protection_, data(), "kek.dpapi");
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(core::Bytes((*key)->view().begin(), (*key)->view().end()), filled(32, 7));
  EXPECT_EQ(load_device_secret(*protection_, data()).value(), "schrijver-1");
  EXPECT_TRUE(has("herstelcontrole.dpapi"));
  // The new content goes through this temporary name, which must be gone after a completed write.
  EXPECT_FALSE(has("kek.dpapi.nieuw"));
  // The sealed file is not the plain key.
  EXPECT_EQ(read_file(data() / "kek.dpapi").find(std::string(32, '\x07')), std::string::npos);
}

TEST_F(SecretsTest, WrongLengthsWriteNothingAndAnUnreadableKeyIsDpapi) {
  EXPECT_EQ(store_local_secrets(*protection_, data(), filled(16, 1), std::nullopt, "m").error(),
            (FfiError{Kind::internal, 0, "kek_length"}));
  // The key is valid here and only the check is a byte short. Both lengths must be tested before
  // the first write, or the key would already be on disk.
  EXPECT_EQ(store_local_secrets(*protection_, data(), filled(32, 1), filled(31, 1), "m").error(),
            (FfiError{Kind::internal, 0, "kek_length"}));
  EXPECT_FALSE(fs::exists(data()));

  struct Case {
    const char* what;
    core::Bytes plain;
  };
  // write_sealed_file does not look at the length, so it can plant keys one byte either side of
  // 32. Reading must refuse them although they unseal correctly.
  for (const Case& c : {Case{"31 bytes", filled(31, 1)}, Case{"33 bytes", filled(33, 1)}}) {
    ASSERT_TRUE(write_sealed_file(*protection_, data(), "kek.dpapi", c.plain)) << c.what;
    EXPECT_EQ(read_sealed_key(*protection_, data(), "kek.dpapi").error(), (FfiError{Kind::storage, 0, "dpapi"}))
        << c.what;
  }
  // Sealed under another user's protection key.
  TempDir other;
  auto foreign = platform::key_file_protection(other.path().string());
  ASSERT_TRUE(write_sealed_file(*foreign, data(), "kek.dpapi", filled(32, 1)));
  EXPECT_EQ(read_sealed_key(*protection_, data(), "kek.dpapi").error(), (FfiError{Kind::storage, 0, "dpapi"}));
  // A device mark that is not UTF-8.
  ASSERT_TRUE(write_sealed_file(*protection_, data(), "apparaat.dpapi", core::Bytes{0xC3, 0x28}));
  // 0xC3 opens a two-byte sequence that 0x28 cannot continue, so the file unseals but its text is
  // refused.
  EXPECT_EQ(load_device_secret(*protection_, data()).error(), (FfiError{Kind::storage, 0, "dpapi"}));
}

TEST_F(SecretsTest, NoCheckKeepsTheEarlierCheckAndAnUnwritableMarkStillSucceeds) {
  ASSERT_TRUE(store_recovery_check(*protection_, data(), filled(32, 3)));
  const std::string check = read_file(data() / "herstelcontrole.dpapi");
  // A directory under the mark's name makes writing the mark impossible.
  fs::create_directories(data() / "apparaat.dpapi");
  // What is left of an interrupted write must not block the next one.
  write_file(data() / "kek.dpapi.nieuw", "rest van een onderbroken schrijfactie");
  // Succeeds without the mark: the key is what counts, and passing nullopt leaves the stored check
  // as it was.
  ASSERT_TRUE(store_local_secrets(*protection_, data(), filled(32, 4), std::nullopt, "merk"));
  EXPECT_EQ(read_file(data() / "herstelcontrole.dpapi"), check);
  EXPECT_TRUE(read_sealed_key(*protection_, data(), "kek.dpapi").value().has_value());
  EXPECT_FALSE(has("kek.dpapi.nieuw"));
  EXPECT_TRUE(fs::is_directory(data() / "apparaat.dpapi"));
}

TEST_F(SecretsTest, AFileThatCannotBeReadIsIoNotDpapi) {
  // A directory where a sealed file belongs exists but cannot be read.
  fs::create_directories(data() / "kek.dpapi");
  fs::create_directories(data() / "apparaat.dpapi");
  // "io" and "dpapi" must stay apart, as only the second says that the content itself could not be
  // used.
  EXPECT_EQ(read_sealed_key(*protection_, data(), "kek.dpapi").error(), (FfiError{Kind::storage, 0, "io"}));
  EXPECT_EQ(load_device_secret(*protection_, data()).error(), (FfiError{Kind::storage, 0, "io"}));
}

TEST_F(SecretsTest, DeletingRemovesKeyAndCheckAndKeepsTheDeviceMark) {
  // The data directory does not exist yet, so deleting absent files counts as success.
  ASSERT_TRUE(delete_local_secrets(data())) << "an empty data directory";
  LoginSecrets secrets{core::SecretBytes(filled(32, 5)), core::SecretBytes(filled(32, 6)), "merk"};
  ASSERT_TRUE(persist_login_secrets(*protection_, data(), std::move(secrets)));
  ASSERT_TRUE(delete_local_secrets(data()));
  EXPECT_FALSE(has("kek.dpapi"));
  EXPECT_FALSE(has("herstelcontrole.dpapi"));
  EXPECT_TRUE(has("apparaat.dpapi"));
}

}  // namespace
}  // namespace lockwren::app
