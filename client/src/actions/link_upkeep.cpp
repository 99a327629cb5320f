/*
 * Keeps a folder's share links in step with its chain and keys. reconcile_links tests the server's
 * listing against account.link_pins, deletes named and expired links, takes the members behind
 * folder links out of the chain and then renews the folder key or the keys of linked files.
 * rekey_linked_file renews one file's key and hands over to rewrap_links, which seals the current
 * key again under each live link's own wrapping key. Reconciliation has to run before rewrapping,
 * because it sets the pins and rewrap_links skips a link without one.
 */
#include <lockwren/client/actions/link.hpp>

#include <algorithm>
#include <set>

#include <lockwren/client/actions/share.hpp>
#include <lockwren/client/tree/chain_requests.hpp>
#include <lockwren/client/tree/key_rotation.hpp>
#include <lockwren/client/tree/load_errors.hpp>
#include <lockwren/client/tree/writer_checks.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/shared_keys.hpp>

namespace lockwren::client::actions {

namespace asio = boost::asio;

namespace {

tl::unexpected<ClientError> failed(ClientError error) { return tl::unexpected(std::move(error)); }

std::int64_t now_ms() { return static_cast<std::int64_t>(tree::now_unix_ms()); }

ClientError link_error(std::string_view before, const core::ByteArray<16>& link, std::string_view after) {
  return integrity_error(std::string(before) + wire::format_uuid(link) + std::string(after));
}

// Pins each link not seen before; a pinned link that now names another file
// (or none) refuses the whole listing.
ClientResult<void> pin_links(LinkPins& pins, const std::vector<wire::LinkInfo>& links) {
  // Two passes, so that a refused listing leaves the pins as they were.
  for (const auto& link : links) {
    auto pinned = pins.find(link.link_id);
    if (pinned != pins.end() && pinned->second.node != link.node_id) {
      return failed(link_error(kLinkRepointedBefore, link.link_id, kLinkRepointedAfter));
    }
  }
  for (const auto& link : links) {
    std::optional<std::int64_t> expires;
    if (link.expires_at) expires = link.expires_at->unix_millis();
    // An existing pin is left alone, so its expiry stays the first one seen. A link pinned with
    // expiry 5000 and later listed with 1000 still counts as 5000 where reconcile_links decides on
    // re-keying its file.
    pins.try_emplace(link.link_id, LinkPin{link.node_id, expires});
  }
  return {};
}

// Whether the key sealed in the link's blob under its wrapping key is a
// current or past key of the node in the verified chain.
bool blob_holds_key_of(const tree::UnitView& view, const wire::LinkInfo& link, const core::Key32& wrapping,
                       const tree::NodeId& node) {
  // The caller must have made sure that link_blob is set. The link id is part of the associated
  // data, so a blob taken from another link does not open here.
  auto plain = core::open_symmetric(wrapping, core::link_wrap_aad(link.link_id), *link.link_blob);
  if (!plain || plain->size() != 33 || plain->data()[0] != kFileKeyLinkKind) return false;
  const auto hash = core::primitives::blake3(core::ByteView(plain->data() + 1, 32));
  auto versions = view.versions.find(node);
  if (versions == view.versions.end()) return false;
  // Past versions count too, because a link not yet wrapped again after a re-key still carries the
  // former key. Accepting just the newest would refuse the very links that rewrap_links has to
  // bring up to date.
  return std::any_of(versions->second.begin(), versions->second.end(),
                     [&hash](const tree::NodeVersion& version) { return version.key_hash == hash; });
}

}  // namespace

// Ownership is read from the state of the cached view. A view that cannot be loaded gives an
// error, not false, so callers must keep the two apart.
asio::awaitable<ClientResult<bool>> is_folder_owner(ActionContext& context, tree::FolderId folder) {
  auto view = co_await cached_folder(context, folder);
  if (!view) co_return failed(std::move(view.error()));
  co_return (*view)->state.owner == context.account.user_id;
}

asio::awaitable<ClientResult<void>> require_owner(ActionContext& context, tree::FolderId folder) {
  auto owner = co_await is_folder_owner(context, folder);
  if (!owner) co_return failed(std::move(owner.error()));
  if (!*owner) co_return failed(refused_error(kOnlyOwnerText));
  co_return ClientResult<void>{};
}

// Seals 33 bytes, the kind at offset 0 and the key at offsets 1 to 32, which is the layout
// blob_holds_key_of expects. Binding the link id as associated data ties the blob to that one
// link.
core::CoreResult<core::Bytes> wrap_link_key(std::uint8_t kind, const core::Key32& key, const core::Key32& wrapping_key,
                                            const core::ByteArray<16>& link_id, core::RandomSource& random) {
  if (kind != 1 && kind != 2) return tl::unexpected(core::CoreError::malformed());
  core::SecretArray<33> plain;
  plain[0] = kind;
  std::copy(key.view().begin(), key.view().end(), plain.data() + 1);
  // The same wrapping key seals again at each rewrap, so each call needs a new nonce.
  const auto nonce = random.array<24>();
  return core::seal_symmetric(wrapping_key, core::link_wrap_aad(link_id), nonce, plain.view());
}

// The bound is inclusive: with an expiry of 5000 a link is live at 4999 and expired at 5000.
// Without an expiry only the server's flag can end it.
bool link_expired(const wire::LinkInfo& link, std::int64_t now) {
  return link.expired || (link.expires_at && link.expires_at->unix_millis() <= now);
}

asio::awaitable<ClientResult<void>> rotate_folder_key(ActionContext& context, tree::FolderId folder) {
  // The rotation is built inside the edit, from the view that change_membership passes in, and not
  // from one read beforehand.
  const tree::MembershipEditFn rotation =
      [](const tree::UnitView& view, const tree::AccountContext& account) -> ClientResult<tree::MembershipEdit> {
    auto built = tree::build_key_rotation(view, account);
    if (!built) return failed(std::move(built.error()));
    return tree::MembershipEdit{std::move(built->ring_blob), std::move(built->payload)};
  };
  auto head = co_await change_membership(context, folder, rotation);
  if (!head) co_return failed(std::move(head.error()));
  co_return ClientResult<void>{};
}

asio::awaitable<ClientResult<void>> reconcile_links(ActionContext& context, tree::FolderId folder,
                                                    std::vector<core::ByteArray<16>> links_to_revoke,
                                                    bool force_rotation) {
  // Only the owner may start a new key generation; a member's reconciliation
  // would fail at the chain after its revocations were committed.
  auto owner = co_await is_folder_owner(context, folder);
  if (!owner) co_return failed(std::move(owner.error()));
  // Success and not a refusal, so that callers may run this for a member who is not the owner.
  if (!*owner) co_return ClientResult<void>{};

  // One clock reading serves the whole run, so a link cannot be live in one step and expired in
  // the next.
  const std::int64_t now = now_ms();
  auto listed = co_await context.api.list_links(folder);
  if (!listed) co_return failed(client_error_from_api(std::move(listed.error())));
  // Pinning precedes the deletions, so a listing with a re-pointed link stops here with nothing
  // revoked. It also gives each listed link a pin, which the at() lookup below relies on.
  if (auto pinned = pin_links(context.account.link_pins, *listed); !pinned) co_return pinned;
  const std::set<core::ByteArray<16>> named(links_to_revoke.begin(), links_to_revoke.end());
  std::vector<wire::LinkInfo> due;
  for (auto& link : *listed) {
    // A named link is due even when it is listed as revoked already, so a run that broke off after
    // the deletion can be repeated to remove the member and re-key the file.
    if (named.contains(link.link_id) || (!link.revoked && link_expired(link, now))) due.push_back(std::move(link));
  }
  for (const auto& link : due) {
    if (link.revoked) continue;
    if (auto deleted = co_await context.api.delete_link(folder, link.link_id); !deleted) {
      co_return failed(client_error_from_api(std::move(deleted.error())));
    }
  }

  auto view = co_await cached_folder(context, folder);
  if (!view) co_return failed(std::move(view.error()));
  std::vector<PseudoMemberClaim> claims;
  std::set<UserId> named_members;
  for (const auto& link : due) {
    if (link.kind != "folder") continue;
    claims.emplace_back(link.link_id, "link");
    // The caller asked for this link to go, so apply_server_revocations need not consult the
    // pseudo member pins for it. A link due by expiry alone gets no such exemption.
    if (named.contains(link.link_id)) named_members.insert(link.link_id);
  }
  for (const auto& pseudo : (*view)->folder_info.pseudo_members) {
    // This may repeat a claim made above; the plan takes each account once.
    if (pseudo.revoked) claims.emplace_back(pseudo.id, pseudo.kind);
  }
  auto removed = co_await apply_server_revocations(context, folder, {}, std::move(claims), named_members);
  if (!removed) co_return failed(std::move(removed.error()));

  bool rotated = false;
  // A removed member may still hold the current folder key, so a removal is followed by a rotation
  // even when none was forced.
  if (*removed || force_rotation) {
    if (auto done = co_await rotate_folder_key(context, folder); !done) co_return done;
    rotated = true;
  }

  // A file is given a new key only for a link this device named or whose
  // expiry, as first seen here, has passed: the server's word that a link
  // expired re-keys nothing.
  std::set<tree::NodeId> files;
  for (const auto& link : due) {
    if (link.kind == "folder" || !link.node_id) continue;
    const LinkPin& pin = context.account.link_pins.at(link.link_id);
    // With now at 5000, a pinned expiry of 5000 or less re-keys the file, whatever expiry the
    // listing gives. Two due links to one file cost a single re-key, since files is a set.
    if (named.contains(link.link_id) || (pin.expires_ms && *pin.expires_ms <= now)) files.insert(*link.node_id);
  }
  if (!files.empty() && !rotated) {
    auto current = co_await cached_folder(context, folder);
    if (!current) co_return failed(std::move(current.error()));
    // A rotation still pending goes before the file keys. When this run has rotated already, the
    // check is passed over.
    if (rotation_pending(**current)) {
      if (auto done = co_await rotate_folder_key(context, folder); !done) co_return done;
    }
  }
  for (const auto& file : files) {
    if (auto done = co_await rekey_linked_file(context, folder, file); !done) co_return done;
  }
  co_return ClientResult<void>{};
}

asio::awaitable<ClientResult<void>> rekey_linked_file(ActionContext& context, tree::FolderId folder,
                                                      tree::NodeId file) {
  auto view = co_await cached_folder(context, folder);
  if (!view) co_return failed(std::move(view.error()));
  auto node = (*view)->nodes.find(file);
  // The file may be gone, or the id may name something other than a file. There is then no file
  // key to replace, and reconcile_links can go on with the next one.
  if (node == (*view)->nodes.end() || node->second.meta.kind != core::NodeKind::File) co_return ClientResult<void>{};
  // Copied, so the change below does not depend on the cached view staying the same across the
  // awaits.
  const tree::NodeRecord record = node->second;
  if (auto writable = co_await ensure_writable(context, folder); !writable) co_return writable;
  tree::NodeChange change;
  change.meta = record.meta;
  change.chunk_ids = record.chunk_ids;
  change.key_generation = record.key_generation;
  change.node_key = record.node_key;
  change.node_id = record.node_id;
  if (auto resealed = co_await tree::rekey_node(context.api, change, folder); !resealed) co_return resealed;
  std::vector<tree::NodeChange> changes;
  changes.push_back(std::move(change));
  // The new key has to be committed before the links are wrapped, because rewrap_links takes key
  // and generation from the cached view. In the other order it would seal the old key again.
  if (auto head = co_await change_content(context, folder, std::move(changes)); !head) {
    co_return failed(std::move(head.error()));
  }
  auto rewrapped = co_await rewrap_links(context, folder, file, false);
  if (!rewrapped) co_return failed(std::move(rewrapped.error()));
  co_return ClientResult<void>{};
}

// Picks the links, checks each against its file, then seals and uploads, in three separate passes.
// It returns the ids it updated; if an upload fails, the earlier links stay updated and just the
// error is returned.
asio::awaitable<ClientResult<std::vector<core::ByteArray<16>>>> rewrap_links(ActionContext& context,
                                                                             tree::FolderId folder,
                                                                             std::optional<tree::NodeId> only_file,
                                                                             bool only_outdated) {
  const std::int64_t now = now_ms();
  auto listed = co_await context.api.list_links(folder);
  if (!listed) co_return failed(client_error_from_api(std::move(listed.error())));
  auto view = co_await cached_folder(context, folder);
  if (!view) co_return failed(std::move(view.error()));

  struct Work {
    const wire::LinkInfo* link;
    std::shared_ptr<const core::Key32> key;
    std::uint32_t generation;
  };
  std::vector<Work> work;
  const LinkPins& pins = context.account.link_pins;
  for (const auto& link : *listed) {
    if (link.revoked || link_expired(link, now) || link.kind == "folder" || !link.node_id) continue;
    // Never seen before, as a link the server adds to a second listing is.
    auto pinned = pins.find(link.link_id);
    if (pinned == pins.end()) continue;
    if (pinned->second.node != link.node_id) {
      co_return failed(link_error(kLinkRepointedBefore, link.link_id, kLinkRepointedAfter));
    }
    if (only_file && *link.node_id != *only_file) continue;
    auto node = (*view)->nodes.find(*link.node_id);
    if (node == (*view)->nodes.end() || !node->second.node_key) continue;
    const std::uint32_t generation = node->second.key_generation;
    // With the node at generation 4, a link at 3 is wrapped again and one at 4 is skipped. A link
    // that reports no generation counts as outdated.
    if (only_outdated && link.key_generation && *link.key_generation == generation) continue;
    work.push_back({&link, node->second.node_key, generation});
  }

  // Every link is checked before any is wrapped: the owner copy opens, and
  // the blob it keys holds a key of the very file the link names, so a link
  // the server re-points or makes up gets no other file's key. A link
  // without a blob shows no file at all and is left alone.
  struct Checked {
    // Points into work, which must not grow once checked is being filled, or the pointer would
    // dangle.
    const Work* item;
    core::Key32 wrapping;
  };
  std::vector<Checked> checked;
  for (const auto& item : work) {
    auto copy = check_link_owner_copy(context.account, folder, *item.link);
    if (!copy) {
      co_return failed(link_error("De eigenaarskopie van link ", item.link->link_id, " opent niet met jouw sleutel."));
    }
    core::Key32 wrapping;
    // The wrapping key is the second half of the owner copy, bytes 32 to 63.
    std::copy(copy->data() + 32, copy->data() + 64, wrapping.data());
    if (!item.link->link_blob) continue;
    if (!blob_holds_key_of(**view, *item.link, wrapping, *item.link->node_id)) {
      co_return failed(link_error(kLinkKeyNotOfFileBefore, item.link->link_id, kLinkKeyNotOfFileAfter));
    }
    checked.push_back({&item, std::move(wrapping)});
  }

  std::vector<core::ByteArray<16>> replaced;
  for (const auto& [item, wrapping] : checked) {
    auto blob = wrap_link_key(kFileKeyLinkKind, *item->key, wrapping, item->link->link_id, core::system_random());
    if (!blob) co_return failed(crypto_check_error(blob.error()));
    api::LinkUpdate update;
    update.link_blob = std::move(*blob);
    update.key_generation = item->generation;
    if (auto updated = co_await context.api.update_link(folder, item->link->link_id, std::move(update)); !updated) {
      co_return failed(client_error_from_api(std::move(updated.error())));
    }
    replaced.push_back(item->link->link_id);
  }
  co_return replaced;
}

namespace {

asio::awaitable<ClientResult<std::vector<wire::LinkInfo>>> fetch_links_revoking_expired(ActionContext& context,
                                                                                        tree::FolderId folder) {
  auto listed = co_await context.api.list_links(folder);
  if (!listed) co_return failed(client_error_from_api(std::move(listed.error())));
  if (listed->empty()) co_return std::move(*listed);
  if (auto reconciled = co_await reconcile_links(context, folder, {}, false); !reconciled) {
    co_return failed(std::move(reconciled.error()));
  }
  if (auto rewrapped = co_await rewrap_links(context, folder, std::nullopt, true); !rewrapped) {
    co_return failed(std::move(rewrapped.error()));
  }
  co_return std::move(*listed);
}

}  // namespace

// The helper hands back the listing it fetched before revoking and rewrapping, so that one serves
// just to tell whether there are links. A second request is needed to show the outcome.
asio::awaitable<ClientResult<std::vector<wire::LinkInfo>>> list_folder_links(ActionContext& context,
                                                                             tree::FolderId folder) {
  if (auto owner = co_await require_owner(context, folder); !owner) co_return failed(std::move(owner.error()));
  auto first = co_await fetch_links_revoking_expired(context, folder);
  if (!first) co_return failed(std::move(first.error()));
  if (first->empty()) co_return std::move(*first);
  auto again = co_await context.api.list_links(folder);
  if (!again) co_return failed(client_error_from_api(std::move(again.error())));
  co_return std::move(*again);
}

}  // namespace lockwren::client::actions
