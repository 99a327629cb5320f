// The sign-out commands' body, and the device commands.
#include <lockwren/app/devices.hpp>
#include <lockwren/app/flow_ops.hpp>
#include <lockwren/app/sign_out.hpp>
#include <lockwren/client/blocking.hpp>
#include <lockwren/provider/win/registration.hpp>

#include "bodies.hpp"

namespace lockwren::app::detail {

// Runs sign-out and the device commands, holding the flow lock from the first check to the view
// model, also across the awaited work. Sign-out goes in a fixed order: check that it applies,
// refuse while an engine start is running, stop the engine, sign out, and only on success clear
// the copied code and remove old registrations.
boost::asio::awaitable<Answer> run_sign_out(const CommandContext& context, bool discard_unsent) {
  co_await context.state.flow_lock.lock();
  auto guard = context.state.flow_lock.adopt();
  FlowState& flow = context.state.flow;
  Host& host = context.host;
  if (!sign_out_applies(flow, discard_unsent)) {
    decline_sign_out(flow);
    co_return Answer{build_view_model(flow), std::nullopt};
  }
  if (host.engine_start_running()) {
    flow.message = std::string(kEngineStartingText);
    co_return Answer{build_view_model(flow), std::nullopt};
  }
  co_await host.stop_engine();
  if (co_await sign_out(flow, discard_unsent, host.runtime(), host.data_protection())) {
    host.clear_copied_code();
    // Each registration's outcome is logged by the provider; none can fail the sign-out.
    auto unregister = [] { provider::win::remove_old_registrations({}, std::nullopt); };
    (void)co_await client::run_blocking(host.runtime(), unregister);
  }
  // Runs whether or not the sign-out succeeded, after the engine was stopped. The flag is cleared
  // first, so one pending start leads to one request.
  if (flow.engine_start_pending) {
    flow.engine_start_pending = false;
    host.schedule_engine_start();
  }
  co_return Answer{build_view_model(flow), std::nullopt};
}

boost::asio::awaitable<Answer> run_devices(const CommandContext& context) {
  std::shared_ptr<ffi::EngineFacade> engine = context.host.engine_handle();
  co_await context.state.flow_lock.lock();
  auto guard = context.state.flow_lock.adopt();
  FlowState& flow = context.state.flow;
  if (flow.signed_in && (flow.phase == Phase::settings || flow.phase == Phase::devices)) {
    // Coming from settings drops its pending actions; a reload from the devices page skips this.
    if (flow.phase == Phase::settings) clear_pending_actions(flow);
    flow.phase = Phase::devices;
    flow.message.reset();
    flow.hint.reset();
    flow.revoke_target.reset();
    if (engine) {
      co_await load_device_rows(flow, std::move(engine));
    } else {
      // Without an engine the devices page still opens, with this message in place of loaded rows.
      flow.message = std::string(kEngineStartingText);
    }
  }
  co_return Answer{build_view_model(flow), std::nullopt};
}

boost::asio::awaitable<Answer> run_revoke_device(const CommandContext& context, CommandArgs& args) {
  std::shared_ptr<ffi::EngineFacade> engine = context.host.engine_handle();
  core::SecretString code(args.text1.begin(), args.text1.end());
  // The plain copy of the code is zeroed before the wait for the lock, which another command may
  // hold for long.
  core::secure_zero(args.text1.data(), args.text1.capacity());
  co_await context.state.flow_lock.lock();
  auto guard = context.state.flow_lock.adopt();
  co_await revoke_device(context.state.flow, std::move(engine), args.text0, std::move(code));
  co_return Answer{build_view_model(context.state.flow), std::nullopt};
}

}  // namespace lockwren::app::detail
