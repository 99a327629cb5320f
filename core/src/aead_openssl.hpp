#pragma once
// XChaCha20-Poly1305 from libsodium's HChaCha20 and OpenSSL's IETF ChaCha20-Poly1305,
// whose vectorised code is several times faster than libsodium's on whole chunks.
// Same bytes as crypto_aead_xchacha20poly1305_ietf_*; callers check the sizes.
#include <lockwren/core/bytes.hpp>

namespace lockwren::core::detail {

// False when OpenSSL offers no ChaCha20-Poly1305 (a provider without it).
[[nodiscard]] bool openssl_xchacha_available() noexcept;

void openssl_xchacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                                    MutableByteView out);
// False on authentication failure; out is then wiped.
[[nodiscard]] bool openssl_xchacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext,
                                                  MutableByteView out);

}  // namespace lockwren::core::detail
