// The engine's instance label, its writer secret check, the lapsed rename
// text and releasing a unit lease.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "local_state.hpp"
#include <lockwren/sync/engine_parts.hpp>
#include <lockwren/sync/leases.hpp>
#include <lockwren/sync/transaction.hpp>

namespace lockwren::sync {
namespace {

using test::id_of;

TEST(EngineParts, InstanceLabelsTellEnginesAndProcessesApart) {
  const std::string pid = std::to_string(::getpid());
  // The first label a process gives out may lack a counter ("x-4711" for process id 4711), later
  // ones end in one ("x-4711-2"), so equal names in one process still yield different labels.
  const std::string first = engine_instance_label("x");
  const std::string second = engine_instance_label("x");
  const std::string third = engine_instance_label("");
  // Other tests of this binary may have opened engines before.
  EXPECT_TRUE(first == "x-" + pid || first.starts_with("x-" + pid + "-"));
  EXPECT_NE(first, second);
  EXPECT_TRUE(second.starts_with("x-" + pid + "-"));
  // Cutting off "x-", the process id and the dash leaves only the counter, say 2 from "x-4711-2".
  // The label for the empty name must then be "-4711-3": the counter runs on across names instead
  // of starting again for each, and an empty name still keeps its leading dash.
  const auto n = std::stoul(second.substr(("x-" + pid + "-").size()));
  EXPECT_EQ(third, "-" + pid + "-" + std::to_string(n + 1));
}

TEST(EngineParts, WriterSecretMustBe32Bytes) {
  // One byte short, one byte over and no bytes at all: the length must match exactly, and nothing
  // is padded or cut.
  for (std::size_t size : {31u, 33u, 0u}) {
    const core::Bytes secret(size, 1);
    auto checked = writer_secret_array(secret);
    ASSERT_FALSE(checked) << size;
    EXPECT_EQ(checked.error(), SyncError(SyncError::Crypto{"De schrijverssleutel heeft niet de juiste lengte."}));
  }
  const core::Bytes secret(32, 7);
  auto checked = writer_secret_array(secret);
  ASSERT_TRUE(checked);
  // Reading the last index shows that the array was filled to its end.
  EXPECT_EQ((*checked)[31], 7);
}

TEST(EngineParts, OnlyTheWholeLapsedRenameTextIsRecognised) {
  const std::string text(kRenameLapsedText);
  EXPECT_TRUE(is_rename_lapsed_error(text));
  EXPECT_FALSE(is_rename_lapsed_error(std::nullopt));
  // A longer text, a bare prefix and a text of the same length with one character changed are all
  // refused, so a prefix match, a substring search or a length test in the check would fail here.
  EXPECT_FALSE(is_rename_lapsed_error(text + " "));
  EXPECT_FALSE(is_rename_lapsed_error(text.substr(0, 20)));
  std::string off = text;
  off[3] = 'X';
  EXPECT_FALSE(is_rename_lapsed_error(off));
}

class ReleaseUnitLease : public test::LocalStateTest {
 protected:
  tl::expected<void, SyncError> release(const Uuid& unit, const std::string& holder) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, release_unit_lease(pool_, store_, unit, holder),
                                      boost::asio::use_future);
    // The coroutine makes progress only inside run(), on this same thread, so get() before it
    // would wait forever. run() returns once the coroutine is done, and get() then hands over its
    // result or rethrows its exception.
    io.run();
    return done.get();
  }
  boost::asio::thread_pool pool_{1};
};

TEST_F(ReleaseUnitLease, RemovesOnlyThisHoldersRowAndMayRunTwice) {
  const Uuid mine = id_of(1);
  const Uuid theirs = id_of(2);
  ASSERT_TRUE(with_write_tx(store(), [&](Transaction& tx) -> tl::expected<void, SyncError> {
    EXPECT_TRUE(*acquire_lease(tx.db(), mine, "motor-a", tx.now_ms(), 60'000));
    EXPECT_TRUE(*acquire_lease(tx.db(), theirs, "motor-b", tx.now_ms(), 60'000));
    return {};
  }));
  EXPECT_TRUE(release(mine, "motor-a"));
  EXPECT_TRUE(release(mine, "motor-a")) << "a second release deletes nothing";
  // Releasing a lease that another holder has is a success too, so the return value cannot show
  // whether a row went; the count below does, where the one row left is motor-b's.
  EXPECT_TRUE(release(theirs, "motor-a"));
  auto count = db().query_optional<std::tuple<std::int64_t>>("SELECT COUNT(*) FROM leases", {});
  ASSERT_TRUE(count && *count);
  EXPECT_EQ(std::get<0>(**count), 1) << "the other holder's lease stays";
}

}  // namespace
}  // namespace lockwren::sync
