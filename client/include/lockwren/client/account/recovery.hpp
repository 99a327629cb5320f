#pragma once
// Getting an account back with its recovery code: started with the e-mail
// address and the code, confirmed with a code from the mail or the
// authenticator (the server then hands out the secret wrapped under the
// recovery code, which must open), completed with a new password. The
// completion yields an enrolment, which the authenticator step finishes;
// the new password takes effect only then, and every other session ends.
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <lockwren/client/account/enrolment.hpp>
#include <lockwren/client/account/ffi_error.hpp>
#include <lockwren/client/api/second_factor.hpp>

namespace boost::asio {
class thread_pool;
}

namespace lockwren::client::account {

struct RecoveryStarted {
  std::shared_ptr<api::ApiClient> api;
  std::string server;
  std::string email;
  core::SecretString recovery_token;
  core::RecoveryCode recovery_secret;
  bool second_factor_accepted = false;
};

struct RecoveryConfirmed {
  std::shared_ptr<api::ApiClient> api;
  std::string server;
  std::string email;
  core::Bytes wrapped_recovery_secret;
  core::SecretString reset_token;
  UserId user_id{};
  core::RecoveryCode recovery_secret;
  bool completion_accepted = false;
};

struct RecoveryFinished {};

struct PendingRecoveryData {
  AsyncMutex mutex;
  std::variant<RecoveryStarted, RecoveryConfirmed, RecoveryFinished> state;
};
using PendingRecovery = std::shared_ptr<PendingRecoveryData>;

// The new password's material around the unchanged account secret.
struct RecoveryRewrap {
  core::Bytes kdf_params;
  core::Bytes wrapped_account_secret;
  core::Key32 auth_key;
  core::Key32 kek;
  core::AccountSecret account_secret;
  core::RecoveryCode recovery_secret;
};
// Blocks: one Argon2id derivation. "secret_unopened" when the wrap does not
// open with the recovery secret.
AccountResult<RecoveryRewrap> rewrap_account_secret_after_recovery(const core::RecoveryCode& recovery_secret,
                                                                   core::ByteView wrapped_recovery_secret,
                                                                   const UserId& user_id, std::string_view password);

// POST "/api/v1/recovery/start" with the address and the code's proof; a
// code that does not read is recovery_refused without a request.
boost::asio::awaitable<AccountResult<PendingRecovery>> start_recovery(std::string server, std::string email,
                                                                      core::SecretString recovery_code);

// The confirmation and the completion fail in the facade's terms: their
// account errors through ffi_error_from_account.
boost::asio::awaitable<tl::expected<void, FfiError>> confirm_recovery(api::RecoveryAnswer answer,
                                                                      PendingRecovery pending);

// A relative data_dir is storage "path"; a profile in it is other_account
// (the command steps set an earlier one aside first, recovery_steps.hpp).
boost::asio::awaitable<tl::expected<PendingEnrollment, FfiError>> complete_recovery(boost::asio::thread_pool& pool,
                                                                                    std::filesystem::path data_dir,
                                                                                    core::SecretString new_password,
                                                                                    PendingRecovery pending);

}  // namespace lockwren::client::account
