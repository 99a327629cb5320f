// The provider as the host connects it: connect_sync_folder with the
// binding's factory on two devices of one account, each with its own sync
// root over the model, a real engine on the loopback server and the
// engine's events registered. Nothing but the provider's own loop, watcher
// and callbacks moves the files.
#include <lockwren/provider/provider_binding.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/event_pump.hpp>
#include <lockwren/platform/cf/cloud_files.hpp>
#include <lockwren/platform/testing/sim_shell.hpp>
#include <lockwren/provider/folder_connection.hpp>
#include <lockwren/provider/identity.hpp>
#include <lockwren/sync/engine/account_binding.hpp>
#include "engine_device.hpp"
#include "provider_fixture.hpp"

namespace lockwren::provider::test {
namespace {

using namespace std::chrono_literals;
namespace cf = platform::cf;

// One device's connected folder.
struct Side {
  std::filesystem::path base;
  std::unique_ptr<cf::CloudFiles> files;
  std::unique_ptr<platform::testing::SimShell> shell;
  std::shared_ptr<ffi::EngineFacade> facade;
  std::shared_ptr<ProviderBinding> binding;
  std::shared_ptr<ffi::EngineSubscription> subscription;
  std::unique_ptr<FolderConnection> folder;

  std::string root() const { return (base / "Lockwren").string(); }
};

class ProviderBindingTest : public sync::test::TwoDeviceTest {
 protected:
  void SetUp() override {
    open_devices(1u << 20);
    if (HasFatalFailure()) return;
    auto root = a_creates_folder("Lockwren", true);
    ASSERT_TRUE(root) << root.error();
    unit_ = root->folder_id;
    for (auto* device : {&a(), &b()}) {
      ASSERT_TRUE(sync::test::run_task(runtime_, sync::refresh_folder_list(device->engine_ptr())));
      device->pull(unit_);
    }
  }

  void TearDown() override {
    for (auto* side : {&a_side_, &b_side_}) {
      side->subscription.reset();
      if (side->folder) (void)side->folder->stop();
      side->folder.reset();
      side->shell.reset();
      side->binding.reset();
      side->facade.reset();
      side->files.reset();
      if (!side->base.empty()) std::filesystem::remove_all(side->base);
    }
  }

  void open_side(Side& side, sync::test::Device& device, const std::string& name) {
    side.base = std::filesystem::temp_directory_path() /
                ("lockwren-binding-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + "-" + name);
    std::filesystem::remove_all(side.base);
    std::filesystem::create_directories(side.base / "data");
    cf::CloudFilesOptions options;
    options.data_dir = side.base / "data";
    options.registry_file = side.base / "config" / "syncroots.json";
    options.ack_limit = 20s;
    auto files = cf::open_cloud_files(options);
    ASSERT_TRUE(files);
    side.files = std::move(*files);
    side.facade = std::make_shared<ffi::EngineFacade>(runtime_, device.engine_ptr());
    auto factory = provider_binding_factory(side.facade, runtime_);
    FolderOptions folder;
    folder.sync_root = side.root();
    // The engine reads the copies it queues only below its own directories.
    folder.temp_dir = device.root() / "tijdelijk";
    folder.sync_root_id = "Lockwren!S-1-5-21-1-2-3-1000!" + name;
    folder.registry = win::RegistryPlace{options.registry_file};
    folder.watch_retry_delay = 200ms;
    auto made = connect_sync_folder(
        *side.files,
        [&](std::shared_ptr<win::WinFs> fs, const ProviderConfig& config) {
          auto made_binding = factory(std::move(fs), config);
          side.binding = std::dynamic_pointer_cast<ProviderBinding>(made_binding);
          return made_binding;
        },
        folder);
    ASSERT_TRUE(made) << made.error().name();
    side.folder = std::move(*made);
    ASSERT_TRUE(side.binding);
    side.subscription = side.facade->subscribe(side.binding->listener());
    ASSERT_TRUE(side.folder->first_sync().wait_for(30s));
    side.shell = std::make_unique<platform::testing::SimShell>(*side.files, side.root());
  }

  static bool is_placeholder(Side& side, const std::string& path) {
    auto view = side.shell->state(path);
    return view && view->placeholder;
  }
  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  static inline std::atomic<int> counter_{0};
  sync::Uuid unit_{};
  Side a_side_;
  Side b_side_;
};

TEST_F(ProviderBindingTest, AFileSavedOnOneDeviceAppearsAsAPlaceholderOnTheOtherAndReads) {
  open_side(a_side_, a(), "a");
  ASSERT_FALSE(HasFatalFailure());
  open_side(b_side_, b(), "b");
  ASSERT_FALSE(HasFatalFailure());
  const std::string content = sync::test::sample_text(300'000, 'k');

  // A write the watcher's first read may not have seen is written again.
  bool placed = false;
  for (int attempt = 0; attempt < 10 && !placed; ++attempt) {
    ASSERT_TRUE(a_side_.shell->create_file("notitie.txt", bytes_of(content)));
    placed = wait_for([&] { return is_placeholder(a_side_, "notitie.txt"); }, 5s);
  }
  ASSERT_TRUE(placed) << "device A never queued the file";

  ASSERT_TRUE(wait_for([&] { return is_placeholder(b_side_, "notitie.txt"); }, 90s))
      << "the file never reached device B";
  auto read = b_side_.shell->read("notitie.txt");
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), content);
  // Pushed by A's loop: nothing of it waits in A's outbox.
  EXPECT_TRUE(wait_for([&] { return a_side_.facade->pending_op_count().value_or(1) == 0; }, 30s));
}

// A lost watcher read (overflow) brings exactly one full comparison of the
// real provider, and the files of that moment are all recorded.
TEST_F(ProviderBindingTest, AWatcherOverflowGivesExactlyOneFullComparison) {
  open_side(a_side_, a(), "a");
  ASSERT_FALSE(HasFatalFailure());
  std::this_thread::sleep_for(1s);  // the watcher's first read is pending
  const auto scans_before = a_side_.folder->stats().full_scans.load();
  const std::vector<std::string> names{"een.txt", "twee.txt", "drie.txt"};
  for (const auto& name : names) ASSERT_TRUE(a_side_.shell->create_file(name, bytes_of(name)));
  a_side_.shell->inject_watch_fault(0);
  ASSERT_TRUE(wait_for([&] { return a_side_.folder->stats().full_scans.load() > scans_before; }, 20s));
  for (const auto& name : names) {
    EXPECT_TRUE(wait_for([&] { return is_placeholder(a_side_, name); }, 20s)) << name;
  }
  std::this_thread::sleep_for(2500ms);  // no second comparison follows
  EXPECT_EQ(a_side_.folder->stats().full_scans.load(), scans_before + 1);
}

}  // namespace
}  // namespace lockwren::provider::test
