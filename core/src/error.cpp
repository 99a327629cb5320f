/*
 * Turns a CoreError into a short Dutch message chosen by its kind. Three kinds add the numeric
 * value and two add the reason text; the others are fixed strings.
 */
#include <lockwren/core/error.hpp>

namespace lockwren::core {

std::string display(const CoreError& error) {
  switch (error.kind()) {
    case CoreErrorKind::Malformed: return "ongeldige vorm";
    case CoreErrorKind::UnknownVersion: return "onbekende versie " + std::to_string(error.value());
    case CoreErrorKind::UnknownAlgorithm: return "onbekend algoritme " + std::to_string(error.value());
    case CoreErrorKind::DecryptFailed: return "ontcijferen mislukt";
    case CoreErrorKind::BadSignature: return "ongeldige handtekening";
    case CoreErrorKind::UnknownGeneration: return "onbekende generatie " + std::to_string(error.value());
    case CoreErrorKind::ChainBroken: return "keten gebroken: " + std::string(error.reason());
    case CoreErrorKind::NotAllowed: return "niet toegestaan: " + std::string(error.reason());
    case CoreErrorKind::ChainForked: return "keten vertakt";
    case CoreErrorKind::BadRecoveryCode: return "ongeldige herstelcode";
    case CoreErrorKind::KeyDerivationFailed: return "sleutelafleiding mislukt";
    case CoreErrorKind::HpkeFailed: return "hpke mislukt";
  }
  // Reached only when kind() holds a value that has no case above. The switch has no default, so a
  // compiler that warns about unhandled enumerators can point at a newly added kind.
  return "ongeldige vorm";
}

}  // namespace lockwren::core
