// Two devices of one account, each with an engine over its own directory,
// syncing one folder through the loopback server: what one device queues and
// pushes, the other pulls and fetches byte for byte; edits of one file on
// both at once end in a conflict copy with nothing lost.
#include <lockwren/sync/push/push_unit.hpp>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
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

  // The node a queued op names.
  static Uuid op_node(Device& d, std::int64_t op_id) {
    auto op = with_read_tx(*d.engine().store, [&](Transaction& tx) { return get_op(tx.db(), op_id); });
    if (!op || !*op) throw std::runtime_error("no op row");
    return (*op)->node_id;
  }

  struct Live {
    std::string name;
    std::optional<Uuid> parent;
    Uuid node{};
    bool folder = false;
  };
  // Every live node of the unit.
  std::vector<Live> live(Device& d) {
    auto read = with_read_tx(*d.engine().store, [&](Transaction& tx) {
      return tx.db().query_all<std::tuple<core::Bytes, std::optional<Uuid>, Uuid, std::int64_t>>(
          "SELECT name, parent_id, node_id, kind FROM nodes WHERE folder_id = ?1 AND trashed = 0", {unit_});
    });
    if (!read) throw std::runtime_error(sync_error_text(read.error()));
    std::vector<Live> out;
    for (const auto& [name, parent, node, kind] : *read) {
      out.push_back(Live{std::string(name.begin(), name.end()), parent, node, kind == 2});
    }
    return out;
  }
  // No two live items share a name in one folder, and every live item's
  // parent is a live folder (or it is the root).
  void expect_sound_tree(Device& d) {
    const std::vector<Live> nodes = live(d);
    std::set<Uuid> folders;
    for (const Live& n : nodes) {
      if (n.folder) folders.insert(n.node);
    }
    std::set<std::pair<Uuid, std::string>> seen;
    for (const Live& n : nodes) {
      if (!n.parent) continue;
      EXPECT_TRUE(folders.contains(*n.parent)) << n.name << " lies in a folder that is gone";
      EXPECT_TRUE(seen.insert({*n.parent, n.name}).second) << "two items named " << n.name << " side by side";
    }
  }
  // The live children of a folder, as (name, is folder).
  std::multiset<std::pair<std::string, bool>> children(Device& d, const Uuid& folder) {
    std::multiset<std::pair<std::string, bool>> out;
    for (const Live& n : live(d)) {
      if (n.parent == folder) out.insert({n.name, n.folder});
    }
    return out;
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

// B made map/docs (and a docs at the root) while A, without B's push, made
// its own map/docs with a file and a folder docs in it: A's docs merges into
// B's, and what A put in it goes along, not to the root.
TEST_F(TwoDeviceSyncTest, ItemsPutInAFolderThatMergesFollowItIntoTheFolderItJoins) {
  a().create_folder(unit_, root_, "map");
  const Uuid map = done_node(a().push(unit_));
  b().pull(unit_);

  const Uuid b_docs = op_node(b(), b().create_folder(unit_, map, "docs"));
  b().create_folder(unit_, root_, "docs");
  b().push(unit_);

  const Uuid a_docs = op_node(a(), a().create_folder(unit_, map, "docs"));
  const std::string note = sample_text(700, 'n');
  a().create_file(unit_, a_docs, "notities.txt", note);
  a().create_folder(unit_, a_docs, "docs");
  a().push(unit_);
  a().pull(unit_);
  b().pull(unit_);

  for (Device* d : {&a(), &b()}) {
    expect_sound_tree(*d);
    EXPECT_EQ(children(*d, b_docs),
              (std::multiset<std::pair<std::string, bool>>{{"docs", true}, {"notities.txt", false}}));
    EXPECT_EQ(children(*d, map), (std::multiset<std::pair<std::string, bool>>{{"docs", true}}));
    EXPECT_EQ(children(*d, root_), (std::multiset<std::pair<std::string, bool>>{{"docs", true}, {"map", true}}));
  }
  a().expect_outbox_settled(unit_);
}

// B, on a stale view, edits F/y.bin and renames F to Docs while A has edited
// y.bin and made docs: F merges into docs, and the conflict copy of B's
// edit lies in docs beside y.bin, not in the folder that went.
TEST_F(TwoDeviceSyncTest, AConflictCopyInAFolderThatMergesLiesInTheFolderItJoins) {
  a().create_folder(unit_, root_, "F");
  const Uuid folder = done_node(a().push(unit_));
  a().create_file(unit_, folder, "y.bin", sample_text(800, 'y'));
  const Uuid file = done_node(a().push(unit_));
  b().pull(unit_);

  const std::string from_a = sample_text(900, 'a');
  a().modify(unit_, file, "y.bin", from_a);
  const Uuid docs = op_node(a(), a().create_folder(unit_, root_, "docs"));
  a().push(unit_);

  const std::string from_b = sample_text(600, 'b');
  b().modify(unit_, file, "y.bin", from_b);
  b().rename(unit_, folder, root_, "Docs");
  const PushReport b_report = b().push(unit_);
  EXPECT_EQ(b_report.status, FolderStatus{FolderStatus::Ok{}});
  a().pull(unit_);
  b().pull(unit_);

  for (Device* d : {&a(), &b()}) {
    expect_sound_tree(*d);
    const auto gone = d->find_node(unit_, folder);
    EXPECT_TRUE(!gone || gone->trashed) << "F went into docs";
    std::vector<std::string> contents;
    for (const Live& n : live(*d)) {
      if (n.folder) continue;
      EXPECT_EQ(n.parent, docs) << n.name;
      contents.push_back(d->fetch(unit_, n.node));
    }
    EXPECT_THAT(contents, ::testing::UnorderedElementsAre(from_a, from_b));
  }
}

}  // namespace
}  // namespace lockwren::sync::two_device_sync_test
