#pragma once
// The key work of a password change on this device: the profile opened with
// the old password, and the same account secret sealed under fresh
// parameters and the new password's key. The account's keys do not change.
// What is sent to the server (the old and new auth keys, the new parameters
// and the new wrap) comes from here; once the server took it, the profile is
// re-keyed with replace_profile_locked.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <lockwren/client/account/login.hpp>

namespace boost::asio {
class thread_pool;
}

namespace lockwren::client::account {

struct PasswordRewrap {
  UnlockedProfile unlocked;  // opened with the old password
  core::Key32 old_auth_key;
  core::Bytes kdf_params;  // fresh, 59-byte encoding
  core::Bytes wrapped_account_secret;
  core::Key32 new_auth_key;
  core::Key32 new_kek;
};

// Blocks: two Argon2id derivations. A wrong old password is wrong_password,
// unreadable parameters or sealed part profile "profile_damaged" (nothing is
// drawn then); protocol "kdf_unusable" when the new keys cannot be derived.
AccountResult<PasswordRewrap> rewrap_account_secret_for_password(const Profile& profile, std::string_view old_password,
                                                                 std::string_view new_password);

// The same as one job on the blocking pool; the job wipes both passwords.
boost::asio::awaitable<AccountResult<PasswordRewrap>> rewrap_password_on_pool(boost::asio::thread_pool& pool,
                                                                              Profile profile,
                                                                              core::SecretString old_password,
                                                                              core::SecretString new_password);

}  // namespace lockwren::client::account
