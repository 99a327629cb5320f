/*
 * Translates between two forms of failure: an AccountError, which says by kind what went wrong in
 * an account step, and a ClientError, whose variants can carry a sentence for the user. An
 * AccountFailure holds one of each. A failure that starts as an AccountError gets its other half
 * from describe_account_error; one that starts as an API or client error goes through
 * account_error_with_source, which derives the kind and keeps the original as source. The login,
 * recovery, invitation and profile variants first settle what an answer means in their own step.
 */
#include <lockwren/client/account/account_error.hpp>

#include <string>

namespace lockwren::client::account {

namespace {

using Kind = AccountError::Kind;

constexpr std::string_view kDeviceRevokedText =
    "De server aanvaardt dit apparaat niet meer (het is afgemeld of onbekend). Voer `lockwren logout "
    "--forget-device` uit en log daarna opnieuw in; dan wordt dit een nieuw apparaat.";
constexpr std::string_view kOldPasswordNeededText =
    "Dit wachtwoord opent het profiel niet. Weet je het oude wachtwoord niet meer, voer dan `lockwren "
    "logout --forget-device` uit en log daarna opnieuw in; dan wordt dit een nieuw apparaat.";

// Codes without a sentence of their own, such as "server_url" or "recovery_code" from the key
// functions, end at the general last line, so a new code gives a readable text before it has an
// entry here.
std::string_view protocol_text(std::string_view kind) {
  if (kind == "kdf_unreadable") return "De server gaf onleesbare KDF-parameters.";
  if (kind == "kdf_unusable") return "De server gaf onbruikbare KDF-parameters.";
  if (kind == "kdf_changed") return "De server gaf andere KDF-parameters dan bij de voorinlog.";
  if (kind == "secret_unopened") return "Het accountgeheim van de server opent niet met dit wachtwoord.";
  if (kind == "keys_mismatch") return "De server noemt andere publieke sleutels dan bij het accountgeheim horen.";
  if (kind == "session_other_account") return "De server opende een sessie voor een ander account.";
  if (kind == "webauthn_answer") return "Het WebAuthn-antwoord heeft niet de verwachte vorm.";
  return "De server gaf een antwoord dat niet klopt.";
}

// The sentence is chosen from the server's code alone; account_error_text keeps the code beside it
// in ClientError::Api, so callers can still tell unknown codes apart although they share the last
// line.
std::string_view server_text(std::string_view kind) {
  if (kind == "conflict") return "Dit botst met de huidige toestand van je account.";
  if (kind == "internal") return "Er ging iets mis aan onze kant. Probeer het later opnieuw.";
  if (kind == "forbidden") return "Dit is niet toegestaan.";
  if (kind == "not_found") return "Niet gevonden.";
  if (kind == "unauthorized") return "Aanmelden is niet gelukt.";
  return "De server weigerde het verzoek.";
}

// What "unauthorized" means depends on the request that got it, so the caller names the kind. The
// API error stays the source either way, and any other code takes the general mapping.
AccountFailure unauthorized_as(api::ApiError error, Kind kind) {
  if (error.server_kind() == "unauthorized") return {kind, client_error_from_api(std::move(error))};
  return account_error_from_api(std::move(error));
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. The detail codes are put into the sentence as they are, without the translation
// of protocol_text or server_text.
std::string account_error_display(const AccountError& error) {
  switch (error.kind()) {
    case Kind::offline: return "Er is geen verbinding met de server.";
    case Kind::server: return "De server weigerde het verzoek (" + error.detail() + ").";
    case Kind::wrong_password: return "Het wachtwoord klopt niet.";
    case Kind::wrong_code: return "De code klopt niet.";
    case Kind::rate_limited:
      return "Er zijn te veel pogingen gedaan; probeer het over " + std::to_string(error.seconds()) +
             " seconden opnieuw.";
    case Kind::device_revoked: return "De server aanvaardt dit apparaat niet meer.";
    case Kind::other_account: return "Dit profiel hoort bij een ander account.";
    case Kind::old_password_needed: return "Het oude wachtwoord is nodig om het profiel te openen.";
    case Kind::password_too_short:
      return "Het wachtwoord is te kort; kies minstens " + std::to_string(kMinPasswordChars) + " tekens.";
    case Kind::invalid_invitation: return "Deze uitnodiging is ongeldig of verlopen.";
    case Kind::enrollment_spent: return "Deze aanmelding is al afgerond; log in met je wachtwoord.";
    case Kind::recovery_refused: return "De herstelcode of de bevestigingscode klopt niet.";
    case Kind::not_logged_in: return "De sessie van dit apparaat is verlopen; log opnieuw in.";
    case Kind::protocol: return "De server gaf een antwoord dat niet klopt (" + error.detail() + ").";
    case Kind::profile: return "Het profiel kon niet worden gelezen of geschreven (" + error.detail() + ").";
  }
  return {};
}

// One overload per ClientError variant: std::visit does not compile when a variant has none, so a
// new variant has to be given a kind here. Texts are dropped on the way, which is why
// account_error_with_source keeps the original error too.
AccountError account_error_from_client(const ClientError& error) {
  struct Visit {
    AccountError operator()(const ClientError::Refused&) const { return AccountError::protocol("refused"); }
    AccountError operator()(const ClientError::WrongPassword&) const { return Kind::wrong_password; }
    AccountError operator()(const ClientError::DamagedProfile&) const {
      return AccountError::profile("profile_damaged");
    }
    AccountError operator()(const ClientError::NotTrusted&) const {
      return AccountError::protocol("needs_confirmation");
    }
    AccountError operator()(const ClientError::KeyChanged&) const { return AccountError::protocol("key_changed"); }
    AccountError operator()(const ClientError::Integrity&) const { return AccountError::protocol("integrity"); }
    AccountError operator()(const ClientError::Transport&) const { return Kind::offline; }
    AccountError operator()(const ClientError::Api& api) const {
      // ClientError::Api is read here for its code only and gives no waiting time, so the fixed
      // kRateLimitSeconds stands in for it.
      if (api.kind == "too_many_attempts") return AccountError::rate_limited(kRateLimitSeconds);
      return AccountError::server(api.kind);
    }
  };
  return std::visit(Visit{}, error.value());
}

// Not an exact inverse of account_error_from_client: wrong_code becomes an Api error with
// "unauthorized", which that function would turn into a server error. Code that still needs the
// kind must keep the AccountError and not rebuild it from this result.
ClientError account_error_text(AccountError error) {
  switch (error.kind()) {
    case Kind::offline: return ClientError::Transport{std::string(api::kNoConnection)};
    case Kind::server: {
      std::string text(server_text(error.detail()));
      return ClientError::Api{error.detail(), std::move(text)};
    }
    case Kind::wrong_password: return ClientError::WrongPassword{};
    case Kind::wrong_code: return ClientError::Api{"unauthorized", "Aanmelden is niet gelukt."};
    case Kind::rate_limited: {
      // Rounds up to whole minutes, so the user is not sent back too early: 90 seconds gives 1 + 1
      // = 2, 120 gives exactly 2.
      const std::uint64_t minutes = error.seconds() / 60 + (error.seconds() % 60 != 0 ? 1 : 0);
      return ClientError::Api{"too_many_attempts",
                              "Te veel pogingen. Probeer het over " + std::to_string(minutes) + " minuten opnieuw."};
    }
    case Kind::device_revoked: return ClientError::Refused{std::string(kDeviceRevokedText)};
    case Kind::other_account:
      return ClientError::Integrity{
          "Dit account heeft andere sleutels dan dit profiel; log uit met `--forget-device`."};
    case Kind::old_password_needed: return ClientError::Refused{std::string(kOldPasswordNeededText)};
    case Kind::password_too_short:
    case Kind::enrollment_spent:
    case Kind::recovery_refused:
    case Kind::invalid_invitation: return ClientError::Refused{account_error_display(error)};
    case Kind::not_logged_in:
      return ClientError::Refused{
          "De sessie van dit apparaat is verlopen of beëindigd; log opnieuw in met `lockwren login`."};
    case Kind::protocol: return ClientError::Integrity{std::string(protocol_text(error.detail()))};
    case Kind::profile:
      // The same code that account_error_from_client and account_error_from_profile set for a
      // damaged profile; the three must stay equal, or damage is reported as a plain read or write
      // failure.
      if (error.detail() == "profile_damaged") return ClientError::DamagedProfile{};
      return ClientError::Refused{"Kon het profiel niet lezen of wegschrijven."};
  }
  return ClientError::Refused{""};
}

AccountFailure describe_account_error(AccountError error) {
  // Works on a copy, because the error itself is moved into the result on the next line.
  ClientError source = account_error_text(error);
  return {std::move(error), std::move(source)};
}

AccountFailure account_protocol_error(std::string kind) {
  return describe_account_error(AccountError::protocol(std::move(kind)));
}

AccountFailure account_error_with_source(ClientError error) {
  // The kind has to be read before the error is moved into the pair.
  AccountError kind = account_error_from_client(error);
  return {std::move(kind), std::move(error)};
}

AccountFailure account_error_from_api(api::ApiError error) {
  return account_error_with_source(client_error_from_api(std::move(error)));
}

AccountFailure account_error_with_api_source(AccountError error, api::ApiError source) {
  return {std::move(error), client_error_from_api(std::move(source))};
}

// In a login an "unauthorized" is put down to the code; recovery_error_from_api reads the same
// answer as a refused recovery.
AccountFailure login_error_from_api(api::ApiError error) { return unauthorized_as(std::move(error), Kind::wrong_code); }

AccountFailure recovery_error_from_api(api::ApiError error) {
  return unauthorized_as(std::move(error), Kind::recovery_refused);
}

// Gives the kind without a source; in the enrolment code, fail adds one through
// describe_account_error.
AccountError invitation_error_from_api(api::ApiError error) {
  if (error.server_kind() == "not_found") return Kind::invalid_invitation;
  return account_error_from_client(client_error_from_api(std::move(error)));
}

// Sorts by variant, not by text: damage keeps its own code, and every other error counts as
// "profile_io".
AccountFailure account_error_from_profile(ClientError error) {
  if (error.get<ClientError::DamagedProfile>()) return {AccountError::profile("profile_damaged"), std::move(error)};
  return {AccountError::profile("profile_io"), std::move(error)};
}

}  // namespace lockwren::client::account
