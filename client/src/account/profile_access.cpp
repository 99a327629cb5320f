/*
 * Loads the stored profile for callers that cannot go on without one, and moves it to a new key.
 * Store errors leave here as account failures. The replacement takes the profile lock before it
 * loads, so the file it checks, opens and rewrites is the one that stands while the lock is held.
 */
#include <lockwren/client/account/profile_access.hpp>

#include <lockwren/client/account/profile_store.hpp>

namespace lockwren::client::account {

AccountResult<Profile> load_profile_or_login_hint(const std::filesystem::path& dir) {
  auto read = read_profile(dir);
  if (!read) return tl::unexpected(account_error_from_profile(std::move(read.error())));
  // The outer layer carries a read error; the optional inside it is empty when there is no profile
  // file, which becomes the login hint.
  if (!*read) {
    return tl::unexpected(AccountFailure{AccountError::profile("profile_missing"),
                                         ClientError::Refused{std::string(kNotLoggedInHintText)}});
  }
  return std::move(**read);
}

AccountResult<void> replace_profile_locked(const std::filesystem::path& dir, const ProfileId& user_id,
                                           const ProfileId& writer_id, const core::Key32& old_kek,
                                           core::ByteView kdf_params, core::ByteView wrapped_account_secret,
                                           const core::Key32& new_kek) {
  auto lock = lock_profile_blocking(dir);
  if (!lock) return tl::unexpected(account_error_from_profile(std::move(lock.error())));
  auto profile = load_profile_or_login_hint(dir);
  if (!profile) return tl::unexpected(std::move(profile.error()));
  // Checked under the lock and before the old key is tried: a login that replaced the profile
  // meanwhile must not have its wrapped secret overwritten.
  if (profile->user_id != user_id || profile->writer_id != writer_id) {
    return tl::unexpected(AccountFailure{AccountError::Kind::other_account,
                                         ClientError::Refused{std::string(kProfileReplacedByOtherLoginText)}});
  }
  auto secrets = open_profile_secrets(*profile, old_kek);
  if (!secrets) return tl::unexpected(account_error_from_profile(std::move(secrets.error())));
  profile->kdf_params.assign(kdf_params.begin(), kdf_params.end());
  profile->wrapped_account_secret.assign(wrapped_account_secret.begin(), wrapped_account_secret.end());
  // Only this step touches the file, so a failure above leaves the old profile usable with
  // old_kek.
  if (auto written = write_profile(dir, *profile, new_kek, *secrets); !written) {
    return tl::unexpected(account_error_from_profile(std::move(written.error())));
  }
  return {};
}

}  // namespace lockwren::client::account
