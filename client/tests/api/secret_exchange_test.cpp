// Secrets that cross the transport leave no copy in freed memory: every block
// the client's thread frees during a token refresh, a login or an enrolment is
// kept (the sanitizer's free hook sees it before it is released) and searched
// for the keys and tokens.
#include <lockwren/client/account/account_keys.hpp>
#include <lockwren/client/account/enrolment.hpp>
#include <lockwren/client/account/login.hpp>
#include <lockwren/client/account/profile_store.hpp>
#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/wire/base64url.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "api/api_fixture.hpp"
#include "tree/chain_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with the macro above, clang through __has_feature. The clang
// check is nested because a preprocessor without __has_feature could not parse it in one combined
// condition.
#define LOCKWREN_FREE_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LOCKWREN_FREE_HOOKS 1
#endif
#endif

#ifdef LOCKWREN_FREE_HOOKS
// From the sanitizer runtime (sanitizer/allocator_interface.h, which not
// every compiler installs).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
int __sanitizer_get_ownership(const volatile void* p);
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace lockwren::client::api::secret_exchange_test {
namespace {

#ifdef LOCKWREN_FREE_HOOKS

// The freed blocks of the recording thread, end to end; nothing here
// allocates, since the hook runs inside the allocator.
struct FreedBlocks {
  // 256 MiB in static storage, so the hook has its room without asking the allocator for it.
  static constexpr std::size_t kRoom = 256u << 20;  // a login with its root folder frees tens of MiB
  std::array<char, kRoom> bytes;
  // Counts the bytes asked for, not the bytes stored, so it can pass kRoom. Readers clamp it
  // before they use it as a length.
  std::atomic<std::size_t> used{0};
  // Set once a block did not fit. A search that finds nothing proves something only while this is
  // false, so the tests check it first.
  std::atomic<bool> overflow{false};
};
FreedBlocks g_freed;
// The hook runs for frees on every thread. This flag is per thread, so only the thread that made
// the Recording adds blocks.
thread_local bool t_recording = false;

// Hooks are installed as a pair; the allocation side has nothing to do.
void on_malloc(const volatile void*, std::size_t) {}

// Runs while the block's content is still readable. It claims a range by moving the counter and
// then copies the block there: with used at 100, a block of 40 bytes lands at 100 to 139 and used
// becomes 140.
void on_free(const volatile void* p) {
  if (!t_recording) return;
  const void* block = const_cast<const void*>(p);
  // A pointer the sanitizer's allocator does not own, null among them, has no size to ask for.
  if (__sanitizer_get_ownership(block) == 0) return;
  const std::size_t size = __sanitizer_get_allocated_size(block);
  const std::size_t at = g_freed.used.fetch_add(size);
  // The counter stays advanced after a block that does not fit, so every later block of this
  // recording is dropped too and the stored part ends there.
  if (at + size > FreedBlocks::kRoom) {
    g_freed.overflow = true;
    return;
  }
  std::memcpy(g_freed.bytes.data() + at, block, size);
}

// Starts with an empty buffer and records the constructing thread until stop() or the end of the
// scope. The buffer is global, so the static searches still work after the object is gone, up to
// the next Recording, which starts it afresh. Two recordings at once would share it.
class Recording {
 public:
  Recording() {
    // Static, so the hooks go in once per process. Installing them for each Recording would store
    // every freed block several times.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
    EXPECT_TRUE(installed);
    // Only the count goes back to zero. Bytes of an earlier recording stay in the array but lie
    // beyond used, where no search looks.
    g_freed.used = 0;
    g_freed.overflow = false;
    t_recording = true;
  }
  // A failed ASSERT leaves the test early; this keeps the flag from staying set for the next test
  // on the thread.
  ~Recording() { t_recording = false; }
  void stop() { t_recording = false; }
  // Appends to what was recorded before, so the steps of one exchange are searched together.
  void resume() { t_recording = true; }

  // Whether the text lies anywhere in the blocks freed meanwhile.
  static bool freed_holds(std::string_view text) {
    const std::size_t used = std::min(g_freed.used.load(), FreedBlocks::kRoom);
    const std::string_view freed(g_freed.bytes.data(), used);
    return freed.find(text) != std::string_view::npos;
  }
  static bool freed_holds(core::ByteView bytes) {
    // The view carries its length, so zero bytes inside a key are compared like any other byte.
    return freed_holds(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Whether a JSON text with a non-empty string member of this name lies in
  // the blocks: a body or reply that carried it. (The reader's own copy of a
  // document holds such members emptied.)
  static bool freed_holds_member(std::string_view name) {
    const std::size_t used = std::min(g_freed.used.load(), FreedBlocks::kRoom);
    const std::string_view freed(g_freed.bytes.data(), used);
    // The opening quote makes the name match whole: the pattern for token does not match inside
    // device_token, where an underscore stands before it. There is no room for spaces, so only
    // compact JSON is found.
    const std::string pattern = "\"" + std::string(name) + "\":\"";
    // Goes on after each hit, since an emptied member may come before one that still holds its
    // value.
    for (std::size_t at = freed.find(pattern); at != std::string_view::npos; at = freed.find(pattern, at + 1)) {
      const std::size_t value = at + pattern.size();
      // A quote straight after the pattern means an empty value and a zero byte a wiped one. The
      // size check covers a pattern that ends exactly where the recorded bytes end.
      if (value < freed.size() && freed[value] != '"' && freed[value] != '\0') return true;
    }
    return false;
  }
  static bool overflowed() { return g_freed.overflow; }
};

// Runs the task on this thread alone, so the blocks it frees are recorded
// and the server's (on its own threads) and the key derivations' (on the
// blocking pool) are not. The context must outlive the client, whose idle
// connections belong to it.
template <class T>
T run_here(boost::asio::io_context& io, boost::asio::awaitable<T> task, Recording& recording) {
  // This only queues the task; it runs inside io.run() below, on the calling thread.
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // A context whose run() ended for lack of work stays stopped. Without the restart, a second task
  // on the same context would never run and get() would wait forever.
  io.restart();
  io.run();
  // Stopped before the result is handed over, so the copies the test itself makes and frees do not
  // count. A test with another step must call resume() first.
  recording.stop();
  return result.get();
}

constexpr std::string_view kPassword = "paard batterij nietje";

// Gives each test a temporary directory with one profile directory per device. The stored_ helpers
// read a profile back after the recording, to learn the secrets the search has to look for.
class SecretExchangeTest : public testing::ApiServerTest {
 protected:
  void SetUp() override {
    ApiServerTest::SetUp();
    dir_ = lockwren::testserver::testing::fresh_temp_dir("lockwren-secret");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  account::RootFolderArgs root_args() { return {tree::AskUser{}, sink_, false}; }
  std::string invitation_link(const std::string& email) {
    auto invitation = driver().control("/_test/invitations", {{"email", email}});
    // The token follows the '#'. The address in the link is the default one, while the tests pass
    // the real server's address separately.
    return std::string(account::kDefaultServerAddress) + "/uitnodiging#" + invitation["token"].get<std::string>();
  }
  // The session tokens the device keeps in its profile.
  ProfileSecrets stored_secrets(const std::string& device, const core::Key32& kek) {
    auto profile = read_profile(dir_ / device);
    // Two layers: the read itself can fail, and it can succeed without finding a profile.
    EXPECT_TRUE(profile && *profile);
    auto secrets = open_profile_secrets(**profile, kek);
    EXPECT_TRUE(secrets);
    return std::move(*secrets);
  }
  core::Bytes stored_kdf_params(const std::string& device) {
    auto profile = read_profile(dir_ / device);
    EXPECT_TRUE(profile && *profile);
    return (*profile)->kdf_params;
  }
  // Enrolment through the invitation on the runtime, not recorded.
  account::LoginOutcome enrol(const std::string& email, const std::string& device) {
    auto pending = run(account::accept_invitation(runtime_.blocking_pool(), server_->address(),
                                                  core::SecretString(invitation_link(email)),
                                                  core::SecretString(kPassword)));
    EXPECT_TRUE(pending);
    EXPECT_TRUE(run(account::start_totp(*pending)));
    auto outcome = run(
        account::finish_totp_enrollment(*pending, driver().totp_code(email), "Laptop", dir_ / device, root_args()));
    EXPECT_TRUE(outcome) << outcome.error().source;
    return std::move(*outcome);
  }

  std::filesystem::path dir_;
  std::shared_ptr<tree::testing::RecordingSink> sink_ = std::make_shared<tree::testing::RecordingSink>();
};

// Each member of a body or reply that carries a key or a token.
constexpr std::string_view kSecretMembers[] = {
    "access_token",  "auth_key",      "challenge_token",    "device_token", "enrollment_token",
    "recovery_auth", "refresh_token", "registration_token", "token",
};

// The control for the tests below: if the recorder missed freed blocks, they would pass without
// proving anything. The text is too long for a string's inline buffer, so it has a heap block of
// its own.
TEST_F(SecretExchangeTest, TheRecorderFindsATextLeftInAFreedBlock) {
  Recording recording;
  { auto plain = std::make_unique<std::string>("een-tekst-die-niemand-wist-0123456789"); }
  recording.stop();
  EXPECT_TRUE(Recording::freed_holds("een-tekst-die-niemand-wist-0123456789"));
}

TEST_F(SecretExchangeTest, ATokenRefreshLeavesNoTokenInFreedMemory) {
  boost::asio::io_context io;
  auto anonymous = new_api_client(server_->address(), std::nullopt);
  ASSERT_TRUE(anonymous);
  const std::string spent = user_.refresh;
  // libstdc++ keeps up to 15 characters inside the string object; from 16 on the text has its own
  // heap block.
  ASSERT_GT(spent.size(), 15u) << "a token on the heap, where the wipe is seen";

  std::optional<wire::TokenPair> pair;
  {
    Recording recording;
    auto refreshed = run_here(io, (*anonymous)->refresh_tokens(core::SecretString(spent)), recording);
    ASSERT_TRUE(refreshed) << refreshed.error();
    ASSERT_TRUE(*refreshed);
    // Moved out with recording already stopped, so the test keeps the new tokens to search for
    // without adding a copy of its own.
    pair = std::move(**refreshed);
  }
  ASSERT_FALSE(Recording::overflowed());
  EXPECT_FALSE(Recording::freed_holds(spent)) << "the spent refresh token";
  EXPECT_FALSE(Recording::freed_holds(core::text_of(pair->access_token))) << "the new access token";
  EXPECT_FALSE(Recording::freed_holds(core::text_of(pair->refresh_token))) << "the new refresh token";
}

TEST_F(SecretExchangeTest, TheRecorderFindsABodyMemberLeftInAFreedBlock) {
  Recording recording;
  { auto plain = std::make_unique<std::string>(R"({"device_token":"abcdefghijklmnopqrstuvwxyz"})"); }
  { auto emptied = std::make_unique<std::string>(R"({"challenge_token":"","refresh_token":"")"); }
  recording.stop();
  // Here the letter a follows the pattern, so the member counts as filled. For the two emptied
  // members a closing quote follows, so they do not.
  EXPECT_TRUE(Recording::freed_holds_member("device_token"));
  EXPECT_FALSE(Recording::freed_holds_member("challenge_token")) << "an emptied member is no secret";
  EXPECT_FALSE(Recording::freed_holds_member("refresh_token"));
}

TEST_F(SecretExchangeTest, ALoginOnANewDeviceLeavesNoKeyOrTokenInFreedMemory) {
  const std::string email = "bea@example.org";
  // Creates the account on device a, unrecorded, so that the login on b is that of an existing
  // account on a new device.
  enrol(email, "a");
  boost::asio::io_context io;
  std::string challenge;
  std::optional<account::LoginOutcome> outcome;
  {
    Recording recording;
    auto pending = run_here(io,
                            account::start_login(runtime_.blocking_pool(), server_->address(), dir_ / "b", email,
                                                 core::SecretString(kPassword), "Werkplek"),
                            recording);
    ASSERT_TRUE(pending) << pending.error().source;
    // Copied now because pending is moved into the second step. Recording is stopped at this
    // point, so the copy leaves no trace in the buffer.
    challenge = std::string(core::text_of(pending->challenge_token));
    const std::string code = driver().totp_code(email);
    recording.resume();
    auto done = run_here(
        io, account::login_second_factor(api::TotpCode{core::SecretString(code)}, std::move(*pending), root_args()),
        recording);
    ASSERT_TRUE(done) << done.error().source;
    outcome = std::move(*done);
  }
  ASSERT_FALSE(Recording::overflowed());
  ASSERT_GT(challenge.size(), 15u);
  // The login key is derived again from the password and the parameters device b stored. That
  // happens after the recording, so this derivation cannot put the key into the buffer.
  const auto keys = account::derive_login_keys_now(kPassword, stored_kdf_params("b"));
  ASSERT_TRUE(keys);
  const ProfileSecrets secrets = stored_secrets("b", outcome->kek);
  EXPECT_FALSE(Recording::freed_holds(challenge)) << "the password step's challenge";
  // The key is looked for in two forms: as base64url text here, and as raw bytes below.
  EXPECT_FALSE(Recording::freed_holds(wire::base64url_encode(keys->auth_key.view()))) << "the password's login key";
  EXPECT_FALSE(Recording::freed_holds(keys->auth_key.view())) << "the password's login key";
  EXPECT_FALSE(Recording::freed_holds(outcome->kek.view())) << "the password's key-encryption key";
  EXPECT_FALSE(Recording::freed_holds(core::text_of(secrets.access_token))) << "the session's access token";
  EXPECT_FALSE(Recording::freed_holds(core::text_of(secrets.refresh_token))) << "the session's refresh token";
  // Catches tokens whose value the test never learns, by the name of the member that would carry
  // them.
  for (std::string_view member : kSecretMembers) EXPECT_FALSE(Recording::freed_holds_member(member)) << member;
}

TEST_F(SecretExchangeTest, AnEnrolmentLeavesNoKeyOrTokenInFreedMemory) {
  const std::string email = "cor@example.org";
  const std::string link = invitation_link(email);
  // The text after the '#' alone: a leftover is found whether the whole link or just the token
  // stayed behind.
  const std::string token = link.substr(link.find('#') + 1);
  boost::asio::io_context io;
  std::optional<account::LoginOutcome> outcome;
  {
    Recording recording;
    auto pending = run_here(io,
                            account::accept_invitation(runtime_.blocking_pool(), server_->address(),
                                                       core::SecretString(link), core::SecretString(kPassword)),
                            recording);
    ASSERT_TRUE(pending) << pending.error().source;
    // Each run_here stops the recording, so it is resumed before both later steps. Fetching the
    // code from the test driver falls in the pause between them.
    recording.resume();
    auto uri = run_here(io, account::start_totp(*pending), recording);
    ASSERT_TRUE(uri) << uri.error().source;
    const std::string code = driver().totp_code(email);
    recording.resume();
    auto done = run_here(io, account::finish_totp_enrollment(*pending, code, "Laptop", dir_ / "a", root_args()),
                         recording);
    ASSERT_TRUE(done) << done.error().source;
    outcome = std::move(*done);
  }
  ASSERT_FALSE(Recording::overflowed());
  const auto keys = account::derive_login_keys_now(kPassword, stored_kdf_params("a"));
  ASSERT_TRUE(keys);
  const ProfileSecrets secrets = stored_secrets("a", outcome->kek);
  EXPECT_FALSE(Recording::freed_holds(token)) << "the invitation's token";
  EXPECT_FALSE(Recording::freed_holds(wire::base64url_encode(keys->auth_key.view()))) << "the password's login key";
  EXPECT_FALSE(Recording::freed_holds(outcome->kek.view())) << "the password's key-encryption key";
  EXPECT_FALSE(Recording::freed_holds(core::text_of(secrets.access_token))) << "the session's access token";
  EXPECT_FALSE(Recording::freed_holds(core::text_of(secrets.refresh_token))) << "the session's refresh token";
  for (std::string_view member : kSecretMembers) EXPECT_FALSE(Recording::freed_holds_member(member)) << member;
}

#else

// Stands in for the whole suite in a build without the sanitizer, so the run reports a skip
// instead of silently having no such tests.
TEST(SecretExchangeTest, NeedsTheAddressSanitizer) { GTEST_SKIP() << "the free hook comes with the address sanitizer"; }

#endif

}  // namespace
}  // namespace lockwren::client::api::secret_exchange_test
