#pragma once
// The facade's sharing operations on one folder unit, each an action under
// run_unit_action (the unit's lease and the account state held for its whole
// length):
//
//   stop_sharing_folder     the owner ends the sharing of a folder: persons
//                           removed, revoked app keys and all links taken
//                           out, the folder key rotated.
//   refresh_folder_writers  the folder's writers brought in line with the
//                           devices that exist (sync_writers).
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <lockwren/ffi/actions.hpp>
#include <lockwren/ffi/engine_facade.hpp>

namespace lockwren::ffi {

struct WritersReport {
  std::uint64_t revoked = 0;
  std::uint64_t added = 0;
  bool committed = false;
  bool unconfirmed_members = false;  // a member device left out: its keys are not confirmed here
  bool operator==(const WritersReport&) const = default;
};

UnitAction stop_sharing_action();

// Writes its report into `report` when it succeeds.
UnitAction sync_writers(std::shared_ptr<WritersReport> report);

boost::asio::awaitable<FfiResult<void>> stop_sharing_folder(std::shared_ptr<EngineFacade> facade,
                                                            std::string folder_id);

boost::asio::awaitable<FfiResult<WritersReport>> refresh_folder_writers(std::shared_ptr<EngineFacade> facade,
                                                                        std::string folder_id);

}  // namespace lockwren::ffi
