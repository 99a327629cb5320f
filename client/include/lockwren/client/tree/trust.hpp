#pragma once
// Trust in a folder's owner or key sharer: only through a confirmed pin of
// the same key, or after the user compared the fingerprint and confirmed it.
#include <lockwren/client/tree/member_keys.hpp>

namespace lockwren::client::tree {

inline constexpr std::string_view kNotTrustedText = "Niet vertrouwd; er is niets gewijzigd.";
inline constexpr std::string_view kFingerprintMismatchText =
    "De opgegeven vingerafdruk komt niet overeen met die van de eigenaar; er is niets gewijzigd.";
inline constexpr std::string_view kUnknownSharerText = "De deler van de mapsleutel is onbekend.";

// Settles trust in keys by their fingerprint: asks, compares the given text,
// or defers with NotTrusted. Writes nothing.
ClientResult<void> confirm_fingerprint(NoticeSink& sink, const UserId& user_id, const core::AccountPublicKeys& keys,
                                       const OwnerConfirmation& mode);

// The sharer needs keys in the trusted map and a confirmed pin of them, or a
// confirmation now, after which it is pinned as confirmed.
ClientResult<void> check_key_sharer(NoticeSink& sink, Pins& pins, const UserId& sharer, const KeyMap& trusted,
                                    const OwnerConfirmation& mode);

// Whether typed and expected are equal once every white-space character is
// removed, the typed one not empty.
bool codes_match(std::string_view typed, std::string_view expected);

}  // namespace lockwren::client::tree
