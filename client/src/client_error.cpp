/*
 * Builds client errors and turns them into the Dutch text a user reads. An error is one struct
 * whose kind tells which of its fields matter: a text, a user id, a name or a fingerprint. The
 * builders fill just the fields for their kind, and client_error_text picks its wording by that
 * same kind, so the two have to change together.
 */
#include <lockwren/client/client_error.hpp>

#include <lockwren/client/tree/display_text.hpp>
#include <lockwren/client/wire/uuid.hpp>

namespace lockwren::client {

ClientError refused_error(std::string_view text) {
  ClientError e;
  e.kind = ClientErrorKind::Refused;
  e.text = std::string(text);
  return e;
}

ClientError integrity_error(std::string_view text) {
  ClientError e;
  e.kind = ClientErrorKind::Integrity;
  e.text = std::string(text);
  return e;
}

ClientError key_changed_error(const core::ByteArray<16>& user_id, std::optional<std::string> name) {
  ClientError e;
  e.kind = ClientErrorKind::KeyChanged;
  e.user_id = user_id;
  e.name = std::move(name);
  return e;
}

ClientError not_trusted_error(std::string fingerprint, const core::ByteArray<16>& user_id) {
  ClientError e;
  e.kind = ClientErrorKind::NotTrusted;
  e.fingerprint = std::move(fingerprint);
  e.user_id = user_id;
  return e;
}

std::string key_changed_text(std::string_view name) {
  return "De sleutel van " + std::string(name) +
         " is veranderd. Dit kan een aanval zijn. Er is niets gewijzigd. Controleer de "
         "vingerafdruk met de ander en gebruik `--trust-new-key` als die klopt.";
}

std::string client_error_text(const ClientError& error) {
  switch (error.kind) {
    case ClientErrorKind::Refused:
    case ClientErrorKind::Integrity:
      return error.text;
    case ClientErrorKind::WrongPassword:
      return "Het wachtwoord klopt niet; het account opent niet.";
    case ClientErrorKind::DamagedProfile:
      return "Het profiel is beschadigd of aangepast; log opnieuw in.";
    case ClientErrorKind::NotTrusted:
      return "Niet vertrouwd; er is niets gewijzigd.";
    case ClientErrorKind::KeyChanged:
      // Without a name the user id is shown in its UUID form, so the message still says whose key
      // changed.
      return key_changed_text(error.name ? *error.name : wire::format_uuid(error.user_id));
    case ClientErrorKind::Transport:
      return "Geen verbinding met de server: " + error.text;
    case ClientErrorKind::Api: {
      // The text is sanitized before the advice is added, so the program's own sentence is
      // appended as written.
      std::string text = tree::sanitize_display_text(error.text);
      if (error.api_kind == "rotation_required") {
        text += " Er is toegang ingetrokken; de eigenaar moet eerst `lockwren share rotate <pad>` "
                "uitvoeren.";
      }
      return text;
    }
  }
  // Reached only if kind holds a value outside the cases above.
  return error.text;
}

// Passes the result through and fills in a name only for a NotTrusted error that has none yet. A
// success, another kind of error or a name set earlier stays as it was.
ClientResult<void> set_missing_name(ClientResult<void> result, std::string name) {
  if (!result && result.error().kind == ClientErrorKind::NotTrusted && !result.error().name) {
    result.error().name = std::move(name);
  }
  return result;
}

}  // namespace lockwren::client
