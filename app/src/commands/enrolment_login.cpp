// The enrolment and login commands.
#include "enrolment_login_bodies.hpp"

namespace lockwren::app::detail {

// Hands the enrolment and login commands to their bodies, and turns a pending engine start into
// one request to the host. The caller must hold the flow lock here, since the flag is part of the
// flow.
void take_engine_start(FlowState& flow, Host& host) {
  // The exchange reads and clears the flag in one step, so a second call returns without asking
  // the host again.
  if (!std::exchange(flow.engine_start_pending, false)) return;
  host.schedule_engine_start();
}

boost::asio::awaitable<Answer> run_enrolment_or_login(Command command, const CommandContext& context,
                                                      CommandArgs& args) {
  switch (command) {
    case Command::uitnodiging_lezen: co_return co_await read_invitation_link(context, args);
    case Command::wachtwoord_kiezen: co_return co_await choose_password(context, args);
    case Command::code_app_bevestigen: co_return co_await confirm_authenticator_code(context, args);
    case Command::herstelcode_controleren: co_return co_await check_recovery_code_command(context, args);
    case Command::herstelcode_kopieren: co_return co_await copy_recovery_code_command(context);
    case Command::inloggen: co_return co_await log_in(context, args);
    case Command::inlog_code: co_return co_await login_code(context, args);
    case Command::vorig_wachtwoord: co_return co_await previous_password(context, args);
    case Command::vorig_vergeten: co_return co_await ask_set_aside(context, args);
    case Command::vorig_opzijzetten: co_return co_await set_aside_as_new_device(context, args);
    // A command without a case here is answered by not_available below.
    default: break;
  }
  co_return not_available(command);
}

}  // namespace lockwren::app::detail
