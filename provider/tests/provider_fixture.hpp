/*
 * Gives each test its own cloud files model over a fresh temporary directory and takes both down
 * afterwards. SetUp works in a fixed order: directories, the root's registry record, the opened
 * model, then the shell that works on that model. The record reaches the model through the
 * registry file, whose path both are given. place_file and place_folder then create placeholders
 * straight through the model, with folders named relative to the root.
 */
#pragma once
// A sync root in a temporary directory: its registry, the model over it,
// SimShell, and helpers that place placeholders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <lockwren/platform/cf/cloud_files.hpp>
#include <lockwren/platform/cf/sync_root_registry.hpp>
#include <lockwren/platform/testing/sim_shell.hpp>
#include <lockwren/platform/testing/test_bytes.hpp>

namespace lockwren::provider::test {

namespace cf = platform::cf;

using platform_testing::bytes_of;
using platform_testing::pattern;

class ProviderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a counter keep tests apart: in process 812 the first two get
    // lockwren-provider-812-0 and lockwren-provider-812-1. Process ids come round again, so a
    // directory left under the same name is removed first.
    base_ = std::filesystem::temp_directory_path() /
            ("lockwren-provider-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(base_);
    root_ = (base_ / "Lockwren").string();
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(base_ / "data");
    // A derived fixture that wants an unregistered root must clear the flag before this SetUp
    // runs. It then has no shell_ either.
    if (register_root_) {
      cf::SyncRootRegistry registry(registry_file());
      cf::SyncRootRecord record;
      record.id = "Lockwren!S-1-5-21-1-2-3-1000!test";
      record.path = root_;
      ASSERT_TRUE(registry.register_root(record));
    }
    cf::CloudFilesOptions options;
    options.data_dir = base_ / "data";
    options.registry_file = registry_file();
    options.ack_limit = std::chrono::seconds(20);
    auto files = cf::open_cloud_files(options);
    ASSERT_TRUE(files);
    files_ = std::move(*files);
    if (register_root_) shell_ = std::make_unique<platform::testing::SimShell>(*files_, root_);
  }

  // The shell refers to *files_ and so goes first; the directory goes when nothing here has it
  // open. This also runs after a failed SetUp, where resetting an empty pointer does nothing.
  void TearDown() override {
    shell_.reset();
    files_.reset();
    std::filesystem::remove_all(base_);
  }

  std::filesystem::path registry_file() const { return base_ / "config" / "syncroots.json"; }
  std::string abs(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  void place_file(std::string_view rel_dir, std::string_view name, std::int64_t size, std::string_view identity,
                  bool in_sync = true) {
    cf::PlaceholderCreateInfo info;
    info.relative_file_name = std::string(name);
    // Only the size is stated, no content is written: a size of 5000 gives a placeholder that
    // claims 5000 bytes.
    info.fs_metadata.file_size = size;
    info.fs_metadata.basic_info.file_attributes = cf::kFileAttributeNormal;
    info.file_identity = bytes_of(identity);
    info.flags = in_sync ? cf::kCfPlaceholderCreateFlagMarkInSync : 0;
    // An empty rel_dir means the root itself; abs would leave a slash at its end.
    auto r = files_->create_placeholders(rel_dir.empty() ? root_ : abs(rel_dir), std::span(&info, 1), 0, nullptr);
    ASSERT_TRUE(r) << std::hex << r.error();
  }

  void place_folder(std::string_view rel_dir, std::string_view name) {
    cf::PlaceholderCreateInfo info;
    info.relative_file_name = std::string(name);
    info.fs_metadata.basic_info.file_attributes = cf::kFileAttributeDirectory;
    // The folder's own name serves as its identity, so a folder Map carries the bytes of "Map".
    info.file_identity = bytes_of(name);
    info.flags = cf::kCfPlaceholderCreateFlagMarkInSync | cf::kCfPlaceholderCreateFlagDisableOnDemandPopulation;
    auto r = files_->create_placeholders(rel_dir.empty() ? root_ : abs(rel_dir), std::span(&info, 1), 0, nullptr);
    ASSERT_TRUE(r) << std::hex << r.error();
  }

  static inline std::atomic<int> counter_{0};
  bool register_root_ = true;
  std::filesystem::path base_;
  std::string root_;
  std::unique_ptr<cf::CloudFiles> files_;
  std::unique_ptr<platform::testing::SimShell> shell_;
};

}  // namespace lockwren::provider::test
