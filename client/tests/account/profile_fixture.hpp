#pragma once
// A temporary data directory and a complete profile with its secrets, sealed
// under a fixed key, for the profile tests.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <lockwren/client/account/profile.hpp>

namespace lockwren::client::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lockwren-profiel-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("write_file");
}

inline ProfileId id_of(std::uint8_t fill) {
  ProfileId id{};
  id.fill(fill);
  return id;
}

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
  pin.fingerprint = "ABCD EFGH";
  pin.email = "bea@example.org";
  pin.first_seen = wire::DateTime{1700000000, 120000000};
  pin.confirmed = true;
  s.pins[id_of(0xaa)] = pin;
  s.root_folder = id_of(0xbb);
  return s;
}

}  // namespace lockwren::client::test
