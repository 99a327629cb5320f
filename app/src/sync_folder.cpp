/*
 * Connects the Lockwren folder through a mounted cloud-files layer and gives the caller one link
 * that owns both the layer and the connection built on it. Connecting installs the mount face,
 * opens the layer and then connects; a failure in either of the last two steps returns a
 * FolderError, and whatever was opened is released on the way out. Clearing a stale mount is a
 * separate step on the root path that needs no link.
 */
#include <lockwren/app/sync_folder.hpp>

#include <mutex>
#include <optional>
#include <utility>

#include <lockwren/client/log.hpp>
#include <lockwren/platform/cf/cloud_files.hpp>
#include <lockwren/platform/cf/fuse_front.hpp>
#include <lockwren/provider/win/cf_error.hpp>

#include <lockwren/app/data_dir.hpp>

namespace lockwren::app {

namespace cf = platform::cf;
namespace log = client::log;

namespace {

// Declared after the model, so the connection (and with it the mount) goes
// first.
class MountedFolder final : public provider::FolderLink {
 public:
  MountedFolder(std::unique_ptr<cf::CloudFiles> files, std::unique_ptr<provider::FolderConnection> connection)
      : files_(std::move(files)), connection_(std::move(connection)) {}
  // Covers a link dropped without a stop; after an explicit stop the flag makes this do nothing.
  // An error has nobody to go to here.
  ~MountedFolder() override { (void)stop(); }

  provider::ProviderStatus summary() override { return connection_->summary(); }
  std::vector<std::uint8_t> take_notice_codes() override { return connection_->take_notice_codes(); }
  std::vector<provider::SharedFolderQuestion> take_shared_folder_questions() override {
    return connection_->take_shared_folder_questions();
  }
  std::optional<std::string> discard_shared_folder(const std::string& folder_id, bool confirmed) override {
    return connection_->discard_shared_folder(folder_id, confirmed);
  }
  void wake() override { connection_->wake(); }
  std::optional<provider::FolderError> stop() override {
    // Held during the connection's own stop, so a second caller waits until the first has
    // finished. Only the first call can return an error; later ones get nullopt.
    std::lock_guard lock(stop_mutex_);
    if (stopped_) return std::nullopt;
    stopped_ = true;
    return connection_->stop();
  }

 private:
  std::unique_ptr<cf::CloudFiles> files_;
  std::unique_ptr<provider::FolderConnection> connection_;
  std::mutex stop_mutex_;
  bool stopped_ = false;
};

}  // namespace

void clear_stale_folder_mount(const std::filesystem::path& root) {
  // Three outcomes: an error is logged as a warning and not passed on, true is logged as a mount
  // detached, and false, nothing to detach, stays silent.
  const auto cleared = cf::clear_stale_root_mount(root);
  if (!cleared) {
    log::warn(kCoreHostLogTarget, "oude koppeling van de Lockwren-map niet losgemaakt", {{"fout", cleared.error()}});
  } else if (*cleared) {
    log::info(kCoreHostLogTarget, "oude koppeling van de Lockwren-map losgemaakt");
  }
}

tl::expected<std::shared_ptr<provider::FolderLink>, provider::FolderError> connect_mounted_folder(
    const provider::ReconciliationFactory& make, provider::FolderOptions options) {
  using Kind = provider::FolderError::Kind;
  // Comes before open_cloud_files, which is asked for a mount below.
  cf::install_mount_face(&cf::mount_fuse_face);
  cf::CloudFilesOptions files_options;
  files_options.registry_file = options.registry.file;
  files_options.mount = true;
  auto files = cf::open_cloud_files(std::move(files_options));
  if (!files) {
    return tl::unexpected(
        provider::FolderError{Kind::connect, provider::win::hresult_to_cf_error(files.error(), "open_cloud_files")});
  }
  auto connection = provider::connect_sync_folder(**files, make, std::move(options));
  if (!connection) return tl::unexpected(connection.error());
  // The connection was made on the object that files points to. Moving the unique_ptr hands over
  // ownership but leaves that object in place, so a reference to it stays valid.
  return std::make_shared<MountedFolder>(std::move(*files), std::move(*connection));
}

}  // namespace lockwren::app
