#pragma once
// An echo provider for the mounted face's tests and benchmarks: a sync root
// registered and connected over the real model with the FUSE face, whose
// placeholders' identities name files in a source folder that FETCH_DATA
// serves. It records the deletes and renames it was asked about and answers
// deletes with a settable verdict.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <lockwren/platform/cf/cloud_files.hpp>
#include <lockwren/platform/cf/fuse_front.hpp>
#include <lockwren/platform/cf/sync_root_model.hpp>
#include <lockwren/platform/cf/sync_root_registry.hpp>

namespace lockwren::platform::cf::test {

class FuseEchoProvider {
 public:
  // data: the model's stores and the registry; root: the folder to mount;
  // source: where content comes from.
  FuseEchoProvider(std::filesystem::path data, std::filesystem::path root, std::filesystem::path source)
      : data_(std::move(data)), root_(std::move(root)), source_(std::move(source)) {}
  ~FuseEchoProvider() { disconnect(); }

  // Opens the seam with the mount and connects; the error of the first step
  // that failed (kErrorNotSupported: no FUSE here).
  CfResult<void> connect() {
    install_mount_face(&mount_fuse_face);
    std::filesystem::create_directories(data_);
    std::error_code ignored;  // a crashed host's stale mount on the root is the seam's to clear
    std::filesystem::create_directories(root_, ignored);
    std::filesystem::create_directories(source_);
    CloudFilesOptions options;
    options.data_dir = data_;
    options.registry_file = data_ / "syncroots.json";
    options.mount = true;
    auto files = open_cloud_files(options);
    if (!files) return tl::unexpected(files.error());
    files_ = std::move(*files);
    SyncRootRegistry registry(options.registry_file);
    SyncRootRecord record;
    record.id = "echo!S-1-5-21-0-0-0-0!test";
    record.path = root_.string();
    record.display_name = "Lockwren";
    record.version = "1";
    record.allow_pinning = true;
    if (auto registered = registry.register_root(record); !registered) return tl::unexpected(registered.error());
    static constexpr CallbackRegistration kCallbacks[] = {
        {kCfCallbackTypeFetchData, &FuseEchoProvider::on_callback},
        {kCfCallbackTypeCancelFetchData, &FuseEchoProvider::on_callback},
        {kCfCallbackTypeFetchPlaceholders, &FuseEchoProvider::on_callback},
        {kCfCallbackTypeNotifyDelete, &FuseEchoProvider::on_callback},
        {kCfCallbackTypeNotifyRename, &FuseEchoProvider::on_callback},
        {kCfCallbackTypeNone, nullptr},
    };
    auto key = files_->connect_sync_root(root_.string(), kCallbacks, this,
                                         kCfConnectFlagRequireProcessInfo | kCfConnectFlagRequireFullFilePath);
    if (!key) return tl::unexpected(key.error());
    key_ = *key;
    connected_ = true;
    auto model = model_of(*files_, root_.string());
    if (!model) return tl::unexpected(model.error());
    model_ = *model;
    return {};
  }

  void disconnect() {
    if (connected_) (void)files_->disconnect_sync_root(key_);
    connected_ = false;
  }

  // Writes `bytes` as source file `name` and places a dehydrated, in-sync
  // placeholder for it at `relative` (its parent folder must exist).
  CfResult<void> place(const std::string& relative, const std::string& name, std::int64_t size, char fill = 'x') {
    {
      std::ofstream out(source_ / name, std::ios::binary | std::ios::trunc);
      const std::string block(1 << 20, fill);
      for (std::int64_t left = size; left > 0; left -= static_cast<std::int64_t>(block.size())) {
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, block.size())));
      }
    }
    return place_existing(relative, name, size);
  }

  // A placeholder for a source file that is already there.
  CfResult<void> place_existing(const std::string& relative, const std::string& name, std::int64_t size) {
    const auto slash = relative.rfind('/');
    const std::string base = slash == std::string::npos ? root_.string() : (root_ / relative.substr(0, slash)).string();
    PlaceholderCreateInfo info;
    info.relative_file_name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    info.fs_metadata.file_size = size;
    info.fs_metadata.basic_info.file_attributes = kFileAttributeNormal;
    info.fs_metadata.basic_info.last_write_time = 133000000000000000;
    info.fs_metadata.basic_info.creation_time = 133000000000000000;
    info.fs_metadata.basic_info.change_time = 133000000000000000;
    info.fs_metadata.basic_info.last_access_time = 133000000000000000;
    info.file_identity.assign(name.begin(), name.end());
    info.flags = kCfPlaceholderCreateFlagMarkInSync | kCfPlaceholderCreateFlagDisableOnDemandPopulation;
    std::uint32_t processed = 0;
    std::vector<PlaceholderCreateInfo> infos{std::move(info)};
    if (auto made = files_->create_placeholders(base, infos, kCfCreateFlagNone, &processed); !made) {
      return tl::unexpected(made.error());
    }
    if (infos[0].result != kSOk) return tl::unexpected(infos[0].result);
    return {};
  }

  CloudFiles& files() { return *files_; }
  SyncRootModel& model() { return *model_; }
  const std::filesystem::path& root() const { return root_; }

  // The verdict on the next deletions of placeholders.
  std::atomic<NtStatus> delete_verdict{kStatusSuccess};
  std::atomic<int> deletes_asked{0};
  std::atomic<int> fetches{0};
  // While set, a fetch sends its first MiB and then holds the rest back;
  // with stall_forever until the process is killed.
  std::atomic<bool> stall_fetches{false};
  bool stall_forever = false;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> renames;  // (from, to), absolute

 private:
  static void on_callback(const CallbackInfo& info, const CallbackParameters& parameters) {
    auto& self = *static_cast<FuseEchoProvider*>(info.callback_context);
    OperationInfo op;
    op.connection_key = info.connection_key;
    op.transfer_key = info.transfer_key;
    op.request_key = info.request_key;
    if (const auto* fetch = std::get_if<FetchDataParameters>(&parameters)) {
      self.fetches++;
      self.serve(op, info, *fetch);
    } else if (std::get_if<FetchPlaceholdersParameters>(&parameters) != nullptr) {
      op.type = kCfOperationTypeTransferPlaceholders;
      TransferPlaceholdersParameters none;
      none.flags = kCfOperationTransferPlaceholdersFlagDisableOnDemandPopulation;
      OperationParameters answer = none;
      (void)self.files_->execute(op, answer);
    } else if (std::get_if<NotifyDeleteParameters>(&parameters) != nullptr) {
      self.deletes_asked++;
      op.type = kCfOperationTypeAckDelete;
      OperationParameters answer = AckDeleteParameters{.completion_status = self.delete_verdict.load()};
      (void)self.files_->execute(op, answer);
    } else if (const auto* rename = std::get_if<NotifyRenameParameters>(&parameters)) {
      {
        std::lock_guard lock(self.mutex);
        self.renames.emplace_back(std::string(info.normalized_path), std::string(rename->target_path));
      }
      op.type = kCfOperationTypeAckRename;
      OperationParameters answer = AckRenameParameters{};
      (void)self.files_->execute(op, answer);
    }
  }

  // Sends [offset, offset + length) of the source file in 1 MiB pieces.
  void serve(OperationInfo op, const CallbackInfo& info, const FetchDataParameters& fetch) {
    op.type = kCfOperationTypeTransferData;
    const std::string name(info.file_identity.begin(), info.file_identity.end());
    const int fd = ::open((source_ / name).c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> buffer(1 << 20);
    std::int64_t offset = fetch.required_file_offset;
    const std::int64_t end = fetch.required_file_offset + fetch.required_length;
    NtStatus status = fd < 0 ? kStatusUnsuccessful : kStatusSuccess;
    bool first = true;
    while (status == kStatusSuccess && offset < end) {
      while (!first && stall_fetches.load()) {
        if (stall_forever) ::pause();  // held until the process is killed
        ::usleep(1000);
      }
      first = false;
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(end - offset, buffer.size()));
      const ssize_t got = ::pread(fd, buffer.data(), want, offset);
      if (got <= 0) {
        status = kStatusUnsuccessful;
        break;
      }
      OperationParameters piece = TransferDataParameters{
          .completion_status = kStatusSuccess,
          .buffer = std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)),
          .offset = offset,
          .length = got,
          .source_file = {}};
      if (!files_->execute(op, piece)) break;
      offset += got;
    }
    if (status != kStatusSuccess) {
      TransferDataParameters failure;
      failure.completion_status = status;
      failure.offset = fetch.required_file_offset;
      failure.length = fetch.required_length;
      OperationParameters failed = failure;
      (void)files_->execute(op, failed);
    }
    if (fd >= 0) ::close(fd);
  }

  std::filesystem::path data_;
  std::filesystem::path root_;
  std::filesystem::path source_;
  std::unique_ptr<CloudFiles> files_;
  SyncRootModel* model_ = nullptr;
  ConnectionKey key_ = 0;
  bool connected_ = false;
};

}  // namespace lockwren::platform::cf::test
