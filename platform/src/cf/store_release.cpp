// A removed registration's store turned back into plain files in the root.
#include <lockwren/platform/cf/store_release.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <system_error>

#include <spdlog/spdlog.h>

#include <lockwren/core/bytes.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/platform/cf/fuse_front.hpp>

#include "cf/model.hpp"

namespace lockwren::platform::cf {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCfLogTarget = "lockwren_platform::cf";

// The store's rows, or nullopt when the file is missing or unreadable.
std::optional<std::vector<ItemRow>> read_rows(const fs::path& store_dir) {
  std::error_code ec;
  const fs::path file = store_dir / "plaatshouders.sqlite";
  // Store::open creates a file that is missing, so the check has to come first.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  Store store;
  if (!store.open(file, "")) return std::nullopt;
  auto rows = store.load();
  if (!rows) return std::nullopt;
  // The store closes as this returns, so its connections and thread are gone before release_store
  // deletes the folder.
  return std::move(*rows);
}

// Walks the stored tree from the root's id and moves each content file to the place its row names,
// counting files placed, placeholders dropped and failures. Rows are grouped by parent, so an item
// whose parents do not lead to the root is not reached. The counts add up in done_, so an object
// is meant for one run.
class Release {
 public:
  Release(const fs::path& store_dir, std::vector<ItemRow> rows) : store_dir_(store_dir) {
    // Rows arrive in id order and keep it within a folder, so of two equal names the lower id gets
    // the plain one.
    for (auto& row : rows) children_[row.parent].push_back(std::move(row));
  }

  ReleasedStore run(const fs::path& root) {
    walk(kRootItem, root);
    return done_;
  }

 private:
  // A free name in `dir`: the stored one, else its numbered form.
  static fs::path free_name(const fs::path& dir, const std::string& name, bool is_dir) {
    std::error_code ec;
    fs::path target = dir / name;
    // Looks at the entry itself, not at what a link points to, so a dangling link counts as taken
    // too. This matters because a rename would silently replace an existing file. Numbering starts
    // at 2.
    for (int n = 2; fs::symlink_status(target, ec).type() != fs::file_type::not_found; ++n) {
      target = dir / numbered_name(name, is_dir, n);
    }
    return target;
  }

  bool place(const ItemRow& file, const fs::path& dir) {
    const fs::path content = content_file(store_dir_, file.id);
    std::error_code ec;
    // Without a content file there is nothing to place, and the item counts neither as placed nor
    // as failed.
    if (!fs::is_regular_file(content, ec)) return false;
    // Creates a placeholder folder that walk passed on without making it, parents included.
    fs::create_directories(dir, ec);
    const fs::path target = free_name(dir, file.name, false);
    fs::rename(content, target, ec);
    if (ec) {
      ec.clear();
      // A rename cannot cross file systems, so a copy is tried next. The original then stays in
      // the store until the store is removed.
      fs::copy_file(content, target, ec);
      if (ec) {
        spdlog::warn("{}: inhoud niet uit de plaatshouders gehaald pad={} fout={}", kCfLogTarget, target.string(),
                     ec.message());
        ++done_.failed;
        return false;
      }
    }
    // Access time first, then write time, the order utimensat expects. They are set after the move
    // because a copy gets new times.
    const timespec times[2] = {filetime_to_timespec(file.times.last_access_time),
                               filetime_to_timespec(file.times.last_write_time)};
    (void)::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return true;
  }

  void walk(std::int64_t folder, const fs::path& dir) {
    auto found = children_.find(folder);
    if (found == children_.end()) return;
    for (const ItemRow& item : found->second) {
      // The provider's own hidden system files (desktop.ini) stay behind.
      if ((item.attributes & kHiddenSystem) == kHiddenSystem) continue;
      if (item.is_dir) {
        std::error_code ec;
        // A folder the user made stays even when empty; a placeholder
        // folder only when content comes below it.
        if (!item.placeholder) fs::create_directories(dir / item.name, ec);
        // Folders keep their stored name and merge with one already there; only files are
        // renumbered.
        walk(item.id, dir / item.name);
      } else if (!item.hydrated && item.placeholder) {
        // The content is not on this disk, so there is nothing to put back.
        ++done_.dropped;
      } else if (place(item, dir)) {
        ++done_.files;
      }
    }
  }

  fs::path store_dir_;
  std::map<std::int64_t, std::vector<ItemRow>> children_;
  ReleasedStore done_;
};

}  // namespace

CfResult<fs::path> stores_data_dir(const fs::path& data_dir) {
  if (!data_dir.empty()) return data_dir;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Only absolute values count; a relative one would depend on the working directory.
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "lockwren";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return fs::path(home) / ".local" / "share" / "lockwren";
  return tl::unexpected(kErrorPathNotFound);
}

fs::path store_dir_of(const fs::path& data_dir, std::string_view sync_root_id) {
  const auto digest = core::primitives::blake3(
      core::ByteView(reinterpret_cast<const std::uint8_t*>(sync_root_id.data()), sync_root_id.size()));
  // The first 8 digest bytes give a name of 16 hex digits, valid as a folder name whatever the id
  // contains. Existing stores are found by this name, so a change here would lose track of them.
  return data_dir / "plaatshouders" / core::to_hex(core::ByteView(digest.data(), 8));
}

std::vector<StoreOnDisk> stores_on_disk(const fs::path& data_dir) {
  std::vector<StoreOnDisk> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir / "plaatshouders", ec)) {
    if (!entry.is_directory(ec)) continue;
    StoreOnDisk store{entry.path(), {}};
    Store opened;
    const fs::path file = entry.path() / "plaatshouders.sqlite";
    // A folder whose database is missing or does not open is still listed, with its id left empty.
    // Without the file check, open would create a database in it.
    if (fs::is_regular_file(file, ec) && opened.open(file, "")) {
      if (auto id = opened.sync_root_id()) store.sync_root_id = std::move(*id);
    }
    out.push_back(std::move(store));
  }
  return out;
}

CfResult<ReleasedStore> release_store(const fs::path& store_dir, const fs::path& root) {
  if (auto cleared = clear_stale_root_mount(root); !cleared) return tl::unexpected(kErrorCloudFileInUse);
  // Files written while something is mounted on the root would go into the mount and not into the
  // folder below it.
  if (is_mount_point(root)) return tl::unexpected(kErrorCloudFileInUse);
  auto rows = read_rows(store_dir);
  if (!rows) return tl::unexpected(kErrorInvalidData);
  std::error_code ec;
  fs::create_directories(root, ec);
  const ReleasedStore done = Release(store_dir, std::move(*rows)).run(root);
  // Content that could not be placed keeps its store, for the next attempt.
  if (done.failed > 0) return tl::unexpected(kErrorGenFailure);
  // Reached only when no placement failed, since this deletes what content is left. If the removal
  // fails, the files are already in place, so that is a warning and not an error.
  fs::remove_all(store_dir, ec);
  if (ec)
    spdlog::warn("{}: plaatshouders niet verwijderd pad={} fout={}", kCfLogTarget, store_dir.string(), ec.message());
  return done;
}

}  // namespace lockwren::platform::cf
