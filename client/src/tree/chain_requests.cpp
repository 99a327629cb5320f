/*
 * Fetches a folder's links from the server page by page and sends new links and signed heads back
 * to it. In fetch_links, take_page verifies each link against the one before it, after which the
 * caller's optional check and follow-up see the newly arrived stretch, sometimes while later pages
 * are already being requested. Callers get either the links up to the named head or an error, not
 * a partial list. On the writing side, offer_link compares the server's answer with the link
 * itself before a caller signs that head with publish_head.
 */
#include <lockwren/client/tree/chain_requests.hpp>

#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/core/head.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <deque>

namespace lockwren::client::tree {

std::uint64_t now_unix_ms() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count: -5 becomes 0 here, where a bare cast would
  // give 18446744073709551611.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {

// A page's links, each checked on arrival, or why the page is refused.
ClientResult<void> take_page(const FolderId& folder_id, std::uint64_t after, std::uint32_t limit,
                             api::ApiResult<wire::ChangesPage> page, std::vector<VerifiedLink>& links) {
  if (!page) return tl::unexpected(client_error_from_api(std::move(page.error())));
  if (page->changes.size() > limit) {
    return tl::unexpected(integrity_error("De server gaf meer schakels dan gevraagd; er is niets gewijzigd."));
  }
  // Each request starts below the head, so an empty page contradicts that head. Accepting it would
  // also stop the loop in fetch_links from advancing, and leave links.back() without an element on
  // a first page.
  if (page->changes.empty()) {
    return tl::unexpected(
        integrity_error("De server gaf minder schakels dan zijn kop aangeeft; er is niets gewijzigd."));
  }
  for (wire::ChangeItem& item : page->changes) {
    // The value of after counts only for the very first link; from then on the previous link's seq
    // is used, across page borders too.
    auto link = verify_fetched_link(folder_id, links.empty() ? after : links.back().seq, std::move(item));
    if (!link) return tl::unexpected(std::move(link.error()));
    links.push_back(std::move(*link));
  }
  return {};
}

// Runs the check to its end before the follow-up starts, so the follow-up never sees links the
// check refused. A null pointer skips its step. Links from index first onward are the new ones.
boost::asio::awaitable<ClientResult<void>> check_then_follow(const PageCheck* check, const PageFollowUp* follow_up,
                                                             FetchedLinks links, std::size_t first) {
  if (check) {
    auto checked = co_await (*check)(links, first);
    if (!checked) co_return checked;
  }
  if (follow_up) co_return co_await (*follow_up)(links, first);
  co_return ClientResult<void>{};
}

}  // namespace

// The api object and both callbacks are held by reference or pointer across suspensions, so they
// must outlive the returned coroutine.
boost::asio::awaitable<ClientResult<std::vector<VerifiedLink>>> fetch_links(api::ServerApi& api, FolderId folder_id,
                                                                            std::uint64_t after, std::uint64_t head,
                                                                            const PageCheck* check,
                                                                            const PageFollowUp* follow_up) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (head > kLargestHeadSeq) {
    co_return tl::unexpected(
        integrity_error("De server noemt een onwaarschijnlijk lange keten; er is niets gewijzigd."));
  }
  auto shared = std::make_shared<std::vector<VerifiedLink>>();
  std::vector<VerifiedLink>& links = *shared;
  // Nothing is new, so no request is sent and neither callback runs.
  if (after >= head) co_return std::move(links);
  // Replies in chain order, each with what it asked for.
  struct Reply {
    std::uint64_t after;
    std::uint64_t limit;
    api::ApiResult<wire::ChangesPage> page;
  };
  const auto ask = [&](std::uint64_t from, std::uint64_t count) {
    return api.get_changes(folder_id, from, static_cast<std::uint32_t>(count));
  };
  std::deque<Reply> replies;
  {
    const std::uint64_t limit = std::min<std::uint64_t>(head - after, kLinkPageLimit);
    auto page = co_await ask(after, limit);
    replies.push_back({after, limit, std::move(page)});
  }
  // The last link that passed its check: nothing past it by more than a page's limit is asked for.
  std::uint64_t checked = after;
  // The links of the last reply the server cut short of what was asked.
  std::uint64_t per_reply = 0;
  for (;;) {
    // Links before this index were handed to the callbacks in an earlier round. The vector grows
    // only in the loop below, never while a callback runs, so references into it hold during a
    // check.
    const std::size_t first_new = links.size();
    while (!replies.empty()) {
      Reply reply = std::move(replies.front());
      replies.pop_front();
      // A failed request surfaces only here, after the checks that ran beside it, so a refusal of
      // earlier links is reported first.
      if (auto taken = take_page(folder_id, reply.after, static_cast<std::uint32_t>(reply.limit),
                                 std::move(reply.page), links);
          !taken) {
        co_return tl::unexpected(std::move(taken.error()));
      }
      const std::uint64_t end = links.back().seq;
      if (end - reply.after < reply.limit) {
        per_reply = end - reply.after;
        // Cut shorter than asked with the next reply here already: the rest comes first.
        if (!replies.empty()) {
          // Asked for 20 links after 60 and given up to 73, this asks for the 7 after 73. Its
          // reply goes to the front, because the waiting reply starts at 80 and must follow on.
          const std::uint64_t rest = reply.after + reply.limit - end;
          auto page = co_await ask(end, rest);
          replies.push_front({end, rest, std::move(page)});
        }
      }
    }
    const std::uint64_t last = links.back().seq;
    if (last >= head) {
      if (auto done = co_await check_then_follow(check, follow_up, shared, first_new); !done) {
        co_return tl::unexpected(std::move(done.error()));
      }
      // This empties the shared vector, so a callback must not use a pointer it kept after it has
      // finished.
      co_return std::move(links);
    }
    // Cannot wrap: earlier requests stopped at the older checked mark plus the page limit, and
    // checked has only risen since. With a limit of 100, checked 0 and last 60, the room is 40.
    const std::uint64_t room = checked + kLinkPageLimit - last;
    if (room > 0) {
      // A reply the server cut short leaves room: the next are asked for while these links are checked,
      // two at once of half a cut reply's links each, so that they are seldom cut themselves and
      // together hold no more than that reply did.
      const std::uint64_t want = std::min(room, head - last);
      // Continuing with room 40 and a cut reply of 60 links, round is 40 and the two requests are
      // for 20 links after 60 and 20 after 80. A round of 1 cannot be split and takes the single
      // request below.
      const std::uint64_t round = std::min(want, per_reply);
      const std::uint64_t first = round / 2;
      if (first > 0 && first < round) {
        const std::uint64_t second = round - first;
        // Both requests and the check finish before any result is looked at; an error value from
        // one does not cancel the others.
        auto [a, b, done] = co_await (ask(last, first) && ask(last + first, second) &&
                                      check_then_follow(check, follow_up, shared, first_new));
        if (!done) co_return tl::unexpected(std::move(done.error()));
        replies.push_back({last, first, std::move(a)});
        replies.push_back({last + first, second, std::move(b)});
      } else {
        auto [next, done] = co_await (ask(last, want) && check_then_follow(check, follow_up, shared, first_new));
        if (!done) co_return tl::unexpected(std::move(done.error()));
        replies.push_back({last, want, std::move(next)});
      }
    } else {
      // A full page's worth is still unchecked, so the check must pass before more is requested.
      // Only the follow-up may overlap with the next request.
      if (check) {
        auto checked_page = co_await (*check)(shared, first_new);
        if (!checked_page) co_return tl::unexpected(std::move(checked_page.error()));
      }
      const std::uint64_t limit = std::min<std::uint64_t>(head - last, kLinkPageLimit);
      if (follow_up) {
        auto [next, done] = co_await (ask(last, limit) && (*follow_up)(shared, first_new));
        if (!done) co_return tl::unexpected(std::move(done.error()));
        replies.push_back({last, limit, std::move(next)});
      } else {
        auto page = co_await ask(last, limit);
        replies.push_back({last, limit, std::move(page)});
      }
    }
    // Reached only after the check accepted everything up to last, so the next round may ask as
    // far as one page limit beyond it.
    checked = last;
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
    // A conflict is returned as a value and not as an error, so that the caller can reload the
    // chain and sign a new link on top of it.
    if (answer.error().chain_conflict()) co_return OfferOutcome{OfferConflict{}};
    co_return tl::unexpected(client_error_from_api(std::move(answer.error())));
  }
  // The answer must name this very link by seq and hash; otherwise the server's head is something
  // this device did not write.
  if (answer->seq != change.change.seq || answer->hash != core::link_hash(change)) {
    co_return tl::unexpected(integrity_error(kOtherHeadText));
  }
  co_return OfferOutcome{OfferAccepted{*answer}};
}

// Runs after the link was accepted, so an error from here does not mean that the chain is
// unchanged.
boost::asio::awaitable<ClientResult<void>> publish_head(api::ServerApi& api, const AccountContext& account,
                                                        api::FolderHead head, FolderId folder_id) {
  const core::SignedHead signed_head = core::sign_head(folder_id, head.hash, head.seq, account.user_id,
                                                       account.writer_id, now_unix_ms(), account.writer_signing_key);
  auto stored = co_await api.put_head(folder_id, core::signed_head_bytes(signed_head));
  if (!stored) co_return tl::unexpected(client_error_from_api(std::move(stored.error())));
  co_return ClientResult<void>{};
}

}  // namespace lockwren::client::tree
