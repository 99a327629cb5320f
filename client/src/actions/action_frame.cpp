/*
 * Gives actions one way to load, change and reload folders. Loaded views live in context.folders;
 * a step that changes one takes it out of the map, works on it and puts it back whatever the
 * outcome. A change first makes sure the account may write, then runs the before_commit hook,
 * commits, and reloads the folder, so later steps start from the state after the commit.
 */
#include <lockwren/client/actions/action_frame.hpp>

#include <lockwren/client/account/login.hpp>
#include <lockwren/client/actions/share.hpp>
#include <lockwren/client/tree/chain_load.hpp>
#include <lockwren/client/tree/writer_checks.hpp>

namespace lockwren::client::actions {

namespace asio = boost::asio;

namespace {

tl::unexpected<ClientError> failed(ClientError error) { return tl::unexpected(std::move(error)); }

asio::awaitable<ClientResult<void>> before_commit(ActionContext& context) {
  // The hook is optional; without one the commit simply goes ahead.
  if (!context.before_commit) co_return ClientResult<void>{};
  co_return co_await context.before_commit();
}

}  // namespace

// Loads the folder anew and replaces the cached view. The returned pointer refers into
// context.folders, so it must not be used after the folder is taken out or reloaded.
asio::awaitable<ClientResult<tree::UnitView*>> reload_folder(ActionContext& context, tree::FolderId folder) {
  auto loaded = co_await tree::load_folder(context.load_option, context.api, context.account, context.asker, folder);
  if (!loaded) co_return failed(std::move(loaded.error()));
  context.folders.insert_or_assign(folder, std::move(*loaded));
  // Runs after the insert because the check looks the folder up in the map.
  auto found = folder_load_error(context.folders, folder);
  if (!found) co_return failed(std::move(found.error()));
  tree::UnitView& view = context.folders.at(folder);
  co_await pin_members_seen(context, view);
  co_return &view;
}

asio::awaitable<ClientResult<tree::UnitView*>> cached_folder(ActionContext& context, tree::FolderId folder) {
  if (auto it = context.folders.find(folder); it != context.folders.end()) co_return &it->second;
  co_return co_await reload_folder(context, folder);
}

// Hands over the view itself, loading it first when needed. The map no longer has the folder
// afterwards, so the caller must put it back; otherwise the next use loads it again.
asio::awaitable<ClientResult<tree::UnitView>> take_folder(ActionContext& context, tree::FolderId folder) {
  auto cached = co_await cached_folder(context, folder);
  if (!cached) co_return failed(std::move(cached.error()));
  auto node = context.folders.extract(folder);
  if (node.empty()) co_return failed(ClientError::Refused{"De map kon niet worden geladen."});
  co_return std::move(node.mapped());
}

asio::awaitable<ClientResult<void>> ensure_writer(ActionContext& context, tree::FolderId folder) {
  auto taken = co_await take_folder(context, folder);
  if (!taken) co_return failed(std::move(taken.error()));
  tree::UnitView view = std::move(*taken);
  auto became = co_await account::become_folder_writer(view, context.load_option, context.api, context.account,
                                                       context.asker);
  // Put back before the result is looked at, so a refusal does not cost the loaded view.
  context.folders.insert_or_assign(folder, std::move(view));
  co_return became;
}

asio::awaitable<ClientResult<void>> ensure_writable(ActionContext& context, tree::FolderId folder) {
  // Writer status comes first, as that step may change the view the rotation check then looks at.
  if (auto writer = co_await ensure_writer(context, folder); !writer) co_return writer;
  auto cached = co_await cached_folder(context, folder);
  if (!cached) co_return failed(std::move(cached.error()));
  co_return refuse_if_rotation_pending(**cached);
}

// Commits an edit of the members and returns the new head. Unlike change_content it does not
// refuse while a rotation is pending.
asio::awaitable<ClientResult<api::FolderHead>> change_membership(ActionContext& context, tree::FolderId folder,
                                                                 const tree::MembershipEditFn& change) {
  if (auto writer = co_await ensure_writer(context, folder); !writer) co_return failed(std::move(writer.error()));
  // Runs while the view is still in the map, and a failing hook stops the change before anything
  // is committed.
  if (auto kept = co_await before_commit(context); !kept) co_return failed(std::move(kept.error()));
  auto taken = co_await take_folder(context, folder);
  if (!taken) co_return failed(std::move(taken.error()));
  tree::UnitView view = std::move(*taken);
  auto head = co_await tree::commit_membership_change(context.api, view, context.account, context.asker, change);
  context.folders.insert_or_assign(folder, std::move(view));
  if (!head) co_return failed(std::move(head.error()));
  // An error from this reload comes after the commit has already succeeded.
  if (auto fresh = co_await reload_folder(context, folder); !fresh) co_return failed(std::move(fresh.error()));
  co_return *head;
}

// Same course as change_membership, but it needs a folder without a pending rotation.
asio::awaitable<ClientResult<api::FolderHead>> change_content(ActionContext& context, tree::FolderId folder,
                                                              std::vector<tree::NodeChange> changes) {
  if (auto writable = co_await ensure_writable(context, folder); !writable) {
    co_return failed(std::move(writable.error()));
  }
  if (auto kept = co_await before_commit(context); !kept) co_return failed(std::move(kept.error()));
  auto taken = co_await take_folder(context, folder);
  if (!taken) co_return failed(std::move(taken.error()));
  tree::UnitView view = std::move(*taken);
  auto head = co_await tree::commit_change(std::move(changes), {}, context.api, view, context.account, context.asker);
  context.folders.insert_or_assign(folder, std::move(view));
  // The commit error wraps the client error with more detail; only the client error is passed on.
  if (!head) co_return failed(std::move(head.error().error));
  if (auto fresh = co_await reload_folder(context, folder); !fresh) co_return failed(std::move(fresh.error()));
  co_return *head;
}

}  // namespace lockwren::client::actions
