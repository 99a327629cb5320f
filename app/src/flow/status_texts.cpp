/*
 * Puts the state of the program into the short Dutch texts a person sees: a kind, a headline and a
 * detail. Sync results, login reasons and start failures each map to one status, and the tray
 * picks from these by looking at the flow. The functions hold no state and change nothing in the
 * flow.
 */
#include <lockwren/app/status_texts.hpp>

#include <lockwren/app/invitations.hpp>
#include <lockwren/core/overloaded.hpp>

namespace lockwren::app {

namespace {

Status not_signed_in() { return Status{StatusKind::attention, "Nog niet aangemeld", ""}; }

}  // namespace

// Keeps what lies between the double slash and the next slash, so a port stays: a scheme,
// "//name:8443" and "/path" give "name:8443". Without a double slash the text is read from its
// start, and without a later slash it runs to the end.
std::string server_host(std::string_view address) {
  if (const auto slashes = address.find("//"); slashes != std::string_view::npos) address.remove_prefix(slashes + 2);
  return std::string(address.substr(0, address.find('/')));
}

// The host is used only for a removed device; the other reasons speak of this system alone.
Status login_status(LoginReason reason, std::string_view host) {
  std::string detail;
  switch (reason) {
    case LoginReason::session_expired:
      detail =
          "Je aanmelding op dit systeem is verlopen. Log opnieuw in, dan gaat Lockwren verder; je bestanden blijven "
          "bewaard.";
      break;
    case LoginReason::device_removed:
      detail = "Dit systeem is op " + std::string(host) +
               " afgemeld. Log opnieuw in om het weer toe te voegen; je bestanden op dit systeem blijven bewaard.";
      break;
    case LoginReason::data_unreadable:
      detail =
          "Lockwren kan je gegevens op dit systeem niet meer openen. Log opnieuw in; je bestanden blijven bewaard.";
      break;
  }
  return Status{StatusKind::login, "Log opnieuw in", std::move(detail)};
}

// Visits the variant with one lambda for each alternative, so a new alternative without its own
// text fails to compile.
Status sync_status(const SyncSummary& summary, std::string_view host) {
  return std::visit(
      core::Overloaded{
          [](const SyncSummary::Ok&) {
            return Status{StatusKind::ok, "Alles bijgewerkt", "Je bestanden staan veilig."};
          },
          [](const SyncSummary::Busy& busy) {
            // The singular is for exactly one; 0 and 5 both take the plural form.
            std::string headline = busy.count == 1 ? std::string("1 wijziging wordt verstuurd")
                                                   : std::to_string(busy.count) + " wijzigingen worden verstuurd";
            return Status{StatusKind::busy, std::move(headline), "Je kunt gewoon doorwerken."};
          },
          [](const SyncSummary::Offline&) {
            return Status{StatusKind::pause, "Even geen verbinding",
                          "Je wijzigingen staan veilig op dit systeem en gaan mee zodra er weer verbinding is."};
          },
          [](const SyncSummary::Attention& attention) {
            return Status{StatusKind::attention, "Dit vraagt je aandacht", attention.text};
          },
          [&](const SyncSummary::Login& login) { return login_status(login.reason, host); },
      },
      summary.value);
}

// Only busy, an earlier instance still closing, has its own text. Any other error is shown as
// waiting for a connection.
Status starting_status(const FfiError& error) {
  if (error.kind == FfiError::Kind::busy) {
    return Status{StatusKind::pause, "Lockwren start zo",
                  "Een vorige Lockwren is nog bezig met afsluiten. Lockwren probeert het vanzelf opnieuw."};
  }
  return Status{StatusKind::pause, "Wacht op internet",
                "Lockwren gaat vanzelf verder zodra er weer verbinding is. Je hoeft niets te doen."};
}

Status first_run_status() {
  return Status{StatusKind::starting, "Lockwren wordt klaargezet",
                "Even geduld, dit duurt meestal maar een paar tellen."};
}

// Chooses in order: no status yet, then signed out, then signed in.
Status tray_status(const FlowState& flow) {
  if (!flow.status) return flow.signed_in ? first_run_status() : not_signed_in();
  // When signed out, a request to log in again is kept, since it tells why; any other status is
  // left over from before and gives way to the plain text.
  if (!flow.signed_in) return flow.status->kind == StatusKind::login ? *flow.status : not_signed_in();
  // Only an ok status makes room for a waiting invitation, so a pause or a call for attention is
  // not hidden by one.
  if (flow.status->kind == StatusKind::ok) {
    for (const PendingInvitation& invitation : collect_new_pending_shares(flow)) {
      // A postponed invitation is passed over; one that is not postponed is enough for the text.
      if (!flow.postponed_invitations.contains(invitation.folder_id)) {
        return Status{StatusKind::ok, "Er wacht een gedeelde map op je", "Open Lockwren om haar te accepteren."};
      }
    }
  }
  return *flow.status;
}

}  // namespace lockwren::app
