/*
 * Signs the device out of its account, in an order that lets it stop while nothing is lost. It
 * reads the sealed key, copies unsent work aside when that is to be discarded, has the engine log
 * the device out, and only then deletes the local secrets and the folder's owner marker. Unsent
 * work turns a first attempt into a question, and a second call with discard_unsent is accepted
 * only while that question stands. File work goes through the blocking pool up to the logout; the
 * outcome is left in the flow as a hint, a message or a question.
 */
#include <lockwren/app/sign_out.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <lockwren/app/account_steps.hpp>
#include <lockwren/app/flow_error.hpp>
#include <lockwren/app/flow_ops.hpp>
#include <lockwren/app/folder_owner.hpp>
#include <lockwren/app/secrets.hpp>
#include <lockwren/app/unsent_backup.hpp>
#include <lockwren/client/account/recovery_steps.hpp>
#include <lockwren/client/blocking.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/ffi/engine_open.hpp>

namespace lockwren::app {

namespace {

namespace fs = std::filesystem;
using client::account::FfiError;

template <class T>
using SignOutResult = tl::expected<T, FfiError>;

constexpr std::string_view kNotAllErasedText =
    "Je bent uitgelogd, maar Windows liet niet alle bewaarde gegevens van Lockwren wissen. Start je Lockwren "
    "opnieuw, dan vraagt het je om in te loggen.";

// The blocking pool's result, a task that did not return being internal "blocking".
template <class T>
SignOutResult<T> joined_step(client::BlockingResult<SignOutResult<T>> done) {
  if (!done) return tl::unexpected(client::account::ffi_internal_error("blocking"));
  return std::move(*done);
}

// Brings the flow back to the welcome screen without the old account's status, notices,
// invitations or address. It sets no message or hint itself, so callers write theirs after it.
void reset_signed_out_flow(FlowState& flow) {
  clear_pending_actions(flow);
  flow.signed_in = false;
  flow.engine_start_pending = false;
  flow.status.reset();
  flow.notices.clear();
  flow.invitations.clear();
  flow.invitation_details.clear();
  flow.postponed_invitations.clear();
  flow.accepted_invitations.clear();
  flow.invitations_checked_at.reset();
  flow.account_email.reset();
  flow.phase = Phase::welcome;
}

// The key store would not give the key back, so the engine cannot start
// again either: the device is signed out here, and nothing is left half
// done. The local state, its owner marker and the profile stay for the next
// login of the account to go on with; the server's session is not ended.
void sign_out_without_key(FlowState& flow, const AppPaths& paths, const FfiError& error) {
  const bool erased = delete_local_secrets(paths.data_dir).has_value();
  client::log::info(kSignOutLogTarget, "uitgelogd",
                    {{"weggegooid", "false"}, {"gewist", erased ? "true" : "false"}, {"map_vrij", "false"}});
  reset_signed_out_flow(flow);
  flow.message = client::account::user_error_text(error);
}

// Only this storage error leads to signing out without the key; other read failures leave the
// device signed in and are reported.
bool key_store_refused(const FfiError& error) { return error.kind == FfiError::Kind::storage && error.text == "dpapi"; }

}  // namespace

// Discarding needs the question to have been put first, so discard_unsent alone cannot throw work
// away.
bool sign_out_applies(const FlowState& flow, bool discard_unsent) {
  return flow.phase == Phase::settings && flow.signed_in && (!discard_unsent || flow.sign_out_question.has_value());
}

void decline_sign_out(FlowState& flow) {
  flow.message.reset();
  flow.hint.reset();
  flow.sign_out_question.reset();
}

// Returns true when the device ended up signed out, even if some local data could not be erased.
// False covers a refusal, a failure and an open question alike.
boost::asio::awaitable<bool> sign_out(FlowState& flow, bool discard_unsent, client::Runtime& runtime,
                                      platform::DataProtection& protection) {
  if (!sign_out_applies(flow, discard_unsent)) {
    decline_sign_out(flow);
    co_return false;
  }
  flow.message.reset();
  flow.hint.reset();
  // A copy, so that the work on the pool and the cleanup after it do not depend on the flow
  // staying unchanged across the waits.
  const AppPaths paths = flow.paths;

  auto read = [&protection, dir = paths.data_dir] { return read_sealed_key(protection, dir, "kek.dpapi"); };
  SignOutResult<std::optional<core::Key32>> key = joined_step(co_await client::run_blocking(runtime, read));
  if (!key) {
    if (key_store_refused(key.error())) {
      sign_out_without_key(flow, paths, key.error());
      co_return true;
    }
    report_sign_out_failure(flow, key.error());
    co_return false;
  }
  // The read went well but there is no key, so there is nothing to log out with.
  if (!*key) {
    report_sign_out_failure(flow, FfiError{FfiError::Kind::not_logged_in});
    co_return false;
  }

  std::optional<fs::path> backup;
  // Runs before the logout that drops the work; if the copy fails, the sign-out stops here with
  // the work still in place.
  if (discard_unsent) {
    auto copy = [paths, stamp = client::account::unix_time_string()] { return back_up_unsent_work(paths, stamp); };
    auto made = joined_step(co_await client::run_blocking(runtime, copy));
    if (!made) {
      report_sign_out_failure(flow, made.error());
      co_return false;
    }
    backup = std::move(*made);
  }

  core::SecretBytes kek((**key).view());
  // The key now lives in kek, so the first copy is let go before the long wait.
  key->reset();
  std::string data_dir = paths.data_dir.string();
  std::string database = paths.database.string();
  auto done = co_await ffi::logout_device(runtime, std::move(data_dir), std::move(database), std::move(kek),
                                          discard_unsent);
  if (!done) {
    const FfiError& error = done.error();
    // A busy error with a number above zero is the count of unsent changes: 3 sets the question
    // for 3. A zero count, or a call that already discards, falls through to an ordinary failure.
    if (error.kind == FfiError::Kind::busy && error.number > 0 && !discard_unsent) {
      flow.sign_out_question = client::account::sign_out_question_text(error.number);
      // The person has yet to answer and is still signed in, so the engine is marked to start
      // again.
      flow.engine_start_pending = true;
      co_return false;
    }
    // The sign-out did not go through, so the copy made for it is removed. An error in doing so is
    // dropped, which keeps the logout's own error as the one reported.
    if (backup) {
      std::error_code ignored;
      fs::remove_all(*backup, ignored);
    }
    report_sign_out_failure(flow, error);
    co_return false;
  }

  // The logout is done, so failures from here on cannot undo it; they change the log and, for the
  // secrets, the closing text.
  const bool erased = delete_local_secrets(paths.data_dir).has_value();
  const bool folder_free = remove_folder_owner(paths.data_dir).has_value();
  client::log::info(kSignOutLogTarget, "uitgelogd",
                    {{"weggegooid", discard_unsent ? "true" : "false"},
                     {"gewist", erased ? "true" : "false"},
                     {"map_vrij", folder_free ? "true" : "false"}});
  reset_signed_out_flow(flow);
  if (erased) {
    flow.hint = signed_out_text(backup.has_value());
  } else {
    flow.message = std::string(kNotAllErasedText);
  }
  co_return true;
}

}  // namespace lockwren::app
