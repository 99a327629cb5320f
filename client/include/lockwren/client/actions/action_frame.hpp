#pragma once
// The frame every sharing action runs in: a cache of verified folder states
// that lives exactly as long as one action, this device made a writer of a
// folder before anything is changed in it, and membership changes committed
// one link at a time, each followed by a full reload.
//
// Contracts:
// - A cached state is only replaced whole or removed, never merged.
// - take_folder hands the state out; the operations that take it always put
//   it back, failures included, so after them the cache again holds the
//   folder (unless loading it failed).
// - A change builder runs once per commit attempt, on that attempt's state;
//   it must build its change anew every time.
// - Nothing is written locally; the chain changes only through the commits.
// One action uses its context at a time; the cache needs no lock.
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <lockwren/client/api/server_api.hpp>
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/client/tree/unit_view.hpp>

namespace lockwren::client::actions {

using FolderCache = std::map<tree::FolderId, tree::UnitView>;

struct ActionContext {
  api::ServerApi& api;
  tree::AccountContext& account;
  FolderCache& folders;
  tree::NoticeSink& asker;
  tree::OwnerConfirmation load_option = tree::DeferConfirmation{};
  // The account's root folder as this device knows it; set on a first sight.
  std::optional<tree::FolderId> root_folder;
  // Runs before every commit of the action (a caller that holds a lease for
  // the action renews it here); its failure ends the action uncommitted.
  std::function<boost::asio::awaitable<ClientResult<void>>()> before_commit;
};


// Loads the folder again and replaces its cache entry; a failed load leaves
// the cache as it was.
boost::asio::awaitable<ClientResult<tree::UnitView*>> reload_folder(ActionContext& context, tree::FolderId folder);

// The cached state, loaded first when the cache lacks it.
boost::asio::awaitable<ClientResult<tree::UnitView*>> cached_folder(ActionContext& context, tree::FolderId folder);

// The state, removed from the cache.
boost::asio::awaitable<ClientResult<tree::UnitView>> take_folder(ActionContext& context, tree::FolderId folder);

// Registers this device as a writer of the folder unless it is one (one
// link, then the notice "Dit apparaat is nu schrijver in {naam}.").
boost::asio::awaitable<ClientResult<void>> ensure_writer(ActionContext& context, tree::FolderId folder);

// ensure_writer, then refused while the folder waits for a key rotation.
boost::asio::awaitable<ClientResult<void>> ensure_writable(ActionContext& context, tree::FolderId folder);

// One membership link built by `change` (at most five attempts), then the
// folder reloaded. A failing reload is returned although the link landed.
boost::asio::awaitable<ClientResult<api::FolderHead>> change_membership(ActionContext& context, tree::FolderId folder,
                                                                        const tree::MembershipEditFn& change);

// One content link with the changes, then the folder reloaded.
boost::asio::awaitable<ClientResult<api::FolderHead>> change_content(ActionContext& context, tree::FolderId folder,
                                                                     std::vector<tree::NodeChange> changes);

}  // namespace lockwren::client::actions
