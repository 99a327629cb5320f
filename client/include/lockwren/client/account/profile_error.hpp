#pragma once
// Failures of the login profile and its store: a refusal carrying one of the
// store's Dutch texts, or the damaged profile.
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace lockwren::client {

inline constexpr std::string_view kDamagedProfileText =
    "Het profiel is beschadigd of aangepast; log opnieuw in.";

struct ProfileError {
  enum class Kind { refused, damaged_profile };
  Kind kind = Kind::refused;
  std::string text;  // refused: the whole message
  bool operator==(const ProfileError&) const = default;
};

inline ProfileError profile_refused(std::string_view text) {
  return ProfileError{ProfileError::Kind::refused, std::string(text)};
}
inline ProfileError damaged_profile() { return ProfileError{ProfileError::Kind::damaged_profile, {}}; }
inline bool is_damaged_profile(const ProfileError& e) { return e.kind == ProfileError::Kind::damaged_profile; }
// The display text: the refusal's text, or the damaged-profile sentence.
inline std::string profile_error_text(const ProfileError& e) {
  return is_damaged_profile(e) ? std::string(kDamagedProfileText) : e.text;
}

template <class T>
using ProfileResult = tl::expected<T, ProfileError>;

}  // namespace lockwren::client
