#pragma once
// The verdict on a deletion Windows announces for an item of the folder.
//
// It protects three things: the user's shared folders (a folder holding a
// shared folder this account owns is not deleted with it; deleting a shared
// folder's mount point asks the user first), work never sent (pushed before
// its deletion is queued, or deferred while its unit is held), and units
// this account may only read. An allowed deletion has, by the answer, been
// queued in the outbox, deferred, or found to need nothing.
//
// Every answer for a recognised identity is logged ("verwijderverzoek");
// every refusal puts the key into refused_deletions, so that the item is put
// back should it leave the disk anyway.
//
// Threads: a callback thread, which it blocks until it decides: at most the
// send wait limit for a push it starts, plus engine calls. The state lock is
// taken only for short reads and writes; apply_lock is not taken.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <lockwren/ffi/records.hpp>
#include <lockwren/provider/provider_state.hpp>

namespace lockwren::provider {

// None allows the deletion. `path` is the callback's full path.
std::optional<Refusal> handle_delete_request(ProviderState& state, std::span<const std::uint8_t> identity,
                                             const std::string& path);

// After a push: the items whose deletions it turned down (lost a conflict or
// failed) go to retry_keys, so the remote pass places back what the server
// keeps; the disk and the index forgot them when the deletion was queued,
// and no newer version may come to bring them back.
void retry_turned_down_deletions(ProviderState& state, const ffi::PushReportRecord& report);

}  // namespace lockwren::provider
