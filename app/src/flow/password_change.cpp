/*
 * Changes the account password in two halves with a wait for the second factor between them. The
 * first half rewraps the account secret under the new password, opens a challenge with the server
 * and parks all that the second half needs in a shared, mutex-guarded session. The second half
 * takes that session out, answers the challenge, sends the change and then rewrites the local
 * profile. The server goes first and the profile follows, so a refused change leaves the profile
 * on the old password. A session serves one attempt: once taken it is not put back, whatever the
 * outcome.
 */
#include <lockwren/app/password_change.hpp>

#include <algorithm>

#include <boost/asio/thread_pool.hpp>

#include <lockwren/app/login_steps.hpp>
#include <lockwren/app/rules.hpp>
#include <lockwren/client/account/login.hpp>
#include <lockwren/client/account/password_change.hpp>
#include <lockwren/client/account/profile_access.hpp>
#include <lockwren/client/account/recovery_steps.hpp>
#include <lockwren/client/account/session_renewal.hpp>
#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/client/wire/json_writer.hpp>

namespace lockwren::app {

namespace {

namespace account = client::account;
using account::FfiError;

tl::unexpected<FlowError> flow_failure(const account::AccountFailure& failure) {
  return tl::unexpected(FlowError(account::ffi_error_from_account(failure)));
}

tl::unexpected<FfiError> ffi_failure(const account::AccountFailure& failure) {
  return tl::unexpected(account::ffi_error_from_account(failure));
}

// Carries the current auth key beside the new one, so that a single request both proves the old
// password and brings the parameters, key and wrapped secret of the new.
core::SecretString change_body(const PasswordChangeSession& session) {
  core::SecretString body;
  client::wire::JsonWriter out(body);
  out.begin_object();
  out.key("auth_key");
  client::wire::serialize_base64url(out, session.current_auth_key.view());
  out.key("kdf_params");
  client::wire::serialize_base64url(out, session.new_kdf_params);
  out.key("new_auth_key");
  client::wire::serialize_base64url(out, session.new_auth_key.view());
  out.key("wrapped_account_secret");
  client::wire::serialize_base64url(out, session.new_wrapped_account_secret);
  out.end_object();
  return body;
}

// After a lost reply: whether the server already holds the new parameters,
// which it takes only together with the new password.
boost::asio::awaitable<bool> change_landed(const PasswordChangeSession& session) {
  // A prelogin that fails counts as not landed, so the caller then reports the transport error it
  // already had.
  auto prelogin = co_await account::post_prelogin(session.api, session.email);
  co_return prelogin && prelogin->kdf_params == session.new_kdf_params;
}

}  // namespace

boost::asio::awaitable<tl::expected<void, FlowError>> prepare_password_change(boost::asio::thread_pool& pool,
                                                                              std::filesystem::path data_dir,
                                                                              PendingPasswordChange& change) {
  // Both passwords must have been entered; otherwise the step is refused before a file or the
  // network is touched.
  if (!change.current_password || !change.new_password) co_return tl::unexpected(FlowError::Kind::not_now);
  // Copies, because the originals stay in the pending change while these two are moved into the
  // rewrap.
  core::SecretString current = *change.current_password;
  core::SecretString next = *change.new_password;
  auto dir = account::require_absolute_path(data_dir);
  if (!dir) co_return tl::unexpected(FlowError(dir.error()));
  // Tested before the profile is loaded and the key work starts, so a short password costs
  // neither.
  if (!password_long_enough(core::text_of(next))) {
    co_return tl::unexpected(FlowError(FfiError(FfiError::Kind::password_too_short)));
  }
  auto profile = account::load_profile_or_login_hint(*dir);
  if (!profile) co_return flow_failure(profile.error());
  // Needs the current password as well: it unlocks the profile, and the old auth key and
  // key-encryption key that come out go into the session below.
  auto rewrap = co_await account::rewrap_password_on_pool(pool, *profile, std::move(current), std::move(next));
  if (!rewrap) co_return flow_failure(rewrap.error());
  auto challenge = co_await account::start_reauthentication(*profile, rewrap->unlocked.secrets, rewrap->unlocked.kek,
                                                            *dir);
  if (!challenge) co_return flow_failure(challenge.error());
  // The second half can only answer with a TOTP code, so an account without that factor stops
  // here, before a session is parked.
  if (std::ranges::find(challenge->factors, client::api::SecondFactorKind::totp) == challenge->factors.end()) {
    co_return tl::unexpected(FlowError::Kind::passkey_account);
  }
  auto prepared = std::make_shared<PreparedPasswordChange>();
  prepared->factors = challenge->factors;
  PasswordChangeSession session;
  session.api = challenge->client;
  // From here on values are moved out of the challenge and the rewrap, so neither is complete any
  // more; the factors were copied just before.
  session.challenge_token = std::move(challenge->challenge_token);
  session.data_dir = *dir;
  session.email = profile->email;
  session.new_kdf_params = std::move(rewrap->kdf_params);
  session.new_wrapped_account_secret = std::move(rewrap->wrapped_account_secret);
  session.new_auth_key = std::move(rewrap->new_auth_key);
  session.new_kek = std::move(rewrap->new_kek);
  session.user_id = profile->user_id;
  session.writer_id = profile->writer_id;
  session.current_kek = std::move(rewrap->unlocked.kek);
  session.current_auth_key = std::move(rewrap->old_auth_key);
  prepared->session = std::move(session);
  // Published as the last step: each failure above leaves the earlier value of change.prepared
  // untouched.
  change.prepared = std::move(prepared);
  co_return tl::expected<void, FlowError>{};
}

boost::asio::awaitable<tl::expected<core::Key32, FfiError>> complete_password_change(
    std::shared_ptr<PreparedPasswordChange> prepared, std::string code) {
  const WipeOnExit wipe_code{code};
  std::optional<PasswordChangeSession> taken;
  {
    // The lock covers just the swap and is released before the network calls. Since taken starts
    // out empty, the swap also empties the shared session, and of two calls at the same time one
    // finds nothing.
    co_await prepared->mutex.lock();
    auto guard = prepared->mutex.adopt();
    taken.swap(prepared->session);
  }
  if (!taken) co_return tl::unexpected(FfiError(FfiError::Kind::not_logged_in));
  PasswordChangeSession& session = *taken;
  client::api::SecondFactorAnswer answer = client::api::TotpCode{core::SecretString(code)};
  auto stepped = co_await account::reauthenticate(session.api, session.challenge_token, std::move(answer));
  if (!stepped) co_return ffi_failure(stepped.error());

  auto sent = co_await session.api->send_secret_request(client::api::Method::post, "/api/v1/auth/password/change",
                                                        change_body(session));
  if (!sent) {
    client::api::ApiError error = std::move(sent.error());
    // The second factor has passed by this point, so this answer is reported as a wrong password.
    if (error.server_kind() == "unauthorized") {
      co_return ffi_failure(
          account::account_error_with_api_source(account::AccountError::Kind::wrong_password, std::move(error)));
    }
    bool landed = false;
    // Only a lost reply leaves the outcome open. An answer from the server settles it, and then
    // landed stays false and the error is returned.
    if (error.transport() != nullptr) landed = co_await change_landed(session);
    if (!landed) {
      co_return ffi_failure(account::account_error_from_api(std::move(error)));
    }
  }

  // Reached after a plain success or a change found to have landed. The current key goes along
  // with the new parameters, wrapped secret and new key.
  auto replaced = account::replace_profile_locked(session.data_dir, session.user_id, session.writer_id,
                                                  session.current_kek, session.new_kdf_params,
                                                  session.new_wrapped_account_secret, session.new_kek);
  if (!replaced) co_return ffi_failure(replaced.error());
  co_return session.new_kek;
}

}  // namespace lockwren::app
