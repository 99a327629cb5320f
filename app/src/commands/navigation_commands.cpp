/*
 * Turns each navigation command into a step on the flow and answers with the resulting view model.
 * Most commands run as a single step through one_hold. Those that may leave the engine unneeded go
 * through step_then_stop, where the step's bool decides whether the engine is stopped between two
 * holds of the flow lock. The steps themselves are functions such as go_back and begin_enrolment,
 * or small lambdas written in the switch.
 */
#include <lockwren/app/flow_ops.hpp>

#include "bodies.hpp"

namespace lockwren::app::detail {

namespace {

// Two holds: the flow step, then the engine stopped without the lock when the
// step moved the flow, then the view model at the second hold.
template <class Step>
boost::asio::awaitable<Answer> step_then_stop(const CommandContext& context, Step step) {
  // Declared outside the block, because the result is needed after the guard has released the
  // lock.
  bool moved = false;
  {
    co_await context.state.flow_lock.lock();
    auto guard = context.state.flow_lock.adopt();
    moved = step(context.state.flow);
  }
  // Awaited without the lock, so other commands can use the flow meanwhile. A refused step, such
  // as begin_enrolment on a signed-in device, leaves the engine running.
  if (moved) co_await context.host.stop_engine();
  co_await context.state.flow_lock.lock();
  auto guard = context.state.flow_lock.adopt();
  // Built from the flow as it is at the second hold, which may include changes made by others
  // since the step.
  co_return Answer{build_view_model(context.state.flow), std::nullopt};
}

}  // namespace

// The lambdas refer to files and context in this coroutine's frame; each is awaited before the
// co_return ends it, so those references stay valid.
boost::asio::awaitable<Answer> run_navigation(Command command, const CommandContext& context) {
  const LocalFiles& files = context.host.local_files();
  switch (command) {
    // An empty step: the command changes nothing and just fetches the current view.
    case Command::toestand: co_return co_await one_hold(context, [](FlowState&) {});
    case Command::terug: co_return co_await one_hold(context, [&](FlowState& flow) { go_back(flow, files); });
    case Command::kies_inloggen:
      co_return co_await step_then_stop(context,
                                        [&](FlowState& flow) { return start_screen(flow, std::nullopt, files); });
    case Command::kies_aanmelden: co_return co_await step_then_stop(context, begin_enrolment);
    case Command::kies_herstel: co_return co_await step_then_stop(context, begin_recovery);
    case Command::kies_wachtwoord_wijzigen: co_return co_await one_hold(context, begin_password_change);
    case Command::instellingen: co_return co_await one_hold(context, open_settings);
    case Command::klaar:
      co_return co_await one_hold(context, [&](FlowState& flow) {
        finish_flow(flow);
        // Read after finish_flow and cleared before scheduling, so one pending start is scheduled
        // once.
        const bool pending = flow.engine_start_pending;
        flow.engine_start_pending = false;
        if (pending) context.host.schedule_engine_start();
      });
    case Command::inloggen_opnieuw:
      // The address is copied, so start_screen does not work from a string inside the flow it is
      // changing. Its result is dropped here and the engine is not stopped.
      co_return co_await one_hold(context,
                                  [&](FlowState& flow) { start_screen(flow, std::string(flow.login_email), files); });
    case Command::opnieuw_inloggen:
      // For a signed-in device the && stops before start_screen, so the step gives false and the
      // engine keeps running.
      co_return co_await step_then_stop(
          context, [&](FlowState& flow) { return !flow.signed_in && start_screen(flow, flow.account_email, files); });
    case Command::inloggen_om_af_te_maken:
      co_return co_await step_then_stop(
          context, [&](FlowState& flow) { return start_screen(flow, flow.unfinished_email, files); });
    case Command::code_app_geheim:
      co_return co_await one_hold(context, [](FlowState& flow) { flow.show_totp_secret = !flow.show_totp_secret; });
    case Command::herstelcode_verder:
      co_return co_await one_hold(context, [](FlowState& flow) {
        // Goes from showing the code to checking it, in an enrolment or a new-code flow. At other
        // steps it returns early and leaves message and hint as they were.
        if (flow.phase == Phase::enrolment && flow.enrolment_step == EnrolmentStep::show_code) {
          flow.enrolment_step = EnrolmentStep::check_code;
        } else if (flow.phase == Phase::new_recovery_code && flow.new_code_step == NewCodeStep::show) {
          flow.new_code_step = NewCodeStep::check;
        } else {
          return;
        }
        flow.message.reset();
        flow.hint.reset();
      });
    case Command::herstelcode_opnieuw:
      co_return co_await one_hold(context, [](FlowState& flow) {
        // The reverse of herstelcode_verder: from the check back to the code. It clears the
        // message but leaves the hint.
        if (flow.phase == Phase::enrolment && flow.enrolment_step == EnrolmentStep::check_code) {
          flow.enrolment_step = EnrolmentStep::show_code;
        } else if (flow.phase == Phase::new_recovery_code && flow.new_code_step == NewCodeStep::check) {
          flow.new_code_step = NewCodeStep::show;
        } else {
          return;
        }
        flow.message.reset();
      });
    default: break;
  }
  // Reached for a command this switch does not handle; the answer then carries no view model from
  // the flow.
  co_return Answer{};
}

}  // namespace lockwren::app::detail
