#pragma once
// The two halves of a password change on a signed-in device.
//
// prepare_password_change does the slow work while the form is on screen:
// the login profile opened with the current password (Argon2id on the
// blocking pool), the account secret sealed again under fresh parameters and
// the new password's key, the session renewed and a step-up started. The
// result waits in the change's `prepared`, good for one code attempt.
//
// complete_password_change takes the prepared session out (a second call
// finds it gone: not_logged_in, nothing sent), finishes the step-up with the
// code, sends the change and re-keys "profiel.json" under the profile lock.
// The server switches to the new password at the change request; a reply
// lost after that is noticed by asking prelogin for the account's parameters:
// the new ones mean the change landed, and it is finished here.
//
// Both run under the flow lock of the calling command.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/app/flow_error.hpp>
#include <lockwren/app/flow_state.hpp>
#include <lockwren/client/account/profile.hpp>
#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/api/second_factor.hpp>
#include <lockwren/client/async_mutex.hpp>
#include <lockwren/core/bytes.hpp>

namespace boost::asio {
class thread_pool;
}

namespace lockwren::app {

struct PasswordChangeSession {
  std::shared_ptr<client::api::ApiClient> api;  // with the renewed access token
  core::SecretString challenge_token;
  std::filesystem::path data_dir;
  std::string email;  // the profile's, for the prelogin after a lost reply
  core::Bytes new_kdf_params;
  core::Bytes new_wrapped_account_secret;
  core::Key32 new_auth_key;
  core::Key32 new_kek;
  client::ProfileId user_id{};
  client::ProfileId writer_id{};
  core::Key32 current_kek;
  core::Key32 current_auth_key;
};

struct PreparedPasswordChange {
  std::vector<client::api::SecondFactorKind> factors;
  client::AsyncMutex mutex;
  std::optional<PasswordChangeSession> session;  // taken out by the code attempt
};

// Needs both passwords in the change (else not_now) and an absolute data
// directory; a new password under 10 characters is password_too_short, a
// current one that does not open the profile wrong_password, an account
// without an authenticator the passkey-account error. On success the change's
// `prepared` is replaced; on failure it is left as it was.
boost::asio::awaitable<tl::expected<void, FlowError>> prepare_password_change(boost::asio::thread_pool& pool,
                                                                              std::filesystem::path data_dir,
                                                                              PendingPasswordChange& change);

// The new key-encryption key, or: not_logged_in (session already taken),
// wrong_code (step-up refused), wrong_password (the server refused the
// current key), offline, rate_limited, step_up_required, other_account (the
// profile now belongs to another login), wrong_kek or storage "profile".
boost::asio::awaitable<tl::expected<core::Key32, client::account::FfiError>> complete_password_change(
    std::shared_ptr<PreparedPasswordChange> prepared, std::string code);

}  // namespace lockwren::app
