#include <lockwren/client/tree/chain_requests.hpp>

#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/core/head.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>

namespace lockwren::client::tree {

std::uint64_t now_unix_ms() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {

// The follow-up of the page before, if any, beside the request of the next.
boost::asio::awaitable<ClientResult<wire::ChangesPage>> next_page(api::ServerApi& api, FolderId folder_id,
                                                                  std::uint64_t after, std::uint32_t limit,
                                                                  const PageFollowUp* follow_up, FetchedLinks links,
                                                                  std::optional<std::size_t> pending) {
  using namespace boost::asio::experimental::awaitable_operators;
  api::ApiResult<wire::ChangesPage> page;
  if (pending && follow_up) {
    auto [fetched, done] = co_await (api.get_changes(folder_id, after, limit) && (*follow_up)(links, *pending));
    if (!done) co_return tl::unexpected(std::move(done.error()));
    page = std::move(fetched);
  } else {
    page = co_await api.get_changes(folder_id, after, limit);
  }
  if (!page) co_return tl::unexpected(client_error_from_api(std::move(page.error())));
  co_return std::move(*page);
}

}  // namespace

boost::asio::awaitable<ClientResult<std::vector<VerifiedLink>>> fetch_links(api::ServerApi& api, FolderId folder_id,
                                                                            std::uint64_t after, std::uint64_t head,
                                                                            const PageCheck* check,
                                                                            const PageFollowUp* follow_up) {
  if (head > kLargestHeadSeq) {
    co_return tl::unexpected(
        integrity_error("De server noemt een onwaarschijnlijk lange keten; er is niets gewijzigd."));
  }
  auto shared = std::make_shared<std::vector<VerifiedLink>>();
  std::vector<VerifiedLink>& links = *shared;
  // The first link of the checked page whose follow-up has not run yet.
  std::optional<std::size_t> pending;
  for (;;) {
    const std::uint64_t last = links.empty() ? after : links.back().seq;
    if (last >= head) {
      if (pending && follow_up) {
        auto done = co_await (*follow_up)(shared, *pending);
        if (!done) co_return tl::unexpected(std::move(done.error()));
      }
      co_return std::move(links);
    }
    const auto limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(head - last, kLinkPageLimit));
    auto page = co_await next_page(api, folder_id, last, limit, follow_up, shared, pending);
    if (!page) co_return tl::unexpected(std::move(page.error()));
    pending.reset();
    if (page->changes.size() > limit) {
      co_return tl::unexpected(integrity_error("De server gaf meer schakels dan gevraagd; er is niets gewijzigd."));
    }
    if (page->changes.empty()) {
      co_return tl::unexpected(
          integrity_error("De server gaf minder schakels dan zijn kop aangeeft; er is niets gewijzigd."));
    }
    const std::size_t first_new = links.size();
    for (wire::ChangeItem& item : page->changes) {
      const std::uint64_t previous = links.empty() ? after : links.back().seq;
      auto link = verify_fetched_link(folder_id, previous, std::move(item));
      if (!link) co_return tl::unexpected(std::move(link.error()));
      links.push_back(std::move(*link));
    }
    std::vector<wire::ChangeItem>().swap(page->changes);
    if (check) {
      auto checked = co_await (*check)(shared, first_new);
      if (!checked) co_return tl::unexpected(std::move(checked.error()));
    }
    pending = first_new;
  }
}

boost::asio::awaitable<ClientResult<PurgedSet>> fetch_purged(api::ServerApi& api, FolderId folder_id,
                                                             std::size_t versions) {
  auto rows = co_await api.get_purged(folder_id, versions);
  if (!rows) co_return tl::unexpected(client_error_from_api(std::move(rows.error())));
  PurgedSet purged;
  for (const wire::get_purged::Row& row : *rows) purged.emplace(row.node_id, row.version);
  co_return purged;
}

boost::asio::awaitable<ClientResult<OfferOutcome>> offer_link(api::ServerApi& api, const core::SignedChange& change,
                                                              std::optional<core::Bytes> payload, FolderId folder_id,
                                                              std::optional<core::Bytes> ring_blob) {
  auto answer = co_await api.append_change(folder_id, core::signed_change_bytes(change), std::move(payload),
                                           std::move(ring_blob));
  if (!answer) {
    if (answer.error().chain_conflict()) co_return OfferOutcome{OfferConflict{}};
    co_return tl::unexpected(client_error_from_api(std::move(answer.error())));
  }
  if (answer->seq != change.change.seq || answer->hash != core::link_hash(change)) {
    co_return tl::unexpected(integrity_error(kOtherHeadText));
  }
  co_return OfferOutcome{OfferAccepted{*answer}};
}

boost::asio::awaitable<ClientResult<void>> publish_head(api::ServerApi& api, const AccountContext& account,
                                                        api::FolderHead head, FolderId folder_id) {
  const core::SignedHead signed_head = core::sign_head(folder_id, head.hash, head.seq, account.user_id,
                                                       account.writer_id, now_unix_ms(), account.writer_signing_key);
  auto stored = co_await api.put_head(folder_id, core::signed_head_bytes(signed_head));
  if (!stored) co_return tl::unexpected(client_error_from_api(std::move(stored.error())));
  co_return ClientResult<void>{};
}

}  // namespace lockwren::client::tree
