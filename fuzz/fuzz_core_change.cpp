// Signed chain links: strict decoding, and decode then encode gives the input.
#include <lockwren/core/change.hpp>
#include <lockwren/core/signing.hpp>

#include "fuzz_support.hpp"

using namespace lockwren;
using namespace lockwren::fuzz;

// Turns arbitrary bytes into a chain link, requires the malformed error when that fails, then runs
// verification and hashing on what decoded. Both results are dropped, so a bad signature is an
// accepted outcome.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto link = core::decode_change(input);
  if (!link) {
    require(link.error() == core::CoreError::malformed());
    return 0;
  }
  require(input.size() == core::kSignedChangeSize);
  // An unknown kind must already be refused by decoding.
  require(link->change.kind <= core::kLastChangeKind);
  require(core::signed_change_bytes(*link) == to_bytes(input));
  (void)core::verify_change(*link, core::ed25519_public_key(filled_key(kSigningSeed)));
  (void)core::link_hash(*link);
  return 0;
}
