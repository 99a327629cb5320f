#pragma once
// The provider's error shown to users. The Windows layer builds kinds 0 to 4;
// kinds 0 to 3 carry no word, kind 4 carries a context word that its text
// shows ("Bestandsfout (pad)."). Kinds 5 and 6 belong to the reconciliation.
#include <cstdint>
#include <string>
#include <string_view>

namespace lockwren::provider {

enum class ProviderErrorKind : std::uint8_t {
  not_found = 0,
  already_exists = 1,
  in_use = 2,
  no_access = 3,
  file_error = 4,
  first_fetch_pending = 5,
  engine = 6,
};

struct ProviderError {
  ProviderErrorKind kind = ProviderErrorKind::file_error;
  // Kind 4 only: a static word ("pad", "naam", "windows", ...).
  std::string_view context;
  // Kind 6 only: the engine's own text.
  std::string detail;

  static ProviderError of(ProviderErrorKind kind) { return ProviderError{kind, {}, {}}; }
  static ProviderError file(std::string_view word) { return ProviderError{ProviderErrorKind::file_error, word, {}}; }

  // The Dutch text the user sees.
  std::string text() const;
  friend bool operator==(const ProviderError& a, const ProviderError& b) {
    return a.kind == b.kind && a.context == b.context && a.detail == b.detail;
  }
};

}  // namespace lockwren::provider
