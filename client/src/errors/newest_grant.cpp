/*
 * Folds a batch of grants into the best one so far for one recipient and folder.
 */
#include "lockwren/client/errors/newest_grant.hpp"

namespace lockwren::client {

void keep_newest_grant(const core::ByteArray<16>& recipient, const core::ByteArray<16>& folder,
                       std::optional<core::ShareGrant>& best, std::vector<core::ShareGrant> grants) {
  for (auto& grant : grants) {
    if (grant.recipient != recipient || grant.folder_id != folder) continue;
    // Strictly greater: at equal generations the grant already held stays.
    if (!best || grant.generation > best->generation) best = std::move(grant);
  }
}

}  // namespace lockwren::client
