#pragma once
// The newest share grant of a folder key addressed to this account: the chain
// loader offers each link's grants (and the owner's first grant), and `best`
// keeps, across all offers, the grant for `recipient` in `folder` with the
// highest generation; of equal generations the first offered stays.
#include <optional>
#include <vector>

#include <lockwren/core/share_grant.hpp>

namespace lockwren::client {

void keep_newest_grant(const core::ByteArray<16>& recipient, const core::ByteArray<16>& folder,
                       std::optional<core::ShareGrant>& best, std::vector<core::ShareGrant> grants);

}  // namespace lockwren::client
