// A server that announces a head a million links past the real chain and
// serves well-formed, hash-linked links up to it: the load stops at the
// first forged page with the chain error, and its memory stays bounded.
#include <lockwren/client/tree/chain_load.hpp>
#include <lockwren/client/tree/chain_requests.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/core/change.hpp>

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "chain_server.hpp"
#include "chain_support.hpp"

namespace lockwren::client::tree::endless_chain_test {
namespace {

using namespace testing;
using api::ApiResult;
using api::Uuid;
using boost::asio::awaitable;

constexpr std::uint64_t kForgedLinks = 1'000'000;

// Everything from the real server, but the folder's head lies and links past
// the real head are made up on request.
class EndlessChainApi final : public api::ServerApi {
 public:
  EndlessChainApi(std::shared_ptr<api::ServerApi> real, std::uint64_t real_head, LinkHash real_hash, Device& author)
      : real_(std::move(real)), real_head_(real_head), last_hash_(real_hash), author_(author) {}

  std::uint64_t forged_served() const { return forged_; }
  // "get <after>" for every page asked for past the real head.
  std::vector<std::string> events;
  // Past the real head, counted from it: the pages are cut to cut(after)
  // links when set; the last link a check passed is for the test to set.
  std::function<std::uint64_t(std::uint64_t)> cut;
  std::uint64_t checked = 0;
  std::uint64_t most_asked_past_checked = 0;
  int asked_before_checked = 0;
  // When set, each page past the real head is answered this long after it
  // was asked for, and the requests under way at once are counted.
  std::chrono::milliseconds delay{0};
  int in_flight = 0;
  int most_in_flight = 0;
  std::uint64_t links_in_flight = 0;  // asked for by the requests under way
  std::uint64_t most_links_asked_at_once = 0;  // by two or more requests under way together

  awaitable<ApiResult<wire::FolderInfo>> get_folder(Uuid folder) override {
    auto info = co_await real_->get_folder(folder);
    if (info) info->head.seq = real_head_ + kForgedLinks;
    co_return info;
  }
  awaitable<ApiResult<wire::ChangesPage>> get_changes(Uuid folder, std::uint64_t after, std::uint32_t limit) override {
    if (after < real_head_) co_return co_await real_->get_changes(folder, after, limit);
    events.push_back("get " + std::to_string(after - real_head_));
    most_asked_past_checked = std::max(most_asked_past_checked, after + limit - real_head_ - checked);
    if (after - real_head_ > checked) ++asked_before_checked;
    std::uint64_t count = limit;
    if (cut) count = std::min(count, cut(after - real_head_));
    if (delay.count() > 0) {
      most_in_flight = std::max(most_in_flight, ++in_flight);
      links_in_flight += limit;
      if (in_flight > 1) most_links_asked_at_once = std::max(most_links_asked_at_once, links_in_flight);
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, delay);
      co_await wait.async_wait(boost::asio::use_awaitable);
      --in_flight;
      links_in_flight -= limit;
    }
    wire::ChangesPage page;
    for (std::uint64_t seq = after + 1; seq <= after + count; ++seq) {
      page.changes.push_back(forged(folder, seq));
      ++forged_;
    }
    co_return page;
  }

  awaitable<ApiResult<std::vector<wire::FolderSummary>>> list_folders() override { return real_->list_folders(); }
  awaitable<ApiResult<api::CreatedFolder>> create_folder(api::NewFolderRequest request) override {
    return real_->create_folder(std::move(request));
  }
  awaitable<ApiResult<api::FolderHead>> append_change(Uuid folder, core::Bytes signed_change,
                                                      std::optional<core::Bytes> payload,
                                                      std::optional<core::Bytes> ring_blob) override {
    return real_->append_change(folder, std::move(signed_change), std::move(payload), std::move(ring_blob));
  }
  awaitable<ApiResult<std::vector<wire::HeadEntry>>> get_heads(Uuid folder) override {
    return real_->get_heads(folder);
  }
  awaitable<ApiResult<void>> put_head(Uuid folder, core::Bytes signed_head) override {
    return real_->put_head(folder, std::move(signed_head));
  }
  awaitable<ApiResult<bool>> has_block(Uuid folder, api::BlockHash hash) override {
    return real_->has_block(folder, hash);
  }
  awaitable<ApiResult<void>> put_block(Uuid folder, api::BlockHash hash, core::ByteView content) override {
    return real_->put_block(folder, hash, content);
  }
  awaitable<ApiResult<core::Bytes>> get_block(Uuid folder, api::BlockHash hash, std::uint64_t max_size) override {
    return real_->get_block(folder, hash, max_size);
  }
  awaitable<ApiResult<std::vector<wire::get_purged::Row>>> get_purged(Uuid folder, std::size_t most_rows) override {
    return real_->get_purged(folder, most_rows);
  }
  awaitable<ApiResult<std::vector<wire::LinkInfo>>> list_links(Uuid folder) override {
    return real_->list_links(folder);
  }
  awaitable<ApiResult<void>> create_link(Uuid folder, api::NewLink link) override {
    return real_->create_link(folder, std::move(link));
  }
  awaitable<ApiResult<void>> update_link(Uuid folder, Uuid link, api::LinkUpdate update) override {
    return real_->update_link(folder, link, std::move(update));
  }
  awaitable<ApiResult<void>> delete_link(Uuid folder, Uuid link) override { return real_->delete_link(folder, link); }
  awaitable<ApiResult<std::vector<wire::AppKeyInfo>>> list_app_keys(Uuid folder) override {
    return real_->list_app_keys(folder);
  }
  awaitable<ApiResult<void>> delete_app_key(Uuid folder, Uuid app_key) override {
    return real_->delete_app_key(folder, app_key);
  }
  awaitable<ApiResult<wire::ContactInfo>> lookup_contact(std::string email) override {
    return real_->lookup_contact(std::move(email));
  }
  awaitable<ApiResult<std::vector<wire::OwnDevice>>> list_devices() override { return real_->list_devices(); }
  awaitable<ApiResult<void>> revoke_device(Uuid writer) override { return real_->revoke_device(writer); }
  awaitable<ApiResult<wire::ReauthStart>> reauth_start() override { return real_->reauth_start(); }
  awaitable<ApiResult<void>> reauth_finish(core::SecretString challenge_token,
                                           api::SecondFactorAnswer answer) override {
    return real_->reauth_finish(std::move(challenge_token), std::move(answer));
  }
  std::string server_url() const override { return real_->server_url(); }

 private:
  // The forged link at seq, made once, hash-linked to the one before it
  // whatever order the pages are asked for in.
  wire::ChangeItem forged(Uuid folder, std::uint64_t seq) {
    while (made_.size() < seq - real_head_) {
      core::SignedChange link;
      link.change.folder_id = folder;
      link.change.seq = real_head_ + made_.size() + 1;
      link.change.prev_hash = last_hash_;
      link.change.author = author_.account.user_id;
      link.change.writer = author_.account.writer_id;
      link.change.kind = 1;
      link.signature.fill(0x5a);  // no key of the folder made it
      last_hash_ = core::link_hash(link);
      made_.push_back(wire::ChangeItem{link.change.seq, core::Bytes(last_hash_.begin(), last_hash_.end()),
                                       core::signed_change_bytes(link), std::nullopt});
    }
    return made_[seq - real_head_ - 1];
  }

  std::shared_ptr<api::ServerApi> real_;
  std::uint64_t real_head_;
  LinkHash last_hash_;
  Device& author_;
  std::uint64_t forged_ = 0;
  std::vector<wire::ChangeItem> made_;
};

std::uint64_t peak_resident_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss);
}

// A new folder of one member on the real server, served through the forging API.
struct ForgedFolder {
  ForgedFolder() {
    auto created = server.run(create_new_folder(*a.api, a.account, sink, "Map", false));
    if (!created) throw std::runtime_error(client_error_text(created.error()));
    folder = created->folder_id;
    real = a.account.known_heads.at(folder);
    hostile = std::make_unique<EndlessChainApi>(a.api, real.seq, real.hash, a);
  }
  ChainServer server;
  Device a = server.enrol("anna@voorbeeld.nl");
  RecordingSink sink;
  FolderId folder{};
  KnownHead real;
  std::unique_ptr<EndlessChainApi> hostile;
};

// A check that takes a while, and counts its page as checked at its end.
PageCheck slow_check(EndlessChainApi& hostile, std::uint64_t real_head) {
  return [&hostile, real_head](FetchedLinks links, std::size_t) -> awaitable<ClientResult<void>> {
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await wait.async_wait(boost::asio::use_awaitable);
    hostile.checked = links->back().seq - real_head;
    co_return ClientResult<void>{};
  };
}

TEST(EndlessChain, ForgedLinksPastTheRealHeadAreStoppedAtTheFirstPageInBoundedMemory) {
  ForgedFolder f;
  Device& a = f.a;
  EndlessChainApi& hostile = *f.hostile;
  const KnownHead real = f.real;
  const std::uint64_t before_kib = peak_resident_kib();
  auto loaded = f.server.run(load_chain(std::nullopt, DeferConfirmation{}, hostile, a.account, f.sink, f.folder));
  const std::uint64_t grown_kib = peak_resident_kib() - before_kib;

  ASSERT_FALSE(loaded);
  EXPECT_TRUE(client_error_text(loaded.error()).starts_with("De keten van deze map klopt niet ("))
      << client_error_text(loaded.error());
  EXPECT_LE(hostile.forged_served(), kLinkPageLimit) << "no page is asked for after the first forged one";
  // Holding the forged chain whole would take hundreds of MiB.
  EXPECT_LT(grown_kib, 64u * 1024u) << "peak resident size grew by " << grown_kib << " KiB";
  EXPECT_EQ(a.account.known_heads.at(f.folder).seq, real.seq);
}

// Pages of forged links past the real head, fetched with a check and a
// follow-up that takes a while: each page's follow-up runs once, while the
// next page is asked for, and ends before that page is checked; the next
// page is asked for only after the current one is checked.
TEST(EndlessChain, AFollowUpRunsBesideTheNextRequestAndEndsBeforeItsCheck) {
  ForgedFolder f;
  std::vector<std::string>& events = f.hostile->events;

  const PageCheck check = [&](FetchedLinks, std::size_t first) -> awaitable<ClientResult<void>> {
    events.push_back("check " + std::to_string(first));
    co_return ClientResult<void>{};
  };
  const PageFollowUp follow_up = [&](FetchedLinks links, std::size_t first) -> awaitable<ClientResult<void>> {
    events.push_back("follow " + std::to_string(first));
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await wait.async_wait(boost::asio::use_awaitable);
    EXPECT_EQ(links->size() - first, kLinkPageLimit) << "the next page is not added while this runs";
    events.push_back("followed " + std::to_string(first));
    co_return ClientResult<void>{};
  };
  const std::uint64_t head = f.real.seq + 3 * kLinkPageLimit;
  auto links = f.server.run(fetch_links(*f.hostile, f.folder, f.real.seq, head, &check, &follow_up));
  ASSERT_TRUE(links) << client_error_text(links.error());
  ASSERT_EQ(links->size(), 3 * kLinkPageLimit);

  const std::vector<std::string> expected{"get 0",        "check 0",    "get 500",     "follow 0",
                                          "followed 0",   "check 500",  "get 1000",    "follow 500",
                                          "followed 500", "check 1000", "follow 1000", "followed 1000"};
  EXPECT_EQ(events, expected);
}

// A server that cuts its pages short: the next page is asked for while the
// one before is checked, never more than a page's limit past the last
// checked link, and every link arrives once, in order.
TEST(EndlessChain, PagesCutShortAreAskedForAheadOfTheirCheckWithinAPageLimitOfIt) {
  ForgedFolder f;
  EndlessChainApi& hostile = *f.hostile;
  hostile.cut = [](std::uint64_t after) -> std::uint64_t { return after < 120 ? 40 : 150; };
  const PageCheck check = slow_check(hostile, f.real.seq);
  const std::uint64_t head = f.real.seq + 1000;
  auto links = f.server.run(fetch_links(hostile, f.folder, f.real.seq, head, &check));
  ASSERT_TRUE(links) << client_error_text(links.error());
  ASSERT_EQ(links->size(), 1000u);
  EXPECT_EQ(links->back().seq, head);
  EXPECT_GT(hostile.asked_before_checked, 0);
  EXPECT_LE(hostile.most_asked_past_checked, kLinkPageLimit);
}

// A server that cuts its pages short and answers a while after each request:
// two requests are under way at once while the pages before are checked,
// never more than a page's limit past the last checked link; a reply cut
// shorter than asked is completed before the one after it is taken, and
// every link arrives once, in order.
TEST(EndlessChain, PagesCutShortAreAskedForTwoAtOnceAndAReplyCutShorterIsCompletedFirst) {
  ForgedFolder f;
  EndlessChainApi& hostile = *f.hostile;
  hostile.delay = std::chrono::milliseconds(5);
  hostile.cut = [](std::uint64_t after) -> std::uint64_t { return after < 200 ? 60 : after < 400 ? 17 : 90; };
  const PageCheck check = slow_check(hostile, f.real.seq);
  const std::uint64_t head = f.real.seq + 1000;
  auto links = f.server.run(fetch_links(hostile, f.folder, f.real.seq, head, &check));
  ASSERT_TRUE(links) << client_error_text(links.error());
  ASSERT_EQ(links->size(), 1000u);
  for (std::size_t i = 0; i < links->size(); ++i) ASSERT_EQ((*links)[i].seq, f.real.seq + 1 + i);
  EXPECT_EQ(hostile.most_in_flight, 2);
  EXPECT_LE(hostile.most_asked_past_checked, kLinkPageLimit);
}

// Pages the server cuts to 60 links: the two requests under way at once ask
// together for no more links than that, so that a round holds no more than
// one cut page.
TEST(EndlessChain, TwoRequestsAtOnceAskTogetherForNoMoreThanTheLastCutPageHeld) {
  ForgedFolder f;
  EndlessChainApi& hostile = *f.hostile;
  hostile.delay = std::chrono::milliseconds(2);
  hostile.cut = [](std::uint64_t) -> std::uint64_t { return 60; };
  const PageCheck check = slow_check(hostile, f.real.seq);
  const std::uint64_t head = f.real.seq + 600;
  auto links = f.server.run(fetch_links(hostile, f.folder, f.real.seq, head, &check));
  ASSERT_TRUE(links) << client_error_text(links.error());
  ASSERT_EQ(links->size(), 600u);
  EXPECT_EQ(hostile.most_in_flight, 2);
  EXPECT_LE(hostile.most_links_asked_at_once, 60u);
}

}  // namespace
}  // namespace lockwren::client::tree::endless_chain_test
