#pragma once
// Loading a folder's chain: never taking the folder's state from the server
// on trust. The full road fetches and replays every link from the genesis;
// the anchor road starts from a verified view and its link hashes and
// replays only what came after. Both end in a verified view at the server's
// head. Nothing is written locally; the account's pins and known head change
// only after every check passed and this device's head was published.
#include <lockwren/client/api/server_api.hpp>
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/unit_view.hpp>

#include <optional>

namespace boost::asio {
class thread_pool;
}

#include <boost/asio/awaitable.hpp>

namespace lockwren::client::tree {

inline constexpr std::string_view kHeadOffChainText =
    "De kop die de server noemt past niet bij zijn keten; er is niets gewijzigd.";
inline constexpr std::string_view kOtherFolderRecordText =
    "De server gaf het mapgegeven van een andere map; er is niets gewijzigd.";
inline constexpr std::string_view kAnchorOtherFolderText =
    "Het vertrekpunt past niet bij deze map; laad de map volledig.";
inline constexpr std::string_view kAnchorNoOwnerText = "Het vertrekpunt noemt geen eigenaar; laad de map volledig.";
inline constexpr std::string_view kOwnerNotPinnedText =
    "De eigenaar van deze map is niet gepind; laad de map volledig.";

// The anchor's link hashes must hold every seq from 1 to its head: a head of
// another device is then always compared by hash. With keep_payloads the
// chain also hands back the payload versions the replay decoded. Each page
// is replayed as it arrives; with a cpu pool that replay (the signature
// checks and the opening of entries) runs there, spread over its threads,
// instead of on the awaiting async worker; without one the calling thread
// does it alone.
boost::asio::awaitable<ClientResult<LoadedChain>> load_chain(std::optional<ChainAnchor> anchor,
                                                             OwnerConfirmation confirmation, api::ServerApi& api,
                                                             AccountContext& account, NoticeSink& sink,
                                                             FolderId folder_id, bool keep_payloads = false,
                                                             boost::asio::thread_pool* cpu = nullptr);

boost::asio::awaitable<ClientResult<UnitView>> load_folder(OwnerConfirmation confirmation, api::ServerApi& api,
                                                           AccountContext& account, NoticeSink& sink,
                                                           FolderId folder_id);

}  // namespace lockwren::client::tree
