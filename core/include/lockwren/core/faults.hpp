#pragma once
// Internal faults: a caller broke a size contract that no valid input can
// reach. They are not error values; the program stops with the text.
#include <string_view>

namespace lockwren::core {

namespace faults {
inline constexpr std::string_view kEncoderBytesTooLong = "Encoder: bytereeks langer dan u32::MAX";
inline constexpr std::string_view kPayloadTooLarge = "payload: te groot";
inline constexpr std::string_view kMembershipGrantsTooMany =
    "MembershipPayload: meer dan u32::MAX grants";
inline constexpr std::string_view kExtraFieldTooLong = "extra: veld langer dan u32::MAX";
inline constexpr std::string_view kPlaintextTooLarge =
    "XChaCha20-Poly1305: klare tekst groter dan 256 GiB";
}  // namespace faults

// Writes the text and a newline to standard error and aborts.
[[noreturn]] void internal_fault(std::string_view text) noexcept;

}  // namespace lockwren::core
