#pragma once
// The provider's answers to the deletion and rename callbacks of the
// synchronised folder, as the folder handler hands them over (the handler
// itself queues fetches, sets cancel flags and starts the reviews of
// deletions that did not happen). A deletion or rename is decided by the
// provider's rules and answered at once; a refusal is logged with its name.
//
// The rules of deletions and renames, and the restore of refused items that
// vanished anyway, belong to other areas: they reach the callbacks through
// CallbackRules on the provider state. A rule that is not installed answers
// "failed", as the layer does for a callback without a handler.
//
// Threads: any callback thread, several at once. The state lock is taken only
// to read the rules and to record a refused deletion, never across a rule.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <lockwren/provider/provider_state.hpp>
#include <lockwren/provider/win/connection.hpp>

namespace lockwren::provider {

struct CallbackRules {
  // A deletion Windows announces: none allows it.
  std::function<std::optional<Refusal>(ProviderState&, std::span<const std::uint8_t> identity, const std::string& path)>
      handle_delete_request;
  // A rename or move inside the folder, to `name` in the (long) `parent`.
  std::function<std::optional<Refusal>(ProviderState&, std::span<const std::uint8_t> identity,
                                       const std::string& parent, const std::string& name)>
      handle_rename;
  // Puts back the refused items (refused_deletions) that left the disk.
  std::function<void(ProviderState&)> restore_refused;
};

// TryLater: busy; MovingInBackground: failed; the others: refused.
win::CallbackVerdict verdict_of(Refusal refusal);

win::CallbackVerdict delete_verdict(ProviderState& state, std::span<const std::uint8_t> identity,
                                    const std::string& path);
win::CallbackVerdict notify_delete(ProviderState& state, const win::DeleteNotice& notice);
// From outside the folder: allowed (the watcher finds the item). Inside: the
// rename rules, after a target without a usable final name is refused.
// Out of the folder: a deletion of the source; the handler reviews an
// allowed one later.
win::CallbackVerdict notify_rename(ProviderState& state, const win::RenameNotice& notice);
// A deletion that went through although refused: its key is recorded (when
// the identity is recognised) and the loop woken. Nothing for others.
void notify_delete_completion(ProviderState& state, const win::DeleteCompletion& notice);

// Records the key in refused_deletions and, while the state lives, runs the
// restore on the blocking pool move_retry_delay later (on the state's clock).
void note_refused_deletion(ProviderState& state, const std::string& key);

// The part of `path` below the synchronised folder, compared per component
// without regard to case; "" for the folder itself; none outside it or for
// a path with "..". A relative path is its own candidate.
std::optional<std::string> relative_to_root(const ProviderState& state, std::string_view path);

}  // namespace lockwren::provider
