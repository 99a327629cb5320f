/*
 * Takes a user who lost the password from a recovery code to a new enrollment. The state in
 * PendingRecovery moves from started to confirmed to finished, and each step accepts only the
 * state the step before it left behind. Starting proves knowledge of the code to the server,
 * confirming answers the second factor and fetches the wrapped secret, and completing wraps the
 * account secret under the new password. The later two steps hold the pending mutex throughout, so
 * calls on the same recovery run one after another.
 */
#include <lockwren/client/account/recovery.hpp>

#include <lockwren/client/account/profile_store.hpp>
#include <lockwren/client/account/recovery_steps.hpp>
#include <lockwren/client/blocking.hpp>
#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/client/wire/json_writer.hpp>
#include <lockwren/core/labels.hpp>

#include <boost/asio/thread_pool.hpp>

namespace lockwren::client::account {

namespace {

using api::Method;
using Kind = AccountError::Kind;

tl::unexpected<AccountFailure> fail(AccountFailure failure) { return tl::unexpected(std::move(failure)); }
tl::unexpected<AccountFailure> fail(AccountError error) {
  return tl::unexpected(describe_account_error(std::move(error)));
}

// The confirmation and the completion fail in the facade's terms.
tl::unexpected<FfiError> to_ffi(const AccountFailure& failure) {
  return tl::unexpected(ffi_error_from_account(failure));
}
tl::unexpected<FfiError> to_ffi(AccountError error) { return to_ffi(describe_account_error(std::move(error))); }

bool eight_digits(std::string_view code) {
  // Counts bytes and accepts ASCII digits only: "12345678" passes, while "1234567" and "1234 678"
  // do not.
  return code.size() == 8 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Opens the account secret with the recovery code and wraps it again under the new password. It
// touches no pending state and sends nothing, which lets complete_recovery run it on a worker
// thread.
AccountResult<RecoveryRewrap> rewrap_account_secret_after_recovery(const core::RecoveryCode& recovery_secret,
                                                                   core::ByteView wrapped_recovery_secret,
                                                                   const UserId& user_id, std::string_view password) {
  auto secret = core::open_recovery_wrap(wrapped_recovery_secret, user_id, recovery_secret);
  if (!secret) return fail(account_protocol_error("secret_unopened"));
  auto wrap = wrap_for_new_password(*secret, user_id, password, core::system_random());
  if (!wrap) return fail(std::move(wrap.error()));
  RecoveryRewrap out;
  out.wrapped_account_secret = std::move(wrap->wrapped_account_secret);
  out.kdf_params = std::move(wrap->kdf_params);
  out.auth_key = std::move(wrap->auth_key);
  out.kek = std::move(wrap->kek);
  // Moved only now, because the new wrap above was made from it.
  out.account_secret = std::move(*secret);
  out.recovery_secret = recovery_secret;
  return out;
}

boost::asio::awaitable<AccountResult<PendingRecovery>> start_recovery(std::string server, std::string email,
                                                                      core::SecretString recovery_code) {
  // A code that does not decode is refused before anything is sent; white space around a pasted
  // code is dropped first.
  auto recovery = core::decode_recovery_code(trim_unicode_space(core::text_of(recovery_code)));
  if (!recovery) co_return fail(Kind::recovery_refused);
  auto client = api_client_for_server(server);
  if (!client) co_return fail(std::move(client.error()));
  const std::string address = normalise_email(email);
  // The body carries a key derived from the recovery code, hence the secret string instead of a
  // plain one.
  core::SecretString body;
  wire::JsonWriter out(body);
  out.begin_object();
  out.key("email");
  out.string(address);
  out.key("recovery_auth");
  wire::serialize_base64url(out, core::recovery_auth_key(*recovery).view());
  out.end_object();
  auto started = co_await client->api->request_secret_json<wire::recovery_start::R>(
      Method::post, "/api/v1/recovery/start", std::move(body));
  // Unlike the later steps, "unauthorized" here reads as an expired login.
  if (!started) co_return fail(account_error_from_api(std::move(started.error())));
  auto pending = std::make_shared<PendingRecoveryData>();
  RecoveryStarted state;
  state.api = client->api;
  state.server = client->address;
  state.email = address;
  state.recovery_token = std::move(started->recovery_token);
  state.recovery_secret = std::move(*recovery);
  // The pending object is filled only after the server agreed, so a failed start leaves nothing to
  // continue.
  pending->state = std::move(state);
  co_return pending;
}

// Sends the second factor and moves the state from started to confirmed. A refusal by the server
// keeps the started state, so another code can be tried. Once the server has accepted one, this
// step cannot be repeated.
boost::asio::awaitable<tl::expected<void, FfiError>> confirm_recovery(api::RecoveryAnswer answer,
                                                                      PendingRecovery pending) {
  co_await pending->mutex.lock();
  // The guard lives to the end of the coroutine, so the mutex also stays held while the requests
  // are awaited.
  auto guard = pending->mutex.adopt();
  // Points into the variant, so it is valid only until pending->state is assigned.
  auto* started = std::get_if<RecoveryStarted>(&pending->state);
  if (!started) co_return to_ffi(Kind::not_logged_in);
  if (started->second_factor_accepted) co_return to_ffi(Kind::recovery_refused);
  if (auto* mail = std::get_if<api::EmailCode>(&answer)) {
    trim_code(mail->code);
    // A mistyped mail code is caught here without a request; a TOTP code is only trimmed and left
    // for the server to judge.
    if (!eight_digits(core::text_of(mail->code))) co_return to_ffi(Kind::wrong_code);
  } else if (auto* totp = std::get_if<api::TotpCode>(&answer)) {
    trim_code(totp->code);
  }
  auto reply = co_await started->api->request_secret_json<wire::RecoverySecondFactorResponse>(
      Method::post, "/api/v1/recovery/second-factor",
      api::recovery_second_factor_body(answer, core::text_of(started->recovery_token)));
  if (!reply) co_return to_ffi(recovery_error_from_api(std::move(reply.error())));
  // Set before the checks below: if one of them fails, the next call gets recovery_refused instead
  // of sending a second answer.
  started->second_factor_accepted = true;
  // The wrap must open with the typed code: proof that the code is this account's.
  if (!core::open_recovery_wrap(reply->wrapped_recovery_secret, reply->user_id, started->recovery_secret)) {
    co_return to_ffi(account_protocol_error("secret_unopened"));
  }
  auto client = api_client_for_server(started->server);
  if (!client) co_return to_ffi(std::move(client.error()));
  auto copied = check_recovery_secret(started->recovery_secret);
  if (!copied) co_return to_ffi(std::move(copied.error()));
  RecoveryConfirmed confirmed;
  confirmed.api = client->api;
  confirmed.server = client->address;
  confirmed.email = started->email;
  confirmed.wrapped_recovery_secret = std::move(reply->wrapped_recovery_secret);
  confirmed.reset_token = std::move(reply->reset_token);
  confirmed.user_id = reply->user_id;
  confirmed.recovery_secret = std::move(*copied);
  // Destroys the started state, and with it what started points at; everything needed from it has
  // been taken over above.
  pending->state = std::move(confirmed);
  co_return tl::expected<void, FfiError>{};
}

// Sets the new password and returns the enrollment that follows from it. The cheap checks come
// first, then the key derivation on the pool, then the request, so a short password or an occupied
// directory costs neither work nor the reset token.
boost::asio::awaitable<tl::expected<PendingEnrollment, FfiError>> complete_recovery(boost::asio::thread_pool& pool,
                                                                                    std::filesystem::path data_dir,
                                                                                    core::SecretString new_password,
                                                                                    PendingRecovery pending) {
  if (auto absolute = require_absolute_path(data_dir); !absolute) co_return tl::unexpected(std::move(absolute.error()));
  co_await pending->mutex.lock();
  auto guard = pending->mutex.adopt();
  auto* confirmed = std::get_if<RecoveryConfirmed>(&pending->state);
  if (!confirmed) co_return to_ffi(Kind::not_logged_in);
  if (confirmed->completion_accepted) co_return to_ffi(Kind::recovery_refused);
  if (count_chars(new_password) < kMinPasswordChars) co_return to_ffi(Kind::password_too_short);
  auto existing = read_profile(data_dir);
  if (!existing) co_return to_ffi(account_error_from_profile(std::move(existing.error())));
  // Any profile already in this directory stops the recovery, whichever account it belongs to.
  if (*existing) co_return to_ffi(Kind::other_account);

  // Shared so that copies of the work function do not each copy the password.
  auto password = std::make_shared<core::SecretString>(std::move(new_password));
  // The inputs are captured by value, so the worker thread does not reach into the pending state.
  auto work = [password, recovery = confirmed->recovery_secret, wrapped = confirmed->wrapped_recovery_secret,
               user = confirmed->user_id] {
    return rewrap_account_secret_after_recovery(recovery, wrapped, user, *password);
  };
  auto done = co_await run_blocking(pool, work);
  // The outer result tells whether the work ran at all, the inner one whether the rewrap
  // succeeded.
  if (!done) co_return to_ffi(account_protocol_error("kdf_unusable"));
  if (!*done) co_return to_ffi(std::move(done->error()));
  RecoveryRewrap& rewrap = **done;

  core::SecretString body;
  wire::JsonWriter out(body);
  out.begin_object();
  out.key("auth_key");
  wire::serialize_base64url(out, rewrap.auth_key.view());
  out.key("kdf_params");
  wire::serialize_base64url(out, rewrap.kdf_params);
  out.key("reset_token");
  out.string(core::text_of(confirmed->reset_token));
  out.key("wrapped_account_secret");
  wire::serialize_base64url(out, rewrap.wrapped_account_secret);
  out.end_object();
  auto reply = co_await confirmed->api->request_secret_json<wire::recovery_complete::R>(
      Method::post, "/api/v1/recovery/complete", std::move(body));
  if (!reply) co_return to_ffi(recovery_error_from_api(std::move(reply.error())));
  // From here the server has the new password data. A later failure leaves this flag set, and a
  // repeated call is refused without a request.
  confirmed->completion_accepted = true;
  auto client = api_client_for_server(confirmed->server);
  if (!client) co_return to_ffi(std::move(client.error()));

  EnrollmentState state;
  state.api = client->api;
  state.server = client->address;
  state.email = confirmed->email;
  state.kdf_params = rewrap.kdf_params;
  state.enrollment_token = std::move(reply->enrollment_token);
  state.user_id = confirmed->user_id;
  // These keys must be the ones from this rewrap, as they match the wrapped secret the server has
  // just accepted.
  state.kek = rewrap.kek;
  state.account_secret = rewrap.account_secret;
  state.recovery_secret = rewrap.recovery_secret;
  state.from_recovery = true;
  // Comes after the last use of confirmed, which this assignment destroys.
  pending->state = RecoveryFinished{};
  co_return new_pending_enrollment(std::move(state));
}

}  // namespace lockwren::client::account
