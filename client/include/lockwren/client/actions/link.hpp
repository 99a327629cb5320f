#pragma once
// A folder's invitation links kept in line with its chain. This program
// makes and opens no links; it revokes the due ones at the server, takes
// revoked folder links out of the chain, rotates the folder key when that
// removed anyone or the caller asks for it (only the owner ever rotates), gives
// each file whose link ended a fresh node key, and re-wraps the file keys of
// the links that stay.
//
// A link is expired when the server says so or its expiry time is at or
// before now (taken once per operation). A due link is one the caller names,
// or one not revoked that has expired. Nothing is rolled back: a failure
// leaves what earlier steps did at the server and in the chain.
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <lockwren/client/actions/action_frame.hpp>
#include <lockwren/client/wire/link_records.hpp>
#include <lockwren/core/random.hpp>

namespace lockwren::client::actions {

inline constexpr std::string_view kOnlyOwnerText = "Alleen de eigenaar van deze map kan dat.";
inline constexpr std::uint8_t kFileKeyLinkKind = 2;
// Around the link id (UUID text).
inline constexpr std::string_view kLinkRepointedBefore = "De server laat link ";
inline constexpr std::string_view kLinkRepointedAfter =
    " nu naar een ander bestand wijzen dan eerder. Dit kan knoeien door de server zijn; er is niets ingepakt.";
inline constexpr std::string_view kLinkKeyNotOfFileBefore = "De sleutel in link ";
inline constexpr std::string_view kLinkKeyNotOfFileAfter =
    " hoort niet bij het bestand waar de server de link naar laat wijzen. Dit kan knoeien door de server zijn; er "
    "is niets ingepakt.";

boost::asio::awaitable<ClientResult<bool>> is_folder_owner(ActionContext& context, tree::FolderId folder);
boost::asio::awaitable<ClientResult<void>> require_owner(ActionContext& context, tree::FolderId folder);

// The 75-byte link blob: [kind][key] sealed under the wrapping key with the
// link's associated data. Malformed for a kind other than 1 or 2.
core::CoreResult<core::Bytes> wrap_link_key(std::uint8_t kind, const core::Key32& key, const core::Key32& wrapping_key,
                                            const core::ByteArray<16>& link_id, core::RandomSource& random);

// Whether the link has expired at now_ms (an expiry equal to now counts).
bool link_expired(const wire::LinkInfo& link, std::int64_t now_ms);

// One RotateKey link: a new generation for the members that remain.
boost::asio::awaitable<ClientResult<void>> rotate_folder_key(ActionContext& context, tree::FolderId folder);

// For a member who is not the owner nothing happens at all, forced rotation
// or not: the chain takes a new generation only from the owner.
boost::asio::awaitable<ClientResult<void>> reconcile_links(ActionContext& context, tree::FolderId folder,
                                                           std::vector<core::ByteArray<16>> links_to_revoke,
                                                           bool force_rotation);

// The ids of the links whose blob was replaced, in work order.
boost::asio::awaitable<ClientResult<std::vector<core::ByteArray<16>>>> rewrap_links(
    ActionContext& context, tree::FolderId folder, std::optional<tree::NodeId> only_file, bool only_outdated);

// A fresh node key for the file and its content sealed again, one content
// link, then its links re-wrapped.
boost::asio::awaitable<ClientResult<void>> rekey_linked_file(ActionContext& context, tree::FolderId folder,
                                                             tree::NodeId file);

// The owner's links after expired ones were dealt with.
boost::asio::awaitable<ClientResult<std::vector<wire::LinkInfo>>> list_folder_links(ActionContext& context,
                                                                                    tree::FolderId folder);

}  // namespace lockwren::client::actions
