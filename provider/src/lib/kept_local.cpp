/*
 * Asks the engine whether an item's policy keeps it local, and has the content of listed files
 * fetched.
 */
#include <lockwren/provider/kept_local.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/sync/reads/item_records.hpp>

#include "log_targets.hpp"

namespace lockwren::provider {

bool is_kept_local(ProviderState& state, const std::string& key) {
  // No answer from the engine counts as not kept local.
  auto policy = state.engine().effective_policy(key);
  return policy && *policy == sync::kPolicyKeptLocal;
}

void hydrate_kept_local(ProviderState& state, HydrateList list) {
  if (list.empty() || state.stopping.load()) return;
  // A callback takes over the whole list; nothing is hydrated here then.
  if (auto callback = state.path_callback()) {
    callback(list);
    return;
  }
  for (const auto& path : list) {
    auto hydrated = state.win().hydrate_file(path);
    // A failure is only logged, so the remaining paths still get their turn.
    if (!hydrated) {
      client::log::info(kRemoteTarget, "ophalen voor altijd lokaal lukte nu niet", {{"fout", hydrated.error().text()}});
    }
  }
}

}  // namespace lockwren::provider
