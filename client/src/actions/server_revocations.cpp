/*
 * Turns the server's word that an app key or link was revoked into signed chain changes, but just
 * for members and writers the chain itself shows to be of that sort. pin_members_seen and
 * pin_member_kinds record in pseudo_member_pins how each member first appeared.
 * apply_server_revocations drops claims those pins do not support, has plan_server_revocations
 * check the rest against the view and commits the resulting changes one at a time.
 * reconcile_app_keys feeds it from the app key listing, and reconcile_links does so for links.
 */
#include <algorithm>
#include <set>

#include <lockwren/client/actions/link.hpp>
#include <lockwren/client/actions/share.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/core/account_public_keys.hpp>

namespace lockwren::client::actions {

namespace asio = boost::asio;

namespace {

tl::unexpected<ClientError> failed(ClientError error) { return tl::unexpected(std::move(error)); }

constexpr std::string_view kRevocationsTarget = "lockwren_client::actions::share";

// The record's keys when they decode, name the record's id and hash to what
// the chain recorded for that member.
std::optional<core::AccountPublicKeys> chain_bound_keys(const tree::UnitView& view,
                                                        const wire::PseudoMemberInfo& record) {
  auto keys = core::decode_account_public_keys(record.account_public_keys);
  // The record must name its own id inside the keys. Otherwise a record could carry one member's
  // keys under another member's id.
  if (!keys || keys->user_id != record.id) return std::nullopt;
  if (!member_key_hash_matches(view, record.id, *keys)) return std::nullopt;
  return *keys;
}

template <class T>
bool holds(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// A member for whom the chain recorded no key hash never matches.
bool member_key_hash_matches(const tree::UnitView& view, const UserId& account, const core::AccountPublicKeys& keys) {
  auto recorded = view.state.member_keys.find(account);
  return recorded != view.state.member_keys.end() && recorded->second == core::account_keys_hash(keys);
}

std::vector<UserId> app_key_accounts(const tree::UnitView& view) {
  std::vector<UserId> accounts;
  for (const auto& record : view.folder_info.pseudo_members) {
    if (record.kind == "app" && chain_bound_keys(view, record) && !holds(accounts, record.id)) {
      accounts.push_back(record.id);
    }
  }
  return accounts;
}

// Accounts with a writer of device scope that is not tied to a folder. Such a writer marks a
// person, which is why is_revocable_pseudo_member turns these accounts down.
std::vector<UserId> person_accounts(const tree::UnitView& view) {
  std::vector<UserId> accounts;
  for (const auto& [key, entry] : view.state.writers) {
    if (entry.scope == core::kDeviceScope && !entry.folder_id && !holds(accounts, key.first)) {
      accounts.push_back(key.first);
    }
  }
  return accounts;
}

// The server's record is just the starting point. The account must also be a viewer in the chain,
// not the owner, without a device writer and not pinned as a contact, so a record that labels a
// real person a link or app key cannot get that person removed.
bool is_revocable_pseudo_member(const tree::UnitView& view, const Pinned& pinned, const UserId& account,
                                std::string_view kind) {
  const auto& records = view.folder_info.pseudo_members;
  const bool recorded = std::any_of(records.begin(), records.end(), [&](const wire::PseudoMemberInfo& record) {
    return record.id == account && record.kind == kind && chain_bound_keys(view, record).has_value();
  });
  if (!recorded) return false;
  auto member = view.state.members.find(account);
  if (member == view.state.members.end() || member->second != core::Role::Viewer) return false;
  if (account == view.state.owner) return false;
  if (holds(person_accounts(view), account)) return false;
  return !pinned(account);
}

namespace {

// The kind the state and the folder record show a member as, when it is a
// revocable pseudo member of one.
std::optional<std::string> shown_pseudo_kind(const tree::UnitView& view, const UserId& account) {
  // Contact pins are left out on purpose here: the question is what the state and the record show,
  // not whether this device would agree to a removal.
  const Pinned none = [](const UserId&) { return false; };
  for (const auto& record : view.folder_info.pseudo_members) {
    if (record.id == account && is_revocable_pseudo_member(view, none, account, record.kind)) return record.kind;
  }
  return std::nullopt;
}

}  // namespace

void pin_member_kinds(PseudoMemberPins& pins, const tree::UnitView& view, const std::set<PseudoMemberClaim>& listed) {
  for (const auto& [account, role] : view.state.members) {
    if (pins.contains(account)) continue;
    auto kind = shown_pseudo_kind(view, account);
    if (!kind) {
      // No sign of a pseudo member, so the account is pinned as a person. Pins are not
      // overwritten, so a later record that calls it a link or app key changes nothing.
      pins.emplace(account, false);
    } else if (listed.contains(PseudoMemberClaim(account, *kind))) {
      // Pinned as a pseudo member just when the separate listing agrees with the folder record.
      // When it does not, no pin is made and the member is looked at again next time.
      pins.emplace(account, true);
    }
  }
}

asio::awaitable<void> pin_members_seen(ActionContext& context, const tree::UnitView& view) {
  bool links = false;
  bool app_keys = false;
  for (const auto& [account, role] : view.state.members) {
    if (context.account.pseudo_member_pins.contains(account)) continue;
    auto kind = shown_pseudo_kind(view, account);
    // The listings are requested just when an unpinned member needs one, so once the members are
    // pinned this makes no request. A nullopt kind equals neither string.
    links = links || kind == "link";
    app_keys = app_keys || kind == "app";
  }
  std::set<PseudoMemberClaim> listed;
  const tree::FolderId folder = view.state.folder_id;
  if (links) {
    // A failed listing is not reported. Its members then stay unpinned, and a later call can
    // settle them.
    if (auto found = co_await context.api.list_links(folder)) {
      for (const auto& link : *found) {
        if (link.kind == "folder") listed.emplace(link.link_id, "link");
      }
    }
  }
  if (app_keys) {
    if (auto found = co_await context.api.list_app_keys(folder)) {
      for (const auto& key : *found) listed.emplace(key.app_key_id, "app");
    }
  }
  pin_member_kinds(context.account.pseudo_member_pins, view, listed);
}

// Checks all claims before returning a single change, so one bad claim yields an error and no
// partial plan. Ids that are no longer in the chain are skipped, which lets the same revocations
// be offered again after they were applied.
ClientResult<RevocationPlan> plan_server_revocations(const tree::UnitView& view,
                                                     const std::vector<core::ByteArray<16>>& revoked_writers,
                                                     const std::vector<PseudoMemberClaim>& revoked_members,
                                                     const Pinned& pinned) {
  std::vector<core::WriterKey> revoke;
  const std::vector<UserId> app_keys = app_key_accounts(view);
  for (const auto& writer_id : revoked_writers) {
    for (const auto& [key, entry] : view.state.writers) {
      if (key.second != writer_id || holds(revoke, key)) continue;
      // Server claims may revoke just a writer of an app key, tied to this folder. A device writer
      // that turns up under the claimed id fails the whole plan.
      const bool app_key_writer = entry.scope != core::kDeviceScope && entry.folder_id &&
                                  *entry.folder_id == view.state.folder_id && holds(app_keys, key.first);
      if (!app_key_writer) return failed(integrity_error(kWriterNotAppKeyText));
      revoke.push_back(key);
    }
  }
  std::vector<UserId> remove;
  for (const auto& [account, kind] : revoked_members) {
    if (!view.state.members.contains(account) || holds(remove, account)) continue;
    if (!is_revocable_pseudo_member(view, pinned, account, kind)) return failed(integrity_error(kMemberNotPseudoText));
    remove.push_back(account);
  }
  RevocationPlan plan;
  // Writer revocations come before member removals. An app key with a writer and a member gives
  // two changes, in that order.
  for (const auto& [user, writer] : revoke) plan.emplace_back(core::RevokeWriter{user, writer});
  for (const auto& account : remove) plan.emplace_back(core::RemoveMember{account});
  return plan;
}

// Returns whether the plan held any change, which reconcile_links uses to decide on a rotation.
// Accounts in named pass the pin test but still go through the plan's checks, so naming a person
// does not remove them as a pseudo member.
asio::awaitable<ClientResult<bool>> apply_server_revocations(ActionContext& context, tree::FolderId folder,
                                                             std::vector<core::ByteArray<16>> revoked_writers,
                                                             std::vector<PseudoMemberClaim> revoked_members,
                                                             const std::set<UserId>& named) {
  std::set<UserId> pinned_accounts;
  for (const auto& [user, pin] : context.account.pins) pinned_accounts.insert(user);
  const Pinned pinned = [&pinned_accounts](const UserId& user) { return pinned_accounts.contains(user); };
  auto view = co_await cached_folder(context, folder);
  if (!view) co_return failed(std::move(view.error()));
  // A member this device first saw as a person, or never saw confirmed as a
  // pseudo member, is not taken out as one on the server's word alone: that
  // claim is refused and nothing is signed for it. A member no longer in
  // the chain is left to the plan, which skips it.
  std::erase_if(revoked_members, [&context, &named, &view](const PseudoMemberClaim& claim) {
    if (named.contains(claim.first) || !(*view)->state.members.contains(claim.first)) return false;
    auto seen = context.account.pseudo_member_pins.find(claim.first);
    if (seen != context.account.pseudo_member_pins.end() && seen->second) return false;
    // A refused claim is logged and shown but is no error, so the other revocations still go
    // ahead.
    client::log::warn(kRevocationsTarget, "ingetrokken lid geweigerd", {{"reden", std::string(kMemberNotPseudoText)}});
    context.asker.notice(std::string(kMemberNotPseudoText));
    return true;
  });
  auto plan = plan_server_revocations(**view, revoked_writers, revoked_members, pinned);
  if (!plan) co_return failed(std::move(plan.error()));
  for (const auto& change : *plan) {
    // Each change is a commit of its own. If one fails, the earlier ones stay, and a repeat run
    // plans just what is left. The reference to change stays valid because plan outlives the loop.
    const tree::MembershipEditFn edit = [&change](const tree::UnitView&,
                                                  const tree::AccountContext&) -> ClientResult<tree::MembershipEdit> {
      return tree::MembershipEdit{std::nullopt, change};
    };
    if (auto head = co_await change_membership(context, folder, edit); !head) co_return failed(std::move(head.error()));
  }
  co_return !plan->empty();
}

// An app key can stand for two things in the chain, so each key gives a member claim and, if it
// has a writer id, a writer claim as well. The plan drops those without a counterpart.
asio::awaitable<ClientResult<bool>> apply_revoked_app_keys(ActionContext& context, tree::FolderId folder,
                                                           const std::vector<wire::AppKeyInfo>& app_keys) {
  std::vector<core::ByteArray<16>> writers;
  std::vector<PseudoMemberClaim> members;
  for (const auto& key : app_keys) {
    if (key.writer_id) writers.push_back(*key.writer_id);
  }
  for (const auto& key : app_keys) members.emplace_back(key.app_key_id, "app");
  co_return co_await apply_server_revocations(context, folder, std::move(writers), std::move(members));
}

asio::awaitable<ClientResult<void>> reconcile_app_keys(ActionContext& context, tree::FolderId folder) {
  auto owner = co_await is_folder_owner(context, folder);
  if (!owner) co_return failed(std::move(owner.error()));
  if (!*owner) co_return ClientResult<void>{};
  auto listed = co_await context.api.list_app_keys(folder);
  if (!listed) {
    auto error = client_error_from_api(std::move(listed.error()));
    // A server without app keys has none to revoke, so this one error counts as success;
    // stop_sharing and the writer sync would otherwise fail on it.
    if (const auto* api = error.get<ClientError::Api>(); api != nullptr && api->kind == "not_supported") {
      co_return ClientResult<void>{};
    }
    co_return failed(std::move(error));
  }
  std::vector<wire::AppKeyInfo> revoked;
  for (auto& key : *listed) {
    if (key.revoked) revoked.push_back(std::move(key));
  }
  auto applied = co_await apply_revoked_app_keys(context, folder, revoked);
  if (!applied) co_return failed(std::move(applied.error()));
  co_return ClientResult<void>{};
}

}  // namespace lockwren::client::actions
