/*
 * Maps API errors to client errors and renders client errors as Dutch text. Both steps visit a
 * variant, so an alternative without a matching handler fails to compile instead of falling
 * through at run time. Text from the server is stored as it came and is sanitized only when
 * client_error_text renders it; the stream operator prints that same rendering.
 */
#include <lockwren/client/errors/client_error.hpp>

#include <ostream>

#include <lockwren/client/api/server_text.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/core/overloaded.hpp>

namespace lockwren::client {

ClientError client_error_from_api(api::ApiError error) {
  using E = api::ApiError;
  // The error is held by value, so the handlers may move strings out of it.
  return std::visit(core::Overloaded{
                        [](E::ChainConflict&) -> ClientError {
                          return ClientError::Api{"chain_conflict", "De map is intussen gewijzigd."};
                        },
                        [](E::Transport& t) -> ClientError { return ClientError::Transport{std::move(t.text)}; },
                        [](E::Server& s) -> ClientError {
                          std::string message = std::move(s.message);
                          // The reason becomes part of the message, as in "message (reden:
                          // reason)", and so is sanitized along with it on display.
                          if (s.reason) message += " (reden: " + *s.reason + ")";
                          return ClientError::Api{std::move(s.kind), std::move(message)};
                        },
                    },
                    error.value());
}

std::string key_changed_text(std::string_view name) {
  return "De sleutel van " + std::string(name) +
         " is veranderd. Dit kan een aanval zijn. Er is niets gewijzigd. Controleer de "
         "vingerafdruk met de ander en gebruik `--trust-new-key` als die klopt.";
}

std::string client_error_text(const ClientError& error) {
  using E = ClientError;
  return std::visit(
      core::Overloaded{
          [](const E::Refused& e) { return e.text; },
          [](const E::WrongPassword&) -> std::string { return "Het wachtwoord klopt niet; het account opent niet."; },
          [](const E::DamagedProfile&) -> std::string {
            return "Het profiel is beschadigd of aangepast; log opnieuw in.";
          },
          [](const E::NotTrusted&) -> std::string { return "Niet vertrouwd; er is niets gewijzigd."; },
          [](const E::KeyChanged& e) { return key_changed_text(e.name ? *e.name : wire::format_uuid(e.user_id)); },
          [](const E::Integrity& e) { return e.text; },
          [](const E::Transport& e) { return "Geen verbinding met de server: " + e.text; },
          [](const E::Api& e) {
            std::string text = api::sanitize_server_text(e.message);
            // The kind, not the message, selects the extra advice. It is added after sanitizing,
            // which therefore touches only the server's part.
            if (e.kind == "rotation_required") {
              text +=
                  " Er is toegang ingetrokken; de eigenaar moet eerst `lockwren share rotate "
                  "<pad>` uitvoeren.";
            }
            return text;
          },
      },
      error.value());
}

std::ostream& operator<<(std::ostream& out, const ClientError& error) { return out << client_error_text(error); }

// A failed cryptographic check is reported as an integrity error, with the core's own description
// inside the sentence.
ClientError crypto_check_error(const core::CoreError& error) {
  return ClientError::Integrity{"Cryptografische controle mislukt: " + core::display(error) + "."};
}

}  // namespace lockwren::client
