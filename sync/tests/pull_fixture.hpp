/*
 * Gives tests a shared folder made by a second device, and short calls to commit into it, pull it
 * and fetch from it. SetUp opens the engine before that folder exists, so a test first refreshes
 * the folder list and then pulls. The coroutines run to their end through run_task on one runtime.
 * Helpers that return a value throw on failure, as gtest's fatal assertions need a void function.
 */
#pragma once
// Two devices of one account against the loopback server: this device's
// engine, and another device that commits files through the chain layer
// into a folder it created. Pull, fetch and event tests start from here.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/chain_requests.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/core/chunk.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/sync/base/cancel_token.hpp>
#include <lockwren/sync/pull/fetch.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/folder_status.hpp>

#include "engine_setup.hpp"
#include "other_device.hpp"

namespace lockwren::sync::test {

namespace tree = client::tree;

inline core::Bytes content_of(std::size_t size, std::uint8_t salt) {
  core::Bytes bytes(size);
  // The bytes follow from position and salt: at i = 10 with salt 1, 310 + 1 + 1 = 312, which wraps
  // to 56. Another salt changes every byte.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 7 + salt);
  return bytes;
}

inline constexpr std::uint32_t kChunk = 64 * 1024;

class PullFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open();
    a_ = other_device(setup_);
    auto created = run_task(runtime_, tree::create_new_folder(*a_.api, a_.account, a_.sink, "Gedeeld", false));
    ASSERT_TRUE(created) << created.error();
    // Later commits by the other device build on this view. `created` is moved from here, so the
    // id is read from a_.view.
    a_.view = std::move(*created);
    unit_ = a_.view.folder_id;
  }

  std::shared_ptr<Engine> open() {
    auto opened = run_task(runtime_, open_engine(runtime_, setup_.options(), setup_.unsealed_kek()));
    if (!opened) throw std::runtime_error("engine did not open");
    return *opened;
  }

  // Commits one file of the given content as the other device; its node id.
  Uuid commit_file(const std::string& name, const core::Bytes& content) {
    return test::commit_file(runtime_, a_, name, content, std::nullopt, kChunk);
  }

  PullReport pull(PullOptions options = {true, false, false}) {
    auto report = run_task(runtime_, pull_unit(engine_, unit_, options));
    if (!report) throw std::runtime_error(sync_error_text(report.error()));
    return *report;
  }

  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& entry : setup_.server().driver().request_log()) {
      const std::string path = entry["path"].get<std::string>();
      // Leaves out the driver's own calls, such as those under /_test/.
      if (path.starts_with("/api/")) out.push_back(entry["method"].get<std::string>() + " " + path);
    }
    return out;
  }
  std::size_t change_pages() {
    std::size_t n = 0;
    // Counts over the whole log and for any folder, not just unit_.
    for (const std::string& r : requests()) n += r.ends_with("/changes") ? 1 : 0;
    return n;
  }

  FolderRow row() {
    auto read = with_read_tx(*engine_->store, [&](Transaction& tx) { return required_folder(tx.db(), unit_); });
    if (!read) throw std::runtime_error(sync_error_text(read.error()));
    return *read;
  }

  core::Bytes fetch(const Uuid& node, const std::filesystem::path& to) {
    CancelToken cancel;
    auto fetched = run_task(runtime_, fetch_content(engine_, unit_, node, std::nullopt, to, cancel));
    if (!fetched) throw std::runtime_error(sync_error_text(fetched.error()));
    // Reads the content back from disk, so a test compares what was really written. The directory
    // of `to` has to exist.
    std::ifstream in(to, std::ios::binary);
    return core::Bytes(std::istreambuf_iterator<char>(in), {});
  }

  // Members are destroyed in reverse order, so the engine and the other device go before the
  // server setup and the runtime they use.
  client::Runtime runtime_;
  EngineSetup setup_;
  std::shared_ptr<Engine> engine_;
  OtherDevice a_;
  Uuid unit_{};
};

}  // namespace lockwren::sync::test
