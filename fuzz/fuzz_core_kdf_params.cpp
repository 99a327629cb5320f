// KDF parameters: strict decoding and decode then encode gives the input.
// Argon2 itself is not run here: one derivation costs at least 19 MiB.
#include <lockwren/core/kdf_params.hpp>

#include "fuzz_support.hpp"

using namespace lockwren;
using namespace lockwren::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto params = core::decode_kdf_params(input);
  if (!params) {
    require(params.error() == core::CoreError::malformed());
    return 0;
  }
  require(input.size() == core::kKdfParamsPayloadSize);
  require(core::kdf_params_payload(*params) == to_bytes(input));
  return 0;
}
