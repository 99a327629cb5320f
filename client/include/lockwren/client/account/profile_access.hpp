#pragma once
// The account's view of the profile store: the stored profile or the hint to
// log in, and the profile re-keyed after this device changed the password.
// Both block on file work (and replace_profile_locked on the profile lock):
// asynchronous callers run them on the blocking pool.
#include <filesystem>
#include <string_view>

#include <lockwren/client/account/account_error.hpp>
#include <lockwren/client/account/profile.hpp>
#include <lockwren/core/bytes.hpp>

namespace lockwren::client::account {

inline constexpr std::string_view kNotLoggedInHintText =
    "Je bent niet ingelogd; gebruik `lockwren login --email <adres>`.";
inline constexpr std::string_view kProfileReplacedByOtherLoginText =
    "Het profiel is intussen vervangen door een andere login; log opnieuw in met je nieuwe wachtwoord.";

// The stored profile; profile "profile_missing" with the login hint when
// there is none, account_error_from_profile for a read failure.
AccountResult<Profile> load_profile_or_login_hint(const std::filesystem::path& dir);

// Under the profile lock: the stored profile must still be this user's and
// this device's (other_account otherwise, nothing written); its sealed part
// opened with the old key, its kdf_params and wrapped_account_secret replaced
// and the sealed part sealed again under the new key.
AccountResult<void> replace_profile_locked(const std::filesystem::path& dir, const ProfileId& user_id,
                                           const ProfileId& writer_id, const core::Key32& old_kek,
                                           core::ByteView kdf_params, core::ByteView wrapped_account_secret,
                                           const core::Key32& new_kek);

}  // namespace lockwren::client::account
