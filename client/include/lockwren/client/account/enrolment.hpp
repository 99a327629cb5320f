#pragma once
// A new account through an invitation: the invitation looked up and
// accepted with key material made on the blocking pool, the authenticator
// registered, and the enrolment finished on this device, which then holds
// the login profile and the root folder.
//
//   lookup_invitation -> accept_invitation (PendingEnrollment)
//   -> start_totp (otpauth URI) -> finish_totp_enrollment -> LoginOutcome
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <lockwren/client/account/account_keys.hpp>
#include <lockwren/client/account/login.hpp>
#include <lockwren/client/async_mutex.hpp>

namespace boost::asio {
class thread_pool;
}

namespace lockwren::client::account {

// Accept requests whose answer was lost are sent again, identical, this many
// times in all; the server takes a repeated accept until the enrolment ends.
inline constexpr int kAcceptAttempts = 3;
inline constexpr std::string_view kAuthenticatorName = "Telefoonapp";

enum class SecondFactorKind : std::uint8_t { totp = 0 };

struct AuthenticatorEnrollment {
  core::SecretString registration_token;
  SecondFactorKind kind = SecondFactorKind::totp;
};

struct EnrollmentState {
  std::shared_ptr<api::ApiClient> api;
  std::string server;
  std::string email;  // trimmed, lower case
  core::Bytes kdf_params;
  core::SecretString enrollment_token;
  std::optional<AuthenticatorEnrollment> authenticator;
  UserId user_id{};
  core::Key32 kek;
  core::AccountSecret account_secret;
  bool completion_uncertain = false;
  core::RecoveryCode recovery_secret;
  core::ByteArray<32> check_tag{};
  bool from_recovery = false;
};

struct PendingEnrollmentData {
  core::SecretString recovery_code;  // printed, 39 characters
  core::ByteArray<32> check_tag{};
  AsyncMutex mutex;
  std::optional<EnrollmentState> state;  // emptied once the enrolment is finished
};
using PendingEnrollment = std::shared_ptr<PendingEnrollmentData>;

// The handle around a new state: its printed recovery code and check tag
// (computed here) beside it, the state behind a free mutex.
PendingEnrollment new_pending_enrollment(EnrollmentState state);

// POST "/api/v1/invitations/lookup" without a token.
boost::asio::awaitable<AccountResult<wire::InvitationInfo>> lookup_invitation(std::string server,
                                                                              core::SecretString token);

// The invitation read again, the password's length checked (10 characters),
// the keys prepared on the pool, the invitation accepted.
boost::asio::awaitable<AccountResult<PendingEnrollment>> accept_invitation(boost::asio::thread_pool& pool,
                                                                           std::string server, core::SecretString link,
                                                                           core::SecretString password);

// The authenticator registration started: the otpauth URI.
boost::asio::awaitable<AccountResult<core::SecretString>> start_totp(PendingEnrollment pending);

// The authenticator confirmed with a code, this device registered with a new
// writer, the login profile written and the root folder made; the state is
// emptied. A profile already in data_dir is other_account and no
// registration is wrong_code, both before any request. A refusal is
// enrollment_spent when prelogin shows this enrolment's parameters (the
// account was made, its answer lost), else wrong_code with the registration
// dropped. A lost answer sets the completion-uncertain mark.
boost::asio::awaitable<AccountResult<LoginOutcome>> finish_totp_enrollment(PendingEnrollment pending, std::string code,
                                                                           std::string device_name,
                                                                           std::filesystem::path data_dir,
                                                                           RootFolderArgs args);

// Unicode white space trimmed, then lower case by the full rules.
std::string normalise_email(std::string_view email);

}  // namespace lockwren::client::account
