// The enrolment's flow steps: the unfinished sign-up, the link's token, and
// the authenticator confirmation.
#include <lockwren/app/account_steps.hpp>
#include <lockwren/app/enrolment_steps.hpp>
#include <lockwren/app/input_rules.hpp>
#include <lockwren/app/login_steps.hpp>
#include <lockwren/app/view_model.hpp>
#include <lockwren/client/account/account_keys.hpp>
#include <lockwren/client/account/enrolment.hpp>
#include <lockwren/client/account/recovery_steps.hpp>
#include <lockwren/client/wire/uuid.hpp>

namespace lockwren::app {

namespace {

using client::account::FfiError;
namespace account = client::account;

// Counted in scalars of the raw typed text, spaces included, so "123 456" counts as 7. A text of
// 32 still goes on to normalize_totp_code, and one of 33 is refused before the step or the
// enrolment is looked at.
constexpr std::size_t kMaxAuthenticatorCodeScalars = 32;

// The outcomes that need a different next screen. Both new_secret and retry_code follow a wrong
// code: the first while the account does not exist yet and a fresh secret must be scanned, the
// second while resuming, where the secret in the phone app stays in use.
enum class ConfirmKind : std::uint8_t { confirmed, new_secret, resume, retry_code };
struct ConfirmOutcome {
  ConfirmKind kind = ConfirmKind::confirmed;
  // Filled for new_secret alone; the other kinds carry nullopt, so apply_confirm_result may move
  // it out just in that case.
  std::optional<core::SecretString> uri;  // new_secret
};
using ConfirmResult = tl::expected<ConfirmOutcome, FlowError>;

// Keeps the device's secrets after either confirmation and moves the
// completion on (finished), or back to completing on failure.
boost::asio::awaitable<tl::expected<void, FlowError>> store_enrolment_secrets(boost::asio::thread_pool& pool,
                                                                              platform::DataProtection& protection,
                                                                              PendingEnrolment& enrolment,
                                                                              LoginResult result,
                                                                              core::ByteView check) {
  // The key leaves result here, so result.kek must not be read after this line.
  LoginSecrets secrets{std::move(result.kek), core::SecretBytes(check), result.writer_id};
  auto stored = co_await persist_login_secrets_on(pool, protection, enrolment.paths.data_dir, std::move(secrets));
  // The attempt is dropped whether or not the store succeeded. After a failed store,
  // resume_enrollment therefore finds no attempt and logs in afresh before it uses the next code.
  enrolment.attempt.reset();
  if (!stored) {
    // With completing set, finish_enrollment answers not_now and resume_enrollment takes over. The
    // password is left in place, because start_enrolment_login needs it for that repeat.
    enrolment.completion = CompletionState::completing;
    co_return tl::unexpected(FlowError(std::move(stored.error())));
  }
  enrolment.completion = CompletionState::finished;
  // These wipes wait for the finished state: before it, a repeat login would still need the
  // password.
  forget_secret(enrolment.password);
  forget_secret(enrolment.link_secret);
  co_return tl::expected<void, FlowError>();
}

// The account exists, this device is not finished: log in with the
// enrolment's own address and password, so that a repeat confirmation can
// finish it.
boost::asio::awaitable<ConfirmResult> turn_to_resume(boost::asio::thread_pool& pool, PendingEnrolment& enrolment) {
  // Set before the login, so that a failing login still leaves the enrolment in a state
  // resume_enrollment accepts. The user can then type another code without starting over.
  enrolment.completion = CompletionState::completing;
  auto login = co_await start_enrolment_login(pool, enrolment);
  if (!login) co_return tl::unexpected(std::move(login.error()));
  co_return ConfirmOutcome{ConfirmKind::resume, std::nullopt};
}

// First confirmation, valid just once the account handle exists and the completion awaits a code.
// It returns confirmed after the secrets are stored, new_secret after a wrong code, or resume when
// the account turns out to exist already. Other failures come back as errors and leave the
// completion as it was, so the same call can be repeated.
boost::asio::awaitable<ConfirmResult> finish_enrollment(boost::asio::thread_pool& pool,
                                                        platform::DataProtection& protection,
                                                        PendingEnrolment& enrolment, const std::string& code) {
  if (!enrolment.account_handle || !*enrolment.account_handle ||
      enrolment.completion != CompletionState::awaiting_code) {
    co_return tl::unexpected(FlowError(FlowError::Kind::not_now));
  }
  auto digits = normalize_totp_code(code);
  if (!digits) co_return tl::unexpected(FlowError(FlowError::Kind::code_format));
  // Zeroes the digits on every way out of the coroutine from here on, the error returns included.
  const WipeOnExit wipe_digits{*digits};
  if (auto absolute = account::require_absolute_path(enrolment.paths.data_dir); !absolute) {
    co_return tl::unexpected(FlowError(std::move(absolute.error())));
  }
  // A local copy of the handle keeps the pending enrolment reachable through the awaits below and
  // for check_tag afterwards, whatever happens to the optional in the meantime.
  account::PendingEnrollment handle = *enrolment.account_handle;
  account::RootFolderArgs no_questions{client::tree::AskUser{}, account::no_questions_asker(), false};
  auto finished = co_await account::finish_totp_enrollment(handle, *digits, enrolment.device_name,
                                                           enrolment.paths.data_dir, std::move(no_questions));
  if (finished) {
    LoginResult result{client::wire::format_uuid(finished->writer_id), core::SecretBytes(finished->kek.view())};
    auto stored = co_await store_enrolment_secrets(pool, protection, enrolment, std::move(result), handle->check_tag);
    if (!stored) co_return tl::unexpected(std::move(stored.error()));
    co_return ConfirmOutcome{ConfirmKind::confirmed, std::nullopt};
  }
  const FfiError error = account::ffi_error_from_account(finished.error());
  // A wrong code leads to a new secret, so the entry already in the phone app stops matching. That
  // is why the message in apply_confirm_result asks the user to delete the old entry before
  // scanning the new one.
  if (error.kind == FfiError::Kind::wrong_code) {
    auto uri = co_await account::start_totp(handle);
    if (!uri) co_return tl::unexpected(FlowError(account::ffi_error_from_account(uri.error())));
    co_return ConfirmOutcome{ConfirmKind::new_secret, std::move(*uri)};
  }
  // Either sign means the account was made although the call failed: the enrolment reports itself
  // spent, or a profile already lies in the data directory. Another first confirmation would be
  // pointless then, so the flow changes over to a login.
  if (error.kind == FfiError::Kind::enrollment_spent || account::profile_exists(enrolment.paths.data_dir)) {
    co_return co_await turn_to_resume(pool, enrolment);
  }
  co_return tl::unexpected(FlowError(error));
}

// Second route to the same end: a normal login with the enrolment's address and password plus a
// code, after which the same secrets are stored. It requires the completing state, which
// turn_to_resume or a failed store has set.
boost::asio::awaitable<ConfirmResult> resume_enrollment(boost::asio::thread_pool& pool,
                                                        platform::DataProtection& protection,
                                                        PendingEnrolment& enrolment, const std::string& code) {
  if (!enrolment.account_handle || !*enrolment.account_handle || enrolment.completion != CompletionState::completing) {
    co_return tl::unexpected(FlowError(FlowError::Kind::not_now));
  }
  auto digits = normalize_totp_code(code);
  if (!digits) co_return tl::unexpected(FlowError(FlowError::Kind::code_format));
  const WipeOnExit wipe_digits{*digits};
  // The attempt is missing when the login in turn_to_resume failed or when store_enrolment_secrets
  // dropped it.
  if (!enrolment.attempt) {
    auto login = co_await start_enrolment_login(pool, enrolment);
    if (!login) co_return tl::unexpected(std::move(login.error()));
    if (!enrolment.attempt) co_return tl::unexpected(FlowError(FlowError::Kind::not_now));
  }
  auto result = co_await login_with_code(pool, *digits, std::nullopt, enrolment.attempt);
  if (result) {
    // The check tag comes from the enrolment's handle, not from the login result, so
    // account_handle has to survive until this store has succeeded.
    const core::ByteArray<32> check = (*enrolment.account_handle)->check_tag;
    auto stored = co_await store_enrolment_secrets(pool, protection, enrolment, std::move(*result), check);
    if (!stored) co_return tl::unexpected(std::move(stored.error()));
    co_return ConfirmOutcome{ConfirmKind::confirmed, std::nullopt};
  }
  const FfiError error = result.error();
  if (error.kind == FfiError::Kind::wrong_code || error.kind == FfiError::Kind::not_logged_in) {
    // Both errors make the old attempt useless. The new login is started before the answer is
    // given, so that the next code has an attempt to go with; if that login fails, its error is
    // reported instead of the refused code.
    enrolment.attempt.reset();
    auto login = co_await start_enrolment_login(pool, enrolment);
    if (!login) co_return tl::unexpected(std::move(login.error()));
    // Only a refused code asks for the next one; an expired session says so.
    if (!code_was_refused(error)) co_return tl::unexpected(FlowError(error));
    co_return ConfirmOutcome{ConfirmKind::retry_code, std::nullopt};
  }
  co_return tl::unexpected(FlowError(error));
}

// Turns the result into screen state. Texts for a wrong code go to message, while the change to
// resuming uses hint.
void apply_confirm_result(FlowState& flow, ConfirmResult& result) {
  if (!result) {
    flow.message = flow_error_text(result.error());
    // An error can also have moved the enrolment to completing: a failed store, or a failed login
    // in turn_to_resume. The flow must then follow, or confirm_authenticator would keep calling
    // finish_enrollment, which refuses that state with not_now. The QR secret goes too, since the
    // account already has it.
    if (flow.enrolment && flow.enrolment->completion == CompletionState::completing && !flow.resuming) {
      flow.resuming = true;
      forget_secret(flow.totp_uri);
      flow.show_totp_secret = false;
    }
    return;
  }
  switch (result->kind) {
    case ConfirmKind::confirmed: continue_after_recovery(flow); break;
    case ConfirmKind::new_secret:
      // The old secret is wiped before the new one replaces it.
      forget_secret(flow.totp_uri);
      flow.totp_uri = std::move(result->uri);
      flow.message =
          "Die code klopte niet. Haal de vorige regel voor Lockwren weg uit je telefoonapp, scan deze nieuwe QR-code "
          "en typ de code die je dan ziet.";
      break;
    case ConfirmKind::resume:
      flow.resuming = true;
      forget_secret(flow.totp_uri);
      flow.show_totp_secret = false;
      flow.hint =
          "Je account is aangemaakt, maar het afronden lukte niet helemaal. Laat nog één keer zien dat jij het bent, "
          "dan maakt Lockwren het af.";
      break;
    case ConfirmKind::retry_code:
      flow.message = "Die code klopte niet. Wacht op de volgende code in je telefoonapp en typ die.";
      break;
  }
}

}  // namespace

// A profile without a stored key marks a sign-up that was not finished. If the profile lacks an
// email field the result is an empty string, which still counts as unfinished. When the key cannot
// be loaded the error is returned and the earlier value stays untouched.
tl::expected<void, FfiError> find_unfinished_signup(PendingEnrolment& enrolment, const LocalFiles& files) {
  if (!account::profile_exists(enrolment.paths.data_dir)) {
    enrolment.unfinished_signup_email.reset();
    return {};
  }
  auto key = files.load_kek();
  if (!key) return tl::unexpected(std::move(key.error()));
  if (*key) {
    enrolment.unfinished_signup_email.reset();
  } else {
    enrolment.unfinished_signup_email = files.read_profile_field("email").value_or("");
  }
  return {};
}

// Accepts the full link or the bare token. With server S and path P, the text "SPabc" is cut to
// "abc", while "abc" alone passes unchanged. A link to another server keeps its prefix, and
// token_from_invitation_link decides what to do with it.
account::AccountResult<core::SecretString> invitation_token(std::string_view cleaned, std::string_view server_address) {
  std::string_view text = trim_whitespace(cleaned);
  const std::string prefix = std::string(server_address) + std::string(account::kInvitationLinkPath);
  if (text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
  return account::token_from_invitation_link(text);
}

boost::asio::awaitable<void> confirm_authenticator(FlowState& flow, Host& host, const std::string& code) {
  flow.message.reset();
  if (scalar_count(code) > kMaxAuthenticatorCodeScalars) {
    flow.message = flow_error_text(FlowError::Kind::too_long);
    co_return;
  }
  if (flow.enrolment_step != EnrolmentStep::authenticator) {
    flow.message = flow_error_text(FlowError::Kind::not_now);
    co_return;
  }
  // Without a secret on screen there is nothing the code could belong to, so the press fetches a
  // secret and the typed code is ignored. Resuming needs no secret, as the phone app already holds
  // it.
  if (!flow.resuming && !flow.totp_uri) {
    co_await request_authenticator_secret(flow);
    co_return;
  }
  if (!flow.enrolment) co_return;
  // Two named awaits, no conditional expression: GCC 12 destroys the result
  // of a co_await inside ?: twice.
  ConfirmResult result = tl::unexpected(FlowError(FlowError::Kind::not_now));
  if (flow.resuming) {
    result = co_await resume_enrollment(host.blocking_pool(), host.data_protection(), *flow.enrolment, code);
  } else {
    result = co_await finish_enrollment(host.blocking_pool(), host.data_protection(), *flow.enrolment, code);
  }
  apply_confirm_result(flow, result);
}

}  // namespace lockwren::app
