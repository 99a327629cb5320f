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
  co_return not_available(command);
}

}  // namespace lockwren::app::detail
