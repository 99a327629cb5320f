// The seam over the models: paths to sync roots through the registry, handles
// to model opens, connection keys to models, and the progress-limit clock.
#include <lockwren/platform/cf/cloud_files.hpp>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <lockwren/core/bytes.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/platform/cf/free_memory.hpp>
#include <lockwren/platform/cf/store_release.hpp>
#include <lockwren/platform/cf/sync_root_model.hpp>
#include <lockwren/platform/cf/sync_root_registry.hpp>

#include "cf/callback_pool.hpp"
#include "cf/model.hpp"

namespace lockwren::platform::cf {

namespace {

// Shared by the whole process and null until install_mount_face is called; until then a connect
// that wants a mount fails with kErrorNotSupported.
std::atomic<MountFaceFactory> g_mount_face{nullptr};

// What remove_directory answers when the path names a file.
constexpr HResult kErrorDirectory = hr(0x8007010B);
// How often freed memory goes back to the system while a root is connected.
constexpr std::chrono::milliseconds kFreeMemoryGap{5000};

// Gives paths one spelling so that they can be compared as text: "/home/a//b/../sync/" becomes
// "/home/a/sync", and "/" stays itself. It works on the text alone, so links are not followed.
std::string clean(std::string_view path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Splits "a/b/c.txt" into "a/b" and "c.txt", and "c.txt" into an empty parent and "c.txt"; an
// empty path means the root itself when resolved in a model.
std::pair<std::string, std::string> split_last(std::string_view rel) {
  const auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(rel)};
  return {std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
}

// A call turns its path or handle into a model and an item, and the model does the work under its
// own lock. Models are opened on first use and stay in models_ until this object goes, which keeps
// the plain ModelImpl pointers in handles_ and connections_ valid. Model operations run with mu_
// released; only opening a model happens under it.
class CloudFilesImpl final : public CloudFiles {
 public:
  CloudFilesImpl(CloudFilesOptions options, std::filesystem::path registry)
      : options_(std::move(options)), registry_(std::move(registry)), pool_(options_.callback_threads) {
    if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
    // Started in the constructor's body, when every member it reads exists and the clock has its
    // default.
    clock_thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "cf-klok");
      std::unique_lock lock(clock_mu_);
      while (!stopping_) {
        // Wakes about ten times a second, or at once when the destructor notifies; an early
        // wake-up only makes a check come sooner.
        clock_cv_.wait_for(lock, std::chrono::milliseconds(100));
        if (stopping_) break;
        std::vector<ModelImpl*> models;
        bool any_connected = false;
        {
          // The pointers are copied so that mu_ is not held during the checks. They outlive the
          // copy because no model is dropped before this thread has been joined.
          std::lock_guard guard(mu_);
          for (auto& [root, m] : models_) models.push_back(m.get());
          any_connected = !connections_.empty();
        }
        // Released during the work, so the destructor can set stopping_ without waiting for a
        // round of checks to finish.
        lock.unlock();
        for (ModelImpl* m : models) m->check_progress_limits();
        // Pushes and pulls behind a connected root free much on threads of
        // their own, long after the burst that started them.
        if (any_connected) (void)return_free_memory(kFreeMemoryGap);
        lock.lock();
      }
    });
  }

  // The order matters. The clock thread ends first, so no limit check runs during the teardown;
  // then the roots are disconnected, then the pool is drained. models_ is destroyed before pool_,
  // so a job still queued at that point could reach a model that is gone.
  ~CloudFilesImpl() override {
    {
      std::lock_guard lock(clock_mu_);
      stopping_ = true;
    }
    clock_cv_.notify_all();
    clock_thread_.join();
    std::vector<ConnectionKey> keys;
    {
      std::lock_guard lock(mu_);
      // Only the keys are gathered here, because disconnect_sync_root takes mu_ itself and erases
      // from this map.
      for (auto& [key, m] : connections_) keys.push_back(key);
    }
    for (ConnectionKey key : keys) (void)disconnect_sync_root(key);
    pool_.settle();
  }

  // The model of the root at or above an absolute path, and the path below it.
  CfResult<std::pair<ModelImpl*, std::string>> locate(std::string_view raw) {
    // Relative and empty paths belong to no root.
    if (raw.empty() || raw.front() != '/') return tl::unexpected(kErrorCloudFileNotUnderSyncRoot);
    const std::string path = clean(raw);
    auto below = [&](const std::string& root) -> std::optional<std::string> {
      if (path == root) return std::string();
      // The slash after the root's length keeps neighbours apart: under the root "/home/a/sync"
      // the path "/home/a/sync/x" gives "x", while "/home/a/sync2/x" does not match.
      if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
        return path.substr(root.size() + 1);
      }
      return std::nullopt;
    };
    {
      // Roots with an open model are found without reading the registry.
      std::lock_guard lock(mu_);
      for (auto& [root, m] : models_) {
        if (auto rel = below(root)) return std::pair{m.get(), *rel};
      }
    }
    auto record = registry_.root_of(path);
    if (!record) return tl::unexpected(record.error());
    if (!*record) return tl::unexpected(kErrorCloudFileNotUnderSyncRoot);
    const std::string root = clean((*record)->path);
    std::lock_guard lock(mu_);
    // Looked for again, because another thread may have opened this root while the registry was
    // read. Opening happens with mu_ held, so two threads cannot make two models for one root.
    auto found = models_.find(root);
    if (found == models_.end()) {
      auto model = open_model(**record);
      if (!model) return tl::unexpected(model.error());
      found = models_.emplace(root, std::move(*model)).first;
    }
    return std::pair{found->second.get(), below(root).value_or(std::string())};
  }

  // Runs with mu_ held by locate and must not take it. The model gets pointers to pool_ and
  // next_key_, which are declared before models_ and are therefore destroyed after it; next_key_
  // is one counter for all models.
  CfResult<std::unique_ptr<ModelImpl>> open_model(const SyncRootRecord& record) {
    auto data_dir = stores_data_dir(options_.data_dir);
    if (!data_dir) return tl::unexpected(data_dir.error());
    ModelServices services{&pool_, options_.clock, options_.ack_limit, options_.fetch_progress_limit, &next_key_};
    auto model = std::make_unique<ModelImpl>(services, clean(record.path), store_dir_of(*data_dir, record.id));
    if (auto r = model->open(record.id); !r) return tl::unexpected(r.error());
    return model;
  }

  CfResult<std::pair<ModelImpl*, ItemId>> locate_item(std::string_view path) {
    auto at = locate(path);
    if (!at) return tl::unexpected(at.error());
    auto id = at->first->resolve(at->second);
    if (!id) return tl::unexpected(id.error());
    return std::pair{at->first, *id};
  }

  // An OpenId is passed back only to the model that gave it, so the two are kept together.
  struct HandleEntry {
    ModelImpl* model = nullptr;
    OpenId open = 0;
  };

  // Returns a copy, so the model is called without mu_. A closed, moved-from or unknown handle
  // gives kErrorInvalidParameter.
  CfResult<HandleEntry> handle(const FileHandle& h) {
    std::lock_guard lock(mu_);
    auto found = handles_.find(h.id());
    if (!h.valid() || found == handles_.end()) return tl::unexpected(kErrorInvalidParameter);
    return found->second;
  }

  CfResult<std::pair<ModelImpl*, ItemId>> handle_item(const FileHandle& h) {
    auto e = handle(h);
    if (!e) return tl::unexpected(e.error());
    auto id = e->model->item_of(e->open);
    if (!id) return tl::unexpected(id.error());
    return std::pair{e->model, *id};
  }

  FileHandle make_handle(ModelImpl* model, OpenId open) {
    std::lock_guard lock(mu_);
    // Numbers start at 1 and are not given out again, so an old number cannot reach a newer open.
    const std::uint64_t id = next_handle_++;
    handles_[id] = HandleEntry{model, open};
    return FileHandle(this, id);
  }

  // Tells the model that the request comes from this process through the seam, with its pid and
  // program name.
  static Opener self() { return Opener{Origin::seam, static_cast<std::uint32_t>(::getpid()), program_invocation_name}; }

  CfResult<FileHandle> create_file(std::string_view path, std::uint32_t access, std::uint32_t share,
                                   std::uint32_t disposition, std::uint32_t flags) override {
    auto at = locate(path);
    if (!at) return tl::unexpected(at.error());
    ModelImpl* m = at->first;
    // Relies on the dispositions being consecutive numbers from kCreateNew to kTruncateExisting.
    if (disposition < kCreateNew || disposition > kTruncateExisting) return tl::unexpected(kErrorInvalidParameter);
    // The root has no parent to look it up in, so it is opened by its fixed id. It needs backup
    // semantics, and a valid disposition makes no difference to it.
    if (at->second.empty()) {
      if (!(flags & kFileFlagBackupSemantics)) return tl::unexpected(kErrorAccessDenied);
      auto opened = m->open(kRootItem, access, share, self());
      if (!opened) return tl::unexpected(opened.error());
      return make_handle(m, *opened);
    }
    const auto [parent_rel, name] = split_last(at->second);
    auto parent = m->resolve(parent_rel);
    // A missing folder on the way is reported as a missing path. A missing last name is no error
    // here, since the disposition decides in create whether it may be made.
    if (!parent) return tl::unexpected(parent.error() == kErrorFileNotFound ? kErrorPathNotFound : parent.error());
    auto existing = m->lookup(*parent, name);
    // With backup semantics an existing folder opens like a file does.
    bool existing_dir = false;
    // A folder is refused without backup semantics. If the item vanishes before its state is read,
    // the request goes on as for a file and create settles it.
    if (existing) {
      auto st = m->state(*existing);
      if (st && st->is_dir && !(flags & kFileFlagBackupSemantics)) return tl::unexpected(kErrorAccessDenied);
      existing_dir = st && st->is_dir;
    }
    CreateRequest request;
    request.is_dir = existing_dir;
    request.access = access;
    request.share = share;
    request.disposition = disposition;
    // The flags argument carries attributes and open flags together; the mask keeps the
    // attributes.
    request.attributes = flags & kSettableAttributes;
    auto made = m->create(*parent, name, request, self());
    if (!made) return tl::unexpected(made.error());
    return make_handle(m, made->second);
  }

  CfResult<FileHandle> open_with_oplock(std::string_view path, std::uint32_t cf_open_flags) override {
    (void)cf_open_flags;
    auto at = locate_item(path);
    if (!at) return tl::unexpected(at.error());
    auto opened = at->first->open_oplock(at->second, self());
    if (!opened) return tl::unexpected(opened.error());
    return make_handle(at->first, *opened);
  }

  CfResult<FileBasicInfo> basic_info(const FileHandle& h) override {
    auto at = handle_item(h);
    if (!at) return tl::unexpected(at.error());
    auto st = at->first->state(at->second);
    if (!st) return tl::unexpected(st.error());
    return st->times;
  }

  CfResult<FileStandardInfo> standard_info(const FileHandle& h) override {
    auto at = handle_item(h);
    if (!at) return tl::unexpected(at.error());
    auto st = at->first->state(at->second);
    if (!st) return tl::unexpected(st.error());
    FileStandardInfo info;
    // The full size is reported even without content: a dehydrated file of 4096 bytes has
    // end_of_file 4096 and allocation_size 0.
    info.end_of_file = st->size;
    info.allocation_size = st->hydrated ? st->size : 0;
    info.directory = st->is_dir;
    return info;
  }

  CfResult<std::size_t> read(const FileHandle& h, std::span<std::uint8_t> buffer) override {
    auto e = handle(h);
    if (!e) return tl::unexpected(e.error());
    auto n = e->model->read_at_position(e->open, buffer);
    // A failed transfer comes back from the model as an NTSTATUS, known by its top hex digit C,
    // while callers here expect an HRESULT. A refusal such as 0xC000CF18 keeps its meaning; other
    // values of that family become the general failure.
    if (!n && (n.error() & 0xF0000000) == 0xC0000000) {
      return tl::unexpected(n.error() == kStatusCloudFileAccessDenied ? kErrorCloudFileAccessDenied
                                                                      : kErrorCloudFileUnsuccessful);
    }
    return n;
  }

  CfResult<void> write(const FileHandle& h, std::span<const std::uint8_t> data) override {
    auto e = handle(h);
    if (!e) return tl::unexpected(e.error());
    return e->model->write_at_position(e->open, data);
  }

  CfResult<void> flush(const FileHandle& h) override {
    auto e = handle(h);
    if (!e) return tl::unexpected(e.error());
    return e->model->fsync(e->open);
  }

  CfResult<void> set_delete_disposition(const FileHandle& h, bool del) override {
    auto e = handle(h);
    if (!e) return tl::unexpected(e.error());
    return e->model->set_delete_disposition(e->open, del);
  }

  CfResult<std::uint32_t> file_attributes(std::string_view path) override {
    auto at = locate_item(path);
    if (!at) return tl::unexpected(at.error());
    auto st = at->first->state(at->second);
    if (!st) return tl::unexpected(st.error());
    return st->attributes;
  }

  CfResult<void> set_file_attributes(std::string_view path, std::uint32_t attributes) override {
    auto at = locate_item(path);
    if (!at) return tl::unexpected(at.error());
    return at->first->set_attributes(at->second, attributes, self());
  }

  CfResult<void> move_file(std::string_view from, std::string_view to, std::uint32_t flags) override {
    auto src = locate(from);
    if (!src) return tl::unexpected(src.error());
    auto dst = locate(to);
    if (!dst) return tl::unexpected(dst.error());
    // A move stays within one root, and the root itself can be neither source nor target. Both
    // paths are located first, so a path outside every root gives its own error instead.
    if (src->first != dst->first || src->second.empty() || dst->second.empty()) {
      return tl::unexpected(kErrorAccessDenied);
    }
    ModelImpl* m = src->first;
    const auto [from_rel, from_name] = split_last(src->second);
    const auto [to_rel, to_name] = split_last(dst->second);
    auto from_parent = m->resolve(from_rel);
    if (!from_parent) return tl::unexpected(kErrorPathNotFound);
    auto to_parent = m->resolve(to_rel);
    if (!to_parent) return tl::unexpected(kErrorPathNotFound);
    return m->rename(*from_parent, from_name, *to_parent, to_name, (flags & kMovefileReplaceExisting) != 0, self());
  }

  // Serves both kinds of removal. delete_file on a folder gives kErrorDirectory's counterpart
  // kErrorAccessDenied, remove_directory on a file gives kErrorDirectory, and the root itself is
  // refused for both.
  CfResult<void> remove_entry(std::string_view path, bool want_dir) {
    auto at = locate(path);
    if (!at) return tl::unexpected(at.error());
    if (at->second.empty()) return tl::unexpected(kErrorAccessDenied);
    ModelImpl* m = at->first;
    const auto [parent_rel, name] = split_last(at->second);
    auto parent = m->resolve(parent_rel);
    if (!parent) return tl::unexpected(kErrorPathNotFound);
    auto id = m->lookup(*parent, name);
    if (!id) return tl::unexpected(id.error());
    auto st = m->state(*id);
    if (!st) return tl::unexpected(st.error());
    if (st->is_dir != want_dir) return tl::unexpected(want_dir ? kErrorDirectory : kErrorAccessDenied);
    return m->remove(*parent, name, self());
  }

  CfResult<void> delete_file(std::string_view path) override { return remove_entry(path, false); }
  CfResult<void> remove_directory(std::string_view path) override { return remove_entry(path, true); }

  CfResult<std::vector<DirEntry>> list_directory(std::string_view path) override {
    auto at = locate_item(path);
    if (!at) return tl::unexpected(at.error());
    auto items = at->first->list(at->second);
    if (!items) return tl::unexpected(items.error());
    std::vector<DirEntry> out;
    out.reserve(items->size());
    for (auto& s : *items) {
      // A placeholder is marked by the cloud reparse tag, and a plain item has tag 0. The name is
      // moved out of the model's answer, which is a local list and is not used again.
      out.push_back(
          DirEntry{std::move(s.name), s.attributes, s.placeholder ? kIoReparseTagCloud : 0u, s.size, s.id, s.times});
    }
    return out;
  }

  CfResult<std::string> long_path_name(std::string_view path) override {
    auto at = locate_item(path);
    if (!at) return tl::unexpected(at.error());
    // Going to the item and back gives the path as the model stores it, not as the caller spelled
    // it.
    return at->first->path_of(at->second);
  }

  CfResult<std::uint32_t> read_directory_changes(const FileHandle& dir, std::span<std::uint8_t> buffer, bool subtree,
                                                 std::uint32_t filter) override {
    // The entry is copied out first, so mu_ is free during the read and cancel_io can look up the
    // same handle from another thread.
    auto e = handle(dir);
    if (!e) return tl::unexpected(e.error());
    return e->model->read_changes(e->open, buffer, subtree, filter);
  }

  void cancel_io(const FileHandle& dir) override {
    // A handle that is no longer known is ignored, so cancelling after a close does nothing.
    if (auto e = handle(dir)) e->model->cancel_io(e->open);
  }

  void notify_shell_item_updated(std::string_view path) override {
    if (auto at = locate_item(path)) at->first->notify_item_updated(at->second);
  }

  CfResult<ConnectionKey> connect_sync_root(std::string_view root, std::span<const CallbackRegistration> callbacks,
                                            void* context, std::uint32_t flags) override {
    (void)flags;
    auto record = registry_.root_of(root);
    if (!record) return tl::unexpected(record.error());
    // The registry finds the root at or above a path, but connecting needs the root itself: a
    // folder below it is refused, and so is an unregistered one.
    if (!*record || clean((*record)->path) != clean(root)) return tl::unexpected(kErrorNotACloudSyncRoot);
    auto at = locate(root);
    if (!at) return tl::unexpected(at.error());
    ModelImpl* m = at->first;
    // The number is taken before the attempt, so a failed connect leaves a gap in the keys and no
    // key is used twice.
    const ConnectionKey key = next_connection_++;
    auto connected = m->connect(callbacks, context, key);
    if (!connected) return tl::unexpected(connected.error());
    if (options_.mount) {
      const MountFaceFactory factory = g_mount_face.load();
      auto face = factory != nullptr ? factory(*m)
                                     : CfResult<std::unique_ptr<MountedFace>>(tl::unexpected(kErrorNotSupported));
      // Without its face the connection is undone, so a failed call does not leave the root
      // connected with no key for the caller to end it.
      if (!face) {
        (void)m->disconnect(key);
        return tl::unexpected(face.error());
      }
      std::lock_guard lock(mu_);
      faces_[key] = std::move(*face);
    }
    std::lock_guard lock(mu_);
    connections_[key] = m;
    return key;
  }

  CfResult<void> disconnect_sync_root(ConnectionKey key) override {
    ModelImpl* m = nullptr;
    std::unique_ptr<MountedFace> face;
    {
      std::lock_guard lock(mu_);
      auto found = connections_.find(key);
      if (found == connections_.end()) return tl::unexpected(kErrorInvalidParameter);
      m = found->second;
    }
    // The key stays in connections_ while the model disconnects, so calls that arrive during it
    // still find their model. Afterwards the key is dropped whatever the result was.
    auto r = m->disconnect(key);
    {
      std::lock_guard lock(mu_);
      connections_.erase(key);
      if (auto f = faces_.find(key); f != faces_.end()) {
        face = std::move(f->second);
        faces_.erase(f);
      }
    }
    // The face was moved out under mu_ and is unmounted without it, so unmounting does not hold up
    // other calls or block on one that needs the lock.
    if (face) face->unmount();
    // What the connection's files took on the callback and FUSE threads.
    (void)return_free_memory();
    return r;
  }

  // Returns null for a key that was never given or has been disconnected; the callers turn that
  // into kErrorCloudFileProviderNotRunning.
  ModelImpl* model_by_connection(ConnectionKey key) {
    std::lock_guard lock(mu_);
    auto found = connections_.find(key);
    return found == connections_.end() ? nullptr : found->second;
  }

  CfResult<void> execute(const OperationInfo& info, OperationParameters& parameters) override {
    ModelImpl* m = model_by_connection(info.connection_key);
    if (m == nullptr) return tl::unexpected(kErrorCloudFileProviderNotRunning);
    return m->execute(info, parameters);
  }

  CfResult<void> report_provider_progress(ConnectionKey key, TransferKey transfer, std::int64_t total,
                                          std::int64_t completed) override {
    (void)total;
    (void)completed;
    ModelImpl* m = model_by_connection(key);
    if (m == nullptr) return tl::unexpected(kErrorCloudFileProviderNotRunning);
    // The amounts are not used: the model is told only which transfer made progress.
    return m->report_progress(key, transfer);
  }

  CfResult<void> create_placeholders(std::string_view base_dir, std::span<PlaceholderCreateInfo> entries,
                                     std::uint32_t flags, std::uint32_t* processed) override {
    (void)flags;
    auto at = locate_item(base_dir);
    // A missing base folder is reported as a missing path, since the names that the call creates
    // are the entries.
    if (!at) return tl::unexpected(at.error() == kErrorFileNotFound ? kErrorPathNotFound : at.error());
    return at->first->create_placeholders(at->second, entries, processed);
  }

  CfResult<PlaceholderStandardInfo> get_placeholder_info(const FileHandle& h) override {
    auto at = handle_item(h);
    if (!at) return tl::unexpected(at.error());
    return at->first->placeholder_info(at->second);
  }

  CfResult<void> update_placeholder(const FileHandle& h, const FsMetadata* metadata,
                                    std::span<const std::uint8_t> identity, std::uint32_t flags) override {
    auto at = handle_item(h);
    if (!at) return tl::unexpected(at.error());
    return at->first->update_placeholder(at->second, metadata, identity, flags);
  }

  CfResult<void> convert_to_placeholder(const FileHandle& h, std::span<const std::uint8_t> identity,
                                        std::uint32_t flags) override {
    auto at = handle_item(h);
    if (!at) return tl::unexpected(at.error());
    return at->first->convert_to_placeholder(at->second, identity, flags);
  }

  CfResult<void> set_in_sync_state(const FileHandle& h, std::uint32_t state, std::uint32_t flags) override {
    (void)flags;
    auto at = handle_item(h);
    if (!at) return tl::unexpected(at.error());
    return at->first->set_in_sync(at->second, state);
  }

  CfResult<void> set_pin_state(const FileHandle& h, std::uint32_t state, std::uint32_t flags) override {
    (void)flags;
    auto at = handle_item(h);
    if (!at) return tl::unexpected(at.error());
    return at->first->set_pin(at->second, state, self());
  }

  CfResult<void> hydrate_placeholder(const FileHandle& h, std::int64_t offset, std::int64_t length,
                                     std::uint32_t flags) override {
    (void)offset;
    (void)length;
    (void)flags;
    auto at = handle_item(h);
    if (!at) return tl::unexpected(at.error());
    // The range is ignored and the whole file is hydrated, whatever part the caller asked for.
    return at->first->hydrate(at->second, self());
  }

  CfResult<void> dehydrate_placeholder(const FileHandle& h, std::int64_t offset, std::int64_t length,
                                       std::uint32_t flags) override {
    (void)flags;
    if (offset != 0 || length != -1) return tl::unexpected(kErrorInvalidParameter);  // whole files only
    auto at = handle_item(h);
    if (!at) return tl::unexpected(at.error());
    return at->first->dehydrate(at->second);
  }

 private:
  void close_handle(std::uint64_t id) noexcept override {
    HandleEntry e;
    {
      std::lock_guard lock(mu_);
      auto found = handles_.find(id);
      if (found == handles_.end()) return;
      e = found->second;
      // Erasing under mu_ comes before the model's close, so a handle number is closed at most
      // once and no new call can find it while it closes.
      handles_.erase(found);
    }
    e.model->close(e.open);
  }

  // Declared first, so it runs after every other member has been freed.
  struct FreeMemoryAtEnd {
    ~FreeMemoryAtEnd() { (void)return_free_memory(); }
  } free_memory_at_end_;
  CloudFilesOptions options_;
  SyncRootRegistry registry_;
  CallbackPool pool_;
  std::atomic<std::int64_t> next_key_{1};
  // Guards models_, handles_, next_handle_, connections_ and faces_.
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<ModelImpl>> models_;
  std::map<std::uint64_t, HandleEntry> handles_;
  std::uint64_t next_handle_ = 1;
  std::map<ConnectionKey, ModelImpl*> connections_;
  std::map<ConnectionKey, std::unique_ptr<MountedFace>> faces_;
  std::atomic<ConnectionKey> next_connection_{1};
  // Guards stopping_. The clock thread takes mu_ while holding it, so code that holds mu_ must not
  // take this one.
  std::mutex clock_mu_;
  std::condition_variable clock_cv_;
  bool stopping_ = false;
  std::thread clock_thread_;
};

}  // namespace

// A null owner_ marks a handle as empty, so the moved-from object closes nothing when it is
// destroyed.
FileHandle::FileHandle(FileHandle&& other) noexcept : owner_(other.owner_), id_(other.id_) { other.owner_ = nullptr; }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed before the new one is taken over. The self-check above
    // keeps a self-move from closing the very handle it should keep.
    close();
    owner_ = other.owner_;
    id_ = other.id_;
    other.owner_ = nullptr;
  }
  return *this;
}

FileHandle::~FileHandle() { close(); }

// May be called repeatedly, as the second call finds no owner. owner_ is a plain pointer, so the
// CloudFiles object must outlive its open handles.
void FileHandle::close() noexcept {
  if (owner_ != nullptr) owner_->close_handle(id_);
  owner_ = nullptr;
}

// Fails only when no registry file is given and no default can be found. The data directory is
// first looked at when a root's model is opened, so an error in it shows up in a later call.
CfResult<std::unique_ptr<CloudFiles>> open_cloud_files(CloudFilesOptions options) {
  std::filesystem::path registry = options.registry_file;
  if (registry.empty()) {
    auto file = SyncRootRegistry::default_file();
    if (!file) return tl::unexpected(file.error());
    registry = *file;
  }
  return std::unique_ptr<CloudFiles>(std::make_unique<CloudFilesImpl>(std::move(options), std::move(registry)));
}

// Takes effect for connects made afterwards; faces already mounted stay as they are.
void install_mount_face(MountFaceFactory factory) { g_mount_face.store(factory); }

// Works for objects made by open_cloud_files; another implementation of CloudFiles gives
// kErrorNotACloudSyncRoot. Any path in a root will do, and the pointer is valid as long as files
// exists.
CfResult<SyncRootModel*> model_of(CloudFiles& files, std::string_view path) {
  auto* impl = dynamic_cast<CloudFilesImpl*>(&files);
  if (impl == nullptr) return tl::unexpected(kErrorNotACloudSyncRoot);
  auto at = impl->locate(path);
  if (!at) return tl::unexpected(at.error() == kErrorCloudFileNotUnderSyncRoot ? kErrorNotACloudSyncRoot : at.error());
  return static_cast<SyncRootModel*>(at->first);
}

// Meant for failures: a code that is not listed gives EIO, and so does 0. The cast to unsigned
// lets the codes be matched as the hex values they are usually written as.
int errno_of(HResult code) {
  switch (static_cast<std::uint32_t>(code)) {
    case 0x80070002:
    case 0x80070003: return ENOENT;
    case 0x8007007B:
    case 0x80070057: return EINVAL;
    case 0x80070050:
    case 0x800700B7: return EEXIST;
    case 0x80070020:
    case 0x8007012C:
    case 0x80070187: return EBUSY;
    // A cloud file's refusal can arrive as the HRESULT 0x8007018B or as the NTSTATUS 0xC000CF18,
    // and both end as EACCES, so callers need not translate first.
    case 0x80070005:
    case 0x8007018B:
    case 0xC000CF18: return EACCES;
    case 0x80070091: return ENOTEMPTY;
    case 0x80070070: return ENOSPC;
    case 0x800703E3: return EINTR;
    case 0xC000CF11: return ENETUNREACH;
    case 0xC00000B5: return ETIMEDOUT;
    default: return EIO;
  }
}

}  // namespace lockwren::platform::cf
