#pragma once
// A login profile in a temporary data directory for the session tests.
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include <lockwren/client/account/profile_store.hpp>
#include <lockwren/client/errors/client_error.hpp>

namespace lockwren::sync::test {

inline core::Key32 profile_kek(std::uint8_t fill = 0x4b) {
  core::ByteArray<32> key{};
  key.fill(fill);
  return core::Key32(key);
}

// Writes a profile for user 0x11 and writer `writer` with the given tokens.
inline void write_test_profile(const std::filesystem::path& dir, std::string_view access, std::string_view refresh,
                               std::uint8_t writer = 0x22, std::string server = "http://127.0.0.1:1") {
  client::Profile p;
  p.server = std::move(server);
  p.email = "ada@example.org";
  p.user_id.fill(0x11);
  p.writer_id.fill(writer);
  p.kdf_params = core::Bytes(59, 0x33);
  p.wrapped_account_secret = core::Bytes(106, 0x44);
  client::ProfileSecrets s;
  core::ByteArray<32> seed{};
  seed.fill(0x55);
  s.writer_secret = core::SecretArray<32>(seed);
  s.writer_cert = core::Bytes(40, 0x66);
  s.access_token = access;
  s.refresh_token = refresh;
  auto lock = client::lock_profile_blocking(dir);
  if (!lock) throw std::runtime_error("lock");
  if (auto done = client::write_profile(dir, p, profile_kek(), s); !done) {
    throw std::runtime_error(client::client_error_text(done.error()));
  }
}

}  // namespace lockwren::sync::test
