/*
 * Lets a test change items on the peer, bring them into device A's engine and compare that engine
 * with the disk. The remote_ helpers commit as the peer and keep each item's last change in
 * changes_, from which the next version is built. The usual order is such a helper, then pull,
 * then compare, since a commit by the peer reaches A's engine only with a pull. The state's local
 * steps append to vectors and do no work, so a test reads there what the comparison handed on.
 */
#pragma once
// Device A's engine on the loopback server with the account's root folder,
// which a peer device of the same account made and commits "remote" changes
// to straight through the chain, and A's synchronised folder over the model with
// SimShell, its WinFs and a provider state over A's facade. The local steps
// of the state record what they were handed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/text_forms.hpp>
#include <lockwren/platform/cf/cloud_files.hpp>
#include <lockwren/platform/cf/sync_root_registry.hpp>
#include <lockwren/platform/testing/sim_shell.hpp>
#include <lockwren/platform/testing/test_bytes.hpp>
#include <lockwren/provider/full_compare.hpp>
#include <lockwren/provider/identity.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/provider/remote_items.hpp>
#include <lockwren/provider/win/connection.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include "allowing_callbacks.hpp"
#include "engine_device.hpp"
#include "fake_loop_clock.hpp"

namespace lockwren::provider::test {

namespace cf = platform::cf;
using platform_testing::bytes_of;
using sync::test::run_task;

class RemoteFixture : public sync::test::TwoDeviceTest {
 protected:
  void SetUp() override {
    open_devices(4096);
    if (HasFatalFailure()) return;
    // Without a root, unit_ and root_node_ stay zero and peer_ is not set up, so the remote
    // helpers and pull have nothing to work on. A derived fixture must clear the flag before this
    // SetUp.
    if (with_root_) {
      peer_ = sync::test::other_device(setup_);
      auto root = run_task(runtime_,
                           client::tree::create_new_folder(*peer_.api, peer_.account, peer_.sink, "Lockwren", true));
      ASSERT_TRUE(root) << root.error();
      peer_.view = std::move(*root);
      unit_ = peer_.view.folder_id;
      root_node_ = *peer_.view.root_node;
      // The peer made the folder, so A first has to learn of it from the list and can then pull
      // it.
      ASSERT_TRUE(run_task(runtime_, sync::refresh_folder_list(a().engine_ptr())));
      a().pull(unit_);
    }
    facade_ = std::make_shared<ffi::EngineFacade>(runtime_, a().engine_ptr());

    // The prefix differs from ProviderFixture's, whose counter is a separate one: in process 812
    // both may reach number 0 and still get two directories.
    base_ = std::filesystem::temp_directory_path() /
            ("lockwren-remote-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(base_);
    root_ = (base_ / "Lockwren").string();
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(base_ / "data");
    cf::SyncRootRegistry registry(base_ / "config" / "syncroots.json");
    cf::SyncRootRecord record;
    record.id = "Lockwren!S-1-5-21-1-2-3-1000!test";
    record.path = root_;
    ASSERT_TRUE(registry.register_root(record));
    cf::CloudFilesOptions options;
    options.data_dir = base_ / "data";
    options.registry_file = base_ / "config" / "syncroots.json";
    options.ack_limit = std::chrono::seconds(20);
    auto files = cf::open_cloud_files(options);
    ASSERT_TRUE(files);
    files_ = std::move(*files);
    shell_ = std::make_unique<platform::testing::SimShell>(*files_, root_);
    // The provider's view of the disk; shell_ works on the same model as the user would.
    fs_ = std::make_shared<win::WinFs>(*files_, root_, std::make_shared<win::SuppressionSet>());
    auto connected = win::connect_sync_root(*files_, root_, std::make_shared<AllowingCallbacks>());
    ASSERT_TRUE(connected);
    connection_ = std::move(*connected);
    ProviderOptions provider_options;
    provider_options.runtime = &runtime_;
    provider_options.root_path = root_;
    // The engine reads the copies it queues from inside its own folder.
    provider_options.temp_dir = a().root();
    // The state gets the very clock the fixture keeps, so a test can steer its time through
    // clock_.
    provider_options.clock = clock_;
    state_ = new_provider_state(facade_, fs_, provider_options);
    // Replaced before any comparison can run. The steps capture the fixture, so the state must not
    // be used after it is gone.
    state_->local_steps.handle_local_change = [this](const std::string& path) { local_changes_.push_back(path); };
    // The second argument is left as it came, so this step adds no paths to it.
    state_->local_steps.apply_pin_change = [this](const std::string& path, std::vector<std::string>&) {
      pin_changes_.push_back(path);
    };
    // All batches end up in one flat list, which shows the order of the paths but not how they
    // were grouped.
    state_->local_steps.hydrate_kept_local = [this](std::vector<std::string> paths) {
      hydrated_.insert(hydrated_.end(), paths.begin(), paths.end());
    };
  }

  // The root is disconnected while the model still exists. Then the state goes before the WinFs it
  // was given, the shell before the model it refers to, and the directory last.
  void TearDown() override {
    (void)win::disconnect_sync_root(connection_);
    state_.reset();
    fs_.reset();
    shell_.reset();
    files_.reset();
    std::filesystem::remove_all(base_);
  }

  // --- the remote side --------------------------------------------------

  sync::Uuid remote_file(const std::string& name, const std::string& content,
                         std::optional<sync::Uuid> parent = std::nullopt) {
    // The upload only prepares the change; the item becomes part of the folder with the commit
    // below.
    auto change = sync::test::upload_file(runtime_, peer_, name, sync::test::bytes_of(content), parent);
    const sync::Uuid id = change.node_id;
    // The id and a copy are taken first, because the commit is handed the change by move and
    // leaves nothing here to rely on.
    changes_[id] = change;
    sync::test::commit_changes(runtime_, peer_, {std::move(change)});
    return id;
  }

  sync::Uuid remote_folder(const std::string& name, std::optional<sync::Uuid> parent = std::nullopt) {
    client::tree::NodeChange change;
    // The id and the key are drawn here and stay with the folder: later versions are copied from
    // changes_ and so keep both.
    change.node_id = core::system_random().array<16>();
    change.node_key = std::make_shared<const core::Key32>(core::system_random().array<32>());
    change.meta.kind = core::NodeKind::Folder;
    change.meta.name = name;
    // Without a parent the folder lands directly under the unit's root node.
    change.meta.parent = parent ? parent : peer_.view.root_node;
    // A folder has no content but still names one block, which is stored before the commit refers
    // to it.
    auto block = run_task(runtime_, client::tree::put_empty_block(*peer_.api, *change.node_key, change.node_id, unit_));
    // An EXPECT, since the fatal assertions return without a value and cannot stand in a function
    // that returns an id.
    EXPECT_TRUE(block);
    if (block) change.chunk_ids = {*block};
    const sync::Uuid id = change.node_id;
    changes_[id] = change;
    sync::test::commit_changes(runtime_, peer_, {std::move(change)});
    return id;
  }

  // A new version of a remote item with another name (and, for a file,
  // the same content).
  void remote_rename(const sync::Uuid& node, const std::string& name) {
    // Starts from the whole last version, so the content's chunks and hash stay as they were. at
    // throws for a node that was not made by the helpers here.
    client::tree::NodeChange change = changes_.at(node);
    change.meta.name = name;
    // Kept for the next change: after a rename to b.txt, a remote_modify with "xy" commits a
    // version that is named b.txt and has size 2.
    changes_[node] = change;
    sync::test::commit_changes(runtime_, peer_, {std::move(change)});
  }

  // A new version of a remote file with this content (one block).
  void remote_modify(const sync::Uuid& node, const std::string& content) {
    client::tree::NodeChange change = changes_.at(node);
    const core::Bytes bytes = sync::test::bytes_of(content);
    // Sealed under the node's existing key and id, which the new version keeps.
    auto sealed = core::seal_chunk(*change.node_key, change.node_id, bytes);
    ASSERT_TRUE(sealed);
    // The block has to be on the server before a committed version names it.
    ASSERT_TRUE(run_task(runtime_, client::tree::ensure_block(*peer_.api, *sealed, unit_)));
    change.meta.size = bytes.size();
    // The content is sealed as a single chunk however long it is, so it should fit in the 65536
    // bytes stated here.
    change.meta.chunk_size = 64 * 1024;
    change.meta.content_hash = core::primitives::blake3(bytes);
    // The size, the hash and this length describe the plain content, not the sealed block: "abc"
    // gives size 3 and one chunk of length 3.
    change.meta.chunks = {{sealed->id, static_cast<std::uint32_t>(bytes.size())}};
    change.chunk_ids = {sealed->id};
    changes_[node] = change;
    sync::test::commit_changes(runtime_, peer_, {std::move(change)});
  }

  // The engine now holds the items' last versions in the trash, as a pull of
  // their removal leaves them.
  void trash_in_engine(const std::vector<sync::Uuid>& nodes) {
    // Each node gets its own transaction, so a failure part way leaves the earlier ones trashed.
    for (const auto& node : nodes) {
      auto done = sync::with_write_tx(*a().engine().store, [&](sync::Transaction& tx) {
        // An UPDATE that matches no row still succeeds, so the nodes must have been pulled before
        // this has any effect.
        return tx.db().execute("UPDATE nodes SET trashed = 1 WHERE folder_id = ?1 AND node_id = ?2", {unit_, node});
      });
      ASSERT_TRUE(done);
    }
    // The rows changed behind the kept view: the next round restores it from them.
    sync::discard_unit_view(a().engine(), unit_);
  }

  void pull() { a().pull(unit_); }

  std::string key_of(const sync::Uuid& node) const { return ffi::format_item_key(unit_, node); }
  std::string root_key() const { return key_of(root_node_); }

  // --- the provider side ----------------------------------------------

  tl::expected<void, ProviderError> compare() { return reconcile_locked(*state_); }

  // Returns a copy made inside with_inner, which a test can examine at leisure. It is a snapshot:
  // call again after the next comparison.
  ProviderInner inner() {
    return state_->with_inner([](ProviderInner& in) { return in; });
  }

  std::optional<ItemIdentity> identity_at(const std::string& path) {
    auto read = fs_->read_placeholder_state(path);
    // A failed read, a path without a state and a state without an identity all give nullopt, so
    // an empty answer does not tell them apart.
    if (!read || !*read || !(*read)->identity) return std::nullopt;
    return parse_identity(*(*read)->identity);
  }

  std::vector<std::string> disk_paths() {
    std::vector<std::string> out;
    for (const auto& entry : scan_disk(*state_)) out.push_back(entry.path);
    // Sorted so that a test can compare with a fixed list whatever order the scan gives.
    std::sort(out.begin(), out.end());
    return out;
  }

  void place(const std::string& parent, const std::string& name, const std::string& identity, bool folder = false,
             std::int64_t size = 0) {
    win::PlaceholderSpec spec;
    spec.name = name;
    // The text is taken byte for byte and not checked, so a test can also place an identity that
    // parse_identity would not accept. The index gets no record.
    spec.identity.assign(identity.begin(), identity.end());
    spec.is_dir = folder;
    spec.size = size;
    ASSERT_TRUE(fs_->create_placeholders_in(parent, {spec}));
  }

  static inline std::atomic<int> counter_{0};
  bool with_root_ = true;
  sync::test::OtherDevice peer_;
  sync::Uuid unit_{};
  sync::Uuid root_node_{};
  // The last change committed for each node made through the helpers; a rename or modification
  // replaces the entry.
  std::map<sync::Uuid, client::tree::NodeChange> changes_;
  std::shared_ptr<ffi::EngineFacade> facade_;
  std::filesystem::path base_;
  std::string root_;
  std::unique_ptr<cf::CloudFiles> files_;
  std::unique_ptr<platform::testing::SimShell> shell_;
  std::shared_ptr<win::WinFs> fs_;
  win::SyncRootConnection connection_;
  std::shared_ptr<FakeLoopClock> clock_ = std::make_shared<FakeLoopClock>();
  std::shared_ptr<ProviderState> state_;
  // These three are filled by the recording steps set in SetUp and are not cleared between
  // comparisons within a test.
  std::vector<std::string> local_changes_;
  std::vector<std::string> pin_changes_;
  std::vector<std::string> hydrated_;
};

}  // namespace lockwren::provider::test
