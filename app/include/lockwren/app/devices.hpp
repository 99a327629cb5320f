#pragma once
// The devices screen: the account's devices as the server knows them, and
// signing one of the other devices out. Both run in a command that holds the
// flow lock for the whole call, server round trips included.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <lockwren/app/flow_state.hpp>
#include <lockwren/core/bytes.hpp>

namespace lockwren::ffi {
class EngineFacade;
}

namespace lockwren::app {

// This device first, then the oldest first; equal keys keep their order.
void sort_device_rows(std::vector<DeviceEntry>& rows);

// Replaces flow.devices with the server's list in screen order; on a failure
// the message is the error's text and the list stays.
boost::asio::awaitable<void> load_device_rows(FlowState& flow, std::shared_ptr<ffi::EngineFacade> engine);

// The devices screen's sign-out of another device, called twice: a call
// without a code (or for another row than the one chosen) only chooses the
// device; a call with the authenticator code for the chosen device proves the
// account holder with a step-up, revokes the device at the server and in
// every folder, and reloads the list. Every outcome ends in message, hint and
// revoke_target. Nothing happens off the devices screen or when not signed
// in. The code is wiped.
boost::asio::awaitable<void> revoke_device(FlowState& flow, std::shared_ptr<ffi::EngineFacade> engine,
                                           std::string writer_id, core::SecretString code);

}  // namespace lockwren::app
