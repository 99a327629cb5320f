#pragma once
// CfError: the Windows layer's error. A kind 0-17 in a fixed numbering that
// callers switch on; kind 16 keeps the raw HRESULT and the failed call's
// name, kinds 10 and 17 a context word. Everything else carries nothing.
// Holds no owned memory (context words and call names are static texts).
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <lockwren/platform/cf/win_constants.hpp>

namespace lockwren::provider::win {

using platform::cf::HResult;

enum class CfErrorKind : std::uint8_t {
  not_found = 0,
  already_exists = 1,
  in_use = 2,
  access_denied = 3,
  not_in_sync = 4,
  pinned = 5,
  not_a_placeholder = 6,
  not_under_sync_root = 7,
  provider_not_running = 8,
  already_connected = 9,
  invalid_input = 10,
  out_of_range = 11,
  incomplete = 12,
  already_complete = 13,
  not_processed = 14,
  windows = 16,
  step_failed = 17,
};

struct CfError {
  CfErrorKind kind = CfErrorKind::windows;
  HResult code = 0;          // kind 16 only
  std::string_view context;  // kinds 10, 16 (the call), 17

  static CfError of(CfErrorKind kind) { return CfError{kind, 0, {}}; }
  static CfError invalid(std::string_view word) { return CfError{CfErrorKind::invalid_input, 0, word}; }
  static CfError step(std::string_view word) { return CfError{CfErrorKind::step_failed, 0, word}; }
  friend bool operator==(const CfError&, const CfError&) = default;
};

template <class T>
using CfOutcome = tl::expected<T, CfError>;

// The one mapping from a failing HRESULT to a kind; exact values only. Kind
// 16 carries the code and the call's name, kinds 0-9 neither.
CfError hresult_to_cf_error(HResult code, std::string_view call);

// The form in which every text is handed to the seam (Windows' wide_path):
// a text holding U+0000 is refused with invalid_input "pad"; anything else
// passes unchanged as UTF-8.
CfOutcome<std::string> seam_path(std::string_view text);

}  // namespace lockwren::provider::win
