/*
 * Wraps an unchanged account secret under a new password: the synchronous step unlocks with the
 * old password and wraps with the new one, and the coroutine runs that step on a thread pool, away
 * from the awaiting thread.
 */
#include <lockwren/client/account/password_change.hpp>

#include <lockwren/client/blocking.hpp>

#include <boost/asio/thread_pool.hpp>

namespace lockwren::client::account {

// The profile is only read, so the new parameters, wrapped secret and keys take effect only when
// the caller applies the result.
AccountResult<PasswordRewrap> rewrap_account_secret_for_password(const Profile& profile, std::string_view old_password,
                                                                 std::string_view new_password) {
  auto opened = unlock_account_secret(profile, old_password);
  if (!opened) return tl::unexpected(account_error_with_source(std::move(opened.error())));
  // Reads account_secret in place, so it has to run before opened->unlocked is moved into out.
  auto wrap = wrap_for_new_password(opened->unlocked.account_secret, profile.user_id, new_password,
                                    core::system_random());
  if (!wrap) return tl::unexpected(std::move(wrap.error()));
  PasswordRewrap out;
  out.unlocked = std::move(opened->unlocked);
  out.old_auth_key = std::move(opened->auth_key);
  out.kdf_params = std::move(wrap->kdf_params);
  out.wrapped_account_secret = std::move(wrap->wrapped_account_secret);
  out.new_auth_key = std::move(wrap->auth_key);
  out.new_kek = std::move(wrap->kek);
  return out;
}

// Taken by value, the profile and passwords live in the coroutine frame across suspension; pool is
// a reference and must outlive the call.
boost::asio::awaitable<AccountResult<PasswordRewrap>> rewrap_password_on_pool(boost::asio::thread_pool& pool,
                                                                              Profile profile,
                                                                              core::SecretString old_password,
                                                                              core::SecretString new_password) {
  struct Passwords {
    core::SecretString old_password;
    core::SecretString new_password;
  };
  // Copies of the closure share this one holder, so the wipe after the rewrap clears the same text
  // whichever copy runs.
  auto passwords = std::make_shared<Passwords>();
  passwords->old_password = std::move(old_password);
  passwords->new_password = std::move(new_password);
  auto work = [passwords, profile = std::move(profile)] {
    auto rewrap = rewrap_account_secret_for_password(profile, passwords->old_password, passwords->new_password);
    wipe_text(passwords->old_password);
    wipe_text(passwords->new_password);
    return rewrap;
  };
  auto done = co_await run_blocking(pool, work);
  // Covers a job that delivered no result; a failed unlock or wrap arrives as the error inside
  // *done.
  if (!done) co_return tl::unexpected(account_protocol_error("kdf_unusable"));
  co_return std::move(*done);
}

}  // namespace lockwren::client::account
