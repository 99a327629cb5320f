/*
 * Puts a test between the code under test and the file system. Each call goes to the wrapped file
 * system with its arguments and result unchanged, and a derived class steps in by overriding a
 * call and then handing it on to the base version. The second class does this for file removals,
 * running a callback first on the thread that asked for the removal.
 */
#pragma once
// A SyncFs that passes every call to another one; a test overrides only the
// calls it watches or breaks.
#include <functional>
#include <memory>
#include <utility>

#include <lockwren/sync/fs/sync_fs.hpp>

namespace lockwren::sync::test {

class ForwardingFs : public SyncFs {
 public:
  // inner must not be null: the calls below use it unchecked.
  explicit ForwardingFs(std::shared_ptr<SyncFs> inner) : inner_(std::move(inner)) {}
  using Path = std::filesystem::path;
  FsResult<std::optional<FsStat>> stat(const Path& p) override { return inner_->stat(p); }
  FsResult<std::vector<FsEntry>> list(const Path& d) override { return inner_->list(d); }
  FsResult<std::unique_ptr<FsReader>> open_read(const Path& p) override { return inner_->open_read(p); }
  FsResult<FsTemp> create_temp(const Path& d, std::string_view n) override { return inner_->create_temp(d, n); }
  FsResult<void> copy_new(const Path& s, const Path& t) override { return inner_->copy_new(s, t); }
  FsResult<FsCopy> copy_new_open(const Path& s, const Path& t, std::int64_t ms,
                                 const std::function<FsResult<void>(const FsStat&)>& check) override {
    // The callback is passed by reference and run by the inner file system, so an override can
    // wrap it in one of its own to act at the moment of the check.
    return inner_->copy_new_open(s, t, ms, check);
  }
  FsResult<FsCopy> copy_new_open_unflushed(const Path& s, const Path& t, std::int64_t ms,
                                           const std::function<FsResult<void>(const FsStat&)>& check) override {
    return inner_->copy_new_open_unflushed(s, t, ms, check);
  }
  std::vector<FsResult<void>> sync_files_in(const Path& d, const std::vector<std::string>& names) override {
    return inner_->sync_files_in(d, names);
  }
  FsResult<void> rename(const Path& s, const Path& t) override { return inner_->rename(s, t); }
  FsResult<void> move_path(const Path& s, const Path& t) override { return inner_->move_path(s, t); }
  FsResult<void> remove(const Path& p) override { return inner_->remove(p); }
  FsResult<void> remove_dir(const Path& p) override { return inner_->remove_dir(p); }
  FsResult<void> create_dir_all(const Path& d) override { return inner_->create_dir_all(d); }
  FsResult<void> flush_dir(const Path& d) override { return inner_->flush_dir(d); }
  FsResult<void> set_mtime(const Path& p, std::int64_t ms) override { return inner_->set_mtime(p, ms); }
  FsResult<bool> case_insensitive(const Path& d) override { return inner_->case_insensitive(d); }

 private:
  // Private, so derived classes reach the inner file system through the ForwardingFs methods.
  std::shared_ptr<SyncFs> inner_;
};

// The engine's file system, with a hook called before each removal (which
// may hold it or look at what is there).
class RemovalHookFs final : public ForwardingFs {
 public:
  // before_remove must hold a callable, as calling an empty std::function throws.
  RemovalHookFs(std::shared_ptr<SyncFs> inner, std::function<void(const Path&)> before_remove)
      : ForwardingFs(std::move(inner)), before_remove_(std::move(before_remove)) {}
  FsResult<void> remove(const Path& p) override {
    // The removal waits until the hook returns, so the path is still untouched while the hook
    // runs. Directory removals and moves do not pass through here.
    before_remove_(p);
    return ForwardingFs::remove(p);
  }

 private:
  std::function<void(const Path&)> before_remove_;
};

}  // namespace lockwren::sync::test
