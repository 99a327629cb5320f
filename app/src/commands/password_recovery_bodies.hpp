#pragma once
// The bodies of the password change, recovery and new recovery code
// commands. Each takes the flow lock once and holds it until its view model
// is built, also across the server calls and the key work; every refusal
// and failure becomes a message in the view model. The argument texts are
// wiped before the body returns.
#include "bodies.hpp"

namespace lockwren::app::detail {

boost::asio::awaitable<Answer> change_password_form(const CommandContext& context, CommandArgs& args);
boost::asio::awaitable<Answer> change_password_code(const CommandContext& context, CommandArgs& args);

boost::asio::awaitable<Answer> start_recovery_step(const CommandContext& context, CommandArgs& args);
boost::asio::awaitable<Answer> confirm_recovery_step(const CommandContext& context, CommandArgs& args);
boost::asio::awaitable<Answer> recovery_password_step(const CommandContext& context, CommandArgs& args);
boost::asio::awaitable<Answer> open_new_recovery_code(const CommandContext& context);
boost::asio::awaitable<Answer> new_recovery_code_step(const CommandContext& context, CommandArgs& args);

}  // namespace lockwren::app::detail
