#pragma once
// The two reports the application asks the provider for: one sentence about
// the synchronised folder, and the shared folders whose owner the user must
// confirm. Only the provider knows which units the folder shows (the root
// unit and every mounted one), so both start from its item index and the
// units of the last mount pass.
//
// Any thread but a runtime worker (the engine reads are synchronous). The
// state lock is held only while the inputs are copied; neither report fails:
// a unit whose row cannot be read is left out. Nothing changes but
// device_revoked, set when the outbox read says the device was signed out.
#include <optional>
#include <string>
#include <vector>

#include <lockwren/ffi/records.hpp>
#include <lockwren/provider/provider_error.hpp>

namespace lockwren::provider {

class ProviderState;

struct OwnerConfirmation {
  std::string unit;
  std::string fingerprint;          // as stored, to compare with the owner
  std::optional<std::string> name;  // the mount point's local name
  friend bool operator==(const OwnerConfirmation&, const OwnerConfirmation&) = default;
};

// A unit's engine state as the status sentence sees it.
FolderState folder_state_of(const ffi::UnitStatus& status);

FolderNotice folder_status_report(ProviderState& state);
// Units shown by a mount point first (ascending), then those only the mount
// pass named; a unit in both lists appears twice.
std::vector<OwnerConfirmation> owner_confirmations(ProviderState& state);

}  // namespace lockwren::provider
