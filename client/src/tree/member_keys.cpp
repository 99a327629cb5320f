/*
 * Turns the key records of a folder into maps by user id and combines them with the pins and the
 * caller's own keys. member_keys_map collects what the folder record lists, and member_pin_pass
 * compares that with the pins and returns the users whose changed key was accepted. That set then
 * goes into trusted_key_map and trusted_keys_of_user, which leave out the old pins of those users.
 */
#include <lockwren/client/tree/member_keys.hpp>

namespace lockwren::client::tree {
namespace {

// Adds keys under id; false when id holds other keys already.
bool add_keys(KeyMap& map, const UserId& id, const core::AccountPublicKeys& keys) {
  // emplace does not overwrite, so the first keys stay and a repeat of the same keys is accepted.
  auto [it, added] = map.emplace(id, keys);
  return added || it->second == keys;
}

// Bytes that do not decode give an integrity error; keys that name another user, or differ from
// those already entered for this one, give a key-changed error.
ClientResult<void> add_member(KeyMap& map, const UserId& id, const core::Bytes& payload) {
  auto keys = core::decode_account_public_keys(payload);
  if (!keys) return tl::unexpected(integrity_error(kBadMemberKeysText));
  if (keys->user_id != id || !add_keys(map, id, *keys)) {
    return tl::unexpected(key_changed_error(id, std::nullopt));
  }
  return {};
}

}  // namespace

ClientResult<KeyMap> member_keys_map(const wire::FolderInfo& folder) {
  KeyMap map;
  for (const wire::MemberInfo& member : folder.members) {
    if (auto added = add_member(map, member.user_id, member.account_public_keys); !added) {
      return tl::unexpected(std::move(added.error()));
    }
  }
  // A user may be in both lists: equal keys pass, while different ones fail the whole map.
  for (const wire::ChainKey& key : folder.chain_keys) {
    if (auto added = add_member(map, key.user_id, key.account_public_keys); !added) {
      return tl::unexpected(std::move(added.error()));
    }
  }
  return map;
}

ClientResult<KeyMap> pseudo_member_keys_map(const wire::FolderInfo& folder) {
  KeyMap map;
  for (const wire::PseudoMemberInfo& pseudo : folder.pseudo_members) {
    auto keys = core::decode_account_public_keys(pseudo.account_public_keys);
    if (!keys || keys->user_id != pseudo.id || !add_keys(map, pseudo.id, *keys)) {
      // A conflict between two records is an integrity error here as well, not a key change as for
      // members.
      return tl::unexpected(integrity_error(kBadPseudoMemberKeysText));
    }
  }
  return map;
}

// Compares without pinning: the pins are read only, and the accepted changes come back as a set of
// ids for the caller to act on.
ClientResult<UserSet> member_pin_pass(const Pins& pins, const KeyMap& member_keys, const UserId& own_id,
                                      bool accept_key_changes) {
  UserSet changed;
  for (const auto& [id, keys] : member_keys) {
    if (id == own_id) continue;
    auto check = check_pinned_key(pins, id, keys, false);
    if (check) continue;
    // The flag covers a changed key and nothing else; any other error ends the pass even when
    // changes are accepted.
    if (check.error().get<ClientError::KeyChanged>() && accept_key_changes) {
      changed.insert(id);
      continue;
    }
    return tl::unexpected(std::move(check.error()));
  }
  return changed;
}

core::AccountPublicKeys member_account_keys_entry(const AccountContext& account) {
  return own_account_keys(account.account_secret, account.user_id);
}

// Later layers overwrite earlier ones: listed keys, then pins, then the owner's keys, then the
// caller's own. With key A listed and key B pinned, a user gets B, but gets A when the change was
// accepted. Pinned users that the folder does not list are added too.
KeyMap trusted_key_map(const KeyMap& member_keys, const Pins& pins, const UserSet& changed,
                       const core::AccountPublicKeys& owner_keys, const UserId& own_id,
                       const core::AccountPublicKeys& own_keys) {
  KeyMap map = member_keys;
  for (const auto& [id, pin] : pins) {
    if (changed.contains(id)) continue;
    if (auto keys = pinned_keys(pins, id)) map[id] = *keys;
  }
  map[owner_keys.user_id] = owner_keys;
  map[own_id] = own_keys;
  return map;
}

std::vector<core::AccountPublicKeys> trusted_keys_of_user(const AccountContext& account, const Pins& pins,
                                                          const UserSet& changed, const UserId& user_id) {
  std::vector<core::AccountPublicKeys> out;
  if (user_id == account.user_id) out.push_back(member_account_keys_entry(account));
  // The old pin of a user with an accepted change is left out; otherwise it would be compared with
  // the chain beside the new key.
  if (changed.contains(user_id)) return out;
  if (auto keys = pinned_keys(pins, user_id)) out.push_back(*keys);
  return out;
}

}  // namespace lockwren::client::tree
