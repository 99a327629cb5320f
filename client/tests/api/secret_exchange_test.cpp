// Secrets that cross the transport leave no copy in freed memory: every block
// the client's thread frees during a token refresh is kept (the sanitizer's
// free hook sees it before it is released) and searched for the tokens.
#include <lockwren/client/api/api_client.hpp>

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

#if defined(__SANITIZE_ADDRESS__)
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
  static constexpr std::size_t kRoom = 32u << 20;
  std::array<char, kRoom> bytes;
  std::atomic<std::size_t> used{0};
  std::atomic<bool> overflow{false};
};
FreedBlocks g_freed;
thread_local bool t_recording = false;

void on_malloc(const volatile void*, std::size_t) {}

void on_free(const volatile void* p) {
  if (!t_recording) return;
  const void* block = const_cast<const void*>(p);
  if (__sanitizer_get_ownership(block) == 0) return;
  const std::size_t size = __sanitizer_get_allocated_size(block);
  const std::size_t at = g_freed.used.fetch_add(size);
  if (at + size > FreedBlocks::kRoom) {
    g_freed.overflow = true;
    return;
  }
  std::memcpy(g_freed.bytes.data() + at, block, size);
}

class Recording {
 public:
  Recording() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
    EXPECT_TRUE(installed);
    g_freed.used = 0;
    g_freed.overflow = false;
    t_recording = true;
  }
  ~Recording() { t_recording = false; }
  void stop() { t_recording = false; }

  // Whether the text lies anywhere in the blocks freed meanwhile.
  static bool freed_holds(std::string_view text) {
    const std::size_t used = std::min(g_freed.used.load(), FreedBlocks::kRoom);
    const std::string_view freed(g_freed.bytes.data(), used);
    return freed.find(text) != std::string_view::npos;
  }
  static bool overflowed() { return g_freed.overflow; }
};

// Runs the task on this thread alone, so the blocks it frees are recorded
// and the server's (on its own threads) are not. The context must outlive
// the client, whose idle connections belong to it.
template <class T>
T run_here(boost::asio::io_context& io, boost::asio::awaitable<T> task, Recording& recording) {
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  recording.stop();
  return result.get();
}

class SecretExchangeTest : public testing::ApiServerTest {};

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
  ASSERT_GT(spent.size(), 15u) << "a token on the heap, where the wipe is seen";

  std::optional<wire::TokenPair> pair;
  {
    Recording recording;
    auto refreshed = run_here(io, (*anonymous)->refresh_tokens(core::SecretString(spent)), recording);
    ASSERT_TRUE(refreshed) << refreshed.error();
    ASSERT_TRUE(*refreshed);
    pair = std::move(**refreshed);
  }
  ASSERT_FALSE(Recording::overflowed());
  EXPECT_FALSE(Recording::freed_holds(spent)) << "the spent refresh token";
  EXPECT_FALSE(Recording::freed_holds(core::text_of(pair->access_token))) << "the new access token";
  EXPECT_FALSE(Recording::freed_holds(core::text_of(pair->refresh_token))) << "the new refresh token";
}

#else

TEST(SecretExchangeTest, NeedsTheAddressSanitizer) { GTEST_SKIP() << "the free hook comes with the address sanitizer"; }

#endif

}  // namespace
}  // namespace lockwren::client::api::secret_exchange_test
