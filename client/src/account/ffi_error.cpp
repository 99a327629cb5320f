/*
 * Reduces the failures of account steps and of sharing, link and device actions to one FfiError,
 * made of a kind, a number and a short text, and turns that into a Dutch sentence for the user.
 * Account failures come in through ffi_error_from_account and action failures through
 * ffi_error_from_action; both use ffi_error_from_server_code for the server's codes. An action's
 * refusal has only its message to go by, so its kind is found by matching that text.
 * user_error_text works from the FfiError alone, which is why waiting times and counts travel in
 * the number.
 */
#include <lockwren/client/account/ffi_error.hpp>

#include <array>
#include <utility>

#include <lockwren/client/tree/writer_checks.hpp>

namespace lockwren::client::account {

namespace {

using Kind = FfiError::Kind;

// Indexed by the enum's value, so the order must be that of FfiError::Kind: "wrong_password" is
// fourth and needs the value 3. One name too many does not compile, but one too few leaves an
// empty name at the end.
constexpr std::array<std::string_view, FfiError::kKindCount> kKindNames = {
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
    "needs_confirmation",
    "blocked",
    "read_only",
    "quota_full",
    "busy",
    "not_found",
    "invalid_name",
    "too_large",
    "corrupt",
    "anchor_expired",
    "cancelled",
    "storage",
    "internal",
    "enrollment_spent",
    "step_up_required",
    "wrong_kek",
    "not_shareable",
    "not_owner",
    "not_member",
    "already_member",
    "unknown_contact",
    "share_with_self",
    "owner_cannot_leave",
    "not_editor",
    "app_keys_active",
    "member_deleted",
    "invalid_expiry",
    "this_device",
    "repair_needed",
    "recovery_refused",
};

// A message, or a fixed part of one, with the kind it stands for. The tables of endings and
// beginnings use it too, with only the part that does not vary.
struct WholeText {
  std::string_view text;
  Kind kind;
};

// The sharing, link and device actions' messages, word for word: the mapping
// holds only while those messages stay the same.
constexpr std::array<WholeText, 11> kWholeTexts = {{
    {"Alleen een map die met `mkdir --shared` is gemaakt kun je delen.", Kind::not_shareable},
    {"Een deellink kan alleen voor een gedeelde map (gemaakt met `mkdir --shared`) of een bestand.",
     Kind::not_shareable},
    {"Alleen de eigenaar van deze map kan dat.", Kind::not_owner},
    {"Je kunt een map niet met jezelf delen.", Kind::share_with_self},
    {"De eigenaar kan niet worden verwijderd.", Kind::owner_cannot_leave},
    {"Alleen een bewerker (editor) kan eigenaar worden; een kijker kan in deze map niet schrijven.", Kind::not_editor},
    {"Trek eerst de app-sleutels van deze map in (`lockwren appkey revoke`); de nieuwe eigenaar kan daarna eigen "
     "sleutels maken.",
     Kind::app_keys_active},
    {"--expires moet een datum zijn als JJJJ-MM-DD, vandaag of later en hooguit een jaar vooruit.",
     Kind::invalid_expiry},
    {"Deze link bestaat niet (meer).", Kind::not_found},
    {"Dit onderdeel bestaat niet (meer).", Kind::not_found},
    {"Dit apparaat meld je af door uit te loggen.", Kind::this_device},
}};

// Messages that start with a varying name or address, so only the end is compared. The leading
// space belongs to the text.
constexpr std::array<WholeText, 3> kEndings = {{
    {" is geen lid van deze map.", Kind::not_member},
    {" is al lid van deze map.", Kind::already_member},
    {" is onbekend, of je bent niet de eigenaar van de map waar hij bij hoort.", Kind::not_found},
}};

// Here the varying part comes last, so only the start is compared.
constexpr std::array<WholeText, 2> kBeginnings = {{
    {"Verwijder eerst het opgeheven lid ", Kind::member_deleted},
    {"Er is geen Lockwren-account met het adres ", Kind::unknown_contact},
}};

// Built at run time because it contains kMinLinkPasswordLength. It has to match the message of the
// link action to the letter, or action_error_kind no longer recognises it.
std::string link_password_text() {
  return "Het wachtwoord van een link moet minstens " + std::to_string(kMinLinkPasswordLength) +
         " tekens hebben; er is geen link gemaakt.";
}

FfiError with_text(Kind kind, std::string text) { return FfiError{kind, 0, std::move(text)}; }

}  // namespace

// at() throws std::out_of_range for a value outside the table instead of reading past it.
std::string_view ffi_error_kind_name(FfiError::Kind kind) { return kKindNames.at(static_cast<std::size_t>(kind)); }

FfiError ffi_storage_error(std::string_view detail) { return with_text(Kind::storage, std::string(detail)); }
FfiError ffi_internal_error(std::string_view detail) { return with_text(Kind::internal, std::string(detail)); }

// Tries complete messages first, then the link password text, then endings and beginnings; the
// first match decides. None means that the message is unknown, which the caller turns into an
// internal error.
std::optional<FfiError::Kind> action_error_kind(std::string_view message) {
  for (const auto& whole : kWholeTexts) {
    if (whole.text.size() == message.size() && whole.text == message) return whole.kind;
  }
  if (message == link_password_text()) return Kind::password_too_short;
  for (const auto& ending : kEndings) {
    if (message.ends_with(ending.text)) return ending.kind;
  }
  for (const auto& beginning : kBeginnings) {
    if (message.starts_with(beginning.text)) return beginning.kind;
  }
  return std::nullopt;
}

// Only the kind and short codes go on, not the Dutch text of the ClientError. A refusal with an
// unknown message therefore arrives as internal with "refused", and user_error_text gives it a
// general sentence.
FfiError ffi_error_from_action(const ClientError& error) {
  struct Convert {
    FfiError operator()(const ClientError::Refused& e) const {
      if (auto kind = action_error_kind(e.text)) return {*kind};
      return with_text(Kind::internal, "refused");
    }
    FfiError operator()(const ClientError::WrongPassword&) const { return {Kind::wrong_password}; }
    FfiError operator()(const ClientError::DamagedProfile&) const { return {Kind::wrong_kek}; }
    FfiError operator()(const ClientError::NotTrusted& e) const {
      // The only case that fills four members: the fingerprint goes in the text and the flag comes
      // after it, so the caller can ask for confirmation.
      return {Kind::needs_confirmation, 0, e.fingerprint, e.flag};
    }
    FfiError operator()(const ClientError::KeyChanged&) const { return with_text(Kind::blocked, "key_changed"); }
    FfiError operator()(const ClientError::Integrity&) const { return with_text(Kind::blocked, "tamper"); }
    FfiError operator()(const ClientError::Transport&) const { return {Kind::offline}; }
    FfiError operator()(const ClientError::Api& e) const { return ffi_error_from_server_code(e.kind); }
  };
  return std::visit(Convert{}, error.value());
}

// Here "unauthorized" means that the session no longer holds. Login and recovery give that answer
// their own kind earlier, through login_error_from_api and recovery_error_from_api, so it does not
// reach this function from there.
FfiError ffi_error_from_server_code(std::string_view server_kind) {
  if (server_kind == "not_found") return {Kind::not_found};
  if (server_kind == "read_only") return {Kind::read_only};
  if (server_kind == "unauthorized") return {Kind::not_logged_in};
  if (server_kind == "quota_exceeded") return {Kind::quota_full};
  if (server_kind == "step_up_required") return {Kind::step_up_required};
  // The code comes without a waiting time, so the fixed kRateLimitSeconds is used; user_error_text
  // turns it into minutes.
  if (server_kind == "too_many_attempts") return {Kind::rate_limited, kRateLimitSeconds};
  if (server_kind == "rotation_required") return with_text(Kind::blocked, "rotation_required");
  return with_text(Kind::internal, "server");
}

// Goes by the AccountError, and looks at the source only for profile errors. Details of protocol
// errors are dropped and replaced by the one word "protocol".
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
      // A damaged profile is kept apart from a failed read or write: the first leads to advice to
      // log in again, the second to advice about disk space.
      if (failure.source.get<ClientError::DamagedProfile>()) return {Kind::wrong_kek};
      return with_text(Kind::storage, "profile");
  }
  // Reached only if the kind holds a value outside the enum, since each listed case returns.
  return with_text(Kind::internal, "protocol");
}

// Singular for exactly 1 and plural otherwise. user_error_text calls it only for counts above
// zero.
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
      // Rounds up: 61 seconds gives 1 + 1 = 2 minutes. Anything up to 60, including 0, takes the
      // sentence about one minute below.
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
      // For busy the number is not a time but the count of changes still waiting to be sent; zero
      // means there is no such count, and the general sentence follows.
      if (error.number > 0) return sign_out_question_text(error.number);
      return "Lockwren is nog even bezig. Probeer het over een minuut opnieuw.";
    case Kind::storage:
      // For storage errors the text is a code that picks a more precise sentence. Other texts,
      // such as "profile", fall through to the general one about writing and free space.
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
    // Kinds without a sentence of their own, such as quota_full and read_only, get the general
    // text below.
    default: break;
  }
  return "Er ging iets mis. Probeer het opnieuw.";
}

}  // namespace lockwren::client::account
