// The password step of a login, for the flow's login and for the enrolment.
#include <algorithm>

#include <lockwren/app/login_steps.hpp>
#include <lockwren/client/account/enrolment.hpp>
#include <lockwren/client/account/recovery_steps.hpp>
#include <lockwren/client/blocking.hpp>

namespace lockwren::app {

namespace {

using client::account::FfiError;
namespace account = client::account;

// An attempt without this factor cannot be finished with a code from a phone app, and start_login
// refuses it.
bool offers_totp(const LoginAttempt& attempt) {
  return std::find(attempt.factors.begin(), attempt.factors.end(), kTotpFactor) != attempt.factors.end();
}

// The five values of a password step, copied out of the flow's record.
struct PasswordStepInput {
  // Owned values rather than references: the coroutine keeps them in its own frame, so later
  // changes to the flow's record do not affect a running login.
  std::filesystem::path data_dir;
  std::string server;
  std::string email;
  core::SecretString password;
  std::string device_name;
};

boost::asio::awaitable<tl::expected<std::shared_ptr<LoginAttempt>, FlowError>> run_password_step(
    boost::asio::thread_pool& pool, PasswordStepInput input) {
  auto attempt = co_await login_with_password(pool, std::move(input.data_dir), std::move(input.server),
                                              std::move(input.email), std::move(input.password),
                                              std::move(input.device_name));
  if (!attempt) co_return tl::unexpected(FlowError(std::move(attempt.error())));
  co_return std::move(*attempt);
}

}  // namespace

// Common base of both password steps. It refuses a relative data directory before starting
// anything and wipes the password on that way out. Otherwise the password is moved on to the
// account library, and the result is a shared attempt that waits for its second factor.
boost::asio::awaitable<FfiResult<std::shared_ptr<LoginAttempt>>> login_with_password(
    boost::asio::thread_pool& pool, std::filesystem::path data_dir, std::string server, std::string email,
    core::SecretString password, std::string device_name) {
  if (auto absolute = account::require_absolute_path(data_dir); !absolute) {
    client::wipe_text(password);
    co_return tl::unexpected(std::move(absolute.error()));
  }
  auto pending = co_await account::start_login(pool, std::move(server), std::move(data_dir),
                                               account::normalise_email(email), std::move(password),
                                               std::move(device_name));
  if (!pending) co_return tl::unexpected(account::ffi_error_from_account(pending.error()));
  auto attempt = std::make_shared<LoginAttempt>();
  // The factors and the form are read first, because pending is moved into the attempt further
  // down.
  attempt->factors = pending->factors;
  if (const auto* rekey = std::get_if<account::RekeyProfileForm>(&pending->form)) {
    // True only for a profile that needs a new key and was not unlocked by the password just
    // given; the other forms leave the field at its default.
    attempt->needs_previous_password = !rekey->unlocked.has_value();
  }
  attempt->state = std::move(*pending);
  co_return attempt;
}

// Login step for the flow's own record. After a failed attempt the password stays in the record,
// except when the account offers no phone app code: then it is forgotten and login.attempt keeps
// its earlier value.
boost::asio::awaitable<tl::expected<void, FlowError>> start_login(boost::asio::thread_pool& pool, PendingLogin& login) {
  if (!login.email || !login.password) co_return tl::unexpected(FlowError(FlowError::Kind::not_now));
  PasswordStepInput input{login.paths.data_dir, login.server_address ? *login.server_address : std::string(),
                          *login.email, *login.password, login.device_name};
  auto attempt = co_await run_password_step(pool, std::move(input));
  if (!attempt) co_return tl::unexpected(std::move(attempt.error()));
  if (!offers_totp(**attempt)) {
    forget_secret(login.password);
    co_return tl::unexpected(FlowError(FlowError::Kind::passkey_login));
  }
  login.attempt = std::move(*attempt);
  co_return tl::expected<void, FlowError>();
}

// Wraps start_login for a caller that wants the password gone after any failure. On success it
// stays in the record.
boost::asio::awaitable<tl::expected<void, FlowError>> submit_credentials(boost::asio::thread_pool& pool,
                                                                         PendingLogin& login) {
  auto done = co_await start_login(pool, login);
  if (!done) forget_secret(login.password);
  co_return done;
}

// Same password step for a sign-up, with the address taken from the invitation. A failure leaves
// the password and the earlier attempt alone, which lets resume_enrollment try again later.
boost::asio::awaitable<tl::expected<void, FlowError>> start_enrolment_login(boost::asio::thread_pool& pool,
                                                                            PendingEnrolment& enrolment) {
  if (!enrolment.invitation_info || !enrolment.password) {
    co_return tl::unexpected(FlowError(FlowError::Kind::not_now));
  }
  PasswordStepInput input{enrolment.paths.data_dir,
                          enrolment.server_address ? *enrolment.server_address : std::string(),
                          enrolment.invitation_info->email, *enrolment.password, enrolment.device_name};
  auto attempt = co_await run_password_step(pool, std::move(input));
  if (!attempt) co_return tl::unexpected(std::move(attempt.error()));
  enrolment.attempt = std::move(*attempt);
  co_return tl::expected<void, FlowError>();
}

boost::asio::awaitable<SecretResult<void>> persist_login_secrets_on(boost::asio::thread_pool& pool,
                                                                    platform::DataProtection& protection,
                                                                    std::filesystem::path data_dir,
                                                                    LoginSecrets secrets) {
  // The shared pointer keeps the lambda copyable even if LoginSecrets can only be moved. The work
  // moves the secrets out, so it must run no more than once.
  auto owned = std::make_shared<LoginSecrets>(std::move(secrets));
  // Captured as a plain pointer: protection has to outlive the task on the pool.
  platform::DataProtection* seal = &protection;
  auto work = [seal, data_dir, owned] { return persist_login_secrets(*seal, data_dir, std::move(*owned)); };
  auto done = co_await client::run_blocking(pool, work);
  // There are two layers of failure. This one means the task itself did not complete; the result
  // of the storing is inside and is returned as it is.
  if (!done) co_return tl::unexpected(account::ffi_storage_error("taak afgebroken"));
  co_return std::move(*done);
}

// Wiping comes before reset, since reset ends access to the text. An empty optional is left empty,
// so a repeated call does no harm.
void forget_secret(std::optional<core::SecretString>& secret) {
  if (secret) client::wipe_text(*secret);
  secret.reset();
}

// The current time goes along as text for the set-aside directory, and a failed move is passed to
// the caller unchanged.
tl::expected<void, FfiError> set_aside_earlier_data(const AppPaths& paths) {
  auto moved = account::set_aside_data_dir(paths.data_dir, account::unix_time_string());
  if (!moved) return tl::unexpected(std::move(moved.error()));
  return {};
}

}  // namespace lockwren::app
