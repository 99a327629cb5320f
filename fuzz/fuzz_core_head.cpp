// Signed writer heads: strict decoding, and decode then encode gives the input.
#include <lockwren/core/head.hpp>
#include <lockwren/core/signing.hpp>

#include "fuzz_support.hpp"

using namespace lockwren;
using namespace lockwren::fuzz;

// A rejected head must report the malformed error and ends the run. A decoded one is also verified
// against a fixed public key, where failure is acceptable, so that result is dropped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto head = core::decode_head(input);
  if (!head) {
    require(head.error() == core::CoreError::malformed());
    return 0;
  }
  require(input.size() == core::kSignedHeadSize);
  require(core::signed_head_bytes(*head) == to_bytes(input));
  (void)core::verify_head(*head, core::ed25519_public_key(filled_key(kSigningSeed)));
  return 0;
}
