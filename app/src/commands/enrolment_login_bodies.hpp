#pragma once
// The bodies of the enrolment and login commands, one file each, and what
// they share. Each takes the flow lock once and holds it to its answer.
#include <boost/asio/awaitable.hpp>

#include "bodies.hpp"

namespace lockwren::app::detail {

boost::asio::awaitable<Answer> read_invitation_link(const CommandContext& context, CommandArgs& args);
boost::asio::awaitable<Answer> choose_password(const CommandContext& context, CommandArgs& args);
boost::asio::awaitable<Answer> confirm_authenticator_code(const CommandContext& context, CommandArgs& args);
boost::asio::awaitable<Answer> copy_recovery_code_command(const CommandContext& context);
boost::asio::awaitable<Answer> check_recovery_code_command(const CommandContext& context, CommandArgs& args);
boost::asio::awaitable<Answer> log_in(const CommandContext& context, CommandArgs& args);
boost::asio::awaitable<Answer> previous_password(const CommandContext& context, CommandArgs& args);
boost::asio::awaitable<Answer> ask_set_aside(const CommandContext& context, CommandArgs& args);
boost::asio::awaitable<Answer> set_aside_as_new_device(const CommandContext& context, CommandArgs& args);
boost::asio::awaitable<Answer> login_code(const CommandContext& context, CommandArgs& args);

// Overwrites every byte of a plain argument text.
// The flow's pending engine start, taken: the host is asked once.
void take_engine_start(FlowState& flow, Host& host);

}  // namespace lockwren::app::detail
