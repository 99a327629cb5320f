/*
 * Trades a code from the person's authenticator app for a new recovery code and leaves the flow on
 * the step that shows it. The public coroutine checks the input and the flow state, then hands the
 * digits to an inner one that opens the account secret with the stored key, proves the second
 * factor to the server and registers a fresh secret there. A failure travels up with the stage it
 * struck in, because the stage takes part in choosing the text. The flow receives the new code and
 * the new step after the server has accepted the request.
 */
#include <lockwren/app/new_recovery_code.hpp>

#include <algorithm>

#include <lockwren/app/flow_error.hpp>
#include <lockwren/app/flow_steps.hpp>
#include <lockwren/app/input_rules.hpp>
#include <lockwren/app/login_steps.hpp>
#include <lockwren/app/rules.hpp>
#include <lockwren/app/secret_display.hpp>
#include <lockwren/app/secrets.hpp>
#include <lockwren/client/account/account_keys.hpp>
#include <lockwren/client/account/login.hpp>
#include <lockwren/client/account/profile_access.hpp>
#include <lockwren/client/account/profile_store.hpp>
#include <lockwren/client/account/recovery_steps.hpp>
#include <lockwren/client/account/session_renewal.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/client/wire/json_writer.hpp>

namespace lockwren::app {

namespace {

namespace account = client::account;
using account::FfiError;

// The code as text for the flow to show, and the tag derived from the account secret and that same
// code. Both come from one random secret and must stay a pair, or the stored check would belong to
// another code.
struct RenewedCode {
  core::SecretString text;
  core::ByteArray<32> check_tag{};
};

// A failure marked before_code_check came up before the typed code was sent; from code_check on
// the server may have seen it.
struct RenewalFailure {
  FlowError error;
  RenewalStage stage;
};

tl::unexpected<RenewalFailure> renewal_fail(FlowError error, RenewalStage stage) {
  return tl::unexpected(RenewalFailure{std::move(error), stage});
}
tl::unexpected<RenewalFailure> renewal_fail(const account::AccountFailure& failure, RenewalStage stage) {
  return renewal_fail(FlowError(account::ffi_error_from_account(failure)), stage);
}

core::SecretString recovery_code_body(const core::Key32& recovery_auth, core::ByteView wrapped) {
  core::SecretString body;
  client::wire::JsonWriter out(body);
  out.begin_object();
  out.key("recovery_auth");
  client::wire::serialize_base64url(out, recovery_auth.view());
  out.key("wrapped_recovery_secret");
  client::wire::serialize_base64url(out, wrapped);
  out.end_object();
  return body;
}

// The same request again while its replies are lost: the server may already
// hold the new code, and only this code can then open the account.
boost::asio::awaitable<client::api::ApiResult<void>> send_recovery_code(client::api::ApiClient& api,
                                                                        const core::SecretString& body) {
  // Only a transport error leads to another round; an answer from the server, good or bad, ends
  // the loop at once. When each round fails in transport, the caller gets the error of the last
  // one.
  client::api::ApiResult<void> sent;
  for (int attempt = 0; attempt < kRecoveryCodeSends; ++attempt) {
    sent = co_await api.send_secret_request(client::api::Method::post, "/api/v1/auth/recovery-code",
                                            core::SecretString(body));
    if (sent || sent.error().transport() == nullptr) break;
  }
  co_return sent;
}

boost::asio::awaitable<tl::expected<RenewedCode, RenewalFailure>> register_new_code(
    const std::filesystem::path& data_dir, std::string code, platform::DataProtection& protection) {
  // Declared ahead of the first co_return, so that the guard spans each way out of the coroutine.
  const WipeOnExit wipe_code{code};
  constexpr auto before = RenewalStage::before_code_check;
  auto kek = read_sealed_key(protection, data_dir, client::kKekFileName);
  if (!kek) co_return renewal_fail(FlowError(kek.error()), before);
  // Two layers: the outer failure is a key that could not be read, the inner empty value means
  // there is none, which is told as not logged in.
  if (!*kek) co_return renewal_fail(FlowError(FfiError(FfiError::Kind::not_logged_in)), before);
  auto dir = account::require_absolute_path(data_dir);
  if (!dir) co_return renewal_fail(FlowError(dir.error()), before);
  auto profile = account::load_profile_or_login_hint(*dir);
  if (!profile) co_return renewal_fail(profile.error(), before);
  auto unlocked = account::unlock_account_secret_with_kek(*profile, **kek);
  if (!unlocked) co_return renewal_fail(account::account_error_with_source(std::move(unlocked.error())), before);
  auto challenge = co_await account::start_reauthentication(*profile, unlocked->secrets, **kek, *dir);
  if (!challenge) co_return renewal_fail(challenge.error(), before);
  // Checked before the typed code goes out, since a TOTP code cannot answer a challenge that does
  // not list totp.
  if (std::ranges::find(challenge->factors, client::api::SecondFactorKind::totp) == challenge->factors.end()) {
    co_return renewal_fail(FlowError::Kind::passkey_account, before);
  }
  client::api::SecondFactorAnswer answer = client::api::TotpCode{core::SecretString(code)};
  auto stepped = co_await account::reauthenticate(challenge->client, challenge->challenge_token, std::move(answer));
  if (!stepped) co_return renewal_fail(stepped.error(), RenewalStage::code_check);

  // The secret is made after the second factor has passed, so a refused code ends the run with
  // nothing registered.
  core::RecoveryCode secret;
  core::system_random().fill(secret.mutable_view());
  const core::Bytes wrapped = core::wrap_account_secret_for_recovery(unlocked->account_secret, profile->user_id, secret,
                                                                     core::system_random());
  // Built once, outside the send loop, so that each repeat carries the same code and the same
  // wrapped secret.
  const core::SecretString body = recovery_code_body(core::recovery_auth_key(secret), wrapped);
  auto sent = co_await send_recovery_code(*challenge->client, body);
  if (!sent)
    co_return renewal_fail(account::account_error_from_api(std::move(sent.error())), RenewalStage::after_code_check);
  RenewedCode made;
  made.text = core::recovery_code_text(secret);
  made.check_tag = account::recovery_check_tag(unlocked->account_secret, secret);
  co_return made;
}

}  // namespace

boost::asio::awaitable<void> renew_recovery_code(FlowState& flow, const std::string& code, Host& host) {
  flow.message.reset();
  // Counts scalars rather than bytes: 32 go on, 33 stop here, before the state check and the
  // normalising.
  if (scalar_count(code) > 32) {
    flow.message = flow_error_text(FlowError::Kind::too_long);
    co_return;
  }
  if (flow.phase != Phase::new_recovery_code || flow.new_code_step != NewCodeStep::code || !flow.signed_in) {
    flow.message = flow_error_text(FlowError::Kind::not_now);
    co_return;
  }
  auto digits = normalize_totp_code(code);
  if (!digits) {
    flow.message = flow_error_text(FlowError::Kind::code_format);
    co_return;
  }
  const WipeOnExit wipe_digits{*digits};
  platform::DataProtection& protection = host.data_protection();
  auto made = co_await register_new_code(flow.paths.data_dir, std::move(*digits), protection);
  if (!made) {
    flow.message = renewal_failure_text(made.error().error, made.error().stage);
    co_return;
  }
  // The server has the new code by now, so a failed store is logged and the flow goes on; stopping
  // would hide the code that now counts.
  if (!store_recovery_check(protection, flow.paths.data_dir, made->check_tag)) {
    client::log::info(kFlowLogTarget, "nieuwe herstelcontrole niet bewaard");
  }
  core::secure_zero(made->check_tag.data(), made->check_tag.size());
  flow.group_count = split_recovery_groups(core::text_of(made->text)).size();
  // Asks for a challenge over at least two groups, even when the split found fewer.
  flow.challenge = pick_challenge(std::max<std::uint64_t>(flow.group_count, 2));
  // Comes after the split, which still reads the text that is moved away here.
  flow.recovery_code = std::move(made->text);
  flow.hint.reset();
  flow.new_code_step = NewCodeStep::show;
}

}  // namespace lockwren::app
