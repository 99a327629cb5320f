// The enrolment and login commands.
#include "bodies.hpp"

#include <lockwren/app/flow_edges.hpp>

namespace lockwren::app::detail {

boost::asio::awaitable<Answer> run_enrolment_or_login(Command command, const CommandContext& context,
                                                      CommandArgs& args) {
  if (command == Command::herstelcode_controleren) {
    co_return co_await one_hold(context, [&](FlowState& flow) { check_recovery_answer_fields(flow, args.list); });
  }
  co_return not_available(command);
}

}  // namespace lockwren::app::detail
