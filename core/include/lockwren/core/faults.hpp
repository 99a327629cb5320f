#pragma once
// Internal faults: a caller broke a size contract that no valid input can
// reach. They are not error values; the program stops with the text.
#include <string_view>

namespace lockwren::core {

namespace faults {
inline constexpr std::string_view kEncoderBytesTooLong = "Encoder: bytereeks langer dan u32::MAX";
inline constexpr std::string_view kPayloadTooLarge = "payload: te groot";
inline constexpr std::string_view kMembershipGrantsTooMany = "MembershipPayload: meer dan u32::MAX grants";
inline constexpr std::string_view kExtraFieldTooLong = "extra: veld langer dan u32::MAX";
inline constexpr std::string_view kPlaintextTooLarge = "XChaCha20-Poly1305: klare tekst groter dan 256 GiB";
// A folder key ring always holds a current key and a current append pair.
inline constexpr std::string_view kRingWithoutKey = "ring heeft altijd een huidige sleutel";
inline constexpr std::string_view kRingWithoutAppendPair = "ring heeft altijd een huidig toevoegpaar";
// SecretArray::from and to_array take at least as many bytes as they hold.
inline constexpr std::string_view kShortSecretInput = "SecretArray: invoer korter dan de sleutel";
inline constexpr std::string_view kShortArrayInput = "to_array: invoer korter dan het veld";
}  // namespace faults

// Writes the text and a newline to standard error and aborts.
[[noreturn]] void internal_fault(std::string_view text) noexcept;

}  // namespace lockwren::core
