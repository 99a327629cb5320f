// Opening a store: the tree loaded into memory, then the repairs a process
// death or a power loss may need, in a fixed order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include <spdlog/spdlog.h>

#include <lockwren/platform/cf/windows_names.hpp>

#include "cf/model.hpp"

namespace lockwren::platform::cf {

CfResult<void> ModelImpl::open(std::string_view sync_root_id) {
  std::error_code ec;
  std::filesystem::create_directories(content_dir_, ec);
  if (ec) return tl::unexpected(kErrorGenFailure);
  std::lock_guard lock(mu_);
  if (auto r = store_.open(store_dir_ / "plaatshouders.sqlite", sync_root_id); !r) return r;
  auto rows = store_.load();
  if (!rows) return tl::unexpected(rows.error());
  for (auto& row : *rows) {
    Item item;
    static_cast<ItemRow&>(item) = std::move(row);
    items_.emplace(item.id, std::move(item));
  }
  for (auto& [id, item] : items_) {
    if (id == kRootItem) continue;
    Item* parent = find(item.parent);
    if (parent != nullptr) parent->children.emplace(item.fold, id);
  }
  // A root without times would show as made in 1601: it takes the time of
  // its first opening.
  if (Item* root = find(kRootItem); root != nullptr && root->times.last_write_time == 0) {
    const std::int64_t now = now_filetime();
    root->times = FileBasicInfo{now, now, now, now, root->times.file_attributes};
    if (auto r = store_.put_many({root}, {}); !r) return r;
  }
  return repair();
}

CfResult<void> ModelImpl::repair() {
  std::vector<const Item*> changed;
  for (auto& [id, item] : items_) {
    if (item.is_dir) continue;
    struct stat st {};
    const bool present = ::stat(content_path(id).c_str(), &st) == 0;
    const std::int64_t ctime = present ? static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec
                                       : 0;
    bool dirty = false;
    // 1. Content written after the in-sync bit was set, whose clear never
    //    reached the row.
    if (item.placeholder && item.hydrated && item.in_sync && present &&
        (ctime != item.stamp_ctime_ns || st.st_size != item.stamp_size)) {
      item.in_sync = false;
      dirty = true;
    }
    // 2. A partial hydration.
    if (item.placeholder && !item.hydrated && present && st.st_size > 0) {
      (void)::truncate(content_path(id).c_str(), 0);
    }
    // 3. Content lost.
    if (item.hydrated && !present) {
      if (item.placeholder && item.in_sync) {
        item.hydrated = false;
      } else {
        Fd fd(::open(content_path(id).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        item.size = 0;
        item.in_sync = false;
        spdlog::warn("lockwren_platform::cf: inhoud ontbrak, leeg bestand gemaakt id={}", id);
      }
      dirty = true;
    } else if (item.hydrated && present && st.st_size != item.size) {
      // The content file is the truth for content on disk (a write whose
      // size was not committed yet).
      item.size = st.st_size;
      if (item.placeholder) item.in_sync = false;
      dirty = true;
    }
    if (dirty) changed.push_back(&item);
  }
  // 4. Content without a row becomes a plain file in the root.
  std::error_code ec;
  std::vector<std::pair<ItemId, std::filesystem::path>> orphans;
  for (const auto& entry : std::filesystem::directory_iterator(content_dir_, ec)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const unsigned long long id = std::strtoull(name.c_str(), &end, 16);
    if (name.size() != 16 || end == nullptr || *end != '\0') continue;
    const auto found = items_.find(static_cast<ItemId>(id));
    if (found == items_.end() || found->second.is_dir) orphans.emplace_back(static_cast<ItemId>(id), entry.path());
  }
  Item* root = find(kRootItem);
  std::vector<Item*> recovered;
  for (const auto& [old_id, path] : orphans) {
    Item item;
    item.id = store_.take_id();
    item.parent = kRootItem;
    item.name = "teruggevonden-" + std::to_string(old_id);
    for (int k = 2; root->children.contains(fold_case(item.name)); ++k) {
      item.name = "teruggevonden-" + std::to_string(old_id) + " (" + std::to_string(k) + ")";
    }
    item.fold = fold_case(item.name);
    const std::int64_t now = now_filetime();
    item.times = FileBasicInfo{now, now, now, now, 0};
    std::filesystem::rename(path, content_path(item.id), ec);
    if (ec) continue;
    item.size = static_cast<std::int64_t>(std::filesystem::file_size(content_path(item.id), ec));
    spdlog::warn("lockwren_platform::cf: inhoud zonder rij teruggezet naam={}", item.name);
    const ItemId id = item.id;
    root->children.emplace(item.fold, id);
    recovered.push_back(&items_.emplace(id, std::move(item)).first->second);
  }
  for (Item* item : recovered) changed.push_back(item);
  if (changed.empty()) return {};
  std::vector<const ItemRow*> rows(changed.begin(), changed.end());
  return store_.put_many(rows, {});
}

}  // namespace lockwren::platform::cf
