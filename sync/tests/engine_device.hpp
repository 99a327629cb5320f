/*
 * Lets a test play the user of a device: edits are queued in the outbox of the engine's store,
 * push sends them, pull brings in what others pushed, and the finders read the node rows that
 * result. A queued edit stays local until push, and another device's change shows up only after
 * pull. Calls into the engine run to their end before they return. A failed step throws, except in
 * pull and expect_outbox_settled, which use gtest assertions. TwoDeviceTest puts two such devices
 * on one runtime.
 */
#pragma once
// One device of an account syncing through the loopback server: its engine,
// its synchronised folder, and what the tests do there: write and queue
// local changes, push and pull a unit, fetch a version and read the local
// state of a node.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/cancel_token.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/intake/outbox_edits.hpp>
#include <lockwren/sync/intake/outbox_queue.hpp>
#include <lockwren/sync/pull/fetch.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/push/push_types.hpp>
#include <lockwren/sync/push/push_unit.hpp>
#include <lockwren/sync/reads/unit_restore.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/folder_status.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>

#include "engine_setup.hpp"
#include "other_device.hpp"
#include "temp_dir.hpp"

namespace lockwren::sync::test {

namespace tree = client::tree;

// Text of this size whose bytes follow from the salt.
inline std::string sample_text(std::size_t size, char salt) {
  std::string bytes(size, '\0');
  // Steps through 26 characters from the salt on: with 'a', index 0 gives 'a', index 1 gives 'h',
  // and index 13 gives (91 + 1) % 26 = 14, so 'o'. The term i / 13 shifts the pattern, which would
  // otherwise repeat every 26 bytes; with it, the text starts over after 338.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(salt + (i * 7 + i / 13) % 26);
  return bytes;
}

inline core::Bytes bytes_of(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

// A node as one device's local state holds it.
struct NodeState {
  std::string name;
  // Empty when the row has no parent.
  std::optional<Uuid> parent;
  std::uint64_t version = 0;
  bool trashed = false;
};

class Device {
 public:
  Device(client::Runtime& runtime, std::shared_ptr<Engine> engine, std::filesystem::path root)
      : runtime_(runtime), engine_(std::move(engine)), root_(std::move(root)) {
    // Uses the member, because the parameter root has been moved from by now. A directory that
    // already exists is fine.
    std::filesystem::create_directories(root_);
  }

  Engine& engine() { return *engine_; }
  const std::shared_ptr<Engine>& engine_ptr() const { return engine_; }
  const std::filesystem::path& root() const { return root_; }

  // Fails the test on an error and also on a report whose status is not Ok. The assertions only
  // leave this function, so the calling test goes on after a failure.
  void pull(const Uuid& unit) {
    const PullOptions options{true, false, false};
    auto report = run_task(runtime_, pull_unit(engine_, unit, options));
    ASSERT_TRUE(report) << sync_error_text(report.error());
    ASSERT_EQ(report->status, FolderStatus{FolderStatus::Ok{}});
  }

  // Throws only when no report came back. What happened to the single ops is left for the test to
  // judge from the report.
  PushReport push(const Uuid& unit) {
    auto report = run_task(runtime_, push_unit(engine_, unit, true));
    if (!report) throw std::runtime_error(sync_error_text(report.error()));
    return *report;
  }

  // Built anew for each edit from the account the engine holds at that time. The lambda shares
  // ownership of its account object, which therefore lives as long as the lambda does.
  QueueSite site() {
    auto account = std::make_shared<tree::AccountContext>(engine_->trust.value.account);
    return QueueSite{*engine_->store, *engine_->fs,
                     [account](const FolderRow& row) { return open_stored_unit_ring(row, *account); }};
  }

  Uuid root_node(const Uuid& unit) {
    auto restored = restore_unit(*engine_->store, unit, engine_->trust.value.account);
    // Three things can be absent: the read may fail, the store may not know the unit, or the unit
    // may have no root node yet.
    if (!restored || !*restored || !(*restored)->view.root_node) throw std::runtime_error("no root");
    return *(*restored)->view.root_node;
  }

  // A local file written into the synchronised folder and queued.
  std::int64_t create_file(const Uuid& unit, const Uuid& parent, const std::string& name, const std::string& content) {
    // Written before the op is queued, since the queue is given the path. The file lands directly
    // in root_ whatever the parent is; the parent only counts in the queued op.
    write_file(root_ / name, content);
    auto op = enqueue_new_file(site(), {unit, parent}, bytes_of(name), root_ / name);
    if (!op) throw std::runtime_error(sync_error_text(op.error()));
    return *op;
  }
  // Queues the folder only; no directory is made on disk here.
  std::int64_t create_folder(const Uuid& unit, const Uuid& parent, const std::string& name) {
    auto op = enqueue_new_folder(site(), {unit, parent}, bytes_of(name));
    if (!op) throw std::runtime_error(sync_error_text(op.error()));
    return *op;
  }
  void modify(const Uuid& unit, const Uuid& node, const std::string& file, const std::string& content) {
    write_file(root_ / file, content);
    // The edit is based on the version in this device's own row. A device that has not pulled a
    // newer version thus edits on top of the old one, which is how two devices can be brought into
    // conflict.
    auto op = enqueue_modify(site(), {unit, node}, node_state(unit, node).version, root_ / file);
    if (!op) throw std::runtime_error(sync_error_text(op.error()));
  }
  // Also moves the node: pass its present parent for a plain rename. Like modify and remove, it
  // needs a local row for the node and throws without one.
  void rename(const Uuid& unit, const Uuid& node, const Uuid& parent, const std::string& name) {
    auto op = enqueue_rename(site(), {unit, node}, node_state(unit, node).version, {unit, parent}, bytes_of(name));
    if (!op) throw std::runtime_error(sync_error_text(op.error()));
  }
  void remove(const Uuid& unit, const Uuid& node) {
    auto op = enqueue_delete(site(), {unit, node}, node_state(unit, node).version);
    if (!op) throw std::runtime_error(sync_error_text(op.error()));
  }

  // Returns nothing when the node has no row. A trashed node still has one and comes back with
  // trashed set, so an empty result does not mean "deleted".
  std::optional<NodeState> find_node(const Uuid& unit, const Uuid& node) {
    auto read = with_read_tx(*engine_->store, [&](Transaction& tx) {
      return tx.db().query_all<std::tuple<core::Bytes, std::optional<Uuid>, std::int64_t, std::int64_t>>(
          "SELECT name, parent_id, version, trashed FROM nodes WHERE folder_id = ?1 AND node_id = ?2", {unit, node});
    });
    if (!read) throw std::runtime_error(sync_error_text(read.error()));
    if (read->empty()) return std::nullopt;
    const auto& [name, parent, version, trashed] = read->front();
    // The database's integers are signed, so the version is cast back to the unsigned type used
    // elsewhere.
    return NodeState{std::string(name.begin(), name.end()), parent, static_cast<std::uint64_t>(version), trashed != 0};
  }
  NodeState node_state(const Uuid& unit, const Uuid& node) {
    auto found = find_node(unit, node);
    if (!found) throw std::runtime_error("no node row");
    return *found;
  }

  // The live nodes of the unit of one kind (1 file, 2 folder) by name.
  std::vector<std::pair<std::string, Uuid>> live_nodes(const Uuid& unit, std::int64_t kind) {
    auto read = with_read_tx(*engine_->store, [&](Transaction& tx) {
      return tx.db().query_all<std::tuple<core::Bytes, Uuid>>(
          "SELECT name, node_id FROM nodes WHERE folder_id = ?1 AND trashed = 0 AND kind = ?2 ORDER BY name",
          {unit, kind});
    });
    if (!read) throw std::runtime_error(sync_error_text(read.error()));
    std::vector<std::pair<std::string, Uuid>> out;
    for (const auto& [name, node] : *read) out.emplace_back(std::string(name.begin(), name.end()), node);
    return out;
  }
  std::vector<std::pair<std::string, Uuid>> live_files(const Uuid& unit) { return live_nodes(unit, 1); }

  // The content of the version (the current one when absent), fetched into
  // a file of the synchronised folder.
  std::string fetch(const Uuid& unit, const Uuid& node, std::optional<std::uint64_t> version = std::nullopt) {
    // The counter gives each fetch a new file, opgehaald-0, opgehaald-1 and so on, so content left
    // by an earlier fetch cannot pass for the result of this one.
    return fetch_to(unit, node, root_ / ("opgehaald-" + std::to_string(fetches_++)), version);
  }
  std::string fetch_to(const Uuid& unit, const Uuid& node, const std::filesystem::path& to,
                       std::optional<std::uint64_t> version = std::nullopt) {
    // Nothing cancels it. It lives until run_task has returned and so outlasts the fetch.
    CancelToken cancel;
    auto fetched = run_task(runtime_, fetch_content(engine_, unit, node, version, to, cancel));
    if (!fetched) throw std::runtime_error(sync_error_text(fetched.error()));
    return read_file(to);
  }

  // Every op of the unit is finished and its outcome settled.
  void expect_outbox_settled(const Uuid& unit) {
    auto read = with_read_tx(*engine_->store, [&](Transaction& tx) -> tl::expected<std::vector<bool>, SyncError> {
      auto ops = tx.db().query_all<std::int64_t>("SELECT op_id FROM outbox WHERE folder_id = ?1", {unit});
      if (!ops) return tl::unexpected(ops.error());
      std::vector<bool> open;
      for (const auto op_id : *ops) {
        auto op = get_op(tx.db(), op_id);
        if (!op) return tl::unexpected(op.error());
        // The row must be there, because its id was read in this same transaction.
        auto unsettled = outcome_unsettled_in_unit(tx.db(), **op);
        if (!unsettled) return tl::unexpected(unsettled.error());
        // Collects true for an op that is still open: one that is neither done nor in conflict, or
        // one whose outcome is unsettled. An op that is done but has an unsettled outcome
        // therefore still counts as open.
        open.push_back(((*op)->state != OpState::done && (*op)->state != OpState::conflict) || *unsettled);
      }
      return open;
    });
    ASSERT_TRUE(read) << sync_error_text(read.error());
    // Also holds for an empty list, so a unit without any ops passes.
    EXPECT_THAT(*read, ::testing::Each(false));
  }

 private:
  // Only a reference: the runtime has to outlive the device.
  client::Runtime& runtime_;
  std::shared_ptr<Engine> engine_;
  std::filesystem::path root_;
  int fetches_ = 0;
};

// Two devices of one account, each with its engine over its own folder and
// blocks of the given size.
class TwoDeviceTest : public ::testing::Test {
 protected:
  // Has to run before a test uses a() or b(). If an engine does not open, the assertion returns
  // early and both devices stay empty.
  void open_devices(std::uint32_t block) {
    auto opened_a = setup_.open(runtime_);
    ASSERT_TRUE(opened_a);
    // The second device is added once the first engine is open, and gets a directory of its own
    // but the same account key.
    const EngineOptions b_options = setup_.add_device(b_dir_.path());
    auto opened_b = run_task(runtime_, open_engine(runtime_, b_options, setup_.unsealed_kek()));
    ASSERT_TRUE(opened_b);
    (*opened_a)->size_limit = block;
    (*opened_b)->size_limit = block;
    // The devices are made only after both limits are set, so no test can push with another block
    // size.
    a_.emplace(runtime_, *opened_a, setup_.folder_root());
    b_.emplace(runtime_, *opened_b, b_options.folder_root);
  }

  // Valid only after open_devices has succeeded, as the optional is not checked.
  Device& a() { return *a_; }
  Device& b() { return *b_; }

  // A new folder that device A makes on the server, outside its engine.
  client::ClientResult<client::tree::UnitView> a_creates_folder(std::string name, bool root) {
    RefusingSink sink;
    return run_task(runtime_, client::tree::create_new_folder(*a().engine().api, a().engine().trust.value.account, sink,
                                                              std::move(name), root));
  }

  // Declared first and so destroyed last: both devices refer to it, and they go before the
  // directories and the runtime.
  client::Runtime runtime_;
  EngineSetup setup_;
  TempDir b_dir_;
  std::optional<Device> a_;
  std::optional<Device> b_;
};

}  // namespace lockwren::sync::test
