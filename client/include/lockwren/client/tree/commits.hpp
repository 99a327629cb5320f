#pragma once
// Making this device's links: blocks sent once, node versions re-keyed,
// content links committed optimistically (at most five attempts), membership
// links checked against the chain's rules before they are sent, and the
// genesis of a new folder with its root folder node.
#include <lockwren/client/api/server_api.hpp>
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/core/chunk.hpp>
#include <lockwren/core/membership_payload.hpp>
#include <lockwren/core/node_meta.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace lockwren::client::tree {

inline constexpr int kCommitAttempts = 5;
inline constexpr std::string_view kTooBusyText = "De map wordt te druk gewijzigd; probeer het zo nog eens.";
inline constexpr std::string_view kBadBlockText = "Een blok van de server klopt niet; er is niets geschreven.";
inline constexpr std::string_view kOtherFolderCreatedText = "De server bevestigde een andere map dan aangemaakt.";

// One node version a content link will carry.
struct NodeChange {
  core::NodeMeta meta;
  std::vector<BlockId> chunk_ids;
  std::optional<std::uint32_t> key_generation;  // the generation the node key was last protected under
  std::shared_ptr<const core::Key32> node_key;
  NodeId node_id{};
  bool rekey = false;
};

// Sends the block unless the server holds it already.
boost::asio::awaitable<ClientResult<void>> ensure_block(api::ServerApi& api, const core::SealedChunk& block,
                                                        FolderId folder_id);

// The empty plaintext sealed under the node key, ensured on the server.
boost::asio::awaitable<ClientResult<BlockId>> put_empty_block(api::ServerApi& api, const core::Key32& node_key,
                                                              NodeId node_id, FolderId folder_id);

// A fresh node key; a file's blocks fetched, checked, opened and sealed again
// one at a time, a folder's empty block. The change is left as it was on
// any failure.
boost::asio::awaitable<ClientResult<void>> rekey_node(api::ServerApi& api, NodeChange& change, FolderId folder_id);

// Why a content commit did not land whole. A batch larger than one link is
// committed as several links, one after another: when a later one fails, the
// changes of the links before it are on the chain (the first `landed` of the
// list, up to landed_head) and only the rest failed with `error`.
struct CommitFailure {
  ClientError error;
  std::size_t landed = 0;
  std::optional<api::FolderHead> landed_head;
};

// Seals the changes into one content link on the view's head (several when
// they do not fit in one), offers it and publishes this device's head; on a
// chain conflict the folder is loaded again (replacing view) and the link
// built anew. A lost answer to an offer is looked for on the chain before
// the error is returned, so a link that reached the chain is never offered
// twice.
boost::asio::awaitable<tl::expected<api::FolderHead, CommitFailure>> commit_change(std::vector<NodeChange> changes,
                                                                                   std::vector<NodeId> removed,
                                                                                   api::ServerApi& api, UnitView& view,
                                                                                   AccountContext& account,
                                                                                   NoticeSink& sink);

// The payload a membership change commits, with the sealed ring to store
// beside it when it makes one.
struct MembershipEdit {
  std::optional<core::Bytes> ring_blob;
  core::MembershipPayload payload;
};
using MembershipEditFn = std::function<ClientResult<MembershipEdit>(const UnitView&, const AccountContext&)>;

boost::asio::awaitable<ClientResult<api::FolderHead>> commit_membership_change(api::ServerApi& api, UnitView& view,
                                                                               AccountContext& account,
                                                                               NoticeSink& sink,
                                                                               const MembershipEditFn& edit);

// A new, empty folder node whose empty block is on the server.
boost::asio::awaitable<ClientResult<NodeChange>> new_folder_node(core::Bytes extra, api::ServerApi& api,
                                                                 std::string name, FolderId folder_id,
                                                                 std::optional<NodeId> parent);

boost::asio::awaitable<ClientResult<UnitView>> open_new_folder(OwnerConfirmation confirmation, api::ServerApi& api,
                                                               AccountContext& account, NoticeSink& sink,
                                                               std::string name, FolderId folder_id);

boost::asio::awaitable<ClientResult<UnitView>> create_folder_with_id(OwnerConfirmation confirmation,
                                                                     api::ServerApi& api, AccountContext& account,
                                                                     NoticeSink& sink, std::string name,
                                                                     FolderId folder_id, bool root);

boost::asio::awaitable<ClientResult<UnitView>> create_new_folder(api::ServerApi& api, AccountContext& account,
                                                                 NoticeSink& sink, std::string name, bool root);

boost::asio::awaitable<ClientResult<std::vector<wire::FolderSummary>>> fetch_folder_list(api::ServerApi& api);

std::vector<const wire::FolderSummary*> own_root_folders(const std::vector<wire::FolderSummary>& folders,
                                                         const UserId& user_id);

}  // namespace lockwren::client::tree
