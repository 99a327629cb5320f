#pragma once
// The test-only control surface under /_test/, one handler per control. It
// reaches into the state every area shares.
#include "server_state.hpp"

#include <optional>

namespace lockwren::testserver {

class TestControls {
 public:
  explicit TestControls(ServerState& s) : s_(s) {}
  Reply route(const Request& r);

 private:
  // One request to a control: the request, its body and what its path names.
  struct Control {
    const Request& r;
    Body b;
    std::optional<Id> id;  // the folder, account or device
    std::optional<Hash> block;
  };

  Reply reset(const Control& x);
  Reply clock(const Control& x);
  Reply settings(const Control& x);
  Reply invitation(const Control& x);
  Reply mail(const Control& x);
  Reply totp(const Control& x);
  Reply faults(const Control& x);
  Reply request_log(const Control& x);
  Reply expire_sessions(const Control& x);
  Reply revoke_device(const Control& x);
  Reply account(const Control& x);
  Reply events(const Control& x);
  Reply serve(const Control& x);
  Reply publish_head(const Control& x);
  Reply block(const Control& x);
  Reply purge(const Control& x);

  ServerState& s_;
};

}  // namespace lockwren::testserver
