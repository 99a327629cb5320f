// herstelcode_kopieren and herstelcode_controleren: the recovery code on
// the clipboard for a minute, and the check of two typed groups.
#include <lockwren/app/flow_edges.hpp>

#include "enrolment_login_bodies.hpp"

namespace lockwren::app::detail {

namespace {

// Enrolment and renewal each have their own step variable. Phase and step must both match, because
// a step value can stay behind after its phase has ended.
bool code_on_screen(const FlowState& flow) {
  return (flow.phase == Phase::enrolment && flow.enrolment_step == EnrolmentStep::show_code) ||
         (flow.phase == Phase::new_recovery_code && flow.new_code_step == NewCodeStep::show);
}

}  // namespace

boost::asio::awaitable<Answer> copy_recovery_code_command(const CommandContext& context) {
  co_return co_await one_hold(context, [&](FlowState& flow) {
    // Without a code on screen nothing changes, and an earlier hint stays.
    if (!code_on_screen(flow) || !flow.recovery_code) return;
    if (context.host.copy_recovery_code(*flow.recovery_code)) {
      flow.hint = "De code staat op het klembord en verdwijnt daar over een minuut.";
    } else {
      flow.hint = "Kopiëren lukte niet. Schrijf de code over of druk hem af.";
    }
  });
}

boost::asio::awaitable<Answer> check_recovery_code_command(const CommandContext& context, CommandArgs& args) {
  Answer answer;
  co_await context.state.flow_lock.lock();
  {
    auto guard = context.state.flow_lock.adopt();
    FlowState& flow = context.state.flow;
    check_recovery_answer_fields(flow, args.list);
    answer.model = build_view_model(flow);
    // The screen reached decides, not the outcome of the check: once the user is past the code,
    // the clipboard need not wait for its minute to end.
    if (answer.model->screen == Screen::aangemeld || answer.model->screen == Screen::instellingen) {
      context.host.clear_copied_code();
    }
  }
  // The arguments belong to this call, so the wipe needs no lock.
  wipe_args(args);
  co_return answer;
}

}  // namespace lockwren::app::detail
