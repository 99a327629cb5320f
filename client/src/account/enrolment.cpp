/*
 * Creates an account from an invitation and logs this device in to it. accept_invitation looks the
 * invitation up, makes the keys and registers them; start_totp then fetches an authenticator
 * registration, and finish_totp_enrollment sends the code with a new device certificate and hands
 * over to complete_login. The steps share a PendingEnrollment, whose mutex the last two lock and
 * whose optional state is emptied once the enrolment is spent. Because an answer can get lost
 * after the server has acted, a refusal is checked against the server's prelogin parameters before
 * it is reported.
 */
#include <lockwren/client/account/enrolment.hpp>

#include <lockwren/client/account/profile_store.hpp>
#include <lockwren/client/blocking.hpp>
#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/client/wire/json_writer.hpp>

#include <boost/asio/thread_pool.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace lockwren::client::account {

namespace {

using api::Method;

tl::unexpected<AccountFailure> fail(AccountFailure failure) { return tl::unexpected(std::move(failure)); }
tl::unexpected<AccountFailure> fail(AccountError error) {
  return tl::unexpected(describe_account_error(std::move(error)));
}

// No answer, an unreadable one or a failure on the server's side: the
// request may have landed.
bool answer_lost(const api::ApiError& error) {
  if (error.transport()) return true;
  const auto* server = error.server();
  // A status of 503 counts as lost, so the request may be sent again; a 404 is a definite answer.
  return server && server->status >= 500;
}

core::SecretString one_member_body(std::string_view name, std::string_view value) {
  core::SecretString body;
  wire::JsonWriter out(body);
  out.begin_object();
  out.key(name);
  out.string(value);
  out.end_object();
  return body;
}

// Of the secrets only derived or wrapped forms go out: the auth key, the recovery auth value and
// the two wraps. The KEK, the account secret and the recovery code itself are not in the body.
// Members are written in alphabetical order.
core::SecretString accept_body(const EnrollmentKeys& keys, const core::Key32& recovery_auth, std::string_view token) {
  core::SecretString body;
  wire::JsonWriter out(body);
  out.begin_object();
  out.key("account_public_keys");
  wire::serialize_base64url(out, keys.account_public_keys);
  out.key("auth_key");
  wire::serialize_base64url(out, keys.auth_key.view());
  out.key("kdf_params");
  wire::serialize_base64url(out, keys.kdf_params);
  out.key("recovery_auth");
  wire::serialize_base64url(out, recovery_auth.view());
  out.key("token");
  out.string(token);
  out.key("wrapped_account_secret");
  wire::serialize_base64url(out, keys.wrapped_account_secret);
  out.key("wrapped_recovery_secret");
  wire::serialize_base64url(out, keys.wrapped_recovery_secret);
  out.end_object();
  return body;
}

}  // namespace

std::string normalise_email(std::string_view email) {
  const std::string_view trimmed = trim_unicode_space(email);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(trimmed.data(), static_cast<std::int32_t>(trimmed.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

PendingEnrollment new_pending_enrollment(EnrollmentState state) {
  auto pending = std::make_shared<PendingEnrollmentData>();
  // The tag and the printed code are taken before the state is moved in. Both are also kept
  // outside the optional state, so they are still there after it has been emptied.
  state.check_tag = recovery_check_tag(state.account_secret, state.recovery_secret);
  pending->recovery_code = core::recovery_code_text(state.recovery_secret);
  pending->check_tag = state.check_tag;
  pending->state = std::move(state);
  return pending;
}

// The token travels in the request body and not in the path. A "not_found" answer becomes
// invalid_invitation.
boost::asio::awaitable<AccountResult<wire::InvitationInfo>> lookup_invitation(std::string server,
                                                                              core::SecretString token) {
  auto client = api_client_for_server(server);
  if (!client) co_return fail(std::move(client.error()));
  core::SecretString body = one_member_body("token", core::text_of(token));
  auto info = co_await client->api->request_secret_json<wire::InvitationInfo>(
      Method::post, "/api/v1/invitations/lookup", std::move(body));
  if (!info) co_return fail(invitation_error_from_api(std::move(info.error())));
  co_return std::move(*info);
}

// Cheap checks come first: the token's form, the invitation itself and the password length all
// have to pass before the slow key derivation starts. The lookup cannot be left out, since it
// supplies the user id that the wraps and public keys are bound to.
boost::asio::awaitable<AccountResult<PendingEnrollment>> accept_invitation(boost::asio::thread_pool& pool,
                                                                           std::string server, core::SecretString link,
                                                                           core::SecretString password) {
  auto token = token_from_invitation_link(core::text_of(link));
  if (!token) co_return fail(std::move(token.error()));
  auto invitation = co_await lookup_invitation(server, *token);
  if (!invitation) co_return fail(std::move(invitation.error()));
  if (count_chars(password) < kMinPasswordChars) co_return fail(AccountError::Kind::password_too_short);
  auto client = api_client_for_server(server);
  if (!client) co_return fail(std::move(client.error()));

  // Shared ownership lets copies of the work function use one password in memory instead of each
  // holding its own.
  auto owned = std::make_shared<core::SecretString>(std::move(password));
  const UserId user_id = invitation->user_id;
  auto work = [owned, user_id] { return prepare_enrollment_keys(user_id, *owned, core::system_random()); };
  auto prepared = co_await run_blocking(pool, work);
  // There are two layers of failure: the outer one is the pool run itself, the inner one what
  // prepare_enrollment_keys returned.
  if (!prepared) co_return fail(account_protocol_error("kdf_unusable"));
  if (!*prepared) co_return fail(std::move(prepared->error()));
  EnrollmentKeys& keys = **prepared;

  const core::SecretString body = accept_body(keys, core::recovery_auth_key(keys.recovery_secret),
                                              core::text_of(*token));
  // The keys stay while the answer is lost: the same request goes again, so
  // no account is left on the server whose secret nobody holds.
  api::ApiResult<wire::invitations_accept::R> accepted = tl::unexpected(api::ApiError(api::ApiError::Transport{}));
  for (int attempt = 0; attempt < kAcceptAttempts; ++attempt) {
    // Each attempt sends a copy, because the request takes its body over and the next attempt
    // needs the same bytes. Success or a definite refusal ends the loop.
    accepted = co_await client->api->request_secret_json<wire::invitations_accept::R>(
        Method::post, "/api/v1/invitations/accept", core::SecretString(body));
    if (accepted || !answer_lost(accepted.error())) break;
  }
  if (!accepted) co_return fail(invitation_error_from_api(std::move(accepted.error())));

  EnrollmentState state;
  state.api = client->api;
  state.server = client->address;
  state.email = normalise_email(invitation->email);
  state.kdf_params = keys.kdf_params;
  state.enrollment_token = std::move(accepted->enrollment_token);
  state.user_id = user_id;
  // Kept so that finish_totp_enrollment can open the server's record without asking for the
  // password or deriving the keys again.
  state.kek = keys.kek;
  state.account_secret = keys.account_secret;
  state.recovery_secret = keys.recovery_secret;
  co_return new_pending_enrollment(std::move(state));
}

namespace {

// Whether the server's parameters for the state's address are the state's:
// then the account exists with this enrolment's keys.
boost::asio::awaitable<AccountResult<bool>> prelogin_for_enrollment(const EnrollmentState& state) {
  auto pre = co_await post_prelogin(state.api, state.email);
  if (!pre) co_return fail(account_error_from_api(std::move(pre.error())));
  // The parameters contain a random 16-byte salt made for this enrolment, so equality identifies
  // this account and not just the same settings.
  co_return pre->kdf_params == state.kdf_params;
}

// An "unauthorized" to the enrolment token: finished already, or refused.
boost::asio::awaitable<AccountFailure> refused_enrollment(std::optional<EnrollmentState>& state) {
  // Set by finish_totp_enrollment after a lost answer. Only then can the account exist already, so
  // only then is the server asked.
  if (state->completion_uncertain) {
    auto landed = co_await prelogin_for_enrollment(*state);
    if (!landed) co_return std::move(landed.error());
    if (*landed) {
      state.reset();
      co_return describe_account_error(AccountError::Kind::enrollment_spent);
    }
  }
  // The state stays in place here, unlike in the spent case above.
  co_return describe_account_error(state->from_recovery ? AccountError::Kind::recovery_refused
                                                        : AccountError::Kind::invalid_invitation);
}

}  // namespace

boost::asio::awaitable<AccountResult<core::SecretString>> start_totp(PendingEnrollment pending) {
  // The lock is held across the requests below, so a second start or finish on the same handle
  // waits and then sees the state this call left behind.
  co_await pending->mutex.lock();
  auto guard = pending->mutex.adopt();
  auto& state = pending->state;
  if (!state) co_return fail(AccountError::Kind::enrollment_spent);
  auto started = co_await state->api->request_secret_json<wire::TotpEnrollStart>(
      Method::post, "/api/v1/enroll/totp/start", one_member_body("enrollment_token", state->enrollment_token));
  if (!started) {
    if (started.error().server_kind() == "unauthorized") {
      AccountFailure refusal = co_await refused_enrollment(state);
      co_return tl::unexpected(std::move(refusal));
    }
    co_return fail(account_error_from_api(std::move(started.error())));
  }
  AuthenticatorEnrollment authenticator;
  authenticator.registration_token = std::move(started->registration_token);
  // Replaces an earlier registration, so a code from a previously shown secret no longer goes with
  // the token that finish_totp_enrollment sends.
  state->authenticator = std::move(authenticator);
  co_return std::move(started->otpauth_uri);
}

boost::asio::awaitable<AccountResult<LoginOutcome>> finish_totp_enrollment(PendingEnrollment pending, std::string code,
                                                                           std::string device_name,
                                                                           std::filesystem::path data_dir,
                                                                           RootFolderArgs args) {
  co_await pending->mutex.lock();
  auto guard = pending->mutex.adopt();
  auto& state = pending->state;
  if (!state) co_return fail(AccountError::Kind::enrollment_spent);
  // This system belongs to an account already: nothing is sent.
  if (auto read = read_profile(data_dir); !read) {
    co_return fail(account_error_from_profile(std::move(read.error())));
  } else if (*read) {
    co_return fail(AccountError::Kind::other_account);
  }
  // Without a registration (a new-secret request failed) no code can be right.
  if (!state->authenticator) co_return fail(AccountError::Kind::wrong_code);
  // Made anew for each attempt, so the certificate in the body and the writer passed to
  // complete_login must come from the same call.
  auto writer = new_device_writer(state->account_secret, state->user_id);
  if (!writer) co_return fail(std::move(writer.error()));

  core::SecretString body;
  wire::JsonWriter out(body);
  out.begin_object();
  out.key("code");
  out.string(trim_unicode_space(code));
  out.key("device");
  out.begin_object();
  out.key("name");
  out.string(device_name);
  out.key("writer_cert");
  wire::serialize_base64url(out, writer->cert_bytes);
  out.end_object();
  out.key("enrollment_token");
  out.string(core::text_of(state->enrollment_token));
  out.key("name");
  out.string(kAuthenticatorName);
  out.key("registration_token");
  out.string(core::text_of(state->authenticator->registration_token));
  out.end_object();
  auto session = co_await state->api->request_secret_json<wire::SessionResponse>(
      Method::post, "/api/v1/enroll/totp/finish", std::move(body));
  if (!session) {
    // A refusal after a lost answer may be the spent token of an account
    // that was made: the server's parameters for the address tell.
    if (session.error().server_kind() == "unauthorized") {
      auto landed = co_await prelogin_for_enrollment(*state);
      if (!landed) co_return fail(std::move(landed.error()));
      if (*landed) {
        state.reset();
        co_return fail(AccountError::Kind::enrollment_spent);
      }
      // Drops the registration after a refused code: until start_totp has stored a new one,
      // another attempt ends at the wrong_code check above and sends nothing.
      state->authenticator.reset();
      co_return fail(login_error_from_api(std::move(session.error())));
    }
    // Remembered for refused_enrollment: a later "unauthorized" may then mean that this request
    // did go through.
    if (answer_lost(session.error())) state->completion_uncertain = true;
    co_return fail(account_error_from_api(std::move(session.error())));
  }

  // The account the server now holds must be the one prepared here.
  EnrollmentState done = std::move(*state);
  // Moving the value out leaves the optional filled, so it is emptied explicitly. From here each
  // further call on this handle ends in enrollment_spent, even if the check below fails.
  state.reset();
  // Uses the parameters and KEK from this enrolment, so a record with other parameters, another
  // wrap or foreign public keys is refused before complete_login runs.
  auto opened = open_server_account_secret(session->account, done.kdf_params, done.kek);
  if (!opened) co_return fail(std::move(opened.error()));
  guard.release();
  co_return co_await complete_login(done.api, std::move(data_dir), done.server, done.email, std::move(*opened),
                                    std::move(*writer), done.kdf_params, done.kek, std::move(*session),
                                    std::move(args));
}

}  // namespace lockwren::client::account
