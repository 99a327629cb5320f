/*
 * Wraps a CloudFiles model so that a test can refuse a call, act right after it, or alter what it
 * returns. A hooked call first asks `before`; an error from it is the answer and the model is not
 * reached, otherwise the call is forwarded and, for most hooked calls, `after` is told of a
 * success. Calls on a handle carry no path, so the two opening calls note the path under the
 * handle's id and later calls look it up there. Other calls, such as those for connections and
 * transfers, go straight through without a hook.
 */
#pragma once
// The model behind a seam that can fail or disturb chosen calls: what a
// program running beside the provider, or Windows itself, would do at that
// moment (refuse access, write to the file, fill the disk). Every call not
// disturbed goes to the model unchanged; handles stay the model's.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/platform/cf/cloud_files.hpp>

namespace lockwren::provider::test {

// With no hooks set this is a plain pass-through. Hooks run on the thread that makes the call and
// without mu_ held, so they may call back into this object. The mutex guards the path table only:
// set the hooks before other threads use the object.
class FaultyFiles final : public platform::cf::CloudFiles {
 public:
  using HResult = platform::cf::HResult;
  template <class T>
  using CfResult = platform::cf::CfResult<T>;
  using FileHandle = platform::cf::FileHandle;

  // Keeps a reference and owns nothing, so the model must outlive this object.
  explicit FaultyFiles(platform::cf::CloudFiles& inner) : inner_(inner) {}

  // Asked before a call (its name as in the seam, the item's path, the
  // state or flags it carries, a read its buffer's size): an error to
  // answer instead of calling.
  std::function<std::optional<HResult>(std::string_view call, const std::string& path, std::uint32_t arg)> before;
  // Told after a call that succeeded.
  std::function<void(std::string_view call, const std::string& path)> after;
  // May change a listing, or a batch's per-entry results, before the caller sees them.
  std::function<void(std::vector<platform::cf::DirEntry>&)> listed;
  // Runs after the batch even when the call as a whole failed, unlike `listed`, which needs a
  // success. It can change the entries, but neither the overall result nor the processed count.
  std::function<void(std::span<platform::cf::PlaceholderCreateInfo>)> created;

  CfResult<FileHandle> create_file(std::string_view path, std::uint32_t access, std::uint32_t share,
                                   std::uint32_t disposition, std::uint32_t flags) override {
    // The hook sees the access asked for, not the share mode, disposition or flags. A refusal here
    // means that no handle exists and nothing is remembered.
    if (auto e = ask("create_file", std::string(path), access)) return tl::unexpected(*e);
    auto h = inner_.create_file(path, access, share, disposition, flags);
    // Later calls on this handle find their path through this entry. `after` is not told of an
    // open, so a hook that wants to act on one has to do so in `before`.
    if (h) remember(*h, path);
    return h;
  }
  CfResult<FileHandle> open_with_oplock(std::string_view path, std::uint32_t cf_open_flags) override {
    if (auto e = ask("open_with_oplock", std::string(path), cf_open_flags)) return tl::unexpected(*e);
    auto h = inner_.open_with_oplock(path, cf_open_flags);
    if (h) remember(*h, path);
    return h;
  }
  CfResult<platform::cf::FileBasicInfo> basic_info(const FileHandle& h) override {
    return on(h, "basic_info", 0, [&] { return inner_.basic_info(h); });
  }
  CfResult<platform::cf::FileStandardInfo> standard_info(const FileHandle& h) override {
    // No hook here, as with flush, file_attributes and get_placeholder_info: a test cannot make
    // these calls fail through this class.
    return inner_.standard_info(h);
  }
  CfResult<std::size_t> read(const FileHandle& h, std::span<std::uint8_t> buffer) override {
    // The buffer's size is passed as the argument, so a hook can tell reads apart: a 4096-byte
    // buffer arrives as 4096. The cast keeps the low 32 bits only.
    return on(h, "read", static_cast<std::uint32_t>(buffer.size()), [&] { return inner_.read(h, buffer); });
  }
  CfResult<void> write(const FileHandle& h, std::span<const std::uint8_t> data) override {
    return on(h, "write", 0, [&] { return inner_.write(h, data); });
  }
  CfResult<void> flush(const FileHandle& h) override { return inner_.flush(h); }
  CfResult<void> set_delete_disposition(const FileHandle& h, bool del) override {
    // Passes 1 for marking and 0 for unmarking, so a hook can refuse the one and let the other
    // through.
    return on(h, "set_delete_disposition", del ? 1 : 0, [&] { return inner_.set_delete_disposition(h, del); });
  }
  CfResult<std::uint32_t> file_attributes(std::string_view path) override { return inner_.file_attributes(path); }
  CfResult<void> set_file_attributes(std::string_view path, std::uint32_t attributes) override {
    return on_path(path, "set_file_attributes", attributes, [&] { return inner_.set_file_attributes(path, attributes); });
  }
  CfResult<void> move_file(std::string_view from, std::string_view to, std::uint32_t flags) override {
    // Both hooks get the old path, `after` too, although the item has moved to `to` by then. The
    // path table is not updated either: a handle opened before the move is still reported under
    // its old path.
    return on_path(from, "move_file", flags, [&] { return inner_.move_file(from, to, flags); });
  }
  CfResult<void> delete_file(std::string_view path) override {
    return on_path(path, "delete_file", 0, [&] { return inner_.delete_file(path); });
  }
  CfResult<void> remove_directory(std::string_view path) override {
    return on_path(path, "remove_directory", 0, [&] { return inner_.remove_directory(path); });
  }
  CfResult<std::vector<platform::cf::DirEntry>> list_directory(std::string_view path) override {
    auto entries = inner_.list_directory(path);
    // Neither `before` nor `after` is called for a listing; `listed` may add, drop or change
    // entries, and just for a listing that succeeded.
    if (entries && listed) listed(*entries);
    return entries;
  }
  CfResult<std::string> long_path_name(std::string_view path) override {
    if (auto e = ask("long_path_name", std::string(path), 0)) return tl::unexpected(*e);
    return inner_.long_path_name(path);
  }
  CfResult<std::uint32_t> read_directory_changes(const FileHandle& dir, std::span<std::uint8_t> buffer, bool subtree,
                                                 std::uint32_t filter) override {
    // Asked once, before the model is called, and not again when changes arrive. The path is the
    // one the directory handle was opened with.
    if (auto e = ask("read_directory_changes", path_of(dir), 0)) return tl::unexpected(*e);
    return inner_.read_directory_changes(dir, buffer, subtree, filter);
  }
  void cancel_io(const FileHandle& dir) override { inner_.cancel_io(dir); }
  void notify_shell_item_updated(std::string_view path) override { inner_.notify_shell_item_updated(path); }

  CfResult<platform::cf::ConnectionKey> connect_sync_root(std::string_view root,
                                                          std::span<const platform::cf::CallbackRegistration> callbacks,
                                                          void* context, std::uint32_t flags) override {
    // The callbacks and the context go to the model as they are, so what it calls back reaches the
    // caller without passing through this class.
    return inner_.connect_sync_root(root, callbacks, context, flags);
  }
  CfResult<void> disconnect_sync_root(platform::cf::ConnectionKey key) override {
    return inner_.disconnect_sync_root(key);
  }
  CfResult<void> execute(const platform::cf::OperationInfo& info,
                         platform::cf::OperationParameters& parameters) override {
    return inner_.execute(info, parameters);
  }
  CfResult<void> report_provider_progress(platform::cf::ConnectionKey key, platform::cf::TransferKey transfer,
                                          std::int64_t total, std::int64_t completed) override {
    return inner_.report_provider_progress(key, transfer, total, completed);
  }
  CfResult<void> create_placeholders(std::string_view base_dir, std::span<platform::cf::PlaceholderCreateInfo> entries,
                                     std::uint32_t flags, std::uint32_t* processed) override {
    auto r = inner_.create_placeholders(base_dir, entries, flags, processed);
    // The hook edits the caller's own span, after the model has filled in its results.
    if (created) created(entries);
    return r;
  }
  CfResult<platform::cf::PlaceholderStandardInfo> get_placeholder_info(const FileHandle& h) override {
    return inner_.get_placeholder_info(h);
  }
  CfResult<void> update_placeholder(const FileHandle& h, const platform::cf::FsMetadata* metadata,
                                    std::span<const std::uint8_t> identity, std::uint32_t flags) override {
    // For this call and convert_to_placeholder the argument is the flags; the two state setters
    // below pass the state instead and leave their flags out of the hook's sight.
    return on(h, "update_placeholder", flags, [&] { return inner_.update_placeholder(h, metadata, identity, flags); });
  }
  CfResult<void> convert_to_placeholder(const FileHandle& h, std::span<const std::uint8_t> identity,
                                        std::uint32_t flags) override {
    return on(h, "convert_to_placeholder", flags, [&] { return inner_.convert_to_placeholder(h, identity, flags); });
  }
  CfResult<void> set_in_sync_state(const FileHandle& h, std::uint32_t state, std::uint32_t flags) override {
    return on(h, "set_in_sync_state", state, [&] { return inner_.set_in_sync_state(h, state, flags); });
  }
  CfResult<void> set_pin_state(const FileHandle& h, std::uint32_t state, std::uint32_t flags) override {
    return on(h, "set_pin_state", state, [&] { return inner_.set_pin_state(h, state, flags); });
  }
  CfResult<void> hydrate_placeholder(const FileHandle& h, std::int64_t offset, std::int64_t length,
                                     std::uint32_t flags) override {
    // The argument is a fixed 0: offset, length and flags are not shown to the hook, here or for
    // dehydration. A hook can pick the file, but not the range.
    return on(h, "hydrate_placeholder", 0, [&] { return inner_.hydrate_placeholder(h, offset, length, flags); });
  }
  CfResult<void> dehydrate_placeholder(const FileHandle& h, std::int64_t offset, std::int64_t length,
                                       std::uint32_t flags) override {
    return on(h, "dehydrate_placeholder", 0, [&] { return inner_.dehydrate_placeholder(h, offset, length, flags); });
  }

 private:
  // Handles are the model's own: it closes them.
  void close_handle(std::uint64_t) noexcept override {}

  // A later open that gets the same id overwrites the old path. Entries are not removed when a
  // handle is closed.
  void remember(const FileHandle& h, std::string_view path) {
    std::lock_guard lock(mu_);
    paths_[h.id()] = std::string(path);
  }
  // Returns a copy, so the lock is released before a hook or the model runs. A handle that was not
  // opened through this object gives an empty path, and the hooks are still called with it.
  std::string path_of(const FileHandle& h) {
    std::lock_guard lock(mu_);
    auto it = paths_.find(h.id());
    return it == paths_.end() ? std::string() : it->second;
  }
  // With no `before` set the answer is empty, which means: go on with the call.
  std::optional<HResult> ask(std::string_view call, const std::string& path, std::uint32_t arg) {
    return before ? before(call, path, arg) : std::nullopt;
  }
  // The common route of the hooked calls that also report success. Say `before` returns an error
  // for "delete_file" on one path: that error is returned, `forward` does not run and `after`
  // hears nothing. With no error, `forward` runs once, and `after` is told only if its result is a
  // success. The return type follows `forward`, so results with and without a value share this
  // code.
  template <class Call>
  auto on_path(std::string_view path, std::string_view call, std::uint32_t arg, Call&& forward)
      -> decltype(forward()) {
    // Copied once, because both hooks take a std::string and the path is needed again after the
    // call.
    const std::string p(path);
    if (auto e = ask(call, p, arg)) return tl::unexpected(*e);
    auto r = forward();
    if (r && after) after(call, p);
    return r;
  }
  template <class Call>
  auto on(const FileHandle& h, std::string_view call, std::uint32_t arg, Call&& forward) -> decltype(forward()) {
    // Turns a handle into its remembered path and continues as a call by path, so hooks match on
    // paths whichever way the caller named the file.
    return on_path(path_of(h), call, arg, std::forward<Call>(forward));
  }

  platform::cf::CloudFiles& inner_;
  std::mutex mu_;
  // Handle id to the path as given when it was opened; read and written under mu_.
  std::map<std::uint64_t, std::string> paths_;
};

}  // namespace lockwren::provider::test
