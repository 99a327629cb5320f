#pragma once
// The stand-in for the Windows user SID: "S-1-5-21-a-b-c-uid", where a, b
// and c are the first three little-endian u32 of the 16 bytes that
// /etc/machine-id's hex digits encode (0 when it is missing or unreadable)
// and uid is getuid(). Stable per user and machine; any thread.
#include <filesystem>
#include <string>

namespace lockwren::platform::cf {

std::string user_sid();
// The same with another machine-id file (tests).
std::string user_sid_from(const std::filesystem::path& machine_id_file, unsigned uid);

}  // namespace lockwren::platform::cf
