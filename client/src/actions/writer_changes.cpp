/*
 * Brings the writers registered in a folder's chain in line with the members' devices.
 * sync_folder_writers reloads the folder, checks that this device is still listed, has
 * plan_writer_sync work out which writers to add and revoke, trims that plan and passes it to
 * apply_writer_changes. That commits the changes one by one and, where the plan asks for it, ends
 * with reconcile_after_writer_changes, which settles app keys and links and rotates the folder
 * key.
 */
#include <algorithm>
#include <set>

#include <lockwren/client/actions/link.hpp>
#include <lockwren/client/actions/share.hpp>
#include <lockwren/client/pins.hpp>
#include <lockwren/client/tree/writer_checks.hpp>
#include <lockwren/client/wire/uuid.hpp>

namespace lockwren::client::actions {

namespace asio = boost::asio;

namespace {

tl::unexpected<ClientError> failed(ClientError error) { return tl::unexpected(std::move(error)); }

std::optional<core::AccountPublicKeys> trusted_keys(const tree::AccountContext& account, const UserId& user) {
  return known_account_keys(account.account_secret, account.user_id, account.pins, user);
}

// Revoked writers count as known, so a device that was taken out is not registered again from its
// old certificate.
bool known_writer(const core::FolderState& state, const core::WriterKey& key) {
  return state.writers.contains(key) || state.revoked_writers.contains(key);
}

}  // namespace

// Returns whether the reconciliation ran, not whether anything changed. A failure leaves the
// changes before it committed; the next plan starts from the chain as it then stands.
asio::awaitable<ClientResult<bool>> apply_writer_changes(ActionContext& context, tree::FolderId folder,
                                                         const WriterChanges& changes, bool skip) {
  for (const auto& cert : changes.add) {
    const tree::MembershipEditFn edit = [&cert](const tree::UnitView&,
                                                const tree::AccountContext&) -> ClientResult<tree::MembershipEdit> {
      return tree::MembershipEdit{std::nullopt, core::RegisterWriter{cert}};
    };
    if (auto head = co_await change_membership(context, folder, edit); !head) co_return failed(std::move(head.error()));
  }
  for (const core::WriterKey& key : changes.revoke) {
    const tree::MembershipEditFn edit = [key](const tree::UnitView&,
                                              const tree::AccountContext&) -> ClientResult<tree::MembershipEdit> {
      return tree::MembershipEdit{std::nullopt, core::RevokeWriter{key.first, key.second}};
    };
    if (auto head = co_await change_membership(context, folder, edit); !head) co_return failed(std::move(head.error()));
  }
  // For example, an owner's plan with two additions and no revocations reconciles just if a
  // rotation was pending, while one revocation is enough by itself. Setting skip leaves the
  // reconciliation to the caller.
  const bool run = changes.reconcile && !skip && (!changes.revoke.empty() || changes.reconcile_without_revocations);
  if (!run) co_return false;
  if (auto reconciled = co_await reconcile_after_writer_changes(context, folder); !reconciled) {
    co_return failed(std::move(reconciled.error()));
  }
  co_return true;
}

asio::awaitable<ClientResult<void>> reconcile_after_writer_changes(ActionContext& context, tree::FolderId folder) {
  auto view = co_await cached_folder(context, folder);
  if (!view) co_return failed(std::move(view.error()));
  for (const auto& member : (*view)->folder_info.members) {
    // Stops before any revocation or rotation while an account that was closed is still a member
    // in the chain. The user has to remove it explicitly; the server's deleted flag does not
    // remove anyone.
    if (member.deleted && (*view)->state.members.contains(member.user_id)) {
      co_return failed(refused_error("Verwijder eerst het opgeheven lid " + wire::format_uuid(member.user_id) +
                                     " met `lockwren share remove`."));
    }
  }
  if (auto keys = co_await reconcile_app_keys(context, folder); !keys) co_return keys;
  // No links are named, so just expired ones are deleted, but the rotation is forced: a revoked
  // writer's device may still hold the folder key.
  co_return co_await reconcile_links(context, folder, {}, true);
}

// An empty optional means this account may not write here and there is nothing to sync; it differs
// from a plan without changes. An owner plans for all listed members, another writer just for its
// own devices and the certificates in given.
asio::awaitable<ClientResult<std::optional<WriterChanges>>> plan_writer_sync(ActionContext& context,
                                                                             tree::FolderId folder,
                                                                             std::vector<core::WriterCert> given) {
  auto view = co_await cached_folder(context, folder);
  if (!view) co_return failed(std::move(view.error()));
  const UserId me = context.account.user_id;
  auto role = (*view)->state.members.find(me);
  if (role == (*view)->state.members.end() || role->second == core::Role::Viewer) {
    co_return std::optional<WriterChanges>{};
  }
  const bool owner = role->second == core::Role::Owner;
  if (auto writer = co_await ensure_writer(context, folder); !writer) co_return failed(std::move(writer.error()));
  // Fetched again because ensure_writer may have changed the folder, so the plan must not rest on
  // the view read above.
  auto cached = folder_load_error(context.folders, folder);
  if (!cached) co_return failed(std::move(cached.error()));
  const tree::UnitView& state = **cached;

  WriterChanges changes;
  changes.add = std::move(given);
  if (owner) {
    for (const auto& member : state.folder_info.members) {
      if (member.user_id == me) continue;
      auto role_of = state.state.members.find(member.user_id);
      if (role_of == state.state.members.end() || role_of->second == core::Role::Viewer) continue;
      auto keys = trusted_keys(context.account, member.user_id);
      // Without trusted keys a certificate cannot be checked, so the member's devices are passed
      // over and the plan goes on. sync_folder_writers reports this as skipped.
      if (!keys) continue;
      for (const auto& device : member.devices) {
        if (device.revoked) continue;
        auto cert = core::decode_writer_cert(device.writer_cert);
        // The ids inside the certificate must equal those of the record around it, or one member's
        // valid certificate could be offered under another device.
        if (!cert || cert->user_id != member.user_id || cert->writer_id != device.writer_id) continue;
        if (!core::check_writer_cert(*cert, *keys)) continue;
        changes.add.push_back(std::move(*cert));
      }
    }
  }
  // Applies to the given certificates as well, so neither source can register a writer twice or
  // bring back a revoked one.
  std::erase_if(changes.add, [&](const core::WriterCert& cert) {
    return known_writer(state.state, {cert.user_id, cert.writer_id});
  });
  for (const auto& member : state.folder_info.members) {
    if (!owner && member.user_id != me) continue;
    for (const auto& device : member.devices) {
      const core::WriterKey key{member.user_id, device.writer_id};
      // A revoked device that is no writer in the chain needs no change, so running the plan again
      // after it was applied adds nothing here.
      if (device.revoked && state.state.writers.contains(key)) changes.revoke.push_back(key);
    }
  }
  changes.reconcile = owner;
  // A pending rotation makes the owner reconcile even when no device was revoked.
  changes.reconcile_without_revocations = owner && rotation_pending(state);
  co_return std::optional<WriterChanges>(std::move(changes));
}

asio::awaitable<ClientResult<WriterSyncReport>> sync_folder_writers(ActionContext& context, tree::FolderId folder) {
  // Starts from a reload and not from the cache, so that the plan compares devices with the latest
  // state.
  auto fresh = co_await reload_folder(context, folder);
  if (!fresh) co_return failed(std::move(fresh.error()));
  auto role = (*fresh)->state.members.find(context.account.user_id);
  if (role == (*fresh)->state.members.end() || role->second == core::Role::Viewer) co_return WriterSyncReport{};

  // The device list is checked before this device registers as a writer, so
  // a list without the running device leaves the chain untouched.
  auto devices = co_await context.api.list_devices();
  if (!devices) co_return failed(client_error_from_api(std::move(devices.error())));
  std::set<core::ByteArray<16>> listed;
  for (const auto& device : *devices) listed.insert(device.writer_id);
  if (!listed.contains(context.account.writer_id)) co_return failed(integrity_error(kDeviceNotListedText));

  auto planned = co_await plan_writer_sync(context, folder, {});
  if (!planned) co_return failed(std::move(planned.error()));
  if (!*planned) co_return WriterSyncReport{};
  WriterChanges changes = std::move(**planned);

  auto cached = folder_load_error(context.folders, folder);
  if (!cached) co_return failed(std::move(cached.error()));
  const tree::UnitView& view = **cached;
  const UserId me = context.account.user_id;
  for (const auto& [key, entry] : view.state.writers) {
    // Adds this account's own writers whose device is missing from its device list altogether,
    // which the plan cannot see because it goes by devices marked revoked. Writers tied to a
    // folder are left alone, since they are not devices.
    if (key.first != me || entry.folder_id || listed.contains(key.second)) continue;
    // The plan may hold this writer already, and a second revocation of it would be one commit too
    // many.
    if (std::find(changes.revoke.begin(), changes.revoke.end(), key) == changes.revoke.end()) {
      changes.revoke.push_back(key);
    }
  }

  const std::size_t offered = changes.add.size();
  // The plan accepts keys that are known; registering a writer here also takes a confirmed pin.
  // With three certificates offered and one from an unconfirmed member, two remain and skipped
  // becomes true.
  std::erase_if(changes.add, [&](const core::WriterCert& cert) {
    auto pin = context.account.pins.find(cert.user_id);
    return pin == context.account.pins.end() || !pin->second.confirmed;
  });
  bool skipped = changes.add.size() != offered;
  if (view.state.owner == me) {
    for (const auto& member : view.folder_info.members) {
      if (member.user_id == me) continue;
      auto role = view.state.members.find(member.user_id);
      if (role == view.state.members.end() || role->second != core::Role::Writer) continue;
      // Members without trusted keys had their devices dropped inside the plan, so the count above
      // misses them. They matter just when they have a live device the chain has not seen yet.
      if (trusted_keys(context.account, member.user_id)) continue;
      skipped = skipped || std::any_of(member.devices.begin(), member.devices.end(), [&](const wire::DeviceInfo& d) {
                  return !d.revoked && !known_writer(view.state, {member.user_id, d.writer_id});
                });
    }
  }

  // The counts are taken from the trimmed plan before it is applied, but the report is returned
  // just when applying succeeds.
  WriterSyncReport report{changes.revoke.size(), changes.add.size(), true, skipped};
  auto applied = co_await apply_writer_changes(context, folder, changes, false);
  if (!applied) co_return failed(std::move(applied.error()));
  co_return report;
}

}  // namespace lockwren::client::actions
