// The device, sign-out and invitation commands.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <lockwren/app/flow_ops.hpp>
#include <lockwren/app/input_rules.hpp>
#include <lockwren/app/invitations.hpp>
#include <lockwren/client/blocking.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/ffi/provider_calls.hpp>

#include "bodies.hpp"

namespace lockwren::app::detail {

namespace {

using client::account::FfiError;

// Routes the device, sign-out and invitation commands to their bodies, and carries out accepting
// or postponing an invitation here. Accepting takes the flow lock twice: once to check that the
// page's folder and code match an offered invitation, and again to record the outcome. Between
// them the engine confirms the owner without the lock, so other commands can change the flow
// meanwhile.
constexpr std::string_view kInvitesLogTarget = "lockwren_win_app::invites";
constexpr std::string_view kCommandsLogTarget = "lockwren_win_app::commands";

// Mounts the shared folders once after an acceptance; nobody waits for it.
boost::asio::awaitable<void> fetch_after_accept(std::shared_ptr<ffi::EngineFacade> engine) {
  // The engine parameter is held by value, so this detached coroutine keeps the engine alive until
  // the mount ends. A failure is only logged; the acceptance stands.
  auto mounted = co_await ffi::mount_shared_folders(engine);
  if (!mounted) {
    client::log::info(kCommandsLogTarget, "ophalen na accepteren", {{"soort", error_kind_name(mounted.error())}});
  }
}

boost::asio::awaitable<AcceptOutcome> accept_invitation(const CommandContext& context, const std::string& folder_id,
                                                        const std::string& code) {
  std::shared_ptr<ffi::EngineFacade> engine = context.host.engine_handle();
  if (!engine) co_return AcceptOutcome::accept_later;
  // The lambda owns copies of the handle and the id, as it runs on the blocking pool.
  auto read = [engine, folder_id] { return engine->get_folder_row(folder_id); };
  auto state = co_await client::run_blocking(context.host.runtime(), read);
  // The row is read afresh, because the offer on the page may be outdated. A failed read, a
  // missing row or a row that no longer asks for this code all answer accept_changed, and nothing
  // is confirmed.
  if (!state || !*state || !is_owner_confirmation_needed(code, (*state)->reason, (*state)->detail)) {
    co_return AcceptOutcome::accept_changed;
  }
  auto confirmed = co_await engine->confirm_owner(folder_id, code);
  if (!confirmed) {
    const FfiError& error = confirmed.error();
    // Being offline or unavailable is reported as accept_later, not as a failure; other errors
    // give accept_failed.
    if (error.kind == FfiError::Kind::offline || error.kind == FfiError::Kind::unavailable) {
      client::log::info(kInvitesLogTarget, "accepteren uitgesteld", {{"soort", error_kind_name(error)}});
      co_return AcceptOutcome::accept_later;
    }
    client::log::warn(kInvitesLogTarget, "accepteren mislukt", {{"soort", error_kind_name(error)}});
    co_return AcceptOutcome::accept_failed;
  }
  boost::asio::co_spawn(engine->runtime().io_context(), fetch_after_accept(engine), boost::asio::detached);
  co_return AcceptOutcome::accept_ok;
}

boost::asio::awaitable<Answer> run_accept_invitation(const CommandContext& context, CommandArgs& args) {
  const std::string folder_id = args.text0;
  const std::string code = args.text1;
  bool offered = false;
  co_await context.state.flow_lock.lock();
  {
    auto guard = context.state.flow_lock.adopt();
    offered = is_offered_invite(context.state.flow, folder_id, code);
  }
  // The engine work runs without the flow lock.
  const AcceptOutcome outcome =
      offered ? co_await accept_invitation(context, folder_id, code) : AcceptOutcome::accept_changed;
  // Only accept_ok marks the folder as accepted, while the notice is chosen for whichever outcome
  // came back.
  co_return co_await one_hold(context, [&](FlowState& flow) {
    if (outcome == AcceptOutcome::accept_ok) flow.accepted_invitations.insert(folder_id);
    add_notices(flow, {std::string(accept_notice(outcome))});
  });
}

}  // namespace

boost::asio::awaitable<Answer> run_devices_or_invitations(Command command, const CommandContext& context,
                                                          CommandArgs& args) {
  if (command == Command::uitnodiging_later) {
    co_return co_await one_hold(context, [&](FlowState& flow) {
      // An id that matches no current invitation is ignored, so the page cannot postpone an
      // unknown folder.
      for (const PendingInvitation& invitation : flow.invitations) {
        if (invitation.folder_id == args.text0) {
          flow.postponed_invitations.insert(args.text0);
          break;
        }
      }
    });
  }
  if (command == Command::uitnodiging_accepteren) co_return co_await run_accept_invitation(context, args);
  if (command == Command::apparaten) co_return co_await run_devices(context);
  if (command == Command::apparaat_afmelden) co_return co_await run_revoke_device(context, args);
  if (command == Command::uitloggen) co_return co_await run_sign_out(context, false);
  if (command == Command::uitloggen_toch) co_return co_await run_sign_out(context, true);
  co_return not_available(command);
}

}  // namespace lockwren::app::detail
