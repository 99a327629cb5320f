/*
 * Keeps the public keys seen for an account and judges later keys against them. check_pinned_key
 * compares without writing; check_and_pin_keys runs it first and hands unseen or accepted keys to
 * pin_account_keys, which replaces the whole entry. Lookups decode the stored payload back into
 * keys, while the account's own keys are derived from its secret and not read from the pins.
 */
#include <lockwren/client/pins.hpp>

#include <lockwren/core/account_secret.hpp>

#include <chrono>

namespace lockwren::client {
namespace {

wire::DateTime now() {
  using namespace std::chrono;
  return wire::DateTime::from_unix_millis(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::optional<std::string> pin_email(const Pins& pins, const UserId& user_id) {
  auto it = pins.find(user_id);
  return it == pins.end() ? std::nullopt : it->second.email;
}

}  // namespace

void pin_account_keys(Pins& pins, const UserId& user_id, const core::AccountPublicKeys& keys,
                      std::optional<std::string> email, bool confirmed) {
  Pin pin;
  pin.account_public_keys = core::account_public_keys_payload(keys);
  pin.fingerprint = core::account_fingerprint(keys);
  // An email given here counts as confirmation even when confirmed is false; one carried over from
  // the old pin does not.
  pin.confirmed = confirmed || email.has_value();
  // The old pin is read before the assignment below replaces it, so its email survives a key
  // change.
  pin.email = email ? std::move(email) : pin_email(pins, user_id);
  pin.first_seen = now();
  pins[user_id] = std::move(pin);
}

ClientResult<PinCheck> check_pinned_key(const Pins& pins, const UserId& user_id, const core::AccountPublicKeys& keys,
                                        bool accept_change) {
  // Keys that name another user are refused even with accept_change.
  if (keys.user_id != user_id) {
    return tl::unexpected(key_changed_error(user_id, pin_email(pins, user_id)));
  }
  auto it = pins.find(user_id);
  if (it == pins.end()) return PinCheck::ToPin;
  if (it->second.account_public_keys == core::account_public_keys_payload(keys)) {
    return PinCheck::Known;
  }
  if (accept_change) return PinCheck::ToPin;
  return tl::unexpected(key_changed_error(user_id, it->second.email));
}

ClientResult<bool> check_and_pin_keys(Pins& pins, bool accept_new_key, const UserId& user_id,
                                      const core::AccountPublicKeys& keys, std::optional<std::string> email) {
  auto check = check_pinned_key(pins, user_id, keys, accept_new_key);
  if (!check) return tl::unexpected(std::move(check.error()));
  // Known keys leave the pin as it was: a new email is not stored and confirmed does not rise.
  if (*check == PinCheck::Known) return false;
  pin_account_keys(pins, user_id, keys, std::move(email), false);
  return true;
}

std::optional<core::AccountPublicKeys> pinned_keys(const Pins& pins, const UserId& user_id) {
  auto it = pins.find(user_id);
  if (it == pins.end()) return std::nullopt;
  auto keys = core::decode_account_public_keys(it->second.account_public_keys);
  // A payload that does not decode, or decodes to another user, counts as no pin.
  if (!keys || keys->user_id != user_id) return std::nullopt;
  return *keys;
}

core::AccountPublicKeys own_account_keys(const core::AccountSecret& secret, const UserId& user_id) {
  return core::account_keys_from_secret(secret, user_id);
}

std::optional<core::AccountPublicKeys> known_account_keys(const core::AccountSecret& secret, const UserId& own_id,
                                                          const Pins& pins, const UserId& user_id) {
  if (user_id == own_id) return own_account_keys(secret, own_id);
  return pinned_keys(pins, user_id);
}

ClientResult<void> check_root_folder_is_own(const core::FolderState& state, bool ever_shared, const UserId& user_id) {
  // ever_shared is needed beside the member list, since a folder shared once can be back to one
  // member.
  if (state.members.size() != 1 || !state.members.contains(user_id) || state.owner != user_id || ever_shared) {
    return tl::unexpected(integrity_error(kRootFolderNotOwnText));
  }
  return {};
}

}  // namespace lockwren::client
