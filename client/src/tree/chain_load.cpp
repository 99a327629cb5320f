/*
 * Loads a folder's chain of signed links from the server, checks it and turns it into a view with
 * its nodes. load_chain takes the full road from the genesis, or the anchor road, which fetches
 * just the links after a view kept earlier. Both replay page by page through a shared PageReplay,
 * and opening a page's entries needs the folder's key ring. At the head come the checks of
 * membership, keys, ring and other devices' heads, then the rebuild of the nodes and the questions
 * about key trust. Pins are changed in a copy, which finish stores at the end.
 */
#include <lockwren/client/tree/chain_load.hpp>

#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/blocking.hpp>
#include <lockwren/client/tree/chain_requests.hpp>
#include <lockwren/client/tree/display_text.hpp>
#include <lockwren/client/tree/folder_keys.hpp>
#include <lockwren/client/tree/member_key_check.hpp>
#include <lockwren/client/tree/member_keys.hpp>
#include <lockwren/client/tree/membership_replay.hpp>
#include <lockwren/client/tree/node_replay.hpp>
#include <lockwren/client/tree/other_heads.hpp>
#include <lockwren/client/tree/trust.hpp>

#include <algorithm>

namespace lockwren::client::tree {
namespace {

// Compared with a change's kind: 1 and 9 count as content, whose payloads are let go once opened;
// 2 and 4 mark a page worth searching for a grant, and 2 also marks the folder as once shared.
constexpr std::uint8_t kContentKind = 1;
constexpr std::uint8_t kAddMemberKind = 2;
constexpr std::uint8_t kNewGenerationKind = 4;
constexpr std::uint8_t kAppendKind = 9;

template <class T>
tl::unexpected<ClientError> fail(ClientResult<T>& result) {
  return tl::unexpected(std::move(result.error()));
}

tl::unexpected<ClientError> fail(ClientError error) { return tl::unexpected(std::move(error)); }

std::optional<std::string> pin_email(const Pins& pins, const UserId& user) {
  auto it = pins.find(user);
  return it == pins.end() ? std::nullopt : it->second.email;
}

// The server's head and what was fetched before the checks that both roads share.
struct Fetched {
  std::vector<wire::HeadEntry> heads;
  wire::FolderInfo info;
  api::FolderHead server_head;
};

boost::asio::awaitable<ClientResult<Fetched>> fetch_heads_and_folder(api::ServerApi& api, const FolderId& folder_id) {
  // The heads are asked for before the record, so that a link added between the two requests makes
  // the record newer than the heads, not a head newer than the server head it is checked against.
  auto heads = co_await api.get_heads(folder_id);
  if (!heads) co_return tl::unexpected(client_error_from_api(std::move(heads.error())));
  auto info = co_await api.get_folder(folder_id);
  if (!info) co_return tl::unexpected(client_error_from_api(std::move(info.error())));
  // Everything after trusts the record to describe this folder.
  if (info->folder_id != folder_id) co_return fail(integrity_error(kOtherFolderRecordText));
  auto head = api::parse_head_hash(info->head);
  if (!head) co_return fail(head);
  co_return Fetched{std::move(*heads), std::move(*info), *head};
}

// The known head of this folder must be on the chain the load verified.
ClientResult<void> check_known_head(const AccountContext& account, const FolderId& folder_id,
                                    const std::map<std::uint64_t, LinkHash>& hashes) {
  // No known head passes, as on a first load. With a known seq of 12, a chain that ends at 10 has
  // no entry for it, and one with another link 12 has a different hash; both are refused as a
  // rollback.
  auto known = account.known_heads.find(folder_id);
  if (known == account.known_heads.end()) return {};
  auto at = hashes.find(known->second.seq);
  if (known->second.seq == 0 || at == hashes.end() || at->second != known->second.hash) {
    return fail(integrity_error(rollback_text(known->second.seq)));
  }
  return {};
}

// The server's member keys; its entry for this account must be the own keys.
ClientResult<KeyMap> server_member_keys(const wire::FolderInfo& info, const UserId& me,
                                        const core::AccountPublicKeys& own_keys) {
  auto members = member_keys_map(info);
  if (!members) return members;
  // An absent entry passes here; membership itself is judged on the replayed state, not on the
  // server's list.
  if (auto it = members->find(me); it != members->end() && it->second != own_keys) {
    return fail(key_changed_error(me, std::nullopt));
  }
  return members;
}

// The checks both roads run after the replay, and the view's trust steps.
struct Keys {
  KeyMap members;
  KeyMap pseudo;
  UserSet changed;
  KeyMap trusted;
  // A working copy of the account's pins: a load that fails midway drops it, and the account keeps
  // the pins it had.
  Pins pins;
};

ClientResult<void> check_membership_and_keys(const AccountContext& account, const core::FolderState& state, Keys& keys,
                                             const wire::FolderInfo& info) {
  // Judged on the state at the head, so an account that a later link removed is refused here even
  // if an earlier page still held its grant.
  if (!state.members.contains(account.user_id)) return fail(refused_error(kNoLongerMemberText));
  auto pseudo = pseudo_member_keys_map(info);
  if (!pseudo) return fail(pseudo);
  keys.pseudo = std::move(*pseudo);
  const TrustedKeysOf trusted_of = [&](const UserId& user) {
    return trusted_keys_of_user(account, keys.pins, keys.changed, user);
  };
  return check_member_keys(state, keys.members, keys.pseudo, trusted_of);
}

// Own head after a load, then the account's pins and known head in one step.
boost::asio::awaitable<ClientResult<void>> finish(api::ServerApi& api, AccountContext& account, NoticeSink& sink,
                                                  const UnitView& view, Pins pins, bool publish) {
  const api::FolderHead head{view.state.anchor_seq, view.state.anchor_hash};
  // The anchor road skips this when it found no new links; the full road always publishes.
  if (publish) {
    auto published = co_await publish_head(api, account, head, view.folder_id);
    if (!published) {
      const auto* api_error = published.error().get<ClientError::Api>();
      // Only a forbidden answer lets the load go on, as reading still works then. Another API
      // error, or an error of another sort, which gives a null pointer here, ends it before the
      // pins and the known head are stored.
      if (!api_error || api_error->kind != "forbidden") co_return fail(published);
      sink.notice("De server neemt de kop van dit apparaat voor " + display_name_or_unnamed(view) +
                  " niet aan (dit apparaat is daar ingetrokken); lezen kan gewoon.");
    }
  }
  // No co_await stands between these two writes, so the task cannot be suspended with one stored
  // and the other not.
  account.pins = std::move(pins);
  account.known_heads[view.folder_id] = KnownHead{head.seq, head.hash};
  co_return ClientResult<void>{};
}

ClientResult<void> named(ClientResult<void> result, const UnitView& view) {
  if (result || !view.root_node || !view.nodes.contains(*view.root_node)) return result;
  return set_missing_name(std::move(result), display_name_or_unnamed(view));
}

// Notices of work done on the pool, handed to the caller's sink once the
// load's task has them back. The node replay only informs; it never asks.
inline constexpr std::string_view kCheckAbortedText = "De controle van de keten is afgebroken; er is niets gewijzigd.";

class HeldNotices final : public NoticeSink {
 public:
  ClientResult<std::string> ask(const std::string&) override { return fail(refused_error(kCheckAbortedText)); }
  void notice(const std::string& text) override { texts_.push_back(text); }
  void pass_on(NoticeSink& sink) {
    for (const std::string& text : texts_) sink.notice(text);
    texts_.clear();
  }

 private:
  std::vector<std::string> texts_;
};

// Work handed to the pool when one is given, else run here; the work owns
// what it uses, since it may outlive a dropped load.
template <class Work>
boost::asio::awaitable<ClientResult<void>> on_pool(boost::asio::thread_pool* cpu, Work work) {
  if (!cpu) co_return work();
  auto done = co_await run_blocking(*cpu, work);
  // Two results are nested: the outer tells whether the pool ran the work, the inner is the work's
  // own. A failure of the outer becomes a refusal; an inner error goes out as it is.
  if (!done) co_return fail(refused_error(kCheckAbortedText));
  co_return std::move(*done);
}

// The replay of a load, page by page as the links arrive, so that a chain
// that is wrong is stopped at its first bad page: the membership replay (the
// signature checks) of each page, then, while the view's ring opens the
// links so far, the opening of its entries, after which their payloads are
// let go. Shared with the pool's closures.
struct PageReplay {
  boost::asio::thread_pool* cpu = nullptr;  // spreads the work, when given
  // Still empty at replay_page means that the chain starts at its genesis; the anchor road fills
  // it beforehand.
  std::optional<core::FolderState> state;
  KeyMap trusted;
  UnitView view;                                 // the nodes so far
  std::optional<core::ShareGrant> ring_grant;    // of a ring opened during the fetch
  std::optional<std::uint32_t> ring_generation;  // the key generation the view's ring is current at
  std::unique_ptr<ContentReplay> nodes;          // once entries were opened
  // An index into the links of this load, not a seq: with 300 fed of 500 fetched, the next feed
  // takes 300 to 499.
  std::size_t fed = 0;                           // links handed to the node replay
  std::vector<LinkPayload> payloads;
  bool keep_payloads = false;
  std::vector<VerifiedLink> links;  // at the head: the links of the load
  std::set<NodeId> moved;
  std::size_t versions = 0;  // the view's, once rebuilt
  HeldNotices notices;
};

boost::asio::awaitable<ClientResult<void>> replay_page(boost::asio::thread_pool* cpu,
                                                       std::shared_ptr<PageReplay> replay, FetchedLinks links,
                                                       std::size_t first) {
  auto work = [cpu, replay, links, first]() -> ClientResult<void> {
    const std::span<const VerifiedLink> all(*links);
    if (!replay->state) {
      auto genesis = parse_genesis(all);
      if (!genesis) return fail(genesis);
      auto state = replay_from_genesis(*genesis->genesis, genesis->payload, genesis->rest, replay->trusted, cpu);
      if (!state) return fail(state);
      replay->state = std::move(*state);
      return {};
    }
    // The links of earlier pages are still in front, so subspan(first) leaves just this page: with
    // 200 links before it, first is 200. The state is moved out for the replay, so after a failure
    // replay->state must not be used; the callers end the load then.
    auto state = replay_from_state(std::move(*replay->state), all.subspan(first), replay->trusted, cpu);
    if (!state) return fail(state);
    replay->state = std::move(*state);
    return {};
  };
  co_return co_await on_pool(cpu, work);
}

bool is_content(const VerifiedLink& link) {
  const std::uint8_t kind = link.change.change.kind;
  return kind == kContentKind || kind == kAppendKind;
}

// The view's ring opens the links so far while their key generation is the ring's.
bool ring_opens(const PageReplay& replay) {
  // With a ring at generation 3, a page that brings the state to 4 makes this false until
  // try_open_ring finds the new grant.
  return replay.ring_generation && replay.state && replay.state->generation == *replay.ring_generation;
}

// Opens the entries of the links not yet fed to the node replay. Their
// content payloads are then let go: the versions hold what the load hands
// on, and an empty payload still tells that the link had one.
void feed_nodes(PageReplay& replay, std::vector<VerifiedLink>& links) {
  if (!replay.nodes) replay.nodes = std::make_unique<ContentReplay>(replay.view, replay.cpu);
  const std::span<const VerifiedLink> pending = std::span<const VerifiedLink>(links).subspan(replay.fed);
  replay.nodes->feed(pending, replay.keep_payloads ? &replay.payloads : nullptr);
  for (std::size_t i = replay.fed; i < links.size(); ++i) {
    // The swap gives the buffer's memory back, which clear need not do. Other kinds keep their
    // payloads, as open_folder_keys goes through these links again at the head.
    if (is_content(links[i]) && links[i].payload) core::Bytes().swap(*links[i].payload);
  }
  replay.fed = links.size();
}

// Opening the entries is no part of the chain's check: it runs beside the
// next page's request, once the view's ring opens what came so far.
PageFollowUp entry_opening(boost::asio::thread_pool* cpu, const std::shared_ptr<PageReplay>& replay) {
  return [cpu, replay](FetchedLinks links, std::size_t) -> boost::asio::awaitable<ClientResult<void>> {
    // Nothing is lost by returning: feed_nodes goes by replay->fed, not by the page, so a later
    // call takes these links along. That is why the page index goes unused.
    if (!ring_opens(*replay)) co_return ClientResult<void>{};
    auto feed = [replay, links]() -> ClientResult<void> {
      feed_nodes(*replay, *links);
      return {};
    };
    co_return co_await on_pool(cpu, feed);
  };
}

// The rest of the entries, and the records rebuilt from all of them.
boost::asio::awaitable<ClientResult<void>> finish_nodes(boost::asio::thread_pool* cpu,
                                                        const std::shared_ptr<PageReplay>& replay,
                                                        std::vector<VerifiedLink>& links, NoticeSink& sink) {
  // The links move into the replay so that the pool's closure owns them, and move back below even
  // when the rebuild failed. The view must already hold the ring for the head, as the remaining
  // entries are opened with it.
  replay->links = std::move(links);
  auto rebuild = [replay]() -> ClientResult<void> {
    feed_nodes(*replay, replay->links);
    replay->moved = replay->nodes->finish(replay->notices);
    replay->versions = replay->nodes->versions();
    return {};
  };
  auto rebuilt = co_await on_pool(cpu, rebuild);
  replay->notices.pass_on(sink);
  links = std::move(replay->links);
  replay->nodes.reset();
  co_return rebuilt;
}

// The ring, opened as soon as the links so far hold this account's grant
// for the state so far, so that entries are opened page by page. Only a
// page that may hold a grant is looked at; the opening at the head must
// come to the same grant.
void try_open_ring(PageReplay& replay, std::span<const VerifiedLink> links, std::size_t first,
                   const AccountContext& account, const wire::FolderInfo& info,
                   const core::AccountPublicKeys& owner_keys, const FolderId& folder_id) {
  if (ring_opens(replay)) return;
  const auto page = links.subspan(first);
  // The first page is searched whatever its kinds are; a later one needs an added member or a new
  // generation. This spares an attempt per page on a long run of plain content.
  const bool may_grant = first == 0 || std::any_of(page.begin(), page.end(), [](const VerifiedLink& l) {
                           return l.change.change.kind == kAddMemberKind || l.change.change.kind == kNewGenerationKind;
                         });
  if (!may_grant) return;
  auto keys = open_folder_keys(links, *replay.state, info, account.user_id, account.account_secret, replay.trusted,
                               owner_keys);
  // Not an error yet: the grant may come on a later page, and the opening at the head reports a
  // failure that remains.
  if (!keys) return;
  replay.ring_grant = std::move(keys->grant);
  replay.view.key_ring = std::move(keys->ring);
  replay.view.folder_id = folder_id;
  replay.ring_generation = replay.state->generation;
}

// The full road's trust steps, which need the genesis: taken on the first page.
struct FullTrust {
  std::optional<core::GenesisPayload> genesis;
  Keys keys;
  bool owner_unconfirmed = false;
};

ClientResult<void> settle_owner_keys(const AccountContext& account, const Fetched& fetched,
                                     std::span<const VerifiedLink> links, FullTrust& trust) {
  // On the full road the owner's keys come from the genesis itself, so they are held against the
  // other sources: the server's entry, the own keys when this account is the owner, and the pin.
  auto genesis = parse_genesis(links);
  if (!genesis) return fail(genesis);
  const core::AccountPublicKeys owner_keys = genesis->decoded.owner_keys;
  const UserId owner = owner_keys.user_id;
  const UserId me = account.user_id;
  const core::AccountPublicKeys own_keys = member_account_keys_entry(account);
  Keys& keys = trust.keys;
  if (auto members = server_member_keys(fetched.info, me, own_keys); members) {
    keys.members = std::move(*members);
  } else {
    return fail(members);
  }
  // An owner who is absent from the server's list is no error here; only an entry with other keys
  // is.
  if (auto it = keys.members.find(owner); it != keys.members.end() && it->second != owner_keys) {
    return fail(key_changed_error(owner, pin_email(account.pins, owner)));
  }
  if (owner == me && owner_keys != own_keys) return fail(key_changed_error(me, std::nullopt));

  keys.pins = account.pins;
  // Passing false keeps a changed owner key apart from an unseen one: ToPin then means no pin, and
  // a change comes back as an error, which the next branch may accept. An accepted change still
  // counts as unconfirmed, and this account's own keys are excluded from it.
  if (auto check = check_pinned_key(keys.pins, owner, owner_keys, false); check) {
    auto pin = keys.pins.find(owner);
    trust.owner_unconfirmed = *check == PinCheck::ToPin ||
                              (owner != me && pin != keys.pins.end() && !pin->second.confirmed);
  } else if (account.accept_key_changes && owner != me) {
    trust.owner_unconfirmed = true;
  } else {
    return fail(check);
  }

  auto changed = member_pin_pass(keys.pins, keys.members, me, account.accept_key_changes);
  if (!changed) return fail(changed);
  keys.changed = std::move(*changed);
  keys.trusted = trusted_key_map(keys.members, keys.pins, keys.changed, owner_keys, me, own_keys);
  trust.genesis = std::move(genesis->decoded);
  return {};
}

boost::asio::awaitable<ClientResult<LoadedChain>> full_road(OwnerConfirmation confirmation, api::ServerApi& api,
                                                            AccountContext& account, NoticeSink& sink,
                                                            FolderId folder_id, bool keep_payloads,
                                                            boost::asio::thread_pool* cpu) {
  auto fetched = co_await fetch_heads_and_folder(api, folder_id);
  if (!fetched) co_return fail(fetched);
  FullTrust trust_steps;
  // On the heap, as a closure on the pool may outlive this coroutine's frame; trust_steps stays in
  // the frame and is used just by the page check and the steps below.
  auto replay = std::make_shared<PageReplay>();
  replay->cpu = cpu;
  replay->keep_payloads = keep_payloads;
  const PageCheck check = [&](FetchedLinks links, std::size_t first) -> boost::asio::awaitable<ClientResult<void>> {
    if (first == 0) {
      // The keys must be settled before the first signature is checked, since the replay reads
      // them from replay->trusted.
      if (auto settled = settle_owner_keys(account, *fetched, *links, trust_steps); !settled) co_return settled;
      replay->trusted = trust_steps.keys.trusted;
    }
    if (auto replayed = co_await replay_page(cpu, replay, links, first); !replayed) co_return replayed;
    try_open_ring(*replay, *links, first, account, fetched->info, trust_steps.genesis->owner_keys, folder_id);
    co_return ClientResult<void>{};
  };
  const PageFollowUp open_entries = entry_opening(cpu, replay);
  // The lower bound is exclusive: from 0 with a server head at 250 asks for links 1 to 250.
  auto links = co_await fetch_links(api, folder_id, 0, fetched->server_head.seq, &check, &open_entries);
  if (!links) co_return fail(links);
  // The server named its head before the links came, so the last link must match it. The test for
  // no links also keeps the state below from being read unset, as no page would have been
  // replayed.
  if (links->empty() || links->back().hash != fetched->server_head.hash) {
    co_return fail(integrity_error(kHeadOffChainText));
  }
  const LinkHashIndex index = link_hash_index(*links);
  if (auto known = check_known_head(account, folder_id, index.hashes); !known) co_return fail(known);

  const core::AccountPublicKeys& owner_keys = trust_steps.genesis->owner_keys;
  const UserId owner = owner_keys.user_id;
  const UserId me = account.user_id;
  const core::AccountPublicKeys own_keys = member_account_keys_entry(account);
  Keys& keys = trust_steps.keys;
  const bool owner_unconfirmed = trust_steps.owner_unconfirmed;
  auto state = std::move(replay->state);
  if (auto checked = check_membership_and_keys(account, *state, keys, fetched->info); !checked) {
    co_return fail(checked);
  }
  // Opened once more over all links, even when a page gave a ring already: the grant at the head
  // decides, and a different one found on the way ends the load below.
  auto folder_keys = open_folder_keys(*links, *state, fetched->info, me, account.account_secret, keys.trusted,
                                      owner_keys);
  if (!folder_keys) co_return fail(folder_keys);
  if (auto heads = check_other_heads(fetched->heads, index.hashes, index.last_seq, *state, fetched->info.members,
                                     keys.trusted, sink);
      !heads) {
    co_return fail(heads);
  }

  if (replay->ring_grant && replay->ring_grant != folder_keys->grant) co_return fail(integrity_error(kOtherRingText));
  // A ring opened on the way came from this same grant and is in the view already; otherwise it
  // must go in now, before finish_nodes opens the entries.
  if (!replay->ring_grant) {
    replay->view.key_ring = std::move(folder_keys->ring);
    replay->view.folder_id = folder_id;
  }
  if (auto rebuilt = co_await finish_nodes(cpu, replay, *links, sink); !rebuilt) co_return fail(rebuilt);
  std::vector<LinkPayload> payloads = std::move(replay->payloads);
  BuiltView built{std::move(replay->view), std::move(replay->moved)};
  built.view.folder_info = std::move(fetched->info);
  built.view.state = std::move(*state);
  set_history(built.view, *links);
  auto purged = co_await fetch_purged(api, folder_id, replay->versions);
  if (!purged) co_return fail(purged);
  built.view.purged = std::move(*purged);

  const UserId sharer = folder_keys->sharer;
  ClientResult<void> trust{};
  // Who is asked about depends on who made the grant. Take owner A and this account C. If B shared
  // the keys, the question is about B, and an unconfirmed A without a pin is pinned unconfirmed.
  // If A shared them and is still unconfirmed, A's fingerprint is asked about and a yes pins it as
  // confirmed. If C made the grant itself, nothing is asked and A is pinned unconfirmed unless a
  // pin exists.
  if (sharer != owner && sharer != me) {
    trust = check_key_sharer(sink, keys.pins, sharer, keys.trusted, confirmation);
    if (trust && owner_unconfirmed && !keys.pins.contains(owner)) {
      pin_account_keys(keys.pins, owner, owner_keys, std::nullopt, false);
    }
  } else if (owner_unconfirmed) {
    if (owner == me) {
      pin_account_keys(keys.pins, me, own_keys, std::nullopt, true);
    } else if (sharer == me) {
      if (!keys.pins.contains(owner)) pin_account_keys(keys.pins, owner, owner_keys, std::nullopt, false);
    } else {
      trust = confirm_fingerprint(sink, owner, owner_keys, confirmation);
      if (trust) pin_account_keys(keys.pins, owner, owner_keys, std::nullopt, true);
    }
  }
  // The folder's name can be added to an error only now, as it comes from the rebuilt nodes.
  if (trust = named(std::move(trust), built.view); !trust) co_return fail(trust);

  if (auto reported = report_accepted_keys(sink, keys.pins, *links, built.view.state, keys.members, keys.pseudo, owner,
                                           me, keys.changed);
      !reported) {
    co_return fail(reported);
  }
  // The last step that can fail, so a refusal above leaves the account's pins and known head as
  // they were.
  if (auto done = co_await finish(api, account, sink, built.view, std::move(keys.pins), true); !done) {
    co_return fail(done);
  }
  warn_signed_off_writers(sink, built.view, me);
  co_return LoadedChain{std::move(built.view), std::move(*links), core::signed_share_grant_bytes(folder_keys->grant),
                        std::move(built.moved_nodes), std::move(payloads)};
}

boost::asio::awaitable<ClientResult<LoadedChain>> anchor_road(ChainAnchor anchor, OwnerConfirmation confirmation,
                                                              api::ServerApi& api, AccountContext& account,
                                                              NoticeSink& sink, FolderId folder_id, bool keep_payloads,
                                                              boost::asio::thread_pool* cpu) {
  // The view goes with the page replay, which opens the new entries page by page.
  auto replay = std::make_shared<PageReplay>();
  replay->cpu = cpu;
  replay->view = std::move(anchor.view);
  UnitView& view = replay->view;
  auto& hashes = anchor.link_hashes;
  const std::uint64_t anchor_seq = view.state.anchor_seq;
  // Every link 1 to the anchor's head must be kept, so that no head of
  // another device is ever accepted by its seq alone.
  auto at_head = hashes.find(anchor_seq);
  // The keys of the map are distinct, so the two ends and the size together rule out a gap: 1, 2
  // and 4 with a head at 4 has the right ends but a size of 3.
  const bool complete = !hashes.empty() && hashes.begin()->first == 1 && hashes.rbegin()->first == anchor_seq &&
                        hashes.size() == anchor_seq;
  if (view.folder_id != folder_id || at_head == hashes.end() || at_head->second != view.state.anchor_hash ||
      !complete) {
    co_return fail(integrity_error(kAnchorOtherFolderText));
  }
  if (view.owners.empty()) co_return fail(integrity_error(kAnchorNoOwnerText));

  auto fetched = co_await fetch_heads_and_folder(api, folder_id);
  if (!fetched) co_return fail(fetched);
  const api::FolderHead server = fetched->server_head;
  // A server at 38 against an anchor at 40 has gone back. At an equal seq the hashes decide:
  // another link 40 is a fork.
  if (server.seq < anchor_seq) co_return fail(integrity_error(rollback_text(anchor_seq)));
  if (server.seq == anchor_seq && server.hash != view.state.anchor_hash) {
    co_return fail(integrity_error(fork_text(account.user_id)));
  }

  const UserId me = account.user_id;
  const UserId owner = view.owners.front();
  const core::AccountPublicKeys own_keys = member_account_keys_entry(account);
  Keys keys;
  if (auto members = server_member_keys(fetched->info, me, own_keys); members) {
    keys.members = std::move(*members);
  } else {
    co_return fail(members);
  }
  // No genesis is read on this road, so another owner's keys have to come from the pins; without a
  // usable pin the load stops instead of asking.
  std::optional<core::AccountPublicKeys> owner_keys = owner == me ? std::optional(own_keys)
                                                                  : pinned_keys(account.pins, owner);
  if (!owner_keys) co_return fail(integrity_error(kOwnerNotPinnedText));
  if (auto it = keys.members.find(owner); it != keys.members.end() && it->second != *owner_keys) {
    co_return fail(key_changed_error(owner, pin_email(account.pins, owner)));
  }
  keys.pins = account.pins;
  auto changed = member_pin_pass(keys.pins, keys.members, me, account.accept_key_changes);
  if (!changed) co_return fail(changed);
  keys.changed = std::move(*changed);
  keys.trusted = trusted_key_map(keys.members, keys.pins, keys.changed, *owner_keys, me, own_keys);

  // A copy: view.state must stay the anchor's, since the first link's prev_hash and the generation
  // test at the head are compared with it.
  replay->state = view.state;
  replay->trusted = keys.trusted;
  replay->ring_generation = view.state.generation;
  replay->keep_payloads = keep_payloads;
  const PageCheck check = [&](FetchedLinks fetched_links,
                              std::size_t first) -> boost::asio::awaitable<ClientResult<void>> {
    // This ties the new links to the anchor: the first must name the anchor's hash as its
    // predecessor. Later pages go on from the replayed state, so the test is not repeated for
    // them.
    if (first == 0 && fetched_links->front().change.change.prev_hash != view.state.anchor_hash) {
      co_return fail(integrity_error(fork_text(account.user_id)));
    }
    if (auto replayed = co_await replay_page(cpu, replay, fetched_links, first); !replayed) co_return replayed;
    // A new key generation: the entries wait for its ring.
    try_open_ring(*replay, *fetched_links, first, account, fetched->info, *owner_keys, folder_id);
    co_return ClientResult<void>{};
  };
  const PageFollowUp open_entries = entry_opening(cpu, replay);
  std::vector<VerifiedLink> links;
  if (server.seq > anchor_seq) {
    auto fetched_links = co_await fetch_links(api, folder_id, anchor_seq, server.seq, &check, &open_entries);
    if (!fetched_links) co_return fail(fetched_links);
    links = std::move(*fetched_links);
    if (links.back().hash != server.hash) co_return fail(integrity_error(kHeadOffChainText));
  }
  // Added before the known head is checked, as that head may lie past the anchor.
  for (const VerifiedLink& link : links) hashes[link.seq] = link.hash;
  if (auto known = check_known_head(account, folder_id, hashes); !known) co_return fail(known);

  auto state = std::move(replay->state);
  if (auto checked = check_membership_and_keys(account, *state, keys, fetched->info); !checked) {
    co_return fail(checked);
  }
  std::optional<FolderKeys> folder_keys;
  // An unchanged generation keeps the ring already in the view, and the server's ring blob just
  // has to match the hash in the state. A new generation is opened from the grant in the new links
  // alone.
  if (state->generation == view.state.generation) {
    if (!core::check_ring_hash(*state, fetched->info.ring_blob)) {
      co_return fail(integrity_error(kOtherRingText));
    }
  } else {
    auto opened = open_folder_keys(links, *state, fetched->info, me, account.account_secret, keys.trusted, *owner_keys);
    if (!opened) co_return fail(opened);
    folder_keys = std::move(*opened);
  }
  if (auto heads = check_other_heads(fetched->heads, hashes, server.seq, *state, fetched->info.members, keys.trusted,
                                     sink);
      !heads) {
    co_return fail(heads);
  }

  if (folder_keys) {
    if (replay->ring_grant && replay->ring_grant != folder_keys->grant) {
      co_return fail(integrity_error(kOtherRingText));
    }
    view.key_ring = folder_keys->ring;
  }
  view.state = std::move(*state);
  view.folder_info = std::move(fetched->info);
  if (auto rebuilt = co_await finish_nodes(cpu, replay, links, sink); !rebuilt) co_return fail(rebuilt);
  std::vector<LinkPayload> payloads = std::move(replay->payloads);
  std::set<NodeId> moved = std::move(replay->moved);
  if (std::any_of(links.begin(), links.end(),
                  [](const VerifiedLink& l) { return l.change.change.kind == kAddMemberKind; })) {
    // Set here but not cleared, so members removed later leave the folder marked as shared.
    view.ever_shared = true;
  }
  OwnersAndAuthors history = owners_and_authors(links, owner);
  // The first entry is left out, as the view already lists its owners up to the anchor; begin() +
  // 1 needs history.owners to hold at least one.
  view.owners.insert(view.owners.end(), history.owners.begin() + 1, history.owners.end());
  view.authors.insert(history.authors.begin(), history.authors.end());

  auto purged = co_await fetch_purged(api, folder_id, replay->versions);
  if (!purged) co_return fail(purged);
  view.purged = std::move(*purged);

  // Without a new generation no grant was opened, so nobody is asked about. An owner who shared
  // the keys goes through the same check as another sharer here, unlike on the full road.
  if (folder_keys && folder_keys->sharer != me) {
    auto trust = named(check_key_sharer(sink, keys.pins, folder_keys->sharer, keys.trusted, confirmation), view);
    if (!trust) co_return fail(trust);
  }
  if (auto reported = report_accepted_keys(sink, keys.pins, links, view.state, keys.members, keys.pseudo, owner, me,
                                           keys.changed);
      !reported) {
    co_return fail(reported);
  }
  if (auto done = co_await finish(api, account, sink, view, std::move(keys.pins), !links.empty()); !done) {
    co_return fail(done);
  }
  warn_signed_off_writers(sink, view, me);
  std::optional<core::Bytes> my_grant;
  if (folder_keys) my_grant = core::signed_share_grant_bytes(folder_keys->grant);
  co_return LoadedChain{std::move(view), std::move(links), std::move(my_grant), std::move(moved), std::move(payloads)};
}

}  // namespace

boost::asio::awaitable<ClientResult<LoadedChain>> load_chain(std::optional<ChainAnchor> anchor,
                                                             OwnerConfirmation confirmation, api::ServerApi& api,
                                                             AccountContext& account, NoticeSink& sink,
                                                             FolderId folder_id, bool keep_payloads,
                                                             boost::asio::thread_pool* cpu) {
  // The two roads hand back different links: the full road those from link 1, the anchor road just
  // the ones after the anchor, possibly none.
  if (anchor) {
    co_return co_await anchor_road(std::move(*anchor), std::move(confirmation), api, account, sink, folder_id,
                                   keep_payloads, cpu);
  }
  co_return co_await full_road(std::move(confirmation), api, account, sink, folder_id, keep_payloads, cpu);
}

boost::asio::awaitable<ClientResult<UnitView>> load_folder(OwnerConfirmation confirmation, api::ServerApi& api,
                                                           AccountContext& account, NoticeSink& sink,
                                                           FolderId folder_id) {
  // Without an anchor this takes the full road each time; the links, grant and payloads of the
  // result are dropped.
  auto loaded = co_await load_chain(std::nullopt, std::move(confirmation), api, account, sink, folder_id);
  if (!loaded) co_return fail(loaded);
  co_return std::move(loaded->view);
}

}  // namespace lockwren::client::tree
