#pragma once
// The sealing both data-protection implementations share: a kind-1
// envelope under the user's 32-byte protection key, bound to a fixed label.
#include <lockwren/core/bytes.hpp>
#include <lockwren/platform/data_protection.hpp>

namespace lockwren::platform::detail {

core::Bytes seal_under(const core::Key32& key, core::ByteView plaintext);
ProtectionResult<core::SecretBytes> open_under(const core::Key32& key, core::ByteView sealed);

}  // namespace lockwren::platform::detail
