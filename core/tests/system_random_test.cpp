// The system generator: distinct bytes on every call and every thread, and a
// forked child never hands out its parent's bytes.
#include <lockwren/core/random.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace lockwren::core::system_random_test {
namespace {

Bytes draw(std::size_t n) {
  Bytes out(n);
  system_random().fill(out);
  return out;
}

// Sizes from an id to a page, many draws of each.
TEST(SystemRandom, EveryDrawIsFresh) {
  struct Case {
    std::size_t size;
    int draws;
  };
  for (const Case c : {Case{16, 20000}, Case{24, 5000}, Case{256, 2000}, Case{257, 200}, Case{4096, 20}}) {
    std::set<Bytes> seen;
    std::size_t zero_bytes = 0;
    for (int i = 0; i < c.draws; ++i) {
      Bytes b = draw(c.size);
      zero_bytes += static_cast<std::size_t>(std::count(b.begin(), b.end(), 0));
      EXPECT_TRUE(seen.insert(std::move(b)).second) << "size " << c.size << " draw " << i;
    }
    // About one byte in 256 is zero; a stream that handed out wiped bytes would show far more.
    EXPECT_LT(zero_bytes, c.size * c.draws / 128) << "size " << c.size;
  }
}

TEST(SystemRandom, ThreadsDrawDifferentBytes) {
  std::vector<Bytes> firsts(4);
  std::vector<std::thread> threads;
  for (auto& first : firsts) threads.emplace_back([&first] { first = draw(32); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<Bytes>(firsts.begin(), firsts.end()).size(), firsts.size());
}

TEST(SystemRandom, AForkedChildDrawsOtherBytesThanItsParent) {
  (void)draw(16);  // the parent's stream is seeded before the fork
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe work up to _exit: a thread of this process may
    // have held an allocator lock at the fork, so the child allocates nothing
    // and takes no lock (the generator was set up before, and a draw is a
    // getrandom call).
    std::array<std::uint8_t, 32> b;
    system_random().fill(b);
    const bool sent = ::write(pipe_fds[1], b.data(), b.size()) == static_cast<ssize_t>(b.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  const Bytes mine = draw(32);
  Bytes childs(32);
  std::size_t got = 0;
  while (got < childs.size()) {
    const ssize_t n = ::read(pipe_fds[0], childs.data() + got, childs.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, childs.size());
  EXPECT_NE(mine, childs);
}

}  // namespace
}  // namespace lockwren::core::system_random_test
