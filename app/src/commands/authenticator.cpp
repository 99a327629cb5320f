// code_app_bevestigen: the authenticator code of an enrolment confirmed.
#include <lockwren/app/enrolment_steps.hpp>

#include "enrolment_login_bodies.hpp"

namespace lockwren::app::detail {

boost::asio::awaitable<Answer> confirm_authenticator_code(const CommandContext& context, CommandArgs& args) {
  Answer answer;
  co_await context.state.flow_lock.lock();
  {
    auto guard = context.state.flow_lock.adopt();
    FlowState& flow = context.state.flow;
    co_await confirm_authenticator(flow, context.host, args.text0);
    take_engine_start(flow, context.host);
    answer.model = build_view_model(flow);
  }
  wipe_argument(args.text0);
  co_return answer;
}

}  // namespace lockwren::app::detail
