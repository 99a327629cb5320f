#pragma once
// AppendKeyPair: one generation's X25519 append key pair. The secret is the
// seed used directly as the scalar; public = X25519(secret, 9). All 64 bytes
// are wiped when the value is dropped.
#include <lockwren/core/bytes.hpp>

namespace lockwren::core {

struct AppendKeyPair {
  Key32 secret;
  ByteArray<32> public_key{};

  AppendKeyPair() = default;
  AppendKeyPair(const Key32& secret_key, const ByteArray<32>& public_bytes)
      : secret(secret_key), public_key(public_bytes) {}
  AppendKeyPair(const AppendKeyPair&) = default;
  AppendKeyPair& operator=(const AppendKeyPair&) = default;
  AppendKeyPair(AppendKeyPair&& other) noexcept : secret(std::move(other.secret)), public_key(other.public_key) {
    other.wipe_public();
  }
  AppendKeyPair& operator=(AppendKeyPair&& other) noexcept {
    if (this != &other) {
      secret = std::move(other.secret);
      public_key = other.public_key;
      other.wipe_public();
    }
    return *this;
  }
  ~AppendKeyPair() { wipe_public(); }

 private:
  void wipe_public() noexcept { secure_zero(public_key.data(), public_key.size()); }
};

// The pair of a 32-byte seed: the seed as secret, X25519(seed, 9) as public.
AppendKeyPair append_key_pair_from_seed(const Key32& seed);

}  // namespace lockwren::core
