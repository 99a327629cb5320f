/*
 * Builds the starting state of the flow and answers whether a recovery code is on screen, which
 * takes both a held code and a step that shows or checks it.
 */
#include <lockwren/app/flow_state.hpp>

#include <lockwren/app/rules.hpp>

namespace lockwren::app {

FlowState new_flow_state(AppPaths paths, std::string own_device_name, std::string server_address) {
  FlowState flow;
  flow.server_address = std::make_shared<const std::string>(std::move(server_address));
  // Must come before paths is moved away on the next line.
  flow.data_dir = std::make_shared<const std::filesystem::path>(paths.data_dir);
  flow.paths = std::move(paths);
  flow.own_device_name = std::move(own_device_name);
  flow.challenge = pick_challenge(8);
  return flow;
}

bool recovery_code_on_show(const FlowState& flow) {
  if (!flow.recovery_code) return false;
  if (flow.phase == Phase::enrolment) {
    return flow.enrolment_step == EnrolmentStep::show_code || flow.enrolment_step == EnrolmentStep::check_code;
  }
  return flow.phase == Phase::new_recovery_code && flow.new_code_step != NewCodeStep::code;
}

}  // namespace lockwren::app
