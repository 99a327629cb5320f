// uitnodiging_lezen: the pasted invitation link read and looked up.
#include <lockwren/app/enrolment_steps.hpp>
#include <lockwren/app/flow_steps.hpp>
#include <lockwren/app/input_rules.hpp>
#include <lockwren/client/account/enrolment.hpp>
#include <lockwren/client/wire/uuid.hpp>

#include "enrolment_login_bodies.hpp"

namespace lockwren::app::detail {

namespace {

using client::account::FfiError;
namespace account = client::account;

// Reads a pasted invitation link, looks the invitation up at the server and stores the result in
// the flow. The checks run from cheap to costly: length, cleaning, enrolment state, local files,
// then the network. A failed check leaves its text in flow.message and ends the step, and the page
// still gets a full view model.
constexpr std::size_t kMaxLinkScalars = 4096;

boost::asio::awaitable<void> read_link(FlowState& flow, const LocalFiles& files, const std::string& link) {
  flow.message.reset();
  // Measured on the raw text, before cleaning: 4096 scalars pass, 4097 do not.
  if (scalar_count(link) > kMaxLinkScalars) {
    flow.message = flow_error_text(FlowError::Kind::too_long);
    co_return;
  }
  std::optional<core::SecretString> once = clean_invitation_link(link);
  if (!once) {
    flow.message = flow_error_text(FlowError::Kind::link_missing);
    co_return;
  }
  if (!flow.enrolment || flow.enrolment->completion != CompletionState::none) {
    flow.message = flow_error_text(FlowError::Kind::not_now);
    co_return;
  }
  // The token is read from this second cleaning; the first result is kept for
  // store_invitation_lookup.
  std::optional<core::SecretString> twice = clean_invitation_link(core::text_of(*once));
  if (!twice) {
    flow.message = flow_error_text(FlowError::Kind::link_missing);
    co_return;
  }
  PendingEnrolment& enrolment = *flow.enrolment;
  if (auto found = find_unfinished_signup(enrolment, files); !found) {
    flow.message = flow_error_text(found.error());
    co_return;
  }
  const std::string server = enrolment.server_address ? *enrolment.server_address : std::string();
  // Both branches below replace this starting value, so an unreadable token and a failed lookup
  // share one error path.
  account::AccountResult<client::wire::InvitationInfo> looked_up = tl::unexpected(
      account::describe_account_error(account::AccountError::Kind::invalid_invitation));
  if (auto token = invitation_token(core::text_of(*twice), server); !token) {
    looked_up = tl::unexpected(std::move(token.error()));
  } else {
    looked_up = co_await account::lookup_invitation(server, std::move(*token));
  }
  if (!looked_up) {
    const FfiError error = account::ffi_error_from_account(looked_up.error());
    // If this device has an unfinished sign-up, an invalid invitation is taken as already used,
    // and the page offers to log in with that address.
    if (error.kind == FfiError::Kind::invalid_invitation && enrolment.unfinished_signup_email) {
      const std::string address = *enrolment.unfinished_signup_email;
      flow.message = flow_error_text(FlowError(FlowError::Kind::invitation_used, address));
      flow.offer_login = true;
      flow.unfinished_email = address;
    } else {
      flow.message = flow_error_text(error);
    }
    co_return;
  }
  InvitationInfo invitation{client::wire::format_uuid(looked_up->user_id), looked_up->email, looked_up->role};
  store_invitation_lookup(flow, std::move(*twice), std::move(invitation), core::text_of(*once));
}

}  // namespace

boost::asio::awaitable<Answer> read_invitation_link(const CommandContext& context, CommandArgs& args) {
  // args.text0 is passed by reference; it stays intact during the awaited lookup because the wipe
  // comes after the hold.
  return hold_and_wipe(context, args,
                       [&](FlowState& flow) { return read_link(flow, context.host.local_files(), args.text0); });
}

}  // namespace lockwren::app::detail
