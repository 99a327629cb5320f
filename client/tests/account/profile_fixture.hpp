/*
 * Builds the same ids, key, profile and secrets on each call, so a test can call test_secrets()
 * again to get the expected values. test_profile() sets no `sealed` member: the secrets enter a
 * profile only when a test seals them or calls write_profile.
 */
#pragma once
// A temporary data directory and a complete profile with its secrets, sealed
// under a fixed key, for the profile tests.
#include <cstdint>

#include <lockwren/client/account/profile.hpp>
#include <lockwren/client/testing/temp_dir.hpp>

namespace lockwren::client::test {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

inline ProfileId id_of(std::uint8_t fill) {
  ProfileId id{};
  id.fill(fill);
  return id;
}

// Another fill stands for a wrong key: what test_kek() sealed must not open with test_kek(0x4c).
inline core::Key32 test_kek(std::uint8_t fill = 0x4b) {
  core::ByteArray<32> key{};
  key.fill(fill);
  return core::Key32(key);
}

inline Profile test_profile() {
  Profile p;
  p.server = "https://lockwren.example";
  p.email = "ada@example.org";
  p.user_id = id_of(0x11);
  p.writer_id = id_of(0x22);
  p.kdf_params = core::Bytes(59, 0x33);
  p.wrapped_account_secret = core::Bytes(106, 0x44);
  return p;
}

inline ProfileSecrets test_secrets() {
  ProfileSecrets s;
  core::ByteArray<32> seed{};
  seed.fill(0x55);
  s.writer_secret = core::SecretArray<32>(seed);
  s.writer_cert = core::Bytes(120, 0x66);
  s.refresh_token = "verversingstoken-0123456789abcdef";
  s.access_token = "toegangstoken-0123456789abcdef";
  core::ByteArray<32> hash{};
  hash.fill(0x77);
  s.known_heads[id_of(0x88)] = KnownHead{7, hash};
  Pin pin;
  pin.account_public_keys = core::Bytes(123, 0x99);
  // FirstSeenIsWrittenWithTheShortestExactFraction expects the first space of the sealed JSON to
  // be the one in this text.
  pin.fingerprint = "ABCD EFGH";
  pin.email = "bea@example.org";
  pin.first_seen = wire::DateTime{1700000000, 120000000};
  pin.confirmed = true;
  s.pins[id_of(0xaa)] = pin;
  s.root_folder = id_of(0xbb);
  return s;
}

}  // namespace lockwren::client::test
