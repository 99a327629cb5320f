/*
 * Builds the rows of a folder's member list by starting from the members in the chain state and
 * adding what the local pins and the server's folder record say about each. A member the server
 * leaves out still gets a row, while one that appears in the server's record alone gets none.
 */
#include <lockwren/client/actions/share.hpp>
#include <lockwren/client/pins.hpp>

namespace lockwren::client::actions {

namespace asio = boost::asio;

asio::awaitable<ClientResult<std::vector<MemberRow>>> list_members(ActionContext& context, tree::FolderId folder) {
  if (auto view = co_await cached_folder(context, folder); !view) co_return tl::unexpected(std::move(view.error()));
  const tree::AccountContext& account = context.account;
  const core::AccountPublicKeys own_keys = own_account_keys(account.account_secret, account.user_id);
  auto cached = folder_load_error(context.folders, folder);
  if (!cached) co_return tl::unexpected(std::move(cached.error()));
  const tree::UnitView& view = **cached;
  const Pinned pinned = [&account](const UserId& user) { return account.pins.contains(user); };

  std::vector<MemberRow> rows;
  for (const auto& [id, role] : view.state.members) {
    MemberRow row;
    row.account_id = id;
    row.this_account = id == account.user_id;
    row.owner = id == view.state.owner;
    // The owner counts as an editor too, since just the viewer role is excluded.
    row.editor = role != core::Role::Viewer;
    const Pin* pin = nullptr;
    if (auto it = account.pins.find(id); it != account.pins.end()) pin = &it->second;
    const wire::MemberInfo* record = nullptr;
    for (const auto& member : view.folder_info.members) {
      if (member.user_id == id) {
        record = &member;
        break;
      }
    }
    row.pseudo_member = !row.this_account && (is_revocable_pseudo_member(view, pinned, id, "link") ||
                                              is_revocable_pseudo_member(view, pinned, id, "app"));
    // This account's keys come from its own secret, others' from the pins, so a fingerprint is
    // never made from keys the server sent.
    const std::optional<core::AccountPublicKeys> keys = row.this_account ? std::optional(own_keys)
                                                                         : pinned_keys(account.pins, id);
    if (pin != nullptr && pin->email) row.pinned_email = *pin->email;
    if (keys) row.fingerprint = core::account_fingerprint(*keys);
    // A confirmed pin is not enough: its keys must also hash to what the chain recorded, so a
    // member whose chain keys differ from the pinned ones shows as unverified.
    row.verified = row.this_account ||
                   (pin != nullptr && pin->confirmed && keys && member_key_hash_matches(view, id, *keys));
    if (record != nullptr && record->email && !record->email->empty() && !row.this_account && !row.pseudo_member) {
      row.server_email = *record->email;
    }
    row.deleted = record != nullptr && record->deleted;
    rows.push_back(std::move(row));
  }
  co_return rows;
}

}  // namespace lockwren::client::actions
