// The code step of a login.
#include <lockwren/app/login_steps.hpp>
#include <lockwren/client/wire/uuid.hpp>

namespace lockwren::app {

namespace {

using client::account::FfiError;
namespace account = client::account;

// The machine word of the not_logged_in made when the login state was taken
// already: the code itself was never checked.
constexpr std::string_view kAttemptTaken = "attempt_taken";

}  // namespace

bool code_was_refused(const FfiError& error) {
  return error.kind == FfiError::Kind::wrong_code ||
         (error.kind == FfiError::Kind::not_logged_in && error.text == kAttemptTaken);
}

boost::asio::awaitable<FfiResult<LoginResult>> login_with_code(boost::asio::thread_pool& pool, std::string code,
                                                               std::optional<core::SecretString> previous_password,
                                                               std::shared_ptr<LoginAttempt> attempt) {
  const WipeOnExit wipe_code{code};
  client::api::SecondFactorAnswer answer = client::api::TotpCode{core::SecretString(code)};
  co_await attempt->mutex.lock();
  auto guard = attempt->mutex.adopt();
  if (!attempt->state) {
    if (previous_password) client::wipe_text(*previous_password);
    co_return tl::unexpected(FfiError(FfiError::Kind::not_logged_in, 0, std::string(kAttemptTaken)));
  }
  // A profile the typed password did not open is opened with the previous
  // one first; while that fails the login state stays for the next try.
  if (auto* rekey = std::get_if<account::RekeyProfileForm>(&attempt->state->form); rekey && !rekey->unlocked) {
    if (!previous_password) co_return tl::unexpected(FfiError(FfiError::Kind::old_password_needed));
    auto opened = co_await account::unlock_profile_with_password(pool, rekey->profile, std::move(*previous_password));
    if (!opened) co_return tl::unexpected(account::ffi_error_from_account(opened.error()));
    rekey->unlocked = std::move(*opened);
    attempt->needs_previous_password = false;
  }
  if (previous_password) client::wipe_text(*previous_password);
  account::PendingLogin state = std::move(*attempt->state);
  attempt->state.reset();
  account::RootFolderArgs no_questions{client::tree::AskUser{}, account::no_questions_asker(), false};
  auto outcome = co_await account::login_second_factor(pool, std::move(answer), std::move(state), std::nullopt,
                                                       std::move(no_questions));
  if (!outcome) co_return tl::unexpected(account::ffi_error_from_account(outcome.error()));
  co_return LoginResult{client::wire::format_uuid(outcome->writer_id), core::SecretBytes(outcome->kek.view())};
}

}  // namespace lockwren::app
