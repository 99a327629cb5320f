/*
 * Builds an identifier in the form of a Windows account SID from the machine id file and a numeric
 * user id; user_sid applies this to the running system and process.
 */
#include <lockwren/platform/cf/user_identity.hpp>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>

namespace lockwren::platform::cf {

std::string user_sid_from(const std::filesystem::path& machine_id_file, unsigned uid) {
  // No failure is reported: when the file can't be read or its text is rejected, these zeros
  // remain and the three middle numbers come out as 0.
  std::array<std::uint8_t, 16> bytes{};
  std::ifstream in(machine_id_file);
  std::string text;
  if (in && std::getline(in, text)) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Fewer than 32 hex digits, or any other character: as if missing.
    bool valid = text.size() >= 32;
    for (std::size_t i = 0; valid && i < 32; ++i) valid = digit(text[i]) >= 0;
    if (valid) {
      for (std::size_t i = 0; i < 16; ++i) {
        bytes[i] = static_cast<std::uint8_t>(digit(text[2 * i]) * 16 + digit(text[2 * i + 1]));
      }
    }
  }
  // Reads four bytes, lowest first: text starting with 01020304 gives the word 0x04030201, printed
  // as 67305985.
  auto word = [&](std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  };
  return "S-1-5-21-" + std::to_string(word(0)) + "-" + std::to_string(word(4)) + "-" + std::to_string(word(8)) + "-" +
         std::to_string(uid);
}

std::string user_sid() { return user_sid_from("/etc/machine-id", static_cast<unsigned>(::getuid())); }

}  // namespace lockwren::platform::cf
