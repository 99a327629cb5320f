// Account public keys: strict decoding, decode then encode gives the input,
// and every decoded record has a fingerprint of the fixed form.
#include <lockwren/core/account_public_keys.hpp>

#include "fuzz_support.hpp"

using namespace lockwren;
using namespace lockwren::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto keys = core::decode_account_public_keys(input);
  if (!keys) {
    require(keys.error() == core::CoreError::malformed());
    return 0;
  }
  require(core::account_public_keys_payload(*keys) == to_bytes(input));
  std::string fingerprint = core::account_fingerprint(*keys);
  require(fingerprint.size() == core::kFingerprintSize);
  for (std::size_t i = 0; i < fingerprint.size(); ++i) {
    require(i % 6 == 5 ? fingerprint[i] == ' ' : (fingerprint[i] >= '0' && fingerprint[i] <= '9'));
  }
  return 0;
}
