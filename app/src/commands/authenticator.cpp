// code_app_bevestigen: the authenticator code of an enrolment confirmed.
#include <lockwren/app/enrolment_steps.hpp>

#include "enrolment_login_bodies.hpp"

namespace lockwren::app::detail {

boost::asio::awaitable<Answer> confirm_authenticator_code(const CommandContext& context, CommandArgs& args) {
  return hold_and_wipe(context, args, [&](FlowState& flow) -> boost::asio::awaitable<void> {
    co_await confirm_authenticator(flow, context.host, args.text0);
    take_engine_start(flow, context.host);
  });
}

}  // namespace lockwren::app::detail
