/*
 * Supplies the Dutch sentences for failures, signing out and revoking a device. An error holds
 * either an engine error, whose text comes from the client library, or a flow kind that is worded
 * here. The functions keep no state and change nothing, so callers decide where a text is shown.
 */
#include <lockwren/app/flow_error.hpp>

#include <lockwren/app/rules.hpp>

namespace lockwren::app {

std::string flow_error_text(const FlowError& error) {
  using Kind = FlowError::Kind;
  if (const auto* engine = std::get_if<client::account::FfiError>(&error.error)) {
    return client::account::user_error_text(*engine);
  }
  // Reached only when the variant does not hold an FfiError. The switch has no default, so a
  // compiler that warns about unhandled enumerators can point out a new kind; without a case it
  // would end in the empty text below.
  switch (std::get<Kind>(error.error)) {
    case Kind::password_too_short:
      return "Kies een wachtwoord van minstens " + std::to_string(kMinPasswordScalars) +
             " tekens. Drie of vier woorden achter elkaar is goed.";
    case Kind::passwords_differ: return "De twee wachtwoorden zijn niet gelijk.";
    case Kind::fields_empty: return "Vul alle velden in.";
    case Kind::link_missing: return "Plak de link uit je uitnodiging.";
    case Kind::code_format: return "Typ de 6 cijfers uit je telefoonapp.";
    case Kind::not_now: return "Dat kan nu nog niet. Begin opnieuw.";
    // The one kind here that uses error.text, which is put into the sentence after "aanmelding
    // voor". Whoever builds this error has to fill it in.
    case Kind::invitation_used:
      return "Deze uitnodiging is al gebruikt. Op dit systeem staat een aanmelding voor " + error.text +
             " die nog niet af is. Log in met je wachtwoord en de code uit je telefoonapp om hem af te maken.";
    case Kind::already_signed_in: return "Op dit systeem ben je al aangemeld.";
    case Kind::passkey_login:
      return "Je account gebruikt een YubiKey of passkey. Daarmee inloggen kan in deze versie voor Windows nog niet.";
    case Kind::too_long: return "Dat is te lang. Kijk of je het goede hebt getypt of geplakt.";
    case Kind::enrolment_unfinished:
      return "Je bent al bezig met aanmelden; maak dat eerst af. Schrijf je herstelcode op en typ de twee groepjes "
             "over.";
    case Kind::passkey_account:
      return "Je account gebruikt een YubiKey of passkey. Daarmee kan dit in deze versie voor Windows nog niet; doe "
             "het in de Lockwren-app op een ander apparaat.";
    case Kind::recovery_code_format:
      return "Typ de 8 cijfers uit de mail van Lockwren, of de 6 cijfers uit je telefoonapp.";
    case Kind::password_changed_unsaved:
      return "Je wachtwoord is gewijzigd, maar Windows bewaarde de nieuwe gegevens van Lockwren niet. Log opnieuw in "
             "met je nieuwe wachtwoord; je bestanden blijven bewaard.";
  }
  return {};
}

std::string signed_out_text(bool backup_made) {
  std::string text =
      "Je bent uitgelogd. De Lockwren-map blijft op dit systeem staan. Log je hier later weer in, dan zet Lockwren die "
      "map eerst apart en maakt een nieuwe.";
  if (backup_made) {
    text += ' ';
    text += kUnsentBackupText;
  }
  return text;
}

// Here a counts folders whose closing is unfinished and b those that wait for an owner's
// confirmation. With a = 1 and b = 2 the text speaks of "1 map", then of "2 mappen", and ends with
// the advice to try again. With both zero there is nothing to report and the result is nullopt.
std::optional<std::string> revoke_result_text(std::size_t a, std::size_t b) {
  auto folders = [](std::size_t n) { return n == 1 ? std::string("1 map") : std::to_string(n) + " mappen"; };
  std::string text;
  if (a > 0) text = "Het apparaat is afgemeld, maar bij " + folders(a) + " is het afsluiten nog niet af.";
  if (b > 0) {
    if (!text.empty()) text += ' ';
    text += "Bij " + folders(b) + " moet eerst de eigenaar bevestigd worden.";
  }
  if (text.empty()) return std::nullopt;
  return text + " Typ straks nog eens een code en kies opnieuw Afmelden, dan maakt Lockwren het af.";
}

}  // namespace lockwren::app
