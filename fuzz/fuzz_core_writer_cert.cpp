// Writer certificates: strict decoding, decode then encode gives the input,
// and checking a decoded certificate never fails in an unexpected way.
#include <lockwren/core/writer_cert.hpp>

#include "fuzz_support.hpp"

using namespace lockwren;
using namespace lockwren::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto cert = core::decode_writer_cert(input);
  if (!cert) {
    require(cert.error() == core::CoreError::malformed());
    return 0;
  }
  require(core::signed_writer_cert_bytes(*cert) == to_bytes(input));
  core::AccountSecret secret;
  std::memset(secret.bytes.data(), kSigningSeed, secret.bytes.size());
  auto checked = core::check_writer_cert(*cert, core::account_keys_from_secret(secret, cert->user_id));
  if (!checked) {
    auto kind = checked.error().kind();
    require(kind == core::CoreErrorKind::NotAllowed || kind == core::CoreErrorKind::BadSignature);
  }
  return 0;
}
