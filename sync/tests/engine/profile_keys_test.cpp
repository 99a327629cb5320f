/*
 * Checks the key source that serves tokens and account keys from a profile directory, against a
 * real profile that the fixture writes to a temporary directory before each test. Most of the
 * behaviour turns on the profile lock: reading the refresh token keeps it, and ending or
 * abandoning the refresh, or taking over a newer stored pair, lets it go. The tests take that same
 * lock from outside to tell reads that need it from reads that don't. The last test replaces the
 * profile with an in-memory source and checks how opening the account secret fails.
 */
#include "engine/profile_keys.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <lockwren/client/log.hpp>
#include <lockwren/client/testing/log_capture.hpp>

#include "local_state.hpp"
#include "profile_setup.hpp"

namespace lockwren::sync::profile_keys_test {
namespace {

using namespace std::chrono_literals;

// Folds absence into a string, so that a table can hold expected values and expected absence in
// one column.
std::string as_text(const std::optional<core::SecretBytes>& v) {
  return v ? std::string(v->view().begin(), v->view().end()) : std::string("<none>");
}

class ProfileKeysTest : public ::testing::Test {
 protected:
  // Runs before the test body, so open() finds a profile. A test that needs a directory without
  // one makes its own.
  void SetUp() override { test::write_test_profile(dir(), "oud-toegang-0123456789", "oud-ververs-0123456789"); }
  std::filesystem::path dir() const { return temp_.path() / "Lockwren"; }
  // Throws instead of asserting, because gtest's ASSERT macros can't be used in a function that
  // returns a value; gtest reports the exception as a failure. The wait bounds how long a read
  // tries for the lock, so tests that hold the lock pass 200 ms to get the refusal quickly.
  std::shared_ptr<ProfileKeys> open(std::chrono::milliseconds wait = kProfileLockWait) {
    auto opened = ProfileKeys::open(dir(), test::profile_kek(), wait);
    if (!opened) throw std::runtime_error(sync_error_text(opened.error()));
    return opened->keys;
  }
  test::TempDir temp_;
};

TEST_F(ProfileKeysTest, ItemsReadFromTheProfile) {
  auto keys = open();
  struct Case {
    std::string_view name;
    std::string expected;
  };
  // The fill bytes and lengths must match what write_test_profile and profile_kek produce. The
  // last entry shows that an unknown name is a successful read without a value, not an error.
  const Case cases[] = {
      {kAccessTokenItem, "oud-toegang-0123456789"},
      {kRefreshTokenItem, "oud-ververs-0123456789"},
      {kWriterCertItem, std::string(40, '\x66')},
      {kWrappedAccountSecretItem, std::string(106, '\x44')},
      {kWriterSecretItem, std::string(32, '\x55')},
      {kAccountKekItem, std::string(32, '\x4b')},
      {"iets-anders", "<none>"},
  };
  for (const auto& c : cases) {
    auto value = keys->read(c.name);
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ(as_text(*value), c.expected) << c.name;
    // Reading the refresh token would keep the lock while the later items are read. Called after
    // another item, this is remembered and cancels the keeping at the next refresh token read, so
    // either way no lock stays behind.
    keys->abandon_refresh();
  }
  ASSERT_TRUE(keys->clear(kAccessTokenItem));
  auto empty = keys->read(kAccessTokenItem);
  // Two levels: the read itself succeeds, and the optional inside it is empty.
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty) << "an empty token reads as absent";
}

TEST_F(ProfileKeysTest, KekAndUnknownNamesDoNotWaitForTheLock) {
  // A read that waited for the lock would take the full 200 ms, so finishing within 100 ms proves
  // that neither read tried for it.
  auto keys = open(200ms);
  auto held = client::try_lock_profile(dir());
  // The outer check says the attempt worked, the inner one that the lock was free and is now ours.
  ASSERT_TRUE(held && *held);
  const auto start = std::chrono::steady_clock::now();
  auto kek = keys->read(kAccountKekItem);
  auto other = keys->read("onbekend");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  ASSERT_TRUE(kek && *kek);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  // Installed just before the read that gives up, so the expected list holds exactly that read's
  // one message.
  client::log::Capture capture;
  auto waited = keys->read(kAccessTokenItem);
  ASSERT_FALSE(waited);
  EXPECT_EQ(sync_error_text(waited.error()),
            "De lokale toestand is niet te lezen of te schrijven (profielslot bezet).");
  EXPECT_EQ(capture.texts("lockwren_sync::profile_keys"),
            std::vector<std::string>{"het profielslot bleef bezet; opgegeven"});
}

// The access token is read before every request: while "profiel.json" is the
// file last read, it is answered without the profile lock; a rewritten file
// is read again, under the lock.
TEST_F(ProfileKeysTest, TheAccessTokenOfAnUnchangedProfileNeedsNoLock) {
  auto keys = open(200ms);
  EXPECT_FALSE(keys->read_at_once(kAccessTokenItem)) << "nothing read yet";
  auto first = keys->read(kAccessTokenItem);
  ASSERT_TRUE(first);
  EXPECT_EQ(as_text(*first), "oud-toegang-0123456789");

  // With the lock taken here, the next read can succeed only by answering from what was read
  // before.
  auto held = client::try_lock_profile(dir());
  ASSERT_TRUE(held && *held);
  const auto start = std::chrono::steady_clock::now();
  auto unchanged = keys->read(kAccessTokenItem);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  ASSERT_TRUE(unchanged) << sync_error_text(unchanged.error());
  EXPECT_EQ(as_text(*unchanged), "oud-toegang-0123456789");
  EXPECT_FALSE(keys->read_at_once(kRefreshTokenItem)) << "the refresh token is always read under the lock";
  (*held)->release();

  // From here the remembered token is stale. With the lock held again, the read must fail after
  // its 200 ms rather than hand out the old token.
  test::write_test_profile(dir(), "nieuw-toegang", "nieuw-ververs");
  held = client::try_lock_profile(dir());
  ASSERT_TRUE(held && *held);
  EXPECT_FALSE(keys->read_at_once(kAccessTokenItem)) << "the file changed";
  auto waited = keys->read(kAccessTokenItem);
  ASSERT_FALSE(waited);
  EXPECT_EQ(sync_error_text(waited.error()),
            "De lokale toestand is niet te lezen of te schrijven (profielslot bezet).");
  (*held)->release();
  // The same object picks up the new file once the lock is free; it need not be opened again.
  auto fresh = keys->read(kAccessTokenItem);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(as_text(*fresh), "nieuw-toegang");

  std::filesystem::remove(dir() / "profiel.json");
  EXPECT_FALSE(keys->read_at_once(kAccessTokenItem));
  auto gone = keys->read(kAccessTokenItem);
  ASSERT_FALSE(gone);
  EXPECT_EQ(sync_error_text(gone.error()), "Er staat geen profiel meer; log opnieuw in.");
}

TEST_F(ProfileKeysTest, WritesOnlyTokensAndOnlyText) {
  auto keys = open();
  struct Case {
    const char* what;
    tl::expected<void, SyncError> result;
    std::string text;
  };
  // 0xC3 starts a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so this can't be
  // text.
  const core::Bytes not_utf8 = {0xC3, 0x28};
  // The calls run while the table is being built; the loop below only inspects their stored
  // results.
  const Case cases[] = {
      {"writer secret", keys->write(kWriterSecretItem, core::Bytes(32, 1)),
       "Dit geheim verandert alleen bij het inloggen."},
      {"clear writer cert", keys->clear(kWriterCertItem), "Dit geheim verandert alleen bij het inloggen."},
      {"not text", keys->write(kAccessTokenItem, not_utf8), "Een token in de sleutelbron is geen tekst."},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().kind(), SyncErrorKind::storage) << c.what;
    EXPECT_EQ(sync_error_text(c.result.error()), c.text) << c.what;
  }
  ASSERT_TRUE(keys->write(kAccessTokenItem, core::as_bytes("nieuw-toegang-0123456789")));
  EXPECT_EQ(as_text(*keys->read(kAccessTokenItem)), "nieuw-toegang-0123456789");
}

TEST_F(ProfileKeysTest, CachedRefreshPairIsWrittenOnlyOnce) {
  auto keys = open();
  ASSERT_TRUE(keys->read(kRefreshTokenItem));
  ASSERT_TRUE(keys->holds_profile_lock()) << "a found refresh token keeps the lock for the refresh";
  keys->end_refresh(StoredTokens("vers-toegang-0123456789", "vers-ververs-0123456789"));
  EXPECT_FALSE(keys->holds_profile_lock());
  const std::string stored = test::read_file(dir() / "profiel.json");

  // Both writes repeat the pair that end_refresh was given. Each is accepted without touching the
  // file, and each uses up its one exemption.
  ASSERT_TRUE(keys->write(kRefreshTokenItem, core::as_bytes("vers-ververs-0123456789")));
  ASSERT_TRUE(keys->write(kAccessTokenItem, core::as_bytes("vers-toegang-0123456789")));
  EXPECT_EQ(test::read_file(dir() / "profiel.json"), stored) << "the cached pair is not written again";
  // The exemption is spent, so this one reaches the file. The comparison relies on a write
  // changing the file's bytes even when the value is the same.
  ASSERT_TRUE(keys->write(kAccessTokenItem, core::as_bytes("vers-toegang-0123456789")));
  EXPECT_NE(test::read_file(dir() / "profiel.json"), stored) << "the second write of the same value writes";
}

TEST_F(ProfileKeysTest, AbandonedRefreshLetsGoOfTheKeptLock) {
  auto keys = open();
  ASSERT_TRUE(keys->read(kRefreshTokenItem));
  ASSERT_TRUE(keys->holds_profile_lock());
  keys->abandon_refresh();
  EXPECT_FALSE(keys->holds_profile_lock());
  // Taking the lock from outside proves that it is really free, not just that the object says so.
  auto free_now = client::try_lock_profile(dir());
  ASSERT_TRUE(free_now);
  EXPECT_TRUE(*free_now);
  // Given back first, or the reads below would wait for a lock held by the test itself.
  free_now->reset();

  keys->abandon_refresh();  // before the read it undoes, as when the read is still queued
  ASSERT_TRUE(keys->read(kRefreshTokenItem));
  EXPECT_FALSE(keys->holds_profile_lock());
  ASSERT_TRUE(keys->read(kRefreshTokenItem));
  EXPECT_TRUE(keys->holds_profile_lock()) << "the undo is spent once";
}

TEST_F(ProfileKeysTest, StoredPairIsTakenOverOnlyWhenItIsNewer) {
  auto keys = open();
  struct Case {
    const char* what;
    std::optional<std::string_view> current;
    bool taken;
  };
  const Case cases[] = {
      {"same token in use", std::string_view("oud-toegang-0123456789"), false},
      {"other token in use", std::string_view("weer-een-ander-token"), true},
      {"no token in use", std::nullopt, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(keys->read(kRefreshTokenItem)) << c.what;
    // The token in use is compared with the stored access token. If they are equal, nobody has
    // refreshed yet, so there is no pair and the lock stays for the caller's own refresh. If they
    // differ, or none is in use, the stored pair is handed over and the lock let go.
    auto pair = keys->take_over_stored_pair(c.current);
    EXPECT_EQ(pair.has_value(), c.taken) << c.what;
    EXPECT_EQ(keys->holds_profile_lock(), !c.taken) << c.what;
    if (pair) {
      EXPECT_EQ(pair->access_token, "oud-toegang-0123456789");
    }
    // Ends the refresh without a new pair, so the first case's lock doesn't carry over into the
    // next.
    keys->end_refresh(std::nullopt);
  }
}

TEST_F(ProfileKeysTest, OpeningAndReadingFailures) {
  test::TempDir empty;
  auto none = ProfileKeys::open(empty.path(), test::profile_kek());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), SyncError(SyncError::Storage{"Er staat geen profiel; log eerst in."}));
  auto wrong = ProfileKeys::open(dir(), test::profile_kek(0x01));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), SyncError(SyncError::Crypto{"Het profiel is beschadigd of aangepast; log opnieuw in."}));

  auto keys = open();
  // Replaces the profile under an open object with one of another login. The object must refuse it
  // rather than serve that login's tokens.
  test::write_test_profile(dir(), "a-0123456789abcdefgh", "r-0123456789abcdefgh", 0x23);
  auto other = keys->read(kAccessTokenItem);
  ASSERT_FALSE(other);
  EXPECT_EQ(sync_error_text(other.error()),
            "Het profiel is intussen vervangen door een andere login; start `lockwren sync` opnieuw.");
  std::filesystem::remove(dir() / "profiel.json");
  auto gone = keys->read(kAccessTokenItem);
  ASSERT_FALSE(gone);
  EXPECT_EQ(sync_error_text(gone.error()), "Er staat geen profiel meer; log opnieuw in.");
}

TEST_F(ProfileKeysTest, OneStatePerDirectoryAndKey) {
  // Two separately opened states go in, and the second call must return the first one's pointer.
  auto first = share_profile_keys(open());
  auto again = share_profile_keys(open());
  EXPECT_EQ(first, again);
  // A wrong key already fails at opening, so it never reaches the sharing.
  auto other_key = ProfileKeys::open(dir(), test::profile_kek(0x01));
  EXPECT_FALSE(other_key);
}

// Key source in memory. A missing name is a success without a value, as with the profile; writes
// and clears report success and change nothing.
class FixedKeySource final : public KeySource {
 public:
  // std::less<> lets find take the string_view as it is, without building a std::string.
  std::map<std::string, core::Bytes, std::less<>> items;
  tl::expected<std::optional<core::SecretBytes>, SyncError> read(std::string_view name) override {
    auto it = items.find(name);
    if (it == items.end()) return std::optional<core::SecretBytes>{};
    return std::optional<core::SecretBytes>(core::SecretBytes(it->second));
  }
  tl::expected<void, SyncError> write(std::string_view, core::ByteView) override { return {}; }
  tl::expected<void, SyncError> clear(std::string_view) override { return {}; }
};

TEST(AccountSecretFromKeySourceTest, MissingShortOrWrongKeys) {
  struct Case {
    const char* what;
    std::map<std::string, core::Bytes, std::less<>> items;
    std::string text;
  };
  // The 31-byte case also has a wrapped secret that is far too short, yet the error names the key:
  // the key is checked first.
  const Case cases[] = {
      {"no kek", {}, "Het geheim `account-kek` ontbreekt in de sleutelbron; log opnieuw in."},
      {"31-byte kek",
       {{"account-kek", core::Bytes(31, 1)}, {"wrapped-account-secret", core::Bytes(10, 1)}},
       "Het geheim `account-kek` heeft niet de juiste lengte."},
      {"no wrapped secret",
       {{"account-kek", core::Bytes(32, 1)}},
       "Het geheim `wrapped-account-secret` ontbreekt in de sleutelbron; log opnieuw in."},
      {"does not open",
       {{"account-kek", core::Bytes(32, 1)}, {"wrapped-account-secret", core::Bytes(150, 1)}},
       "Het accountgeheim opent niet met de sleutel uit de sleutelbron; log opnieuw in."},
  };
  for (const auto& c : cases) {
    FixedKeySource source;
    source.items = c.items;
    auto secret = open_account_secret_from_key_source(source, test::id_of(1));
    ASSERT_FALSE(secret) << c.what;
    EXPECT_EQ(secret.error(), SyncError(SyncError::Crypto{c.text})) << c.what;
  }
}

}  // namespace
}  // namespace lockwren::sync::profile_keys_test
