#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <lockwren/client/log.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/provider/holds.hpp>
#include <lockwren/provider/kept_local.hpp>
#include <lockwren/provider/local_changes.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/provider/remote_items.hpp>

#include "log_targets.hpp"

namespace lockwren::provider {

namespace {

constexpr std::uint64_t kMaxWalkedFolders = 10'000;

enum class OnDisk : std::uint8_t { missing, present, folder, unknown };

OnDisk on_disk(ProviderState& state, const std::string& path) {
  auto standing = state.win().read_placeholder_state(path);
  if (!standing) return OnDisk::unknown;
  if (!*standing) return OnDisk::missing;
  return (*standing)->is_dir ? OnDisk::folder : OnDisk::present;
}

void check_refused_deletion(ProviderState& state, const std::string& key) {
  const auto path = indexed_path_of(state, key);
  const auto drop = [&] { state.with_inner([&](ProviderInner& inner) { inner.refused_deletions.erase(key); }); };
  if (!path) {
    drop();
    return;
  }
  if (on_disk(state, *path) != OnDisk::missing) return;
  auto info = state.engine().item_view(key);
  if (!info) {
    state.note_engine_error(info.error());
    return;
  }
  if (!*info || (*info)->trashed) {
    drop();
    forget_subtree(state, key);
    return;
  }
  if ((*info)->busy) return;  // the outbox still works on it
  if (restore_item(state, key, *path, **info)) {
    drop();
    state.add_notice(12);
  }
}

void walk_refused_folder(ProviderState& state, const std::string& folder) {
  const auto drop = [&] { state.with_inner([&](ProviderInner& inner) { inner.refused_folders.erase(folder); }); };
  const auto path = indexed_path_of(state, folder);
  if (!path || on_disk(state, *path) != OnDisk::folder) {
    drop();
    return;
  }
  std::vector<std::string> stack{folder};
  std::uint64_t visited = 0;
  while (!stack.empty()) {
    const std::string at = std::move(stack.back());
    stack.pop_back();
    if (++visited > kMaxWalkedFolders) break;
    HydrateList hydrate;
    apply_remote_children(state, at, 0, hydrate);
    hydrate_kept_local(state, std::move(hydrate));
    auto children = state.engine().list_children(at);
    if (!children) continue;
    for (const auto& child : *children) {
      if (!child.is_folder) continue;
      auto child_path = indexed_path_of(state, child.key);
      if (child_path && on_disk(state, *child_path) == OnDisk::folder) stack.push_back(child.key);
    }
  }
  drop();
  client::log::info(kHoldTarget, "teruggezet onder een geweigerde map", {{"mappen", visited}});
}

std::string last_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool restore_item(ProviderState& state, const std::string& key, const std::string& path, const ffi::ItemRecord& info) {
  auto made = state.win().create_placeholder(path, placeholder_spec_from_item(info, last_name(path), info.version));
  if (!made && made.error().kind != ProviderErrorKind::occupied) {
    client::log::info(kHoldTarget, "terugzetten lukte nu niet", {{"fout", made.error().text()}});
    return false;
  }
  state.with_inner([&](ProviderInner& inner) {
    if (!inner.index) return;
    auto found = inner.index->items.find(key);
    if (found == inner.index->items.end()) return;
    auto& record = found->second;
    record.version = info.version;
    record.mount = info.mount;
    record.pending_op.reset();
    if (!info.is_folder) {
      record.content_hash = info.content_hash.value_or("");
      record.size = info.size;
      record.modified = static_cast<std::uint64_t>(std::max<std::int64_t>(info.modified_ms, 0));
    }
  });
  if (info.is_folder) {
    const auto children = state.with_inner(
        [&](ProviderInner& inner) { return inner.index ? inner.index->children_of(key) : std::vector<std::string>{}; });
    for (const auto& child : children) {
      const auto child_path = indexed_path_of(state, child);
      auto child_info = state.engine().item_view(child);
      if (!child_path || !child_info || !*child_info) continue;
      if ((*child_info)->trashed) {
        forget_subtree(state, child);
      } else if (on_disk(state, *child_path) == OnDisk::missing) {
        restore_item(state, child, *child_path, **child_info);
      }
    }
    HydrateList hydrate;
    apply_remote_children(state, key, 0, hydrate);
    hydrate_kept_local(state, std::move(hydrate));
  } else if (is_kept_local(state, key)) {
    hydrate_kept_local(state, HydrateList{path});
  }
  return true;
}

void restore_held_deletions(ProviderState& state) {
  if (state.stopping.load()) return;
  std::lock_guard apply(state.apply_lock);
  const auto keys = state.with_inner([](ProviderInner& inner) { return inner.refused_deletions; });
  for (const auto& key : keys) check_refused_deletion(state, key);
  const auto folders = state.with_inner([](ProviderInner& inner) { return inner.refused_folders; });
  for (const auto& folder : folders) walk_refused_folder(state, folder);
}

}  // namespace lockwren::provider
