// The device, sign-out and invitation commands.
#include "bodies.hpp"

namespace lockwren::app::detail {

boost::asio::awaitable<Answer> run_devices_or_invitations(Command command, const CommandContext& context,
                                                          CommandArgs& args) {
  if (command == Command::uitnodiging_later) {
    co_return co_await one_hold(context, [&](FlowState& flow) {
      for (const PendingInvitation& invitation : flow.invitations) {
        if (invitation.folder_id == args.text0) {
          flow.postponed_invitations.insert(args.text0);
          break;
        }
      }
    });
  }
  if (command == Command::apparaten) co_return co_await run_devices(context);
  if (command == Command::apparaat_afmelden) co_return co_await run_revoke_device(context, args);
  if (command == Command::uitloggen) co_return co_await run_sign_out(context, false);
  if (command == Command::uitloggen_toch) co_return co_await run_sign_out(context, true);
  co_return not_available(command);
}

}  // namespace lockwren::app::detail
