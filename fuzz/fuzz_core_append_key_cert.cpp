// Append-key certificates: strict decoding, and decode then encode gives the
// input.
#include <lockwren/core/append_key_cert.hpp>

#include "fuzz_support.hpp"

using namespace lockwren;
using namespace lockwren::fuzz;

// Stops at a rejected input, which must give the malformed error. An accepted certificate goes on
// to signature verification, whose outcome is dropped because arbitrary bytes may carry any
// signature.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto cert = core::decode_append_key_cert(input);
  if (!cert) {
    require(cert.error() == core::CoreError::malformed());
    return 0;
  }
  require(input.size() == core::kSignedAppendKeyCertSize);
  require(core::append_key_cert_bytes(*cert) == to_bytes(input));
  // Keys are derived for the owner the certificate itself names.
  core::AccountSecret secret;
  std::memset(secret.bytes.data(), kSigningSeed, secret.bytes.size());
  (void)core::verify_append_key_cert(*cert, core::account_keys_from_secret(secret, cert->owner));
  return 0;
}
