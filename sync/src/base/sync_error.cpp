/*
 * Gives each SyncError a stable kind name, a Dutch text for the user and a class that tells
 * whether to wait, fail or treat it as local. It also builds SyncErrors from server kinds and from
 * I/O failures. Server errors pass through sync_error_from_server_kind, which sorts the temporary
 * kinds out as Offline, and I/O failures go from errno to kind to text.
 */
#include <lockwren/sync/base/sync_error.hpp>

#include <array>
#include <cerrno>

#include <lockwren/client/api/server_text.hpp>
#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/core/overloaded.hpp>

#include <lockwren/core/white_space.hpp>

namespace lockwren::sync {

namespace {

// Indexed by the number of the error's kind, so the names must stand in the same order as
// SyncErrorKind.
constexpr std::array<std::string_view, 21> kKindNames = {
    "offline",
    "server",
    "crypto",
    "integrity",
    "corrupt",
    "key_changed",
    "own_key_changed",
    "needs_owner_confirmation",
    "read_only",
    "quota_full",
    "rotation_required",
    "unavailable",
    "busy",
    "blocked",
    "anchor_expired",
    "not_found",
    "too_large",
    "invalid_name",
    "storage",
    "io",
    "cancelled",
};
// Catches an alternative added without a name, but not two names in the wrong order.
static_assert(kKindNames.size() == std::variant_size_v<SyncError::Variant>);

// Used in two places: sync_error_from_server_kind turns these kinds into Offline, and
// classify_sync_error makes a Server error that still carries one wait instead of fail.
bool server_kind_waits(std::string_view kind) {
  return kind == "too_many_attempts" || kind == "unavailable" || kind == "internal";
}

// Cleans and trims the server's message and closes it with a full stop if it has no end mark:
// "Geen toegang" becomes "Geen toegang.". When nothing is left, the kind is shown instead.
std::string server_error_text(const SyncError::Server& server) {
  const std::string cleaned = client::api::sanitize_server_text(server.message);
  // This is a view into cleaned, so cleaned has to live until the text is copied out.
  const std::string_view trimmed = core::trim_white_space(cleaned);
  if (trimmed.empty()) return "De server weigerde het verzoek (" + server.kind + ").";
  // back() needs a non-empty view, which the return above ensures. It looks at one byte, so a text
  // that ends in a multi-byte character gets a full stop too.
  const char last = trimmed.back();
  if (last == '.' || last == '!' || last == '?') return std::string(trimmed);
  return std::string(trimmed) + ".";
}

}  // namespace

std::string_view sync_error_kind(const SyncError& error) { return kKindNames[static_cast<std::size_t>(error.kind())]; }

// There is no catch-all handler, so a new alternative does not compile until it has a text.
// Handlers that return a literal name std::string as their result, because std::visit needs the
// same return type from each.
std::string sync_error_text(const SyncError& error) {
  using E = SyncError;
  return std::visit(
      core::Overloaded{
          [](const E::Offline& e) { return "Geen verbinding met de server (" + e.text + ")."; },
          [](const E::Server& e) { return server_error_text(e); },
          [](const E::Crypto& e) { return e.text; },
          [](const E::Integrity& e) { return block_kind_text(e.block); },
          [](const E::Corrupt&) -> std::string {
            return "Een versie van een bestand in deze map is beschadigd en wordt overgeslagen.";
          },
          [](const E::KeyChanged& e) { return client::key_changed_text(client::wire::format_uuid(e.user_id)); },
          [](const E::OwnKeyChanged&) -> std::string {
            return "De server toont een andere sleutel voor jouw account; log opnieuw in.";
          },
          [](const E::NeedsOwnerConfirmation& e) {
            return "De deler van deze map is nog niet bevestigd; controleer de vingerafdruk " + e.fingerprint +
                   " met de ander.";
          },
          [](const E::ReadOnly&) -> std::string {
            return "Deze map is alleen te lezen; de wijziging is niet geüpload.";
          },
          [](const E::QuotaFull&) -> std::string {
            return "De opslagruimte is vol; de wijziging wacht tot er weer ruimte is.";
          },
          [](const E::RotationRequired&) -> std::string {
            return "Er is toegang tot deze map ingetrokken; de eigenaar moet eerst de mapsleutel "
                   "vernieuwen.";
          },
          [](const E::Unavailable&) -> std::string {
            return "Deze map is niet meer beschikbaar op de server; de lokale bestanden blijven "
                   "staan.";
          },
          [](const E::Busy&) -> std::string { return "Een ander proces werkt deze map net bij; het lukt zo meteen."; },
          [](const E::Blocked&) -> std::string {
            return "Deze map is geblokkeerd tot je de melding hebt behandeld; er wordt niets "
                   "geüpload of overschreven.";
          },
          [](const E::AnchorExpired&) -> std::string {
            return "Het synchronisatieanker is verlopen; alles moet opnieuw opgesomd worden.";
          },
          [](const E::NotFound&) -> std::string { return "Dit onderdeel bestaat niet."; },
          [](const E::TooLarge&) -> std::string {
            return "Dit bestand is groter dan 16 GiB en wordt niet gesynchroniseerd.";
          },
          [](const E::InvalidName& e) { return e.text; },
          [](const E::Storage& e) { return e.text; },
          [](const E::Io& e) { return e.text; },
          [](const E::Cancelled&) -> std::string { return "De opdracht is geannuleerd."; },
      },
      error.value());
}

// The default makes a kind wait, which covers among others offline, busy, quota_full and
// not_found. A newly added kind therefore waits unless it gets a case here.
SyncErrorClass classify_sync_error(const SyncError& error) {
  switch (error.kind()) {
    case SyncErrorKind::server:
      // get_if cannot return null here, since the case already fixed the alternative.
      return server_kind_waits(error.get_if<SyncError::Server>()->kind) ? SyncErrorClass::wait : SyncErrorClass::fail;
    case SyncErrorKind::crypto:
    case SyncErrorKind::integrity:
    case SyncErrorKind::corrupt:
    case SyncErrorKind::anchor_expired:
    case SyncErrorKind::too_large:
    case SyncErrorKind::invalid_name: return SyncErrorClass::fail;
    case SyncErrorKind::storage:
    case SyncErrorKind::io: return SyncErrorClass::local;
    default: return SyncErrorClass::wait;
  }
}

SyncError sync_error_from_server_kind(std::string_view kind, std::string_view message,
                                      const std::optional<Uuid>& unit) {
  // The offline text is shown as it stands, so the server's words are cleaned first.
  if (server_kind_waits(kind)) return SyncError::Offline{client::api::sanitize_server_text(message)};
  if (kind == "not_found") return SyncError::NotFound{};
  // These errors carry the unit's id, so without one they stay a plain Server error. That changes
  // the class: quota_exceeded with a unit becomes QuotaFull and waits, without one it becomes
  // Server and fails.
  if (unit) {
    if (kind == "read_only") return SyncError::ReadOnly{*unit};
    if (kind == "quota_exceeded") return SyncError::QuotaFull{*unit};
    if (kind == "rotation_required") return SyncError::RotationRequired{*unit};
  }
  return SyncError::Server{std::string(kind), std::string(message)};
}

// The kind name stands in brackets after a fixed sentence, so ENOENT passed to io_error_from_errno
// ends in "(NotFound)".
SyncError io_error_from_kind(IoErrorKind kind) {
  return SyncError::Io{"Een lokaal bestand kon niet gelezen of geschreven worden (" +
                       std::string(io_error_kind_name(kind)) + ")."};
}

SyncError io_error_from_errno(int error_number) { return io_error_from_kind(io_error_kind_from_errno(error_number)); }

}  // namespace lockwren::sync
