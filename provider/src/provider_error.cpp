#include <lockwren/provider/provider_error.hpp>

namespace lockwren::provider {

std::string ProviderError::text() const {
  switch (kind) {
    case ProviderErrorKind::not_found: return "Het bestand of de map is er niet.";
    case ProviderErrorKind::already_exists: return "Op die plek staat al iets.";
    case ProviderErrorKind::in_use: return "Het bestand is in gebruik.";
    case ProviderErrorKind::no_access: return "Geen toegang tot het bestand.";
    case ProviderErrorKind::file_error: return "Bestandsfout (" + std::string(context) + ").";
    case ProviderErrorKind::first_fetch_pending: return "Lockwren is nog niet klaar met de eerste keer ophalen.";
    case ProviderErrorKind::engine: return detail;
  }
  return detail;
}

}  // namespace lockwren::provider
