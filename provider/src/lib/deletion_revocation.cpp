/*
 * Withdraws a queued deletion when the item's placeholder is still on disk, then has that path
 * handled as a local change. The key in the given identity must equal the key of the placeholder
 * standing at the path; otherwise the deletion stays queued.
 */
#include <lockwren/provider/deletion_revocation.hpp>

#include <mutex>

#include <lockwren/client/log.hpp>
#include <lockwren/ffi/provider_calls.hpp>
#include <lockwren/provider/callbacks.hpp>
#include <lockwren/provider/identity.hpp>
#include <lockwren/provider/local_changes.hpp>
#include <lockwren/provider/provider_state.hpp>

#include "log_targets.hpp"

namespace lockwren::provider {

void revoke_deletion(ProviderState& state, std::span<const std::uint8_t> identity, const std::string& path) {
  const auto deleted = parse_identity(identity);
  if (!deleted) return;
  const auto rel = relative_to_root(state, path);
  if (!rel) return;
  auto standing = state.win().read_placeholder_state(*rel);
  if (!standing || !*standing || !(*standing)->identity) return;
  const auto found = parse_identity(*(*standing)->identity);
  // A different key means another item now occupies the path, which says nothing about the deleted
  // one.
  if (!found || found->key != deleted->key) return;

  auto cancelled = ffi::cancel_queued_deletion(state.engine(), deleted->key);
  if (!cancelled) {
    state.note_engine_error(cancelled.error());
    client::log::info(kBindingTarget, "intrekken lukte nu niet",
                      {{"soort", client::account::ffi_error_kind_name(cancelled.error().kind)}});
  } else if (*cancelled) {
    client::log::info(kBindingTarget, "verwijdering ingetrokken: ging op schijf niet door");
  }
  // Reached after a failed cancel too, so the path is handled again in either case.
  std::lock_guard apply(state.apply_lock);
  handle_local_change(state, *rel, true);
}

}  // namespace lockwren::provider
