/*
 * Renews the stored session and runs the fresh proof of identity that builds on it. Starting a
 * reauthentication first refreshes the tokens through the profile, then asks the server for a
 * challenge; the client that asked is handed back with the challenge, and the caller passes a
 * client to the finishing step. Renewal runs entirely under the profile lock.
 */
#include <lockwren/client/account/session_renewal.hpp>

#include <lockwren/client/account/account_keys.hpp>
#include <lockwren/client/account/profile_store.hpp>
#include <lockwren/client/wire/json_writer.hpp>
#include <lockwren/client/wire/schema.hpp>

namespace lockwren::client::account {

namespace {

tl::unexpected<AccountFailure> fail(AccountFailure failure) { return tl::unexpected(std::move(failure)); }

AccountFailure session_ended() {
  return {AccountError::Kind::not_logged_in, ClientError::Refused{std::string(kSessionEndedText)}};
}

}  // namespace

// Returns true when new tokens were stored, false when there is no session left to renew, and an
// error when the attempt itself failed. Callers must keep the last two apart: false asks for a new
// login, an error does not.
boost::asio::awaitable<ClientResult<bool>> refresh_session_in_profile(api::ApiClient& api,
                                                                      const ProfileContext& binding,
                                                                      ProfileSecrets& secrets) {
  // Held across the network call as well, so that two processes cannot spend the same refresh
  // token at once.
  auto lock = lock_profile_blocking(binding.data_dir);
  if (!lock) co_return tl::unexpected(std::move(lock.error()));
  // Another process may have renewed while this one waited for the lock, so the token to send
  // comes from the file.
  if (auto merged = reload_profile_secrets(binding, secrets); !merged) {
    co_return tl::unexpected(std::move(merged.error()));
  }
  if (secrets.refresh_token.empty()) co_return false;
  auto pair = co_await api.refresh_tokens(secrets.refresh_token);
  if (!pair) co_return tl::unexpected(std::move(pair.error()));
  if (!*pair) co_return false;
  secrets.refresh_token = std::move((*pair)->refresh_token);
  secrets.access_token = std::move((*pair)->access_token);
  // Sealing changes the profile and the binding is const, so a copy is written.
  Profile profile = binding.profile;
  // Written before the lock goes, so the next holder reads the new pair and not the spent one.
  if (auto written = write_profile(binding.data_dir, profile, binding.kek, secrets); !written) {
    co_return tl::unexpected(std::move(written.error()));
  }
  co_return true;
}

boost::asio::awaitable<AccountResult<ReauthChallenge>> start_reauthentication(Profile profile, ProfileSecrets& secrets,
                                                                              core::Key32 kek,
                                                                              std::filesystem::path data_dir) {
  auto client = api::new_api_client(profile.server, std::nullopt);
  if (!client) co_return fail(account_error_with_source(std::move(client.error())));
  // The profile is copied and not moved, because its ids are read later in the same list.
  ProfileContext binding{std::move(data_dir), profile, profile.user_id, profile.writer_id, std::move(kek)};
  auto renewed = co_await refresh_session_in_profile(**client, binding, secrets);
  if (!renewed) co_return fail(account_error_with_source(std::move(renewed.error())));
  if (!*renewed) co_return fail(session_ended());
  auto started = co_await (*client)->reauth_start();
  if (!started) {
    // Refused right after a renewal, this means the session is over, so the user gets the login
    // text and not an API error.
    if (started.error().server_kind() == "unauthorized") co_return fail(session_ended());
    co_return fail(account_error_from_api(std::move(started.error())));
  }
  ReauthChallenge challenge;
  challenge.client = std::move(*client);
  challenge.challenge_token = std::move(started->challenge_token);
  challenge.factors = api::second_factor_kinds(started->factors);
  if (started->webauthn_options) challenge.webauthn_options = wire::to_json(*started->webauthn_options);
  co_return challenge;
}

boost::asio::awaitable<AccountResult<void>> reauthenticate(std::shared_ptr<api::ApiClient> api,
                                                           core::SecretString challenge_token,
                                                           api::SecondFactorAnswer answer) {
  // Only typed codes are trimmed; the other kinds of answer go out as they came.
  if (auto* totp = std::get_if<api::TotpCode>(&answer)) trim_code(totp->code);
  auto done = co_await api->reauth_finish(std::move(challenge_token), std::move(answer));
  if (!done) co_return fail(login_error_from_api(std::move(done.error())));
  co_return AccountResult<void>{};
}

}  // namespace lockwren::client::account
