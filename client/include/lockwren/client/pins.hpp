#pragma once
// Account key pins: other accounts' public keys are trusted on first use and
// pinned under their user id with their fingerprint; a later sighting must
// match the pin. The pins live in the login profile; these operations work on
// the in-memory map the caller holds.
#include <lockwren/client/account/profile.hpp>
#include <lockwren/client/tree/load_errors.hpp>
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/folder_state.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lockwren::core {
struct AccountSecret;
}

namespace lockwren::client {

using UserId = core::ByteArray<16>;

using Pins = std::map<UserId, Pin>;

// A folder's invitation link as this device first saw it: the file it points
// to (none for a link to the folder) and its expiry then. The server can
// neither re-point a pinned link nor make it due by moving its expiry.
struct LinkPin {
  std::optional<core::ByteArray<16>> node;
  std::optional<std::int64_t> expires_ms;
  bool operator==(const LinkPin&) const = default;
};
using LinkPins = std::map<core::ByteArray<16>, LinkPin>;  // by link id

// Whether this device first saw a folder member as a pseudo member (a link
// or an app key) rather than as a person; a later claim cannot turn one into
// the other.
using PseudoMemberPins = std::map<UserId, bool>;

// Pins keys under user_id, replacing a previous pin; without an e-mail the
// previous pin's e-mail stays. Confirmed when asked or when an e-mail is given.
void pin_account_keys(Pins& pins, const UserId& user_id, const core::AccountPublicKeys& keys,
                      std::optional<std::string> email, bool confirmed);

enum class PinCheck : std::uint8_t { Known, ToPin };

// KeyChanged (named by the pin's e-mail) when the keys are another user's or
// differ from the pin and accept_change is off; ToPin for no pin or an
// accepted change; Known for the pinned keys.
ClientResult<PinCheck> check_pinned_key(const Pins& pins, const UserId& user_id, const core::AccountPublicKeys& keys,
                                        bool accept_change);

// check_pinned_key, then pins (unconfirmed unless an e-mail is given) when due;
// true when a pin was made now.
ClientResult<bool> check_and_pin_keys(Pins& pins, bool accept_new_key, const UserId& user_id,
                                      const core::AccountPublicKeys& keys, std::optional<std::string> email);

// The pinned keys of user_id, when the pin decodes to keys of that same user.
std::optional<core::AccountPublicKeys> pinned_keys(const Pins& pins, const UserId& user_id);

// This account's own keys, derived by the core from its account secret.
core::AccountPublicKeys own_account_keys(const core::AccountSecret& secret, const UserId& user_id);

// Own keys for the own id, else the pinned keys of that user.
std::optional<core::AccountPublicKeys> known_account_keys(const core::AccountSecret& secret, const UserId& own_id,
                                                          const Pins& pins, const UserId& user_id);

inline constexpr std::string_view kRootFolderNotOwnText =
    "De server biedt als wortelmap een map aan die niet alleen van jou is (geweest); er is niets "
    "gewijzigd.";

// A root folder must be this account's alone: one member, the user, who owns
// it, and never another member before. ever_shared is the chain's record of
// a member ever added.
ClientResult<void> check_root_folder_is_own(const core::FolderState& state, bool ever_shared, const UserId& user_id);

}  // namespace lockwren::client
