/*
 * Writes changes to a folder's chain: content links, membership links and the first link of a new
 * folder. Each commit builds and signs a link on the state held in the view, offers it, and on a
 * conflict reloads the folder and builds it again, up to kCommitAttempts times. If the answer is
 * lost in transport, the chain is loaded to see whether the link arrived, instead of offering it a
 * second time. Blocks are uploaded before the link that names them, and an accepted head is signed
 * and published before it is recorded in the account's known heads.
 */
#include <lockwren/client/tree/commits.hpp>

#include <lockwren/client/tree/chain_load.hpp>
#include <lockwren/client/tree/chain_requests.hpp>
#include <lockwren/client/tree/member_keys.hpp>
#include <lockwren/client/tree/share_grant_seal.hpp>
#include <lockwren/client/tree/writer_checks.hpp>
#include <lockwren/core/append_key_cert.hpp>
#include <lockwren/core/content_link.hpp>
#include <lockwren/core/content_payload.hpp>
#include <lockwren/core/folder_key_ring.hpp>
#include <lockwren/core/folder_state.hpp>
#include <lockwren/core/genesis_payload.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/core/writer_cert.hpp>

#include <algorithm>

namespace lockwren::client::tree {
namespace {

// Moves the error out of the result, so the result must hold an error and its error must not be
// read afterwards.
template <class T>
tl::unexpected<ClientError> fail(ClientResult<T>& result) {
  return tl::unexpected(std::move(result.error()));
}

tl::unexpected<ClientError> fail(ClientError error) { return tl::unexpected(std::move(error)); }

std::shared_ptr<const core::Key32> fresh_key() {
  return std::make_shared<const core::Key32>(core::system_random().array<32>());
}

NodeId fresh_uuid() {
  NodeId id = core::system_random().array<16>();
  // Sets the version 4 and variant bits of a random UUID: a byte 6 of 0xff becomes 0x4f, and a
  // byte 8 of 0xff becomes 0xbf. The other 122 bits stay random.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

// The node key is dereferenced without a test, so each change must carry one by the time it is
// sealed.
core::NodeChange sealable(const NodeChange& change) {
  return core::NodeChange{change.node_id, *change.node_key, change.meta, change.chunk_ids};
}

// Whether the link this device offered is on the chain: after a lost answer
// the folder is loaded again and the link looked for at its seq.
boost::asio::awaitable<ClientResult<bool>> link_reached_chain(api::ServerApi& api, AccountContext& account,
                                                              NoticeSink& sink, UnitView& view,
                                                              const core::SignedChange& link) {
  // Loads without a starting point, because the lookup below counts new_links from seq 1: seq 8 is
  // found at index 7.
  auto loaded = co_await load_chain(std::nullopt, AskUser{}, api, account, sink, view.folder_id);
  if (!loaded) co_return fail(loaded);
  const std::uint64_t seq = link.change.seq;
  // The lower bound keeps seq - 1 from wrapping at 0. Comparing hashes tells this device's link
  // from another writer's link at the same seq.
  const bool there = seq >= 1 && seq <= loaded->new_links.size() &&
                     loaded->new_links[seq - 1].hash == core::link_hash(link);
  // The caller's view is replaced even when the link is not there; only a failed load leaves it as
  // it was.
  view = std::move(loaded->view);
  co_return there;
}

// One content link of at most the decoder's number of versions.
boost::asio::awaitable<ClientResult<api::FolderHead>> commit_batch(std::span<NodeChange> changes,
                                                                   const std::vector<NodeId>& removed,
                                                                   api::ServerApi& api, UnitView& view,
                                                                   AccountContext& account, NoticeSink& sink) {
  const FolderId folder_id = view.folder_id;
  for (int attempt = 1;; ++attempt) {
    if (attempt > kCommitAttempts) co_return fail(refused_error(kTooBusyText));
    // The first attempt trusts the caller's view to be current. A later one follows a conflict, so
    // the state, seq and previous hash all have to be taken from a fresh load.
    if (attempt > 1) {
      auto reloaded = co_await load_folder(AskUser{}, api, account, sink, folder_id);
      if (!reloaded) co_return fail(reloaded);
      view = std::move(*reloaded);
    }
    const std::uint32_t generation = view.state.generation;
    for (NodeChange& change : changes) {
      // A key from generation 2 is replaced when the folder is at 3, while one from 3 is kept. A
      // change without a key generation is rekeyed only if it is flagged. The span points at the
      // caller's changes, so keys and blocks made here are still there on the next attempt.
      if (change.rekey || (change.key_generation && *change.key_generation < generation)) {
        if (auto rekeyed = co_await rekey_node(api, change, folder_id); !rekeyed) {
          co_return fail(rekeyed);
        }
      }
    }
    std::vector<core::NodeChange> sealed_changes;
    sealed_changes.reserve(changes.size());
    for (const NodeChange& change : changes) sealed_changes.push_back(sealable(change));
    auto sealed = core::seal_content_payload({view.key_ring, view.state, folder_id},
                                             {account.writer_signing_key, account.user_id, account.writer_id},
                                             sealed_changes, removed, core::system_random());
    if (!sealed) co_return fail(integrity_error(sealed.error().text));

    auto outcome = co_await offer_link(api, sealed->link, sealed->payload, folder_id);
    if (!outcome) {
      // Only a transport error leaves the outcome unknown; any other error is returned at once.
      if (!outcome.error().get<ClientError::Transport>()) co_return fail(outcome);
      // The answer may be lost while the link reached the chain: never offer it twice.
      auto reached = co_await link_reached_chain(api, account, sink, view, sealed->link);
      // If the reload fails or the link is absent, the caller gets the first transport error and
      // not the one from the reload.
      if (!reached || !*reached) co_return fail(outcome);
      // No answer came, so the head is derived from the link that was found on the chain.
      const api::FolderHead head{sealed->link.change.seq, core::link_hash(sealed->link)};
      co_return head;
    }
    // Sealing starts over on the next attempt, since the signed link is bound to a place in the
    // chain that another link has taken.
    if (std::holds_alternative<OfferConflict>(*outcome)) continue;
    const api::FolderHead head = std::get<OfferAccepted>(*outcome).head;
    if (auto published = co_await publish_head(api, account, head, folder_id); !published) {
      co_return fail(published);
    }
    // Recorded only once the signed head is stored; a failed publish returns above and leaves the
    // old known head.
    account.known_heads[folder_id] = KnownHead{head.seq, head.hash};
    co_return head;
  }
}

// The keys this account knows: its own, and pinned keys that name their user.
core::KeysOf known_keys(const AccountContext& account) {
  // The lambda keeps a reference to the account, so it must not outlive it. It is used only within
  // the apply_link call.
  return [&account](const core::ByteArray<16>& user) {
    return known_account_keys(account.account_secret, account.user_id, account.pins, user);
  };
}

}  // namespace

// Asks before sending, so a block the server already holds is not uploaded again. A link naming
// the block may be offered only after this succeeds.
boost::asio::awaitable<ClientResult<void>> ensure_block(api::ServerApi& api, const core::SealedChunk& block,
                                                        FolderId folder_id) {
  auto held = co_await api.has_block(folder_id, block.id);
  if (!held) co_return tl::unexpected(client_error_from_api(std::move(held.error())));
  if (*held) co_return ClientResult<void>{};
  auto sent = co_await api.put_block(folder_id, block.id, block.bytes);
  if (!sent) co_return tl::unexpected(client_error_from_api(std::move(sent.error())));
  co_return ClientResult<void>{};
}

// A folder node has no content of its own, so its version names one sealed empty chunk. The chunk
// is sealed with the node key and has to be made anew whenever that key changes.
boost::asio::awaitable<ClientResult<BlockId>> put_empty_block(api::ServerApi& api, const core::Key32& node_key,
                                                              NodeId node_id, FolderId folder_id) {
  auto sealed = core::seal_chunk(node_key, node_id, {});
  if (!sealed) co_return fail(crypto_check_error(sealed.error()));
  if (auto ensured = co_await ensure_block(api, *sealed, folder_id); !ensured) co_return fail(ensured);
  co_return sealed->id;
}

// Moves a node to a fresh key by opening each chunk with the old key and sealing it with the new
// one. The change is altered only after every block is uploaded, so on an error it still holds its
// old key together with the chunks that key opens.
boost::asio::awaitable<ClientResult<void>> rekey_node(api::ServerApi& api, NodeChange& change, FolderId folder_id) {
  const std::shared_ptr<const core::Key32> key = fresh_key();
  if (change.meta.kind == core::NodeKind::Folder) {
    auto block = co_await put_empty_block(api, *key, change.node_id, folder_id);
    if (!block) co_return fail(block);
    change.chunk_ids = {*block};
  } else {
    std::vector<core::ChunkRef> layout;
    layout.reserve(change.meta.chunks.size());
    for (const core::ChunkRef& entry : change.meta.chunks) {
      // The chunk list holds plain lengths, while the server holds sealed blocks, so the overhead
      // is added to get the largest body to accept. The sum is made in 64 bits.
      const std::uint64_t sealed_length = std::uint64_t{entry.length} + core::kSealedChunkOverhead;
      auto fetched = co_await api.get_block(folder_id, entry.id, sealed_length);
      // A body longer than the block can be is a block that does not fit.
      if (!fetched && api::reply_too_large(fetched.error())) co_return fail(integrity_error(kBadBlockText));
      if (!fetched) co_return tl::unexpected(client_error_from_api(std::move(fetched.error())));
      auto plain = core::open_chunk(*change.node_key, change.node_id, entry, *fetched);
      fetched->clear();
      if (!plain) co_return fail(integrity_error(kBadBlockText));
      auto sealed = core::seal_chunk(*key, change.node_id, *plain);
      if (!sealed) co_return fail(crypto_check_error(sealed.error()));
      if (auto ensured = co_await ensure_block(api, *sealed, folder_id); !ensured) {
        co_return fail(ensured);
      }
      // The plain bytes are the same, so the length carries over and only the block id is
      // replaced.
      layout.push_back({sealed->id, entry.length});
    }
    change.chunk_ids.clear();
    // The ids and the chunk list in the metadata must name the same blocks in the same order, so
    // both are filled from one layout.
    for (const core::ChunkRef& entry : layout) change.chunk_ids.push_back(entry.id);
    change.meta.chunks = std::move(layout);
  }
  // The old key was needed until the last chunk was opened. Clearing the two marks keeps a later
  // attempt in commit_batch from rekeying this node again.
  change.node_key = key;
  change.key_generation.reset();
  change.rekey = false;
  co_return ClientResult<void>{};
}

// Not atomic across links: when a later batch fails, the earlier ones stay on the chain and
// CommitFailure tells how many changes landed and at which head. On success the view is not
// reloaded after the last link, so a caller that needs the new state must load the folder again.
boost::asio::awaitable<tl::expected<api::FolderHead, CommitFailure>> commit_change(std::vector<NodeChange> changes,
                                                                                   std::vector<NodeId> removed,
                                                                                   api::ServerApi& api, UnitView& view,
                                                                                   AccountContext& account,
                                                                                   NoticeSink& sink) {
  // A link holds at most the decoder's number of versions; a larger batch
  // becomes several links, the removed ids going with the last.
  std::span<NodeChange> rest(changes);
  CommitFailure landed{ClientError::Refused{}, 0, std::nullopt};
  // Moves the landed record out, so it may be called once, directly before returning.
  const auto failed = [&landed](ClientError error) {
    landed.error = std::move(error);
    return tl::unexpected(std::move(landed));
  };
  // Both sides named: GCC 12 destroys a temporary made in a conditional
  // inside a co_await expression twice.
  const std::vector<NodeId> none;
  // With a maximum of 100, 250 changes become links of 100, 100 and 50, and the removed ids go
  // with the 50. The body runs at least once, so a call with only removed ids still makes a link.
  do {
    const std::size_t take = std::min(rest.size(), core::kMaxPayloadVersions);
    const bool last = take == rest.size();
    const std::vector<NodeId>& removed_here = last ? removed : none;
    auto head = co_await commit_batch(rest.first(take), removed_here, api, view, account, sink);
    if (!head) co_return failed(std::move(head.error()));
    if (last) co_return *head;
    // Counted before the reload, so that if the reload fails the caller still learns that these
    // changes are on the chain.
    landed.landed += take;
    landed.landed_head = *head;
    rest = rest.subspan(take);
    // The next link continues the chain just made.
    auto reloaded = co_await load_folder(AskUser{}, api, account, sink, view.folder_id);
    if (!reloaded) co_return failed(std::move(reloaded.error()));
    view = std::move(*reloaded);
  } while (true);
}

// The edit runs again on every attempt with the reloaded view, so it must work out its payload
// from the view it is given and not from an earlier call.
boost::asio::awaitable<ClientResult<api::FolderHead>> commit_membership_change(api::ServerApi& api, UnitView& view,
                                                                               AccountContext& account,
                                                                               NoticeSink& sink,
                                                                               const MembershipEditFn& edit) {
  for (int attempt = 1;; ++attempt) {
    if (attempt > kCommitAttempts) co_return fail(refused_error(kTooBusyText));
    if (attempt > 1) {
      auto reloaded = co_await load_folder(AskUser{}, api, account, sink, view.folder_id);
      if (!reloaded) co_return fail(reloaded);
      view = std::move(*reloaded);
    }
    auto edited = edit(view, account);
    if (!edited) co_return fail(edited);
    core::Bytes payload = core::membership_payload(edited->payload);
    core::Change change;
    change.folder_id = view.folder_id;
    // The link goes directly after the anchor: with anchor_seq 7 it gets seq 8 and carries the
    // hash of link 7. Another writer taking seq 8 first causes the conflict handled below.
    change.seq = view.state.anchor_seq + 1;
    change.prev_hash = view.state.anchor_hash;
    change.author = account.user_id;
    change.writer = account.writer_id;
    change.kind = core::membership_kind(edited->payload);
    change.generation = view.state.generation;
    change.created_ms = now_unix_ms();
    change.payload_hash = core::primitives::blake3(payload);
    const core::SignedChange link = core::sign_change(change, account.writer_signing_key);
    // The link is tried against the local state first, so one that breaks the chain's rules is
    // never sent. This has to come before the payload is moved into the request.
    if (auto checked = core::apply_link(view.state, link, core::ByteView(payload), known_keys(account)); !checked) {
      co_return fail(writer_check_message(checked.error()));
    }
    // Consumes the payload and the ring blob; a new attempt gets both from a new call to edit.
    // Errors are mapped by writer_check_error here, which is why offer_link is not used.
    auto answer = co_await api.append_change(view.folder_id, core::signed_change_bytes(link), std::move(payload),
                                             std::move(edited->ring_blob));
    if (!answer) {
      if (answer.error().chain_conflict()) continue;
      ClientError error = writer_check_error(std::move(answer.error()));
      if (!error.get<ClientError::Transport>()) co_return fail(std::move(error));
      // As for content: a lost answer may hide a link on the chain.
      auto reached = co_await link_reached_chain(api, account, sink, view, link);
      // As in commit_batch, the first error wins over one from the reload.
      if (!reached || !*reached) co_return fail(std::move(error));
      co_return api::FolderHead{link.change.seq, core::link_hash(link)};
    }
    // The same test as in offer_link: the server must confirm exactly the link that was sent.
    if (answer->seq != change.seq || answer->hash != core::link_hash(link)) {
      co_return fail(integrity_error(kOtherHeadText));
    }
    if (auto published = co_await publish_head(api, account, *answer, view.folder_id); !published) {
      co_return fail(published);
    }
    account.known_heads[view.folder_id] = KnownHead{answer->seq, answer->hash};
    co_return *answer;
  }
}

// Uploads the folder's empty block at once but commits nothing; the node exists for others only
// after the returned change goes through commit_change.
boost::asio::awaitable<ClientResult<NodeChange>> new_folder_node(core::Bytes extra, api::ServerApi& api,
                                                                 std::string name, FolderId folder_id,
                                                                 std::optional<NodeId> parent) {
  NodeChange change;
  change.node_id = fresh_uuid();
  change.node_key = fresh_key();
  auto block = co_await put_empty_block(api, *change.node_key, change.node_id, folder_id);
  if (!block) co_return fail(block);
  change.chunk_ids = {*block};
  change.meta.kind = core::NodeKind::Folder;
  change.meta.name = std::move(name);
  change.meta.parent = parent;
  change.meta.modified_ms = now_unix_ms();
  // The hash of empty input, matching the empty chunk.
  change.meta.content_hash = core::primitives::blake3({});
  change.meta.extra = std::move(extra);
  co_return change;
}

// Can be called again for the same folder id: if an earlier run stopped before the root node was
// committed, this one adds it, and if the root is there the name is ignored.
boost::asio::awaitable<ClientResult<UnitView>> open_new_folder(OwnerConfirmation confirmation, api::ServerApi& api,
                                                               AccountContext& account, NoticeSink& sink,
                                                               std::string name, FolderId folder_id) {
  auto view = co_await load_folder(confirmation, api, account, sink, folder_id);
  if (!view) co_return fail(view);
  if (view->root_node) co_return std::move(*view);
  auto root = co_await new_folder_node({}, api, std::move(name), folder_id, std::nullopt);
  if (!root) co_return fail(root);
  std::vector<NodeChange> changes;
  changes.push_back(std::move(*root));
  auto committed = co_await commit_change(std::move(changes), {}, api, *view, account, sink);
  // There is a single change, so nothing can have landed before the failure and only the error is
  // passed on.
  if (!committed) co_return fail(std::move(committed.error().error));
  // The view used for the commit predates the root node, so it is loaded once more.
  co_return co_await load_folder(std::move(confirmation), api, account, sink, folder_id);
}

// The folder is created on the server first and gets its root node afterwards. If the second part
// fails, the folder exists without a root, and open_new_folder with the same id completes it.
boost::asio::awaitable<ClientResult<UnitView>> create_folder_with_id(OwnerConfirmation confirmation,
                                                                     api::ServerApi& api, AccountContext& account,
                                                                     NoticeSink& sink, std::string name,
                                                                     FolderId folder_id, bool root) {
  const std::uint64_t now = now_unix_ms();
  // The certificate is encoded and decoded again as a test, so a damaged one stops here before
  // keys are made or anything is sent.
  if (!core::decode_writer_cert(core::signed_writer_cert_bytes(account.writer_cert))) {
    co_return fail(ClientError::DamagedProfile{});
  }
  core::RandomSource& random = core::system_random();
  const core::FolderKeyRing ring = core::new_folder_key_ring(folder_id, random);
  core::Bytes ring_blob = core::seal_folder_key_ring(ring, random);
  const core::AccountPublicKeys own_keys = member_account_keys_entry(account);
  auto append_cert = core::certify_append_key(ring, folder_id, account.user_id, account.account_secret);
  if (!append_cert) co_return fail(crypto_check_error(append_cert.error()));
  core::GenesisPayload genesis;
  // The hash covers these exact sealed bytes, so the same blob has to go into the request; sealing
  // the ring again would not do.
  genesis.ring_hash = core::primitives::blake3(ring_blob);
  genesis.owner_keys = own_keys;
  genesis.owner_cert = account.writer_cert;
  genesis.append_cert = std::move(*append_cert);
  core::Bytes payload = core::genesis_payload(genesis);

  core::Change change;
  change.folder_id = folder_id;
  // The first link has no predecessor, so prev_hash keeps its default value, and the chain starts
  // at seq 1 and generation 1.
  change.seq = 1;
  change.author = account.user_id;
  change.writer = account.writer_id;
  change.kind = 0;
  change.generation = 1;
  change.created_ms = now;
  change.payload_hash = core::primitives::blake3(payload);
  const core::SignedChange link = core::sign_change(change, account.writer_signing_key);
  const LinkHash hash = core::link_hash(link);

  // The owner gets the folder key through a grant sealed to their own account keys. It takes the
  // hash of the first link, so that link has to be signed before.
  auto grant = seal_share_grant(account.account_secret, account.user_id, own_keys, folder_id,
                                core::current_folder_key(ring), 1, hash, now);
  if (!grant) co_return fail(crypto_check_error(grant.error()));
  api::NewFolderRequest request{core::signed_change_bytes(link), std::move(payload), std::move(ring_blob),
                                core::signed_share_grant_bytes(*grant), root};
  auto created = co_await api.create_folder(std::move(request));
  if (!created) co_return tl::unexpected(client_error_from_api(std::move(created.error())));
  // Id, seq and hash must all match what was sent before the folder is opened and given a root.
  if (created->folder_id != folder_id || created->head.seq != 1 || created->head.hash != hash) {
    co_return fail(integrity_error(kOtherFolderCreatedText));
  }
  co_return co_await open_new_folder(std::move(confirmation), api, account, sink, std::move(name), folder_id);
}

boost::asio::awaitable<ClientResult<UnitView>> create_new_folder(api::ServerApi& api, AccountContext& account,
                                                                 NoticeSink& sink, std::string name, bool root) {
  // A new id is drawn on each call, so calling this again after an error asks for another folder
  // and does not resume the first.
  co_return co_await create_folder_with_id(AskUser{}, api, account, sink, std::move(name), fresh_uuid(), root);
}

boost::asio::awaitable<ClientResult<std::vector<wire::FolderSummary>>> fetch_folder_list(api::ServerApi& api) {
  auto list = co_await api.list_folders();
  if (!list) co_return tl::unexpected(client_error_from_api(std::move(list.error())));
  co_return std::move(*list);
}

// The pointers refer to elements of the given list, so the list must stay alive and unchanged
// while they are used. Order is kept, and several matches are all returned.
std::vector<const wire::FolderSummary*> own_root_folders(const std::vector<wire::FolderSummary>& folders,
                                                         const UserId& user_id) {
  std::vector<const wire::FolderSummary*> out;
  for (const wire::FolderSummary& folder : folders) {
    if (folder.is_root && folder.owner_id == user_id) out.push_back(&folder);
  }
  return out;
}

}  // namespace lockwren::client::tree
