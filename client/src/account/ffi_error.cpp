#include <lockwren/client/account/ffi_error.hpp>

#include <array>
#include <utility>

namespace lockwren::client::account {

namespace {

using Kind = FfiError::Kind;

constexpr std::array<std::string_view, 25> kKindNames = {
    "offline",
    "unavailable",
    "not_logged_in",
    "wrong_password",
    "wrong_code",
    "rate_limited",
    "device_revoked",
    "other_account",
    "old_password_needed",
    "password_too_short",
    "invalid_invitation",
    "enrollment_spent",
    "recovery_refused",
    "needs_confirmation",
    "blocked",
    "busy",
    "not_found",
    "read_only",
    "quota_full",
    "step_up_required",
    "storage",
    "internal",
    "wrong_kek",
    "repair_needed",
    "this_device",
};

FfiError with_text(Kind kind, std::string text) { return FfiError{kind, 0, std::move(text)}; }

}  // namespace

std::string_view ffi_error_kind_name(FfiError::Kind kind) { return kKindNames.at(static_cast<std::size_t>(kind)); }

FfiError ffi_error_from_server_code(std::string_view server_kind) {
  if (server_kind == "not_found") return {Kind::not_found};
  if (server_kind == "read_only") return {Kind::read_only};
  if (server_kind == "unauthorized") return {Kind::not_logged_in};
  if (server_kind == "quota_exceeded") return {Kind::quota_full};
  if (server_kind == "step_up_required") return {Kind::step_up_required};
  if (server_kind == "too_many_attempts") return {Kind::rate_limited, kRateLimitSeconds};
  if (server_kind == "rotation_required") return with_text(Kind::blocked, "rotation_required");
  return with_text(Kind::internal, "server");
}

FfiError ffi_error_from_account(const AccountFailure& failure) {
  using A = AccountError::Kind;
  const AccountError& error = failure.error;
  switch (error.kind()) {
    case A::offline: return {Kind::offline};
    case A::server: return ffi_error_from_server_code(error.detail());
    case A::wrong_password: return {Kind::wrong_password};
    case A::wrong_code: return {Kind::wrong_code};
    case A::rate_limited: return {Kind::rate_limited, error.seconds()};
    case A::device_revoked: return {Kind::device_revoked};
    case A::other_account: return {Kind::other_account};
    case A::old_password_needed: return {Kind::old_password_needed};
    case A::password_too_short: return {Kind::password_too_short};
    case A::invalid_invitation: return {Kind::invalid_invitation};
    case A::enrollment_spent: return {Kind::enrollment_spent};
    case A::recovery_refused: return {Kind::recovery_refused};
    case A::not_logged_in: return {Kind::not_logged_in};
    case A::protocol: return with_text(Kind::internal, "protocol");
    case A::profile:
      if (failure.source.get<ClientError::DamagedProfile>()) return {Kind::wrong_kek};
      return with_text(Kind::storage, "profile");
  }
  return with_text(Kind::internal, "protocol");
}

std::string sign_out_question_text(std::uint64_t count) {
  std::string text = count == 1 ? std::string("Er staat nog 1 wijziging klaar die nog niet bij Lockwren is.")
                                : "Er staan nog " + std::to_string(count) +
                                      " wijzigingen klaar die nog niet bij Lockwren zijn.";
  text +=
      " Kies Eerst versturen, dan gaat Lockwren ermee door; log daarna opnieuw uit. Log je toch uit, dan gaan ze "
      "niet meer naar Lockwren. Ze blijven wel op dit systeem staan.";
  return text;
}

std::string user_error_text(const FfiError& error) {
  switch (error.kind) {
    case Kind::offline: return "Er is geen verbinding met Lockwren. Kijk of je internet werkt en probeer het opnieuw.";
    case Kind::unavailable:
    case Kind::internal: return "Lockwren is even niet bereikbaar. Probeer het over een paar minuten opnieuw.";
    case Kind::not_logged_in: return "Dat duurde te lang. Begin opnieuw met inloggen.";
    case Kind::wrong_password: return "Dit wachtwoord klopt niet.";
    case Kind::wrong_code: return "Die code klopt niet. Probeer het met de nieuwste code.";
    case Kind::rate_limited: {
      const std::uint64_t minutes = error.number / 60 + (error.number % 60 != 0 ? 1 : 0);
      if (minutes <= 1) return "Er is te vaak geprobeerd. Probeer het over ongeveer een minuut opnieuw.";
      return "Er is te vaak geprobeerd. Probeer het over ongeveer " + std::to_string(minutes) + " minuten opnieuw.";
    }
    case Kind::device_revoked:
      return "Dit systeem is uit je account gehaald. Log opnieuw in om het weer toe te voegen.";
    case Kind::other_account:
      return "Op dit systeem staat al een ander Lockwren-account. Log in met het adres van dat account.";
    case Kind::old_password_needed:
      return "Je wachtwoord is veranderd. Typ ook je vorige wachtwoord, dan kan Lockwren je gegevens op dit systeem "
             "openen.";
    case Kind::password_too_short:
      return "Kies een wachtwoord van minstens " + std::to_string(kMinPasswordChars) +
             " tekens. Drie of vier woorden achter elkaar is goed.";
    case Kind::invalid_invitation:
      return "Deze uitnodiging werkt niet (meer). Kijk of je de hele link hebt geplakt, of vraag om een nieuwe "
             "uitnodiging.";
    case Kind::busy:
      if (error.number > 0) return sign_out_question_text(error.number);
      return "Lockwren is nog even bezig. Probeer het over een minuut opnieuw.";
    case Kind::storage:
      if (error.text == "dpapi") {
        return "Windows gaf de bewaarde gegevens van Lockwren niet vrij. Log opnieuw in; je bestanden blijven "
               "bewaard.";
      }
      if (error.text == "map_vorig_account") {
        return "Er staat nog een Lockwren-map van een ander account op dit systeem. Lockwren wil die opzijzetten, "
               "maar Windows liet dat niet toe; waarschijnlijk is er een bestand uit die map geopend. Sluit dat "
               "bestand en start Lockwren opnieuw. Er is niets weggegooid.";
      }
      return "Lockwren kon niet op dit systeem schrijven. Kijk of er genoeg ruimte vrij is en probeer het opnieuw.";
    case Kind::enrollment_spent:
      return "Je account bestaat al. Log in met je wachtwoord en de code uit je telefoonapp.";
    case Kind::step_up_required: return "Laat eerst nog even zien dat jij het bent, met een code uit je telefoonapp.";
    case Kind::wrong_kek: return "Lockwren kan je gegevens op dit systeem niet openen. Log opnieuw in.";
    case Kind::this_device: return "Dit systeem zelf haal je uit je account met Uitloggen.";
    case Kind::repair_needed: return "Lockwren moet eerst een map in orde maken. Probeer het over een minuut opnieuw.";
    case Kind::recovery_refused: return "De herstelcode of de bevestigingscode klopt niet.";
    case Kind::needs_confirmation:
    case Kind::blocked:
    case Kind::not_found:
    case Kind::read_only:
    case Kind::quota_full: break;
  }
  return "Er ging iets mis. Probeer het opnieuw.";
}

}  // namespace lockwren::client::account
