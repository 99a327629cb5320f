#include <lockwren/client/tree/writer_checks.hpp>

#include <array>
#include <utility>

namespace lockwren::client {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kReasonSentences{{
    {"role", "Dat mag alleen de eigenaar van deze map."},
    {"others-writer", "Dat mag alleen de eigenaar van deze map."},
    {"writer", "Dit apparaat is nog geen schrijver in deze map."},
    {"account",
     "Van een van de betrokkenen is geen vertrouwde sleutel bekend; laad de map eerst opnieuw."},
    {"new-owner", "De nieuwe eigenaar moet een ander lid van deze map zijn."},
    {"member-exists", "Die persoon is al lid van deze map."},
    {"viewer-writer", "Een kijker kan geen schrijver worden."},
    {"writer-revoked",
     "Dat apparaat is in deze map eerder ingetrokken en wordt er nooit meer schrijver."},
    {"new-owner-writer", "De nieuwe eigenaar heeft nog geen apparaat dat in deze map mag schrijven."},
    {"last-owner-writer", "Het laatste apparaat van de eigenaar kan niet worden ingetrokken."},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kServerHints{{
    {"new-owner-writer", "De nieuwe eigenaar heeft nog geen apparaat dat in deze map mag schrijven."},
    {"unknown-account",
     "Een van de genoemde leden is geblokkeerd of bestaat niet meer; verwijder dat lid eerst met "
     "`lockwren share remove <pad> <adres>`."},
    {"revoked-device-writer",
     "Er staat nog een afgemeld apparaat als schrijver in deze map; voer eerst `lockwren share "
     "writers <pad>` uit."},
}};

}  // namespace

ClientError writer_check_message(const core::CoreError& error) {
  const bool has_reason = error.kind() == core::CoreErrorKind::ChainBroken ||
                          error.kind() == core::CoreErrorKind::NotAllowed;
  if (has_reason) {
    for (const auto& [reason, sentence] : kReasonSentences) {
      if (error.reason() == reason) return refused_error(sentence);
    }
  }
  return refused_error("De wijziging is niet geldig (" + core::display(error) +
                       "); er is niets verstuurd.");
}

ClientError writer_check_error(api::ApiError error) {
  std::optional<std::string_view> hint;
  if (const auto* server = error.server(); server && server->reason) {
    for (const auto& [reason, text] : kServerHints) {
      if (*server->reason == reason) hint = text;
    }
  }
  ClientError converted = client_error_from_api(std::move(error));
  if (hint) {
    if (auto* api_error = std::get_if<ClientError::Api>(&converted.value())) {
      api_error->message.push_back(' ');
      api_error->message.append(*hint);
    }
  }
  return converted;
}

}  // namespace lockwren::client
