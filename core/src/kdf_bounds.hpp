#pragma once
// The parameter check that runs before Argon2id, on its own so it can be
// shown at the 1 GiB bound without spending 1 GiB.
#include <lockwren/core/kdf_params.hpp>

namespace lockwren::core::detail {

// Algorithm 1 and memory, iterations and lanes inside their ranges.
bool kdf_params_usable(const KdfParams& params) noexcept;

}  // namespace lockwren::core::detail
