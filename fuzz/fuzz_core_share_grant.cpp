// Share grants: strict decoding, and decode then encode gives the input.
#include <lockwren/core/share_grant.hpp>

#include <lockwren/core/account_secret.hpp>

#include "fuzz_support.hpp"

using namespace lockwren;
using namespace lockwren::fuzz;

// Rejection must be the malformed error; an accepted grant is encoded again and then verified,
// with that result dropped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto grant = core::decode_share_grant(input);
  if (!grant) {
    require(grant.error() == core::CoreError::malformed());
    return 0;
  }
  require(core::signed_share_grant_bytes(*grant) == to_bytes(input));
  // Recipient and sharer passed to verification come from the grant itself, so arbitrary ids in
  // the input still agree there.
  core::AccountSecret secret;
  std::memset(secret.bytes.data(), kSigningSeed, secret.bytes.size());
  (void)core::verify_share_grant(*grant, grant->recipient, core::account_keys_from_secret(secret, grant->sharer));
  return 0;
}
