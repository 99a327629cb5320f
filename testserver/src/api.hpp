#pragma once
// The server API as plain functions of a parsed request: no sockets here. The
// HTTP side (net.cpp) reads a request, asks for the fault plan, waits when the
// plan says so, calls handle() and writes the reply (or streams events).
// handle() routes to one area: Accounts, Folders, Blocks, or TestControls.
#include "accounts.hpp"
#include "blocks.hpp"
#include "folders.hpp"
#include "server_state.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace lockwren::testserver {

// What the HTTP side must do before handle(): wait, or nothing.
struct FaultPlan {
  std::optional<FaultRule> rule;
  std::int64_t delay_ms = 0;
  std::optional<std::string> failure;  // planning itself failed: a 500
};

class Api {
 public:
  explicit Api(ApiConfig config);

  // Never throws: a failure to plan is kept in the plan and answered by handle().
  FaultPlan plan(const Request& request);
  Reply handle(const Request& request, const FaultPlan& plan);

  // Event streams: whether the stream may go on, and its periodic check.
  bool stream_valid(const Subscriber& sub) { return state_.stream_valid(sub); }
  Hub& hub() { return state_.hub; }
  Clock& clock() { return state_.clock; }

 private:
  Reply route(const Request& r);
  FaultPlan plan_faults(const Request& r);
  Reply apply_fault(const Request& r, const FaultRule& rule);
  void log_request(const Request& r, int status);

  ServerState state_;
  Accounts accounts_{state_};
  Folders folders_{state_};
  Blocks blocks_{state_};
};

}  // namespace lockwren::testserver
