/*
 * Provides a folder link for a host where the sync folder is an ordinary directory.
 * connect_plain_folder makes and resolves both directories, checks how they lie to each other, and
 * hands the engine to a PlainFolder. That object reports a status drawn from the engine; its other
 * calls do nothing, apart from stop, which lets go of the engine.
 */
#include <lockwren/app/plain_folder.hpp>

#include <algorithm>
#include <mutex>
#include <system_error>

namespace lockwren::app {

namespace fs = std::filesystem;

namespace {

class PlainFolder final : public provider::FolderLink {
 public:
  explicit PlainFolder(std::shared_ptr<ffi::EngineFacade> engine) : engine_(std::move(engine)) {}

  provider::ProviderStatus summary() override {
    using Kind = provider::ProviderStatus::Kind;
    // Holding its own reference keeps the engine alive through this call even if stop runs
    // meanwhile. After stop the pointer is null and the status is offline.
    auto engine = current();
    if (!engine) return {Kind::offline};
    if (auto root = engine->root_folder_id(); root && *root) {
      // Wait bytes 0 and 4: the server is out of reach or unavailable.
      if (auto state = engine->get_folder_row(**root);
          state && state->kind == ffi::UnitStatus::Kind::waiting && (state->wait == 0 || state->wait == 4)) {
        return {Kind::offline};
      }
    }
    // An unreadable count is treated like zero and falls through to ok.
    auto pending = engine->pending_op_count();
    if (pending && *pending > 0) return {Kind::busy, *pending};
    return {Kind::ok};
  }
  std::vector<std::uint8_t> take_notice_codes() override { return {}; }
  std::vector<provider::SharedFolderQuestion> take_shared_folder_questions() override { return {}; }
  std::optional<std::string> discard_shared_folder(const std::string&, bool) override { return std::nullopt; }
  void wake() override {}
  std::optional<provider::FolderError> stop() override {
    std::lock_guard lock(mutex_);
    engine_.reset();
    return std::nullopt;
  }

 private:
  // Copies the pointer under the lock, so the engine calls themselves run without it and stop does
  // not have to wait for them.
  std::shared_ptr<ffi::EngineFacade> current() {
    std::lock_guard lock(mutex_);
    return engine_;
  }

  std::mutex mutex_;
  std::shared_ptr<ffi::EngineFacade> engine_;
};

// Made with its parents, then resolved.
std::optional<fs::path> made_and_resolved(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  // Resolving links gives both directories one spelling, which the comparison by path element in
  // connect_plain_folder needs.
  fs::path resolved = fs::canonical(dir, ec);
  if (ec || !fs::is_directory(resolved, ec)) return std::nullopt;
  return resolved;
}

}  // namespace

tl::expected<std::shared_ptr<provider::FolderLink>, provider::FolderError> connect_plain_folder(
    std::shared_ptr<ffi::EngineFacade> engine, provider::FolderOptions options) {
  using Kind = provider::FolderError::Kind;
  auto root = made_and_resolved(options.sync_root);
  if (!root) return tl::unexpected(provider::FolderError{Kind::root});
  auto temp = made_and_resolved(options.temp_dir);
  if (!temp) return tl::unexpected(provider::FolderError{Kind::temp_dir});
  const auto [inside, rest] = std::mismatch(root->begin(), root->end(), temp->begin(), temp->end());
  // Reaching the end of root means that all its elements start the temp path, so temp is root
  // itself or lies within it. With root /home/u/L, temp /home/u/L/tmp is refused, while /home/u/L2
  // passes because whole elements are compared, not characters.
  if (inside == root->end()) return tl::unexpected(provider::FolderError{Kind::temp_dir});
  return std::make_shared<PlainFolder>(std::move(engine));
}

}  // namespace lockwren::app
