/*
 * Gives each test its own sync root on disk, opened as a CloudFiles with a SimShell for user
 * actions and an EchoProvider for the other side. SetUp registers the root and opens it, but
 * callbacks arrive only after connect(). The provider's static callbacks find their object through
 * the context, record what they saw and then answer from files or from verdicts set by the test.
 * Callbacks run on other threads, so the record and the verdict lookups share the provider's
 * mutex, and tests wait on its condition variable.
 */
#pragma once
// A sync root in a temporary directory with its registry, a fake clock, and
// an echo provider that serves content from a directory (identity = the file
// name there) and answers verdicts as a test sets them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <lockwren/platform/cf/cloud_files.hpp>
#include <lockwren/platform/cf/sync_root_model.hpp>
#include <lockwren/platform/cf/sync_root_registry.hpp>
#include <lockwren/platform/testing/sim_shell.hpp>
#include <lockwren/platform/testing/test_bytes.hpp>

namespace lockwren::platform::cf::test {

using platform_testing::bytes_of;
using platform_testing::pattern;

// One callback as it was recorded. Fields that a callback type does not have keep their defaults;
// the transfer and request keys let a test answer later through serve.
struct Seen {
  std::uint32_t type = 0;
  std::string path = {};
  std::uint32_t flags = 0;
  std::string target = {};
  std::int64_t offset = 0;
  std::int64_t length = 0;
  TransferKey transfer = 0;
  RequestKey request = 0;
  std::string process = {};
};

// The provider: callbacks find it through the callback context.
struct EchoProvider {
  // Set by open_files and not owned; key below is set by connect. Both are needed for any answer.
  CloudFiles* files = nullptr;
  ConnectionKey key = 0;
  std::filesystem::path source;
  // Guards seen, and the verdict maps while a callback looks something up. The plain settings
  // below are read without it, so set them before the action that starts a callback.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;
  // Verdicts by file name; absent: allow.
  std::map<std::string, NtStatus> delete_verdicts;
  std::map<std::string, NtStatus> rename_verdicts;
  // When false, deletes and renames are recorded but get no acknowledgement.
  bool answer_verdicts = true;
  // Fetches wait for the test to serve them.
  bool manual_fetch = false;
  // Largest piece serve sends at once. Must be above 0, or its loop would not advance.
  std::size_t chunk = 1 << 20;
  std::chrono::milliseconds pause{0};
  std::vector<PlaceholderCreateInfo> populate_with;

  // Returns a copy, so the test can look through it while callbacks go on adding.
  std::vector<Seen> of_type(std::uint32_t type) {
    std::lock_guard lock(mu);
    std::vector<Seen> out;
    for (const auto& s : seen) {
      if (s.type == type) out.push_back(s);
    }
    return out;
  }
  // The count is a total since the provider was made, not the number of new ones: after two
  // fetches, waiting for the next means asking for 3. False when the limit passes first.
  bool wait_for(std::uint32_t type, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] {
      return std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.type == type; }) >=
             static_cast<long>(count);
    });
  }

  // Sends [offset, offset + length) of the source file in chunks.
  HResult serve(const Seen& fetch, const std::string& identity) {
    std::ifstream in(source / identity, std::ios::binary);
    std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With offset 100, length 250 and chunk 100 this sends 100 bytes at 100, 100 at 200 and the
    // last 50 at 300.
    for (std::int64_t at = fetch.offset; at < fetch.offset + fetch.length;) {
      const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(chunk), fetch.offset + fetch.length - at);
      OperationInfo op{kCfOperationTypeTransferData, key, fetch.transfer, fetch.request};
      OperationParameters p = TransferDataParameters{
          0, kStatusSuccess,
          std::span<const std::uint8_t>(all.data() + std::min<std::size_t>(all.size(), static_cast<std::size_t>(at)),
                                        static_cast<std::size_t>(n)),
          at, n, {}};
      // Stops at the first piece that is refused and returns its code, so the rest is not sent.
      if (auto r = files->execute(op, p); !r) return r.error();
      at += n;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return 0;
  }

  // Valid only because connect passes the provider itself as the context; the provider has to
  // outlive the connection.
  static EchoProvider& of(const CallbackInfo& info) { return *static_cast<EchoProvider*>(info.callback_context); }

  // Fills in what all callback types share. The strings are copied, so the record stays usable
  // after the callback has returned.
  static void record(const CallbackInfo& info, Seen s) {
    auto& self = of(info);
    s.path = std::string(info.normalized_path);
    s.transfer = info.transfer_key;
    s.request = info.request_key;
    // Process info may be null; connect asks for it, so that tests can check who acted.
    s.process = info.process_info != nullptr ? info.process_info->image_path : "";
    std::lock_guard lock(self.mu);
    self.seen.push_back(std::move(s));
    self.cv.notify_all();
  }

  static void on_fetch_data(const CallbackInfo& info, const CallbackParameters& params) {
    const auto& p = std::get<FetchDataParameters>(params);
    Seen s{kCfCallbackTypeFetchData};
    s.offset = p.required_file_offset;
    s.length = p.required_length;
    record(info, s);
    auto& self = of(info);
    // The test now takes the Seen from of_type and calls serve itself.
    if (self.manual_fetch) return;
    // record filled in its own copy, so the keys must be set here as well before serve can use
    // them.
    s.transfer = info.transfer_key;
    s.request = info.request_key;
    const std::string identity(info.file_identity.begin(), info.file_identity.end());
    self.serve(s, identity);
  }
  // Only recorded: a cancel needs no answer.
  static void on_cancel(const CallbackInfo& info, const CallbackParameters& params) {
    const auto& p = std::get<CancelFetchDataParameters>(params);
    Seen s{kCfCallbackTypeCancelFetchData};
    s.offset = p.file_offset;
    s.length = p.length;
    record(info, s);
  }
  static void on_fetch_placeholders(const CallbackInfo& info, const CallbackParameters&) {
    record(info, Seen{kCfCallbackTypeFetchPlaceholders});
    auto& self = of(info);
    OperationInfo op{kCfOperationTypeTransferPlaceholders, self.key, info.transfer_key, info.request_key};
    // Sends the whole list in one answer, with its size as the total, and the flag turns further
    // on-demand population of that folder off.
    OperationParameters p = TransferPlaceholdersParameters{
        kCfOperationTransferPlaceholdersFlagDisableOnDemandPopulation, kStatusSuccess,
        static_cast<std::int64_t>(self.populate_with.size()), std::span(self.populate_with), 0};
    (void)self.files->execute(op, p);
  }
  // Works without a slash too: rfind then gives npos, and npos + 1 wraps to 0, which keeps the
  // whole name.
  static std::string leaf(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }
  static void on_delete(const CallbackInfo& info, const CallbackParameters& params) {
    Seen s{kCfCallbackTypeNotifyDelete};
    s.flags = std::get<NotifyDeleteParameters>(params).flags;
    record(info, s);
    auto& self = of(info);
    if (!self.answer_verdicts) return;
    // 0 allows the delete; only a verdict under the item's last name changes that, whichever
    // folder it is in.
    NtStatus status = 0;
    {
      // Held for the lookup only. Execute runs outside it, so that callbacks on other threads can
      // still record meanwhile.
      std::lock_guard lock(self.mu);
      if (auto f = self.delete_verdicts.find(leaf(info.normalized_path)); f != self.delete_verdicts.end()) {
        status = f->second;
      }
    }
    OperationInfo op{kCfOperationTypeAckDelete, self.key, info.transfer_key, info.request_key};
    OperationParameters p = AckDeleteParameters{0, status};
    (void)self.files->execute(op, p);
  }
  static void on_delete_completion(const CallbackInfo& info, const CallbackParameters& params) {
    Seen s{kCfCallbackTypeNotifyDeleteCompletion};
    s.flags = std::get<NotifyDeleteCompletionParameters>(params).flags;
    record(info, s);
  }
  static void on_rename(const CallbackInfo& info, const CallbackParameters& params) {
    const auto& p = std::get<NotifyRenameParameters>(params);
    Seen s{kCfCallbackTypeNotifyRename};
    s.flags = p.flags;
    s.target = std::string(p.target_path);
    record(info, s);
    auto& self = of(info);
    if (!self.answer_verdicts) return;
    NtStatus status = 0;
    {
      std::lock_guard lock(self.mu);
      // The verdict goes by the old name; the target is recorded but plays no part.
      if (auto f = self.rename_verdicts.find(leaf(info.normalized_path)); f != self.rename_verdicts.end()) {
        status = f->second;
      }
    }
    OperationInfo op{kCfOperationTypeAckRename, self.key, info.transfer_key, info.request_key};
    OperationParameters ack = AckRenameParameters{0, status};
    (void)self.files->execute(op, ack);
  }

  // The None entry marks the end of the table.
  static constexpr CallbackRegistration kTable[] = {
      {kCfCallbackTypeFetchData, &on_fetch_data},
      {kCfCallbackTypeCancelFetchData, &on_cancel},
      {kCfCallbackTypeFetchPlaceholders, &on_fetch_placeholders},
      {kCfCallbackTypeNotifyDelete, &on_delete},
      {kCfCallbackTypeNotifyDeleteCompletion, &on_delete_completion},
      {kCfCallbackTypeNotifyRename, &on_rename},
      {kCfCallbackTypeNone, nullptr},
  };
};

// Time stands still until a test changes seconds. Atomic, because callback threads may read it
// while the test thread sets it.
struct FakeClock {
  std::atomic<std::int64_t> seconds{1'800'000'000};
  std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds.load()));
  }
};

class CfFixture : public ::testing::Test {
 public:  // row lambdas of table tests use the fixture too
  void SetUp() override {
    // The process id keeps test programs running side by side apart, the counter the tests within
    // one program.
    base_ = std::filesystem::temp_directory_path() /
            ("lockwren-cf-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(base_);
    root_ = (base_ / "Lockwren").string();
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(base_ / "bron");
    std::filesystem::create_directories(base_ / "data");
    SyncRootRegistry registry(base_ / "config" / "syncroots.json");
    SyncRootRecord record;
    record.id = "lockwren!S-1-5-21-test!account";
    record.path = root_;
    // Has to come before open_files: SimShell throws when its root has no model.
    ASSERT_TRUE(registry.register_root(record));
    provider_.source = base_ / "bron";
    open_files();
  }

  void TearDown() override {
    // The shell refers to files_, so it goes first, and the directory is removed only once nothing
    // has it open any more.
    shell_.reset();
    files_.reset();
    std::filesystem::remove_all(base_);
  }

  // Read anew at each open_files, so a test can change threads_ and reopen.
  CloudFilesOptions options() {
    CloudFilesOptions o;
    o.data_dir = base_ / "data";
    o.registry_file = base_ / "config" / "syncroots.json";
    // Refers to the fixture's clock, so moving clock_ shows in an instance that is already open.
    o.clock = [this] { return clock_.now(); };
    o.callback_threads = threads_;
    o.ack_limit = std::chrono::seconds(20);
    return o;
  }

  // Also serves as a restart in the middle of a test: the old instance is gone before the new one
  // opens the same data directory. The provider's key belongs to the old connection, so call
  // connect() again if callbacks are needed.
  void open_files() {
    shell_.reset();
    files_.reset();
    auto files = open_cloud_files(options());
    ASSERT_TRUE(files);
    files_ = std::move(*files);
    shell_ = std::make_unique<testing::SimShell>(*files_, root_);
    provider_.files = files_.get();
  }

  void connect() {
    auto key = files_->connect_sync_root(root_, EchoProvider::kTable, &provider_,
                                         kCfConnectFlagRequireProcessInfo | kCfConnectFlagRequireFullFilePath);
    ASSERT_TRUE(key) << std::hex << key.error();
    provider_.key = *key;
  }

  std::string abs(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // A placeholder whose content the echo provider serves from bron/<identity>.
  void place(std::string_view rel_dir, std::string_view name, const std::vector<std::uint8_t>& content,
             bool in_sync = true, std::string identity = {}) {
    // Without an identity the name is used, so the same name placed in two folders shares one
    // source file and the later content replaces the earlier.
    if (identity.empty()) identity = std::string(name);
    std::ofstream(base_ / "bron" / identity, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    PlaceholderCreateInfo info;
    info.relative_file_name = std::string(name);
    // Taken from the content, so that the size the placeholder reports matches what the provider
    // can serve.
    info.fs_metadata.file_size = static_cast<std::int64_t>(content.size());
    info.fs_metadata.basic_info.file_attributes = kFileAttributeNormal;
    info.file_identity.assign(identity.begin(), identity.end());
    info.flags = in_sync ? kCfPlaceholderCreateFlagMarkInSync : 0;
    std::uint32_t processed = 0;
    auto r = files_->create_placeholders(rel_dir.empty() ? root_ : abs(rel_dir), std::span(&info, 1), 0, &processed);
    ASSERT_TRUE(r) << std::hex << r.error();
  }

  void place_folder(std::string_view rel_dir, std::string_view name, bool populated = true) {
    PlaceholderCreateInfo info;
    info.relative_file_name = std::string(name);
    info.fs_metadata.basic_info.file_attributes = kFileAttributeDirectory;
    info.file_identity = bytes_of(name);
    info.flags = kCfPlaceholderCreateFlagMarkInSync |
                 (populated ? kCfPlaceholderCreateFlagDisableOnDemandPopulation : 0);
    auto r = files_->create_placeholders(rel_dir.empty() ? root_ : abs(rel_dir), std::span(&info, 1), 0, nullptr);
    ASSERT_TRUE(r) << std::hex << r.error();
  }

  // Asks for attribute access only, and with backup semantics, so it opens folders as well as
  // files.
  FileHandle open_attr(std::string_view rel) {
    auto h = files_->create_file(abs(rel), kFileReadAttributes | kFileWriteAttributes, kFileShareAll, kOpenExisting,
                                 kFileFlagBackupSemantics);
    EXPECT_TRUE(h) << rel << " " << std::hex << h.error();
    // An empty handle after a failure lets the test go on to its own checks; the failure is
    // already noted.
    return h ? std::move(*h) : FileHandle();
  }

  testing::ItemView state(std::string_view rel) {
    auto s = shell_->state(rel);
    EXPECT_TRUE(s) << rel;
    return s ? *s : testing::ItemView{};
  }

  // The store directory (one root per fixture).
  std::filesystem::path store_dir() {
    for (const auto& e : std::filesystem::directory_iterator(base_ / "data" / "plaatshouders")) return e.path();
    return {};
  }
  std::filesystem::path content_file(std::string_view rel) {
    auto id = shell_->model().resolve(rel);
    // 16 hex digits and the NUL: item 42 gives "000000000000002a". A path that does not resolve
    // gives 16 zeros.
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(id ? *id : 0));
    return store_dir() / "inhoud" / name;
  }

  static inline std::atomic<int> counter_{0};
  std::filesystem::path base_;
  std::string root_;
  unsigned threads_ = 8;
  FakeClock clock_;
  // Declared before files_ and so destroyed after it: callbacks may use the provider for as long
  // as the instance lives.
  EchoProvider provider_;
  std::unique_ptr<CloudFiles> files_;
  std::unique_ptr<testing::SimShell> shell_;
};

}  // namespace lockwren::platform::cf::test
