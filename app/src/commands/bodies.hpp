#pragma once
// The command bodies the frame runs, by command, and what they answer.
#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <lockwren/app/commands.hpp>
#include <lockwren/app/view_model.hpp>

#include "command_table.hpp"

namespace lockwren::app::detail {

#define LOCKWREN_COMMAND_ENUM(name, ...) name,
#define LOCKWREN_NO_ARG(key)
enum class Command : std::uint8_t { LOCKWREN_COMMANDS(LOCKWREN_COMMAND_ENUM, LOCKWREN_NO_ARG, LOCKWREN_NO_ARG) };
#undef LOCKWREN_COMMAND_ENUM
#undef LOCKWREN_NO_ARG

// The page arguments, text ones in table order, the list apart.
struct CommandArgs {
  std::string text0;
  std::string text1;
  std::string text2;
  std::vector<std::string> list;
};

// A view model, an error text, or no answer at all (the program quits).
struct Answer {
  std::optional<ViewModel> model;
  std::optional<std::string> error;
};

// One hold of the flow lock: the step, then the view model.
template <class Step>
boost::asio::awaitable<Answer> one_hold(const CommandContext& context, Step step) {
  co_await context.state.flow_lock.lock();
  auto guard = context.state.flow_lock.adopt();
  step(context.state.flow);
  co_return Answer{build_view_model(context.state.flow), std::nullopt};
}

// Zeroes every argument's whole buffer (typed secrets among them) and
// empties it.
void wipe_args(CommandArgs& args);

// One hold of the flow lock around a step (plain or awaited), then the view
// model; the arguments are wiped once the hold is over.
template <class Step>
boost::asio::awaitable<Answer> hold_and_wipe(const CommandContext& context, CommandArgs& args, Step step) {
  Answer answer;
  co_await context.state.flow_lock.lock();
  {
    auto guard = context.state.flow_lock.adopt();
    if constexpr (std::is_void_v<std::invoke_result_t<Step&, FlowState&>>) {
      step(context.state.flow);
    } else {
      co_await step(context.state.flow);
    }
    answer.model = build_view_model(context.state.flow);
  }
  wipe_args(args);
  co_return answer;
}

boost::asio::awaitable<Answer> run_body(Command command, const CommandContext& context, CommandArgs& args);

// The bodies of the navigation, quit and folder commands.
boost::asio::awaitable<Answer> run_navigation(Command command, const CommandContext& context);
boost::asio::awaitable<Answer> run_quit_or_folder(Command command, const CommandContext& context);

// The account bodies, one family per file.
boost::asio::awaitable<Answer> run_enrolment_or_login(Command command, const CommandContext& context,
                                                      CommandArgs& args);
boost::asio::awaitable<Answer> run_password_or_recovery(Command command, const CommandContext& context,
                                                        CommandArgs& args);
boost::asio::awaitable<Answer> run_devices_or_invitations(Command command, const CommandContext& context,
                                                          CommandArgs& args);

// The body of uitloggen (discard false) and uitloggen_toch (discard true).
boost::asio::awaitable<Answer> run_sign_out(const CommandContext& context, bool discard_unsent);

// The bodies of apparaten and apparaat_afmelden.
boost::asio::awaitable<Answer> run_devices(const CommandContext& context);
boost::asio::awaitable<Answer> run_revoke_device(const CommandContext& context, CommandArgs& args);

// The answer of a command whose body is not in this program yet.
Answer not_available(Command command);

}  // namespace lockwren::app::detail
