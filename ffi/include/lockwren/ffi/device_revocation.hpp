#pragma once
// Signing another device of the account out: at the server, then in every
// folder whose chain still counts that device's writer.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <lockwren/ffi/actions.hpp>
#include <lockwren/ffi/engine_facade.hpp>

namespace lockwren::ffi {

// The per-folder action: nothing in a folder another account owns; in an own
// folder the writer (when the chain lists it) revoked with one link, then the
// app keys and links reconciled and the folder key rotated. With no such
// writer that only happens while the folder already waits for a rotation.
UnitAction revoke_writer(sync::Uuid writer);

// sign_out_device with revoke_writer: not_found for a writer id that is not a
// UUID, this_device for this device's own, device_revoked when the server
// stops accepting this device; otherwise the report of the folders where the
// writer could not be revoked or the owner must confirm first.
boost::asio::awaitable<FfiResult<SignOutReport>> revoke_account_device(std::shared_ptr<EngineFacade> facade,
                                                                       std::string writer_id);

// After a revocation refused with repair_needed: every folder of the list,
// in order, gets its writers brought in line with the account's devices
// (refresh_folder_writers). Every failure is absorbed; the next revocation
// tells whether it helped.
boost::asio::awaitable<void> repair_revoked_writers(std::shared_ptr<EngineFacade> facade);

}  // namespace lockwren::ffi
