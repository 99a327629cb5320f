#pragma once
// The user's answer to a discard question about a shared folder whose mount
// point they deleted (the deletion itself was refused with AskFirst).
//
// With the user's agreement the sharing is stopped first when this account
// owns the shared unit, the mount point's deletion is queued, the deletions
// inside the unit are held as abandoned for a while, and the folder is
// removed from disk, children first. When the ownership changed since the
// question was asked, nothing is deleted and the question is asked again
// (AskFirst). Every failure answers TryLater with a notice for the user;
// the mount point then stays on disk.
//
// Threads: the application's thread that handles the answer; it blocks for
// the stopping of the sharing. The state lock is taken only for short reads
// and writes.
#include <optional>
#include <string>

#include <lockwren/provider/provider_state.hpp>

namespace lockwren::provider {

// `key`: the mount point's item key from the question; none: done, or
// nothing to do. The question's key leaves asked_questions in every case.
std::optional<Refusal> discard_shared_folder(ProviderState& state, const std::string& key, bool agreed);

// Removes the item and everything under it from disk (children first) and,
// for each item Windows removed or that was already gone, from the index.
// An item whose removal is refused stays indexed.
void remove_discarded_item(ProviderState& state, const std::string& key);

}  // namespace lockwren::provider
