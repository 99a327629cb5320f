/*
 * Turns Windows result codes into the provider's own error kinds and screens text before it is
 * handed to the platform layer, so that callers can branch on a kind instead of a raw number.
 */
#include <lockwren/provider/win/cf_error.hpp>

namespace lockwren::provider::win {

namespace cf = platform::cf;

CfError hresult_to_cf_error(HResult code, std::string_view call) {
  switch (static_cast<std::uint32_t>(code)) {
    case 0x80070002:
    case 0x80070003:
    case 0x8007007B: return CfError::of(CfErrorKind::not_found);
    case 0x80070050:
    case 0x800700B7: return CfError::of(CfErrorKind::already_exists);
    case 0x80070020:
    case 0x80070021:
    case 0x8007012C:
    case 0x80070187: return CfError::of(CfErrorKind::in_use);
    case 0x80070005:
    case 0x8007018B: return CfError::of(CfErrorKind::access_denied);
    case 0x80070179: return CfError::of(CfErrorKind::not_in_sync);
    case 0x80070188: return CfError::of(CfErrorKind::pinned);
    case 0x80070178: return CfError::of(CfErrorKind::not_a_placeholder);
    case 0x80070186:
    case 0x80070195: return CfError::of(CfErrorKind::not_under_sync_root);
    case 0x8007016A: return CfError::of(CfErrorKind::provider_not_running);
    case 0x8007017A: return CfError::of(CfErrorKind::already_connected);
    // Codes without a kind of their own keep the raw value and the name of the failed call, so the
    // cause can still be traced.
    default: return CfError{CfErrorKind::windows, code, call};
  }
}

CfOutcome<std::string> seam_path(std::string_view text) {
  // A string may hold a NUL in its middle, and an interface that reads up to the first NUL would
  // then see a shorter, different path.
  if (text.find('\0') != std::string_view::npos) return tl::unexpected(CfError::invalid("pad"));
  return std::string(text);
}

}  // namespace lockwren::provider::win
