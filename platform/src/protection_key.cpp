#include "protection_key.hpp"

#include <lockwren/core/envelope.hpp>
#include <lockwren/core/random.hpp>

namespace lockwren::platform::detail {
namespace {

// Associated data of every protected value: a value sealed for another
// purpose with the same key cannot be passed off as one of these.
constexpr std::string_view kLabel = "lockwren/v1/local-protection";

}  // namespace

core::Bytes seal_under(const core::Key32& key, core::ByteView plaintext) {
  const auto nonce = core::system_random().array<24>();
  return core::seal_symmetric(key, core::as_bytes(kLabel), nonce, plaintext);
}

ProtectionResult<core::SecretBytes> open_under(const core::Key32& key, core::ByteView sealed) {
  auto opened = core::open_symmetric(key, core::as_bytes(kLabel), sealed);
  if (!opened) {
    return tl::unexpected(ProtectionError{ProtectionError::Kind::unprotect_failed,
                                          "Het beschermde bestand opent niet voor deze gebruiker."});
  }
  return std::move(*opened);
}

}  // namespace lockwren::platform::detail
