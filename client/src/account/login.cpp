/*
 * Logs a device in to an account in two steps. start_login derives keys from the password, sends
 * the auth key and returns a PendingLogin, whose form records whether this device has no profile,
 * one that the password opened, or one that must be re-keyed. login_second_factor sends the second
 * factor and follows that form to a session, which is written to the profile under the profile
 * lock. All paths that get a session stored end in ensure_root_folder, which finds or makes the
 * root folder and then saves the pins and heads learned on the way.
 */
#include <lockwren/client/account/login.hpp>

#include <lockwren/client/account/profile_reload.hpp>
#include <lockwren/client/account/profile_store.hpp>
#include <lockwren/client/blocking.hpp>
#include <lockwren/client/pins.hpp>
#include <lockwren/client/tree/chain_load.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/client/tree/load_errors.hpp>
#include <lockwren/client/tree/writer_checks.hpp>
#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/client/wire/json_writer.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/signing.hpp>

#include <boost/asio/thread_pool.hpp>

namespace lockwren::client::account {

namespace {

using api::ApiClient;
using api::Method;

tl::unexpected<AccountFailure> fail(AccountFailure failure) { return tl::unexpected(std::move(failure)); }
tl::unexpected<ClientError> fail(ClientError error) { return tl::unexpected(std::move(error)); }

// Stands in where nobody can be asked. A question ends in a refusal instead of an assumed yes, so
// a step that needs consent stops; notices are dropped.
class NoQuestions final : public tree::NoticeSink {
 public:
  ClientResult<std::string> ask(const std::string&) override {
    return tl::unexpected(ClientError(ClientError::Refused{std::string(kNoQuestionsAtLoginText)}));
  }
  void notice(const std::string&) override {}
};

// The answer as sent: a code trimmed, a WebAuthn answer as parsed.
void write_answer(wire::JsonWriter& out, const api::SecondFactorAnswer& answer) {
  if (const auto* totp = std::get_if<api::TotpCode>(&answer)) {
    out.key("totp_code");
    out.string(trim_unicode_space(core::text_of(totp->code)));
  } else {
    out.key("webauthn_response");
    wire::write_json(out, std::get<api::WebauthnResponse>(answer).response);
  }
}

// Adds a member to an object that the caller has already begun and will end.
void write_device(wire::JsonWriter& out, core::ByteView writer_cert, std::string_view name) {
  out.key("device");
  out.begin_object();
  out.key("name");
  out.string(name);
  out.key("writer_cert");
  wire::serialize_base64url(out, writer_cert);
  out.end_object();
}

// Carries no device member, unlike the body in send_second_factor: a new device makes its writer
// certificate from the account secret, and that arrives only with the reply to this request.
core::SecretString new_device_second_factor_body(const api::SecondFactorAnswer& answer, std::string_view challenge) {
  core::SecretString body;
  wire::JsonWriter out(body);
  out.begin_object();
  out.key("challenge_token");
  out.string(challenge);
  write_answer(out, answer);
  out.end_object();
  return body;
}

// The sizes are compared first because this form of std::equal reads as many bytes from b as a
// has.
bool same_bytes(core::ByteView a, core::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

ClientError refused(std::string_view text) { return ClientError::Refused{std::string(text)}; }

}  // namespace

std::shared_ptr<tree::NoticeSink> no_questions_asker() { return std::make_shared<NoQuestions>(); }

boost::asio::awaitable<api::ApiResult<wire::prelogin::R>> post_prelogin(std::shared_ptr<ApiClient> api,
                                                                        std::string email) {
  std::string body;
  wire::JsonWriter out(body);
  out.begin_object();
  out.key("email");
  out.string(email);
  out.end_object();
  co_return co_await api->request_json<wire::prelogin::R>(Method::post, "/api/v1/auth/prelogin", std::move(body));
}

// Only the auth key leaves the device: neither the password nor the kek derived with it is in the
// body. The arguments are taken by value so that the coroutine owns them while it is suspended.
boost::asio::awaitable<api::ApiResult<wire::PasswordResponse>> post_password_login(std::shared_ptr<ApiClient> api,
                                                                                   std::string email,
                                                                                   core::Key32 auth_key) {
  core::SecretString body;
  wire::JsonWriter out(body);
  out.begin_object();
  out.key("auth_key");
  wire::serialize_base64url(out, auth_key.view());
  out.key("email");
  out.string(email);
  out.end_object();
  co_return co_await api->request_secret_json<wire::PasswordResponse>(Method::post, "/api/v1/auth/password",
                                                                      std::move(body));
}

boost::asio::awaitable<AccountResult<core::PasswordKeys>> derive_login_keys(boost::asio::thread_pool& pool,
                                                                            core::SecretString password,
                                                                            core::Bytes kdf_params) {
  // The job holds the password through a shared pointer, so copying the job copies a pointer and
  // not the secret.
  auto shared = std::make_shared<core::SecretString>(std::move(password));
  auto work = [shared, kdf_params] { return derive_login_keys_now(*shared, kdf_params); };
  auto done = co_await run_blocking(pool, work);
  if (!done) co_return fail(account_protocol_error("kdf_unusable"));
  co_return std::move(*done);
}

namespace {

// The account secret opened with the key (if_shut when it does not open),
// then the sealed part.
ClientResult<UnlockedProfile> open_with_kek(const Profile& profile, const core::Key32& kek, ClientError if_shut) {
  // The account secret is tried first because it shows whether the key fits, and the caller
  // chooses what a misfit means: a wrong password when the key came from typing, a damaged profile
  // when the key was already known. Once it has opened, a failure of the sealed part is reported
  // with its own error.
  auto secret = core::open_account_secret(profile.wrapped_account_secret, profile.user_id, kek);
  if (!secret) return fail(std::move(if_shut));
  auto secrets = open_profile_secrets(profile, kek);
  if (!secrets) return fail(std::move(secrets.error()));
  UnlockedProfile unlocked;
  unlocked.secrets = std::move(*secrets);
  unlocked.account_secret = std::move(*secret);
  unlocked.kek = kek;
  unlocked.user_id = profile.user_id;
  unlocked.writer_id = profile.writer_id;
  return unlocked;
}

}  // namespace

// No password is typed on this path, so a key that doesn't open the profile is reported as damage
// and not as a wrong password.
ClientResult<UnlockedProfile> unlock_account_secret_with_kek(const Profile& profile, const core::Key32& kek) {
  return open_with_kek(profile, kek, ClientError::DamagedProfile{});
}

// Derives with the parameters stored in the profile, not those of the server, so a profile still
// opens with the password it was last sealed under after the account has moved to a newer one.
// Unreadable or unusable parameters count as damage; only a secret that stays shut counts as a
// wrong password.
ClientResult<ProfileUnlock> unlock_account_secret(const Profile& profile, std::string_view password) {
  auto params = core::decode_kdf_params(profile.kdf_params);
  if (!params) return fail(ClientError::DamagedProfile{});
  auto keys = core::derive_password_keys(core::as_bytes(password), *params);
  if (!keys) return fail(ClientError::DamagedProfile{});
  auto unlocked = open_with_kek(profile, keys->kek, ClientError::WrongPassword{});
  if (!unlocked) return fail(std::move(unlocked.error()));
  return ProfileUnlock{std::move(*unlocked), std::move(keys->auth_key)};
}

// Opens a profile with the account's former password when it has to be re-keyed. The derivation
// runs as a job on the pool, and the job works on its own copy of the profile.
boost::asio::awaitable<AccountResult<UnlockedProfile>> unlock_profile_with_password(boost::asio::thread_pool& pool,
                                                                                    Profile profile,
                                                                                    core::SecretString password) {
  auto shared = std::make_shared<core::SecretString>(std::move(password));
  auto work = [shared, profile]() -> AccountResult<UnlockedProfile> {
    auto opened = unlock_account_secret(profile, *shared);
    if (!opened) {
      // A wrong password here means the old one was mistyped, so the answer asks for the old
      // password again instead of blaming the one typed for this login.
      if (opened.error().get<ClientError::WrongPassword>()) {
        return fail(describe_account_error(AccountError::Kind::old_password_needed));
      }
      return fail(account_error_with_source(std::move(opened.error())));
    }
    return std::move(opened->unlocked);
  };
  auto done = co_await run_blocking(pool, work);
  // There are two layers of result: an empty outer one means that the job gave no answer at all,
  // while a failure found by the job itself sits inside and is passed on by the return below.
  if (!done) co_return fail(account_protocol_error("kdf_unusable"));
  co_return std::move(*done);
}

boost::asio::awaitable<AccountResult<PendingLogin>> start_login(boost::asio::thread_pool& pool, std::string server,
                                                                std::filesystem::path data_dir, std::string email,
                                                                core::SecretString password, std::string device_name) {
  auto client = api_client_for_server(server);
  if (!client) co_return fail(std::move(client.error()));
  // A profile of another login is never replaced by this one: nothing is sent.
  std::optional<Profile> stored;
  // A read has three outcomes: an error stops the login, a missing profile leaves stored empty and
  // leads to the new device form, and a profile is kept only when it belongs to this login.
  if (auto read = read_profile(data_dir); !read) {
    co_return fail(account_error_from_profile(std::move(read.error())));
  } else if (*read) {
    // The stored server is compared with client->address and not with the text passed in, because
    // client->address is also what ends up in pending.server and from there in a new profile.
    if ((*read)->email != email || (*read)->server != client->address) {
      co_return fail(AccountFailure{AccountError::Kind::other_account, refused(kProfileOfOtherAccountText)});
    }
    stored = std::move(**read);
  }
  auto pre = co_await post_prelogin(client->api, email);
  if (!pre) co_return fail(account_error_from_api(std::move(pre.error())));

  // The parameters are the account's current ones even when a profile is stored, since the auth
  // key must match what the server expects now.
  auto keys = co_await derive_login_keys(pool, std::move(password), pre->kdf_params);
  if (!keys) co_return fail(std::move(keys.error()));
  PendingLogin pending;
  // A stored profile of this account opens with the typed password's key
  // when the account's parameters are the profile's, and a password that
  // does not open it then is wrong without asking the server; otherwise the
  // typed password may be the account's newer one, and the profile is
  // re-keyed.
  bool opened = false;
  if (stored) {
    if (same_bytes(stored->kdf_params, pre->kdf_params)) {
      auto unlocked = open_with_kek(*stored, keys->kek, ClientError::WrongPassword{});
      if (!unlocked) co_return fail(account_error_with_source(std::move(unlocked.error())));
      opened = true;
      pending.form = OpenProfileForm{std::move(*stored), std::move(*unlocked)};
    } else {
      // The key just derived belongs to the account's new parameters and can't be assumed to open
      // this profile. The unlocked part therefore stays empty until the second step has the old
      // password, and the new key waits here to seal the profile again.
      pending.form = RekeyProfileForm{std::move(*stored), pre->kdf_params, std::nullopt, keys->kek};
    }
  } else {
    pending.form = NewDeviceForm{pre->kdf_params, keys->kek};
  }

  // The auth key goes to the server and is moved out; the kek has been placed in the form above
  // and stays on the device.
  core::Key32 auth_key = std::move(keys->auth_key);
  auto reply = co_await post_password_login(client->api, email, std::move(auth_key));
  if (!reply) {
    // The profile proved the password right: a refusal is the server's
    // "unauthorized" as it came.
    if (reply.error().server_kind() == "unauthorized" && !opened) {
      co_return fail(account_error_with_api_source(AccountError::Kind::wrong_password, std::move(reply.error())));
    }
    co_return fail(account_error_from_api(std::move(reply.error())));
  }
  // The rest is filled in only after the server has accepted the password, so a PendingLogin that
  // reaches the caller has a challenge token and the list of factors to choose from.
  pending.api = client->api;
  pending.data_dir = std::move(data_dir);
  pending.server = client->address;
  pending.email = std::move(email);
  pending.device_name = std::move(device_name);
  pending.challenge_token = std::move(reply->challenge_token);
  pending.factors = reply->factors;
  co_return pending;
}

// For a device that already has a writer certificate: the certificate goes along with the answer,
// and a single request yields the session. A new device needs two requests instead, as
// second_factor shows.
boost::asio::awaitable<AccountResult<wire::SessionResponse>> send_second_factor(std::shared_ptr<ApiClient> api,
                                                                                core::SecretString challenge_token,
                                                                                api::SecondFactorAnswer answer,
                                                                                core::Bytes writer_cert,
                                                                                std::string device_name) {
  core::SecretString body;
  wire::JsonWriter out(body);
  out.begin_object();
  out.key("challenge_token");
  out.string(core::text_of(challenge_token));
  write_device(out, writer_cert, device_name);
  write_answer(out, answer);
  out.end_object();
  auto reply = co_await api->request_secret_json<wire::SessionResponse>(Method::post, "/api/v1/auth/second-factor",
                                                                        std::move(body));
  if (!reply) {
    // With a known certificate in the body, "forbidden" is reported as this device being revoked.
    // It has to be picked out before the general mapping of login errors.
    if (reply.error().server_kind() == "forbidden") {
      co_return fail(describe_account_error(AccountError::Kind::device_revoked));
    }
    co_return fail(login_error_from_api(std::move(reply.error())));
  }
  co_return std::move(*reply);
}

namespace {

// The session of a re-keyed profile checked against the profile and the
// typed password, and the profile's key material replaced by the account's
// current one.
AccountResult<void> rekey_profile(RekeyProfileForm& form, const wire::SessionResponse& session) {
  // The caller must have filled form.unlocked, which is dereferenced below without a test. All
  // checks come before the first assignment, so a failure leaves the profile and its unlocked part
  // as they were.
  const wire::AccountInfo& account = session.account;
  if (account.user_id != form.profile.user_id) return fail(account_protocol_error("session_other_account"));
  // form.kek was derived from the parameters of the first step. If the account's parameters
  // changed between the two steps, that key would be stored beside parameters that don't produce
  // it.
  if (!same_bytes(account.kdf_params, form.kdf_params)) return fail(account_protocol_error("kdf_changed"));
  // Opening the server's copy with the typed password's key shows that this password belongs to
  // the account secret about to be stored.
  auto secret = core::open_account_secret(account.wrapped_account_secret, form.profile.user_id, form.kek);
  if (!secret) return fail(account_protocol_error("secret_unopened"));
  UnlockedProfile& unlocked = *form.unlocked;
  // Three sets of public keys must agree: those derived from the secret in the profile, those
  // derived from the secret just opened, and those the server states. Comparing user ids alone
  // would let a different key pair under the same id replace the one this device knows.
  const core::Bytes own_keys = core::account_public_keys_payload(
      core::account_keys_from_secret(unlocked.account_secret, unlocked.user_id));
  const core::Bytes new_keys = core::account_public_keys_payload(
      core::account_keys_from_secret(*secret, unlocked.user_id));
  if (!same_bytes(own_keys, new_keys) || !same_bytes(new_keys, account.account_public_keys)) {
    return fail(describe_account_error(AccountError::Kind::other_account));
  }
  // These four values change together. The next profile write seals with unlocked.kek, and a later
  // unlock derives that key from the stored parameters, so changing only some of them would leave
  // a profile that its password can't open.
  form.profile.kdf_params = form.kdf_params;
  form.profile.wrapped_account_secret = account.wrapped_account_secret;
  unlocked.account_secret = std::move(*secret);
  unlocked.kek = form.kek;
  return {};
}

// Follows the one form that start_login chose. A null pool means that no key derivation can be
// done here, which matters only for a re-key form that isn't unlocked yet.
boost::asio::awaitable<AccountResult<LoginOutcome>> second_factor(boost::asio::thread_pool* pool,
                                                                  api::SecondFactorAnswer answer, PendingLogin pending,
                                                                  std::optional<core::SecretString> old_password,
                                                                  RootFolderArgs args) {
  if (auto* form = std::get_if<RekeyProfileForm>(&pending.form)) {
    if (!form->unlocked) {
      // Decided before anything is sent, so the second factor isn't spent on a login that can't
      // finish without the old password.
      if (!old_password || pool == nullptr) {
        co_return fail(describe_account_error(AccountError::Kind::old_password_needed));
      }
      // The profile must be open before the request, because the request needs the writer
      // certificate from its sealed part.
      auto unlocked = co_await unlock_profile_with_password(*pool, form->profile, std::move(*old_password));
      if (!unlocked) co_return fail(std::move(unlocked.error()));
      form->unlocked = std::move(*unlocked);
    }
    auto session = co_await send_second_factor(pending.api, pending.challenge_token, answer,
                                               form->unlocked->secrets.writer_cert, pending.device_name);
    if (!session) co_return fail(std::move(session.error()));
    // Runs before the store call, which moves the profile, the session and the unlocked part away,
    // and which must seal with the key that this step puts in place.
    if (auto rekeyed = rekey_profile(*form, *session); !rekeyed) co_return fail(std::move(rekeyed.error()));
    co_return co_await store_login_session(pending.api, pending.data_dir, std::move(form->profile), std::move(*session),
                                           std::move(args), std::move(*form->unlocked));
  }
  if (auto* form = std::get_if<OpenProfileForm>(&pending.form)) {
    auto session = co_await send_second_factor(pending.api, pending.challenge_token, answer,
                                               form->unlocked.secrets.writer_cert, pending.device_name);
    if (!session) co_return fail(std::move(session.error()));
    // The profile was opened locally, so its secret says which keys the account has. A session for
    // another user id or with other public keys is refused before its tokens can overwrite the
    // stored ones.
    const core::Bytes own_keys = core::account_public_keys_payload(
        core::account_keys_from_secret(form->unlocked.account_secret, form->unlocked.user_id));
    if (session->account.user_id != form->profile.user_id ||
        !same_bytes(own_keys, session->account.account_public_keys)) {
      co_return fail(account_protocol_error("session_other_account"));
    }
    co_return co_await store_login_session(pending.api, pending.data_dir, std::move(form->profile), std::move(*session),
                                           std::move(args), std::move(form->unlocked));
  }

  // std::get throws when the variant holds something else, so a further kind of form needs its own
  // branch above this line.
  auto& form = std::get<NewDeviceForm>(pending.form);
  auto setup = co_await pending.api->request_secret_json<wire::DeviceSetupResponse>(
      Method::post, "/api/v1/auth/second-factor",
      new_device_second_factor_body(answer, core::text_of(pending.challenge_token)));
  if (!setup) co_return fail(login_error_from_api(std::move(setup.error())));
  // Uses the parameters and key kept from the first step, so the password needn't be typed or
  // derived again.
  auto opened = open_server_account_secret(std::move(setup->account), form.kdf_params, form.kek);
  if (!opened) co_return fail(std::move(opened.error()));
  // The order is fixed by the data: the writer is made from the opened account secret, and the
  // next request sends its certificate.
  auto writer = new_device_writer(opened->secret, opened->user_id);
  if (!writer) co_return fail(std::move(writer.error()));

  // The second request registers the device: the device token from the setup reply ties it to the
  // accepted second factor, and its reply is the session. Nothing has been written to the data
  // directory yet, so a failure up to here leaves no half-made profile.
  core::SecretString device_body;
  wire::JsonWriter out(device_body);
  out.begin_object();
  write_device(out, writer->cert_bytes, pending.device_name);
  out.key("device_token");
  out.string(core::text_of(setup->device_token));
  out.end_object();
  auto session = co_await pending.api->request_secret_json<wire::SessionResponse>(Method::post, "/api/v1/auth/device",
                                                                                  std::move(device_body));
  if (!session) co_return fail(account_error_from_api(std::move(session.error())));
  co_return co_await complete_login(pending.api, pending.data_dir, pending.server, pending.email, std::move(*opened),
                                    std::move(*writer), form.kdf_params, form.kek, std::move(*session),
                                    std::move(args));
}

}  // namespace

// Takes a pool and may take the old password, so it can finish all three forms.
boost::asio::awaitable<AccountResult<LoginOutcome>> login_second_factor(boost::asio::thread_pool& pool,
                                                                        api::SecondFactorAnswer answer,
                                                                        PendingLogin pending,
                                                                        std::optional<core::SecretString> old_password,
                                                                        RootFolderArgs args) {
  co_return co_await second_factor(&pool, std::move(answer), std::move(pending), std::move(old_password),
                                   std::move(args));
}

// Has no pool and no old password: a re-key form that isn't unlocked ends in old_password_needed,
// and the other two forms work as usual.
boost::asio::awaitable<AccountResult<LoginOutcome>> login_second_factor(api::SecondFactorAnswer answer,
                                                                        PendingLogin pending, RootFolderArgs args) {
  co_return co_await second_factor(nullptr, std::move(answer), std::move(pending), std::nullopt, std::move(args));
}

boost::asio::awaitable<AccountResult<LoginOutcome>> complete_login(std::shared_ptr<ApiClient> api,
                                                                   std::filesystem::path data_dir, std::string server,
                                                                   std::string email, OpenedAccount account,
                                                                   DeviceWriter writer, core::Bytes kdf_params,
                                                                   core::Key32 kek, wire::SessionResponse session,
                                                                   RootFolderArgs args) {
  // Checked before the token is set or the profile written, so a session of another account leaves
  // no trace on the device.
  if (session.account.user_id != account.user_id) co_return fail(account_protocol_error("session_other_account"));

  UnlockedProfile unlocked;
  // A new profile starts with empty pins, and the account's own keys go in first. This has to
  // precede the move of email into the profile below.
  pin_account_keys(unlocked.secrets.pins, account.user_id, account.keys, email, true);
  unlocked.secrets.writer_secret = writer.writer_secret;
  unlocked.secrets.writer_cert = writer.cert_bytes;
  unlocked.secrets.refresh_token = std::move(session.refresh_token);
  // Copied, while the refresh token is moved: the access token is needed once more for the API
  // client below.
  unlocked.secrets.access_token = session.access_token;
  unlocked.account_secret = std::move(account.secret);
  unlocked.kek = kek;
  unlocked.user_id = account.user_id;
  unlocked.writer_id = writer.writer_id;

  Profile profile;
  profile.server = std::move(server);
  profile.email = std::move(email);
  profile.user_id = account.user_id;
  profile.writer_id = writer.writer_id;
  profile.kdf_params = std::move(kdf_params);
  profile.wrapped_account_secret = std::move(account.wrapped_account_secret);

  // The client must carry the token before ensure_root_folder starts, since its requests are made
  // as the logged-in account.
  api->set_access_token(core::text_of(session.access_token));
  {
    // Every other writer of "profiel.json" holds the profile lock.
    auto lock = lock_profile_blocking(data_dir);
    if (!lock) co_return fail(account_error_from_profile(std::move(lock.error())));
    // The profile is written before the root folder step, so a failure in that step still leaves a
    // profile that the next start_login finds. The lock ends with this block and isn't held during
    // the network requests that follow.
    if (auto written = write_profile(data_dir, profile, kek, unlocked.secrets); !written) {
      co_return fail(account_error_from_profile(std::move(written.error())));
    }
  }
  co_return co_await ensure_root_folder(std::move(api), std::move(data_dir), std::move(profile), std::move(args),
                                        std::move(unlocked), true);
}

// Stores a session in a profile that already existed. Only the two tokens in the sealed part are
// replaced here; the pins, known heads and remembered root folder go along unchanged.
boost::asio::awaitable<AccountResult<LoginOutcome>> store_login_session(std::shared_ptr<ApiClient> api,
                                                                        std::filesystem::path data_dir, Profile profile,
                                                                        wire::SessionResponse session,
                                                                        RootFolderArgs args, UnlockedProfile unlocked) {
  unlocked.secrets.refresh_token = std::move(session.refresh_token);
  unlocked.secrets.access_token = session.access_token;
  {
    auto lock = lock_profile_blocking(data_dir);
    if (!lock) co_return fail(account_error_from_profile(std::move(lock.error())));
    // Seals with unlocked.kek, which after a re-key is the new key and otherwise the one that
    // opened the profile.
    if (auto written = write_profile(data_dir, profile, unlocked.kek, unlocked.secrets); !written) {
      co_return fail(account_error_from_profile(std::move(written.error())));
    }
  }
  api->set_access_token(core::text_of(session.access_token));
  co_return co_await ensure_root_folder(std::move(api), std::move(data_dir), std::move(profile), std::move(args),
                                        std::move(unlocked), false);
}

// Copies out of the unlocked profile, so both can be used side by side. Changes that folder
// operations make to the heads and pins therefore reach the profile only through take_trust_data.
ClientResult<tree::AccountContext> account_context_of(const UnlockedProfile& unlocked) {
  auto cert = core::decode_writer_cert(unlocked.secrets.writer_cert);
  if (!cert) return fail(ClientError::DamagedProfile{});
  tree::AccountContext account;
  account.user_id = unlocked.user_id;
  account.writer_id = unlocked.writer_id;
  account.account_secret = unlocked.account_secret;
  account.writer_signing_key = unlocked.secrets.writer_secret;
  account.writer_cert = std::move(*cert);
  account.known_heads = unlocked.secrets.known_heads;
  account.pins = unlocked.secrets.pins;
  account.accept_key_changes = unlocked.accept_key_changes;
  return account;
}

// Moves the heads and pins back, after which the context no longer holds them and shouldn't be
// used for further folder work.
void take_trust_data(UnlockedProfile& unlocked, tree::AccountContext& account) {
  unlocked.secrets.known_heads = std::move(account.known_heads);
  unlocked.secrets.pins = std::move(account.pins);
}

boost::asio::awaitable<ClientResult<RootFolderFound>> load_root_folder(
    const std::vector<wire::FolderSummary>& folders, api::ServerApi& api, tree::AccountContext& account,
    std::optional<tree::FolderId>& remembered, tree::OwnerConfirmation confirmation, tree::NoticeSink& sink) {
  const auto own = tree::own_root_folders(folders, account.user_id);
  if (remembered) {
    // Once a root folder is remembered, the server can't swap it: with A remembered, an own root
    // folder B in the list is an integrity error even when A is listed too.
    for (const wire::FolderSummary* folder : own) {
      if (folder->folder_id != *remembered) co_return fail(ClientError::Integrity{std::string(kOtherRootFolderText)});
    }
    // Searches the full list and not just own, so a remembered folder that own_root_folders leaves
    // out is still found. No view comes back here, and the caller has to load the folder itself.
    for (const wire::FolderSummary& folder : folders) {
      if (folder.folder_id == *remembered) co_return RootFolderFound{*remembered, std::nullopt};
    }
    co_return fail(ClientError::Integrity{std::string(kOtherRootFolderText)});
  }
  // Having none is a refusal and not an integrity error, since a new account may not have one yet.
  // root_folder_step handles that case before it calls this.
  if (own.empty()) co_return fail(refused(kNoRootFolderYetText));
  // With nothing remembered there is no ground to prefer one of two, so neither is taken.
  if (own.size() > 1) co_return fail(ClientError::Integrity{std::string(kTwoRootFoldersText)});
  const tree::FolderId folder_id = own.front()->folder_id;
  auto view = co_await tree::load_folder(std::move(confirmation), api, account, sink, folder_id);
  if (!view) co_return fail(std::move(view.error()));
  if (auto own_check = check_root_folder_is_own(view->state, view->ever_shared, account.user_id); !own_check) {
    co_return fail(std::move(own_check.error()));
  }
  // Only a folder that loaded and verified is remembered.
  remembered = folder_id;
  // The view goes along so that the caller needn't load the same folder a second time.
  co_return RootFolderFound{folder_id, std::move(*view)};
}

boost::asio::awaitable<ClientResult<void>> become_folder_writer(tree::UnitView& view,
                                                                tree::OwnerConfirmation confirmation,
                                                                api::ServerApi& api, tree::AccountContext& account,
                                                                tree::NoticeSink& sink) {
  const std::string name = tree::display_name_or_unnamed(view);
  // Serves twice: as a test before anything is sent and as the edit given to the commit. It works
  // on the view and account passed to it and captures nothing, so the edit is built from the state
  // the commit supplies and not from the one seen here.
  auto check = [](const tree::UnitView& v, const tree::AccountContext& a) -> ClientResult<tree::MembershipEdit> {
    auto cert = check_own_writer(v, a);
    if (!cert) return fail(std::move(cert.error()));
    return tree::MembershipEdit{std::nullopt, core::RegisterWriter{std::move(*cert)}};
  };
  // The cases run from no access to nothing to do: a non-member and a viewer are refused, and a
  // device already registered returns at once without a commit, so repeated logins add nothing.
  auto member = view.state.members.find(account.user_id);
  if (member == view.state.members.end()) co_return fail(refused(kNoLongerMemberText));
  if (member->second == core::Role::Viewer) co_return fail(refused("Je kunt in " + name + " alleen lezen."));
  if (view.state.writers.contains({account.user_id, account.writer_id})) co_return ClientResult<void>{};
  // Only the outcome matters here; the certificate is thrown away and is made again inside the
  // commit.
  if (auto pre = check(view, account); !pre) co_return fail(std::move(pre.error()));
  const tree::MembershipEditFn edit = check;
  auto head = co_await tree::commit_membership_change(api, view, account, sink, edit);
  if (!head) co_return fail(std::move(head.error()));
  // The commit has changed the folder, so the old view no longer lists the right writers. The
  // caller's view is replaced only after the reload succeeds.
  auto fresh = co_await tree::load_folder(std::move(confirmation), api, account, sink, view.folder_id);
  if (!fresh) co_return fail(std::move(fresh.error()));
  view = std::move(*fresh);
  sink.notice("Dit apparaat is nu schrijver in " + name + ".");
  co_return ClientResult<void>{};
}

namespace {

// The root folder step: found and verified, or made; this device a writer;
// the top node present. The remembered root folder is set in account terms.
boost::asio::awaitable<ClientResult<tree::FolderId>> root_folder_step(api::ServerApi& api,
                                                                      tree::AccountContext& account,
                                                                      std::optional<tree::FolderId>& remembered,
                                                                      const RootFolderArgs& args,
                                                                      tree::NoticeSink& sink) {
  auto folders = co_await tree::fetch_folder_list(api);
  if (!folders) co_return fail(std::move(folders.error()));
  if (tree::own_root_folders(*folders, account.user_id).empty()) {
    // A device that remembers a root folder doesn't make a second one when the list shows none:
    // the disappearance is reported as an integrity error. Only a device with no memory of one
    // goes on to create it.
    if (remembered) co_return fail(ClientError::Integrity{std::string(kRootFolderGoneText)});
    auto created = co_await tree::create_new_folder(api, account, sink, std::string(kRootFolderName), true);
    if (!created) co_return fail(std::move(created.error()));
    // A folder made here is remembered at once, and the writer and top node steps below are
    // skipped for it.
    remembered = created->folder_id;
    co_return created->folder_id;
  }
  auto found = co_await load_root_folder(*folders, api, account, remembered, args.confirmation, sink);
  if (!found) co_return fail(std::move(found.error()));
  tree::UnitView view;
  // A view is present only when the folder was seen for the first time; a remembered folder was
  // matched by id alone and is loaded now.
  if (found->view) {
    view = std::move(*found->view);
  } else {
    auto loaded = co_await tree::load_folder(args.confirmation, api, account, sink, found->folder_id);
    if (!loaded) co_return fail(std::move(loaded.error()));
    view = std::move(*loaded);
  }
  auto writer = co_await become_folder_writer(view, args.confirmation, api, account, sink);
  if (!writer) {
    // A refusal, such as that of a viewer, becomes a notice and the login goes on without write
    // access. Other errors, integrity errors among them, still end the step.
    if (const auto* refusal = writer.error().get<ClientError::Refused>()) {
      sink.notice(refusal->text);
    } else {
      co_return fail(std::move(writer.error()));
    }
  }
  // The folder exists but has no top node, as can happen when an earlier run stopped between the
  // two. Making the node is a write, so it is held back while a rotation is pending.
  if (!view.root_node) {
    if (auto open = refuse_if_rotation_pending(view); !open) co_return fail(std::move(open.error()));
    auto top = co_await tree::open_new_folder(args.confirmation, api, account, sink, std::string(kRootFolderName),
                                              found->folder_id);
    if (!top) co_return fail(std::move(top.error()));
  }
  co_return found->folder_id;
}

}  // namespace

// The last step of both kinds of login. The profile is already on disk at this point, and what is
// added here is the root folder and the trust data gathered while finding it.
boost::asio::awaitable<AccountResult<LoginOutcome>> ensure_root_folder(std::shared_ptr<ApiClient> api,
                                                                       std::filesystem::path data_dir, Profile profile,
                                                                       RootFolderArgs args, UnlockedProfile unlocked,
                                                                       bool new_device) {
  unlocked.accept_key_changes = args.accept_key_changes;
  std::shared_ptr<tree::NoticeSink> sink = args.sink ? args.sink : no_questions_asker();

  // The starting value only gives step something to hold; both branches below overwrite it.
  ClientResult<tree::FolderId> step = fail(ClientError::DamagedProfile{});
  if (auto account = account_context_of(unlocked)) {
    // The step works on a copy, which is written back together with the heads and pins whether the
    // step succeeded or not.
    std::optional<tree::FolderId> remembered = unlocked.secrets.root_folder;
    step = co_await root_folder_step(*api, *account, remembered, args, *sink);
    take_trust_data(unlocked, *account);
    unlocked.secrets.root_folder = remembered;
  } else {
    step = fail(std::move(account.error()));
  }

  ProfileContext context{data_dir, profile, unlocked.user_id, unlocked.writer_id, unlocked.kek};
  // Saved before the outcome of the step is looked at, so heads and pins learned in a step that
  // failed later aren't lost.
  auto saved = reload_profile_secrets_locked(context, unlocked.secrets);
  // When both went wrong, the error of the step is the one reported, and the failed save is not
  // mentioned.
  if (!step) co_return fail(account_error_with_source(std::move(step.error())));
  if (!saved) co_return fail(account_error_from_profile(std::move(saved.error())));

  LoginOutcome outcome;
  outcome.email = profile.email;
  outcome.user_id = unlocked.user_id;
  outcome.writer_id = unlocked.writer_id;
  outcome.kek = unlocked.kek;
  outcome.root_folder = *step;
  outcome.new_device = new_device;
  co_return outcome;
}

}  // namespace lockwren::client::account
