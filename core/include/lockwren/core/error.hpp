#pragma once
// CoreError: the one error type of the core. A plain value (copy, compare,
// show); callers in other layers wrap it and show its Dutch text.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace lockwren::core {

// The order is part of the contract: Malformed is kind 0.
enum class CoreErrorKind : std::uint8_t {
  Malformed = 0,
  UnknownVersion = 1,    // carries the version byte found
  UnknownAlgorithm = 2,  // carries the kind or algorithm byte found
  DecryptFailed = 3,
  BadSignature = 4,
  UnknownGeneration = 5,  // carries the generation asked for
  ChainBroken = 6,        // carries a reason tag
  NotAllowed = 7,         // carries a reason tag
  ChainForked = 8,
  BadRecoveryCode = 9,
  KeyDerivationFailed = 10,
  HpkeFailed = 11,
};

class CoreError {
 public:
  static constexpr CoreError malformed() noexcept { return CoreError(CoreErrorKind::Malformed); }
  static constexpr CoreError unknown_version(std::uint8_t version) noexcept {
    return CoreError(CoreErrorKind::UnknownVersion, version);
  }
  static constexpr CoreError unknown_algorithm(std::uint8_t algorithm) noexcept {
    return CoreError(CoreErrorKind::UnknownAlgorithm, algorithm);
  }
  static constexpr CoreError decrypt_failed() noexcept { return CoreError(CoreErrorKind::DecryptFailed); }
  static constexpr CoreError bad_signature() noexcept { return CoreError(CoreErrorKind::BadSignature); }
  static constexpr CoreError unknown_generation(std::uint32_t generation) noexcept {
    return CoreError(CoreErrorKind::UnknownGeneration, generation);
  }
  // Reason tags are fixed lower-case words built into the program (string
  // literals), never outside data; only the view is kept.
  static constexpr CoreError chain_broken(std::string_view tag) noexcept {
    return CoreError(CoreErrorKind::ChainBroken, 0, tag);
  }
  static constexpr CoreError not_allowed(std::string_view tag) noexcept {
    return CoreError(CoreErrorKind::NotAllowed, 0, tag);
  }
  static constexpr CoreError chain_forked() noexcept { return CoreError(CoreErrorKind::ChainForked); }
  static constexpr CoreError bad_recovery_code() noexcept { return CoreError(CoreErrorKind::BadRecoveryCode); }
  static constexpr CoreError key_derivation_failed() noexcept { return CoreError(CoreErrorKind::KeyDerivationFailed); }
  static constexpr CoreError hpke_failed() noexcept { return CoreError(CoreErrorKind::HpkeFailed); }

  constexpr CoreErrorKind kind() const noexcept { return kind_; }
  // The carried number of UnknownVersion, UnknownAlgorithm and
  // UnknownGeneration; 0 for the other kinds.
  constexpr std::uint32_t value() const noexcept { return value_; }
  // The carried tag of ChainBroken and NotAllowed; empty for the other kinds.
  constexpr std::string_view reason() const noexcept { return reason_; }

  friend constexpr bool operator==(const CoreError& a, const CoreError& b) noexcept {
    return a.kind_ == b.kind_ && a.value_ == b.value_ && a.reason_ == b.reason_;
  }

 private:
  constexpr explicit CoreError(CoreErrorKind kind, std::uint32_t value = 0, std::string_view reason = {}) noexcept
      : kind_(kind), value_(value), reason_(reason) {}

  CoreErrorKind kind_;
  std::uint32_t value_;
  std::string_view reason_;
};

// The Dutch display text, e.g. "onbekende versie 2" or "niet toegestaan: sharer".
std::string display(const CoreError& error);

inline std::ostream& operator<<(std::ostream& out, const CoreError& error) { return out << display(error); }

template <class T>
using CoreResult = tl::expected<T, CoreError>;

}  // namespace lockwren::core
