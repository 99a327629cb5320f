#pragma once
// The session kept in the login profile, renewed outside the engine: under
// the profile lock the stored profile is merged in, the refresh token sent,
// the new pair written, and only then the new access token used. On it the
// start of a re-authentication (step-up) and its answer.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <lockwren/client/account/account_error.hpp>
#include <lockwren/client/account/profile_reload.hpp>
#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/api/second_factor.hpp>

namespace lockwren::client::account {

inline constexpr std::string_view kSessionEndedText =
    "De sessie van dit apparaat is verlopen of beëindigd; log opnieuw in met `lockwren login`.";

// True when renewed; false when the profile holds no refresh token or the
// server no longer takes it (nothing written then).
boost::asio::awaitable<ClientResult<bool>> refresh_session_in_profile(api::ApiClient& api,
                                                                      const ProfileContext& binding,
                                                                      ProfileSecrets& secrets);

struct ReauthChallenge {
  std::shared_ptr<api::ApiClient> client;  // holds the renewed access token
  core::SecretString challenge_token;
  std::vector<api::SecondFactorKind> factors;
  std::optional<std::string> webauthn_options;
};

boost::asio::awaitable<AccountResult<ReauthChallenge>> start_reauthentication(Profile profile, ProfileSecrets& secrets,
                                                                              core::Key32 kek,
                                                                              std::filesystem::path data_dir);

// The step-up's answer: a code trimmed, sent once; "unauthorized" is a wrong code.
boost::asio::awaitable<AccountResult<void>> reauthenticate(std::shared_ptr<api::ApiClient> api,
                                                           core::SecretString challenge_token,
                                                           api::SecondFactorAnswer answer);

}  // namespace lockwren::client::account
