// Two devices of one account, each with an engine over its own directory,
// syncing one folder through the loopback server: what one device queues and
// pushes, the other pulls and fetches byte for byte; edits of one file on
// both at once end in a conflict copy with nothing lost.
#include <lockwren/sync/push/push_unit.hpp>

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <lockwren/client/tree/commits.hpp>
#include <lockwren/sync/pull/pull.hpp>

#include "engine_device.hpp"
#include "engine_setup.hpp"
#include "other_device.hpp"

namespace lockwren::sync::two_device_sync_test {
namespace {

using test::Device;
using test::run_task;
using test::sample_text;

constexpr std::uint32_t kBlock = 1000;

class TwoDeviceSyncTest : public test::TwoDeviceTest {
 protected:
  void SetUp() override {
    open_devices(kBlock);
    if (HasFatalFailure()) return;

    auto created = a_creates_folder("Gedeeld", false);
    ASSERT_TRUE(created) << created.error();
    unit_ = created->folder_id;
    for (Device* d : {&a(), &b()}) {
      ASSERT_TRUE(run_task(runtime_, refresh_folder_list(d->engine_ptr())));
      d->pull(unit_);
    }
    root_ = a().root_node(unit_);
  }

  // The one done outcome of a push of one op: its node.
  static Uuid done_node(const PushReport& report) {
    EXPECT_EQ(report.status, FolderStatus{FolderStatus::Ok{}});
    for (const auto& r : report.outcomes) {
      if (const auto* done = std::get_if<OpOutcome::Done>(&r.outcome.value)) return done->node_id;
    }
    ADD_FAILURE() << "no done outcome";
    return Uuid{};
  }

  Uuid unit_{};
  Uuid root_{};
};

TEST_F(TwoDeviceSyncTest, ChangesOfEitherDeviceReachTheOther) {
  struct Side {
    Device* from;
    Device* to;
    char salt;
  };
  for (const Side side : {Side{&a(), &b(), 'a'}, Side{&b(), &a(), 'k'}}) {
    SCOPED_TRACE(side.salt);
    Device& from = *side.from;
    Device& to = *side.to;
    const std::string file = std::string("notities-") + side.salt + ".txt";
    const std::string first = sample_text(2500, side.salt);  // three blocks

    // Created.
    from.create_file(unit_, root_, file, first);
    const Uuid node = done_node(from.push(unit_));
    from.expect_outbox_settled(unit_);
    to.pull(unit_);
    EXPECT_EQ(to.node_state(unit_, node).name, file);
    EXPECT_EQ(to.fetch(unit_, node), first);

    // Modified.
    const std::string second = sample_text(1200, side.salt + 1);
    from.modify(unit_, node, file, second);
    done_node(from.push(unit_));
    to.pull(unit_);
    EXPECT_EQ(to.fetch(unit_, node), second);

    // Renamed.
    from.rename(unit_, node, root_, "hernoemd-" + file);
    done_node(from.push(unit_));
    to.pull(unit_);
    EXPECT_EQ(to.node_state(unit_, node).name, "hernoemd-" + file);

    // Moved into a new folder.
    from.create_folder(unit_, root_, std::string("map-") + side.salt);
    const Uuid folder = done_node(from.push(unit_));
    from.rename(unit_, node, folder, "hernoemd-" + file);
    done_node(from.push(unit_));
    to.pull(unit_);
    EXPECT_EQ(to.node_state(unit_, node).parent, folder);
    EXPECT_EQ(to.fetch(unit_, node), second);

    // Deleted.
    from.remove(unit_, node);
    from.push(unit_);
    to.pull(unit_);
    const auto gone = to.find_node(unit_, node);
    EXPECT_TRUE(!gone || gone->trashed);
    from.expect_outbox_settled(unit_);
  }
}

TEST_F(TwoDeviceSyncTest, EditsOfOneFileOnBothDevicesKeepBoth) {
  const std::string original = sample_text(1500, 'o');
  a().create_file(unit_, root_, "plan.txt", original);
  const Uuid node = done_node(a().push(unit_));
  b().pull(unit_);

  const std::string from_a = sample_text(1700, 'p');
  const std::string from_b = sample_text(900, 'q');
  a().modify(unit_, node, "plan.txt", from_a);
  b().modify(unit_, node, "plan.txt", from_b);
  a().push(unit_);
  const PushReport b_report = b().push(unit_);  // its base is stale by now
  EXPECT_EQ(b_report.status, FolderStatus{FolderStatus::Ok{}});
  a().pull(unit_);
  b().pull(unit_);

  for (Device* d : {&a(), &b()}) {
    std::vector<std::string> contents;
    std::vector<std::string> names;
    for (const auto& [name, id] : d->live_files(unit_)) {
      names.push_back(name);
      contents.push_back(d->fetch(unit_, id));
    }
    EXPECT_THAT(contents, ::testing::UnorderedElementsAre(from_a, from_b));
    // The original keeps its name; the other edit is a copy named after it.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre(
                           "plan.txt", ::testing::AllOf(::testing::StartsWith("plan"), ::testing::Ne("plan.txt"))));
  }
  a().expect_outbox_settled(unit_);
  b().expect_outbox_settled(unit_);
}

}  // namespace
}  // namespace lockwren::sync::two_device_sync_test
