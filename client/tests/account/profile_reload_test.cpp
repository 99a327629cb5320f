/*
 * Tests the reload that brings the secrets held in memory up to date with the profile on disk.
 * store() plays the other process and writes the file; a reload then merges it into a local
 * ProfileSecrets, through a context that names the directory, the login and the key. A missing
 * file is an ordinary outcome for the plain reload but an error for the locked one, which writes
 * its result back.
 */
#include <lockwren/client/account/profile_reload.hpp>

#include <gtest/gtest.h>

#include <lockwren/client/account/profile_store.hpp>

#include "account/profile_fixture.hpp"

namespace lockwren::client::profile_reload_test {
namespace {

using test::id_of;
using test::test_kek;
using test::test_profile;
using test::test_secrets;

class ProfileReloadTest : public ::testing::Test {
 protected:
  // Not created here, so a test that never calls store() starts without a profile.
  std::filesystem::path dir() const { return temp_.path() / "Lockwren"; }
  ProfileContext context() {
    Profile p = test_profile();
    return ProfileContext{dir(), p, p.user_id, p.writer_id, test_kek()};
  }
  // What another process wrote.
  void store(const ProfileSecrets& s) {
    Profile p = test_profile();
    // ASSERT_TRUE returns without a value on failure, so store() has to stay void.
    ASSERT_TRUE(write_profile(dir(), p, test_kek(), s));
  }
  test::TempDir temp_;
};

TEST_F(ProfileReloadTest, MergeNeverLowersWhatMemoryKnows) {
  const ProfileId folder = id_of(0x88), user = id_of(0xaa), new_user = id_of(0xcc);
  core::ByteArray<32> file_hash{};
  // Differs from the 0x77 bytes in test_secrets(), which shows below whose head won.
  file_hash.fill(0x01);
  struct Case {
    const char* what;
    std::uint64_t memory_seq;
    std::uint64_t file_seq;
    bool memory_pin_confirmed;
    bool file_pin_confirmed;
    std::uint64_t expected_seq;
    bool expected_confirmed;
  };
  const Case cases[] = {
      {"memory ahead keeps its head", 7, 5, false, false, 7, false},
      {"file ahead gives its head", 7, 9, false, false, 9, false},
      {"a pin confirmed in the file wins over the stale one", 7, 7, false, true, 7, true},
      {"a confirmed pin in memory stays", 7, 7, true, false, 7, true},
  };
  for (const auto& c : cases) {
    ProfileSecrets file = test_secrets();
    file.known_heads[folder] = KnownHead{c.file_seq, file_hash};
    file.pins[user].confirmed = c.file_pin_confirmed;
    file.pins[new_user] = file.pins[user];
    file.access_token = "ander-toegang-0123456789";
    store(file);

    ProfileSecrets memory = test_secrets();
    memory.known_heads[folder].seq = c.memory_seq;
    memory.pins[user].confirmed = c.memory_pin_confirmed;
    // Empty in memory, so the value checked at the end can only have come from the file.
    memory.root_folder.reset();
    auto r = reload_profile_secrets(context(), memory);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, ReloadOutcome::merged);
    EXPECT_EQ(memory.known_heads[folder].seq, c.expected_seq) << c.what;
    // The hash must move together with its seq, and only when the file is strictly ahead: 9
    // against 7 takes the file's hash, while 5 against 7 and the tie 7 against 7 keep the one in
    // memory.
    EXPECT_EQ(memory.known_heads[folder].hash == file_hash, c.expected_seq == c.file_seq && c.file_seq != c.memory_seq)
        << c.what;
    EXPECT_EQ(memory.pins[user].confirmed, c.expected_confirmed) << c.what;
    EXPECT_TRUE(memory.pins.contains(new_user)) << c.what;
    EXPECT_EQ(memory.access_token, "ander-toegang-0123456789") << c.what;
    EXPECT_EQ(memory.root_folder, file.root_folder) << c.what;
  }
}

TEST_F(ProfileReloadTest, GoneProfileIsReportedAndNotWrittenAgain) {
  ProfileSecrets memory = test_secrets();
  auto r = reload_profile_secrets(context(), memory);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ReloadOutcome::profile_gone);
  // Memory still holds its own token: a missing file clears nothing.
  EXPECT_EQ(memory.access_token, test_secrets().access_token);

  auto ctx = context();
  auto locked = reload_profile_secrets_locked(ctx, memory);
  ASSERT_FALSE(locked);
  EXPECT_EQ(client_error_text(locked.error()), "Er staat geen profiel meer; log opnieuw in.");
  EXPECT_FALSE(std::filesystem::exists(dir() / "profiel.json")) << "a signed-out profile is not brought back";
}

TEST_F(ProfileReloadTest, AnotherLoginIsRefusedAndLockedReloadWritesBack) {
  store(test_secrets());
  auto other = context();
  // The stored profile has writer id 0x22 bytes, so the same user with another writer id already
  // counts as another login.
  other.writer_id = id_of(0x99);
  ProfileSecrets memory = test_secrets();
  auto refused = reload_profile_secrets(other, memory);
  ASSERT_FALSE(refused);
  EXPECT_EQ(client_error_text(refused.error()),
            "Het profiel is intussen vervangen door een andere login; probeer het opnieuw.");

  auto ctx = context();
  // This head exists in memory alone. Finding it in the file afterwards shows that the merge keeps
  // entries the file lacks.
  memory.known_heads[id_of(0x12)] = KnownHead{3, {}};
  ASSERT_TRUE(reload_profile_secrets_locked(ctx, memory));
  auto read = read_profile(dir());
  ASSERT_TRUE(read && *read);
  auto stored = open_profile_secrets(**read, test_kek());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->known_heads.contains(id_of(0x12))) << "the merged secrets were written back";
}

}  // namespace
}  // namespace lockwren::client::profile_reload_test
