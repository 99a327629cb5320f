// The password change, recovery and new recovery code commands.
#include "password_recovery_bodies.hpp"

namespace lockwren::app::detail {

// Takes no lock of its own: the password change bodies lock the flow themselves, so a hold here
// would make them wait on it. The references are passed on and stay valid because each body is
// awaited.
boost::asio::awaitable<Answer> run_password_or_recovery(Command command, const CommandContext& context,
                                                        CommandArgs& args) {
  switch (command) {
    case Command::wachtwoord_wijzigen: co_return co_await change_password_form(context, args);
    case Command::wachtwoord_code: co_return co_await change_password_code(context, args);
    case Command::herstel_beginnen: co_return co_await start_recovery_step(context, args);
    case Command::herstel_bevestigen: co_return co_await confirm_recovery_step(context, args);
    case Command::herstel_wachtwoord: co_return co_await recovery_password_step(context, args);
    case Command::nieuwe_herstelcode: co_return co_await open_new_recovery_code(context);
    case Command::nieuwe_herstelcode_code: co_return co_await new_recovery_code_step(context, args);
    // A command outside this group gets an explicit answer, not the empty one of run_navigation.
    default: co_return not_available(command);
  }
}

}  // namespace lockwren::app::detail
