// Two devices of one account, each with an engine over its own directory,
// syncing one folder through the loopback server: what one device queues and
// pushes, the other pulls and fetches byte for byte; edits of one file on
// both at once end in a conflict copy with nothing lost.
#include <lockwren/sync/push_unit.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <lockwren/client/tree/commits.hpp>
#include <lockwren/sync/cancel_token.hpp>
#include <lockwren/sync/fetch.hpp>
#include <lockwren/sync/folder_rows.hpp>
#include <lockwren/sync/op_outcome.hpp>
#include <lockwren/sync/outbox_edits.hpp>
#include <lockwren/sync/outbox_queue.hpp>
#include <lockwren/sync/pull.hpp>
#include <lockwren/sync/transaction.hpp>
#include <lockwren/sync/unit_restore.hpp>

#include "engine_setup.hpp"
#include "other_device.hpp"
#include "outbox_fixture.hpp"

namespace lockwren::sync::two_device_sync_test {
namespace {

namespace tree = client::tree;
using test::run_task;

// Repeatable filler: byte i is salt plus (i * 7 + i / 13) % 26. With salt 'a', byte 0 is 'a', byte
// 1 is 'h' and byte 13 is 'o' (92 % 26 = 14). The i / 13 term stretches the repeat from 26 to 169
// bytes, which does not divide 1000, so consecutive blocks differ and swapped blocks would be
// noticed. Salts above 'f' can pass 127, so the result is not always ASCII.
std::string content_of(std::size_t size, char salt) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(salt + (i * 7 + i / 13) % 26);
  return bytes;
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a difference
// in content and not as an error of its own.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncation matters when modify writes something shorter, as with 1200 bytes over 2500: the old
// tail would otherwise remain.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

core::Bytes bytes_of(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

// A node as one device's local state holds it.
struct NodeState {
  std::string name;
  // Empty when the parent_id column is NULL.
  std::optional<Uuid> parent;
  // The version in the local row. Modify, rename and delete pass it along as the base of their
  // edit.
  std::uint64_t version = 0;
  bool trashed = false;
};

// Drives one engine with blocking calls. Queueing methods only put an op in the outbox; it takes a
// push here and then a pull on the other device before the change shows there. Most failures throw
// and so end the test, but pull and expect_outbox_settled use fatal assertions, which only leave
// the method itself. The runtime is held by reference and must outlive the device.
class Device {
 public:
  Device(client::Runtime& runtime, std::shared_ptr<Engine> engine, std::filesystem::path root)
      : runtime_(runtime), engine_(std::move(engine)), root_(std::move(root)) {
    std::filesystem::create_directories(root_);
  }

  Engine& engine() { return *engine_; }
  const std::shared_ptr<Engine>& engine_ptr() const { return engine_; }

  void pull(const Uuid& unit) {
    const PullOptions options{true, false, false};
    auto report = run_task(runtime_, pull_unit(engine_, unit, options));
    ASSERT_TRUE(report) << sync_error_text(report.error());
    ASSERT_EQ(report->status, FolderStatus{FolderStatus::Ok{}});
  }

  // Only a failed call throws. The status and the outcome of each op are left for the caller to
  // check, which done_node does for pushes expected to succeed.
  PushReport push(const Uuid& unit) {
    auto report = run_task(runtime_, push_unit(engine_, unit, true));
    if (!report) throw std::runtime_error(sync_error_text(report.error()));
    return *report;
  }

  // Built anew for each op. The lambda shares ownership of the account context, so the context
  // lives as long as the lambda does.
  QueueSite site() {
    auto account = std::make_shared<tree::AccountContext>(engine_->trust.value.account);
    return QueueSite{*engine_->store, *engine_->fs,
                     [account](const FolderRow& row) { return open_stored_unit_ring(row, *account); }};
  }

  // Needs a unit that is already in the local store, so SetUp pulls first. A failed restore, an
  // absent unit and a view without a root all end in the same exception.
  Uuid root_node(const Uuid& unit) {
    auto restored = restore_unit(*engine_->store, unit, engine_->trust.value.account);
    if (!restored || !*restored || !(*restored)->view.root_node) throw std::runtime_error("no root");
    return *(*restored)->view.root_node;
  }

  // A local file written into the synchronised folder and queued.
  std::int64_t create_file(const Uuid& unit, const Uuid& parent, const std::string& name, const std::string& content) {
    // The file is written before the op is queued, because the enqueue call gets its path. It
    // lands directly under root_, whatever parent is given.
    write_file(root_ / name, content);
    auto op = enqueue_new_file(site(), {unit, parent}, bytes_of(name), root_ / name);
    if (!op) throw std::runtime_error(sync_error_text(op.error()));
    return *op;
  }
  // Queues the folder only; this method makes no directory on disk.
  std::int64_t create_folder(const Uuid& unit, const Uuid& parent, const std::string& name) {
    auto op = enqueue_new_folder(site(), {unit, parent}, bytes_of(name));
    if (!op) throw std::runtime_error(sync_error_text(op.error()));
    return *op;
  }
  void modify(const Uuid& unit, const Uuid& node, const std::string& file, const std::string& content) {
    write_file(root_ / file, content);
    // The base version is read at the moment of queueing. An edit queued before another device's
    // change is pulled therefore keeps the older base, which is how the conflict test gets a stale
    // one.
    auto op = enqueue_modify(site(), {unit, node}, node_state(unit, node).version, root_ / file);
    if (!op) throw std::runtime_error(sync_error_text(op.error()));
  }
  // Serves for moves as well: the target is always a parent and a name together, so a plain rename
  // passes the current parent again and a move passes the current name.
  void rename(const Uuid& unit, const Uuid& node, const Uuid& parent, const std::string& name) {
    auto op = enqueue_rename(site(), {unit, node}, node_state(unit, node).version, {unit, parent}, bytes_of(name));
    if (!op) throw std::runtime_error(sync_error_text(op.error()));
  }
  void remove(const Uuid& unit, const Uuid& node) {
    auto op = enqueue_delete(site(), {unit, node}, node_state(unit, node).version);
    if (!op) throw std::runtime_error(sync_error_text(op.error()));
  }

  // No row gives nullopt, which is not the same as a row with trashed set; the deletion check
  // accepts either. Unlike here, node_state treats a missing row as an error.
  std::optional<NodeState> find_node(const Uuid& unit, const Uuid& node) {
    auto read = with_read_tx(*engine_->store, [&](Transaction& tx) {
      return tx.db().query_all<std::tuple<core::Bytes, std::optional<Uuid>, std::int64_t, std::int64_t>>(
          "SELECT name, parent_id, version, trashed FROM nodes WHERE folder_id = ?1 AND node_id = ?2", {unit, node});
    });
    if (!read) throw std::runtime_error(sync_error_text(read.error()));
    if (read->empty()) return std::nullopt;
    const auto& [name, parent, version, trashed] = read->front();
    return NodeState{std::string(name.begin(), name.end()), parent, static_cast<std::uint64_t>(version),
                     trashed != 0};
  }
  NodeState node_state(const Uuid& unit, const Uuid& node) {
    auto found = find_node(unit, node);
    if (!found) throw std::runtime_error("no node row");
    return *found;
  }

  // The live files of the unit by name.
  std::vector<std::pair<std::string, Uuid>> live_files(const Uuid& unit) {
    auto read = with_read_tx(*engine_->store, [&](Transaction& tx) {
      return tx.db().query_all<std::tuple<core::Bytes, Uuid>>(
          "SELECT name, node_id FROM nodes WHERE folder_id = ?1 AND trashed = 0 AND kind = 1 ORDER BY name",
          {unit});
    });
    if (!read) throw std::runtime_error(sync_error_text(read.error()));
    std::vector<std::pair<std::string, Uuid>> out;
    for (const auto& [name, node] : *read) out.emplace_back(std::string(name.begin(), name.end()), node);
    return out;
  }

  std::string fetch(const Uuid& unit, const Uuid& node) {
    // Each fetch gets its own target, opgehaald-0, opgehaald-1 and so on, so the bytes read back
    // cannot come from an earlier fetch.
    const auto to = root_ / ("opgehaald-" + std::to_string(fetches_++));
    CancelToken cancel;
    auto fetched = run_task(runtime_, fetch_content(engine_, unit, node, std::nullopt, to, cancel));
    if (!fetched) throw std::runtime_error(sync_error_text(fetched.error()));
    return read_file(to);
  }

  // Every op of the unit is finished and its outcome settled.
  void expect_outbox_settled(const Uuid& unit) {
    // Gives one flag per op, true while it is still open. A unit without ops gives an empty list,
    // which passes the check below.
    auto read = with_read_tx(*engine_->store, [&](Transaction& tx) -> tl::expected<std::vector<bool>, SyncError> {
      auto ops = tx.db().query_all<std::int64_t>("SELECT op_id FROM outbox WHERE folder_id = ?1", {unit});
      if (!ops) return tl::unexpected(ops.error());
      std::vector<bool> open;
      for (const auto op_id : *ops) {
        auto op = get_op(tx.db(), op_id);
        if (!op) return tl::unexpected(op.error());
        // The id was selected in this same read transaction, so the row is still there to be
        // dereferenced.
        auto unsettled = outcome_unsettled_in_unit(tx.db(), **op);
        if (!unsettled) return tl::unexpected(unsettled.error());
        // Both done and conflict count as finished. An op in either state is still open while its
        // outcome is unsettled, so the state alone is not enough.
        open.push_back(((*op)->state != OpState::done && (*op)->state != OpState::conflict) || *unsettled);
      }
      return open;
    });
    ASSERT_TRUE(read) << sync_error_text(read.error());
    EXPECT_THAT(*read, ::testing::Each(false));
  }

 private:
  client::Runtime& runtime_;
  std::shared_ptr<Engine> engine_;
  std::filesystem::path root_;
  int fetches_ = 0;
};

// Set as the size limit on both engines, so small contents already cover several blocks: 2500
// bytes take three, 1200 take two and 900 fit in one.
constexpr std::uint32_t kBlock = 1000;

class TwoDeviceSyncTest : public ::testing::Test {
 protected:
  // Opens device A, adds B to the same account, and lets A create the shared folder. The devices
  // are optionals because they need engines that exist only after these steps.
  void SetUp() override {
    auto opened_a = setup_.open(runtime_);
    ASSERT_TRUE(opened_a);
    const EngineOptions b_options = setup_.add_device(b_dir_.path());
    auto opened_b = run_task(runtime_, open_engine(runtime_, b_options, setup_.unsealed_kek()));
    ASSERT_TRUE(opened_b);
    (*opened_a)->size_limit = kBlock;
    (*opened_b)->size_limit = kBlock;
    a_.emplace(runtime_, *opened_a, setup_.folder_root());
    b_.emplace(runtime_, *opened_b, b_options.folder_root);

    test::RefusingSink sink;
    auto created = run_task(runtime_, tree::create_new_folder(*a().engine().api, a().engine().trust.value.account,
                                                              sink, "Gedeeld", false));
    ASSERT_TRUE(created) << created.error();
    unit_ = created->folder_id;
    // A refreshes and pulls too, although it made the folder: the creation gets the api and the
    // account, not the engine's store. Only after this pull can root_node read the folder from A's
    // local state.
    for (Device* d : {&a(), &b()}) {
      ASSERT_TRUE(run_task(runtime_, refresh_folder_list(d->engine_ptr())));
      d->pull(unit_);
    }
    // Read from A alone but used for both devices, since a node has the same id on each.
    root_ = a().root_node(unit_);
  }

  Device& a() { return *a_; }
  Device& b() { return *b_; }

  // The one done outcome of a push of one op: its node.
  static Uuid done_node(const PushReport& report) {
    // These checks are not fatal, so the test runs on after a bad report. The first Done outcome
    // is returned, which is why callers push one op at a time; without one a failure is recorded
    // and an empty Uuid is returned.
    EXPECT_EQ(report.status, FolderStatus{FolderStatus::Ok{}});
    for (const auto& r : report.outcomes) {
      if (const auto* done = std::get_if<OpOutcome::Done>(&r.outcome.value)) return done->node_id;
    }
    ADD_FAILURE() << "no done outcome";
    return Uuid{};
  }

  // Members are destroyed in reverse order, so both devices go before the directories, the setup
  // and the runtime they refer to. Keep the runtime declared first.
  client::Runtime runtime_;
  test::EngineSetup setup_;
  test::TempDir b_dir_;
  std::optional<Device> a_;
  std::optional<Device> b_;
  Uuid unit_{};
  Uuid root_{};
};

TEST_F(TwoDeviceSyncTest, ChangesOfEitherDeviceReachTheOther) {
  struct Side {
    Device* from;
    Device* to;
    char salt;
  };
  // The same steps run in both directions within one folder. The salt keeps the rounds apart:
  // notities-a.txt and map-a, then notities-k.txt and map-k.
  for (const Side side : {Side{&a(), &b(), 'a'}, Side{&b(), &a(), 'k'}}) {
    SCOPED_TRACE(side.salt);
    Device& from = *side.from;
    Device& to = *side.to;
    const std::string file = std::string("notities-") + side.salt + ".txt";
    const std::string first = content_of(2500, side.salt);  // three blocks

    // Created.
    from.create_file(unit_, root_, file, first);
    // The id comes from the push outcome, and the other device looks the node up by that same id.
    const Uuid node = done_node(from.push(unit_));
    from.expect_outbox_settled(unit_);
    to.pull(unit_);
    EXPECT_EQ(to.node_state(unit_, node).name, file);
    EXPECT_EQ(to.fetch(unit_, node), first);

    // Modified.
    const std::string second = content_of(1200, side.salt + 1);
    from.modify(unit_, node, file, second);
    // The id is not needed here; the call is for its checks that the status is Ok and that an
    // outcome is Done.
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
    // The folder is pushed before the move is queued, because its id, taken from this outcome, is
    // the new parent.
    const Uuid folder = done_node(from.push(unit_));
    from.rename(unit_, node, folder, "hernoemd-" + file);
    done_node(from.push(unit_));
    to.pull(unit_);
    EXPECT_EQ(to.node_state(unit_, node).parent, folder);
    // Fetched once more after the rename and the move, which must leave the content at the second
    // version.
    EXPECT_EQ(to.fetch(unit_, node), second);

    // Deleted.
    from.remove(unit_, node);
    from.push(unit_);
    to.pull(unit_);
    const auto gone = to.find_node(unit_, node);
    // Either a missing row or a trashed one counts as deleted on the receiving side.
    EXPECT_TRUE(!gone || gone->trashed);
    from.expect_outbox_settled(unit_);
  }
}

TEST_F(TwoDeviceSyncTest, EditsOfOneFileOnBothDevicesKeepBoth) {
  const std::string original = content_of(1500, 'o');
  a().create_file(unit_, root_, "plan.txt", original);
  const Uuid node = done_node(a().push(unit_));
  b().pull(unit_);

  const std::string from_a = content_of(1700, 'p');
  const std::string from_b = content_of(900, 'q');
  // Both edits are queued on the version both devices hold after the pull. A pushes first and so
  // gets its edit in on that base, and B's push then meets a newer version.
  a().modify(unit_, node, "plan.txt", from_a);
  b().modify(unit_, node, "plan.txt", from_b);
  a().push(unit_);
  const PushReport b_report = b().push(unit_);  // its base is stale by now
  // A stale base is no failure of the push: the status is still Ok, and B's edit lives on as a
  // second file.
  EXPECT_EQ(b_report.status, FolderStatus{FolderStatus::Ok{}});
  // Both pull after both pushes, so the checks below look at the same final state on each device.
  a().pull(unit_);
  b().pull(unit_);

  for (Device* d : {&a(), &b()}) {
    std::vector<std::string> contents;
    std::vector<std::string> names;
    for (const auto& [name, id] : d->live_files(unit_)) {
      names.push_back(name);
      contents.push_back(d->fetch(unit_, id));
    }
    // Exactly two live files, in either order, on each device. Both contents must match in full,
    // so an edit that was lost, merged or doubled fails here.
    EXPECT_THAT(contents, ::testing::UnorderedElementsAre(from_a, from_b));
    // The original keeps its name; the other edit is a copy named after it.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("plan.txt", ::testing::AllOf(::testing::StartsWith("plan"),
                                                                                     ::testing::Ne("plan.txt"))));
  }
  // An op may have ended in the conflict state on the way; that passes too, provided its outcome
  // is settled.
  a().expect_outbox_settled(unit_);
  b().expect_outbox_settled(unit_);
}

}  // namespace
}  // namespace lockwren::sync::two_device_sync_test
