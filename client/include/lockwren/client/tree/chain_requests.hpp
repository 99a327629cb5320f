#pragma once
// The folder-chain requests: links fetched page by page and checked as they
// arrive, the purged versions, a link offered as the next of the chain, and
// this device's signed head published after it.
#include <lockwren/client/api/server_api.hpp>
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/verified_link.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace lockwren::client::tree {

inline constexpr std::uint64_t kLargestHeadSeq = 10'000'000;
inline constexpr std::uint32_t kLinkPageLimit = 500;

// Runs on every page once its links passed verify_fetched_link: the links
// so far and the index of the page's first. Nothing more than
// kLinkPageLimit links past the last checked link is asked for (a page cut
// short leaves room to ask for the next ones, two at once, while it is
// checked; their links are taken in chain order), and an error
// ends the fetch, so a chain that is wrong (or endless) is stopped at its
// first bad page instead of being held whole.
// The links are shared so that a check handed to another thread may keep
// them while the fetch is dropped. A check may let go of payloads it has
// used up; seqs, hashes and changes stay as fetched.
using FetchedLinks = std::shared_ptr<std::vector<VerifiedLink>>;
using PageCheck = std::function<boost::asio::awaitable<ClientResult<void>>(FetchedLinks links, std::size_t first_new)>;

// Work on a page that passed its check and that the chain's validity does
// not wait for (opening its entries): it runs while the next page is asked
// for and read, and that page is checked only once it is done, so one page's
// follow-up at most is under way. The last page's runs before the fetch ends.
using PageFollowUp = PageCheck;

// Exactly the links after + 1 to head, each checked on arrival; a page longer
// than asked, an empty page before the head or a head beyond 10,000,000 is
// refused.
boost::asio::awaitable<ClientResult<std::vector<VerifiedLink>>> fetch_links(api::ServerApi& api, FolderId folder_id,
                                                                            std::uint64_t after, std::uint64_t head,
                                                                            const PageCheck* check = nullptr,
                                                                            const PageFollowUp* follow_up = nullptr);

struct UnitView;

using PurgedSet = std::set<std::pair<core::ByteArray<16>, std::uint64_t>>;

// No more versions than the view holds (`versions` of them) can be purged;
// a server that lists more is refused.
boost::asio::awaitable<ClientResult<PurgedSet>> fetch_purged(api::ServerApi& api, FolderId folder_id,
                                                             std::size_t versions);

struct OfferAccepted {
  api::FolderHead head;
};
struct OfferConflict {};
using OfferOutcome = std::variant<OfferAccepted, OfferConflict>;

inline constexpr std::string_view kOtherHeadText = "De server meldt een andere kop dan de aangeboden schakel.";

// One append_change, never repeated. Accepted only when the server's head is
// this very link; a chain conflict is Conflict; anything else an error.
boost::asio::awaitable<ClientResult<OfferOutcome>> offer_link(api::ServerApi& api, const core::SignedChange& change,
                                                              std::optional<core::Bytes> payload, FolderId folder_id,
                                                              std::optional<core::Bytes> ring_blob = std::nullopt);

// Signs this device's head (now, in ms) and stores it with one put_head.
boost::asio::awaitable<ClientResult<void>> publish_head(api::ServerApi& api, const AccountContext& account,
                                                        api::FolderHead head, FolderId folder_id);

// Milliseconds since 1970, UTC.
std::uint64_t now_unix_ms();

}  // namespace lockwren::client::tree
