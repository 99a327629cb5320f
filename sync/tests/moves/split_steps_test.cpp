/*
 * Checks how a folder's raw name bytes become the name of its share, and how a stored split state
 * is read back as a decision. For the latter, a row with a chosen state text goes into the local
 * database and the coroutine then reads it on a small runtime.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <lockwren/client/runtime.hpp>
#include "moves/split_steps.hpp"

#include "outbox_fixture.hpp"

namespace lockwren::sync::test::split_steps_test {
namespace {

TEST(MountShareName, MarksTheNameAndReplacesWhatIsNotUtf8) {
  EXPECT_EQ(mount_share_name(name_bytes("Foto's")), "Foto's (wordt gedeeld)");
  // 0xC3 opens a two-byte sequence that never ends, so it becomes U+FFFD, the bytes EF BF BD.
  const core::Bytes broken{'a', 0xC3};
  EXPECT_EQ(mount_share_name(broken), "a\xEF\xBF\xBD (wordt gedeeld)");
}

class SplitDecision : public LocalStateTest {
 protected:
  void split(std::int64_t id, std::string_view state) {
    auto inserted = db().execute(
        "INSERT INTO splits (id, source_folder, source_node, unit, mount_node, original_name, state, rounds, "
        "error, created_ms) VALUES (?1, ?2, ?3, ?4, NULL, x'46', ?5, 0, NULL, 0)",
        {id, id_of(1), id_of(2), id_of(3), state});
    ASSERT_TRUE(inserted) << sync_error_text(inserted.error());
  }
  tl::expected<SplitState, SyncError> decision(std::int64_t id) {
    // The runtime is local, so get() must block until the coroutine has finished with it.
    client::Runtime rt({.workers = 1, .blocking_threads = 1});
    return boost::asio::co_spawn(rt.io_context(), read_split_decision(rt.blocking_pool(), store_, id),
                                 boost::asio::use_future)
        .get();
  }
};

TEST_F(SplitDecision, ReadsTheStateAnotherProcessLeftAndUnknownAsDone) {
  split(1, "moving");
  split(2, "verzonnen");
  EXPECT_EQ(decision(1), SplitState{SplitState::Moving{}});
  EXPECT_EQ(decision(2), SplitState{SplitState::Done{}});
  EXPECT_EQ(decision(3).error(), SyncError(SyncError::NotFound{}));
}

}  // namespace
}  // namespace lockwren::sync::test::split_steps_test
