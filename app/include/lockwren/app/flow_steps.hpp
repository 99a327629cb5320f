#pragma once
// Flow steps of the account commands that need no server: what a successful
// invitation lookup stores, what a set-aside of earlier data shows, and the
// message of a failed new recovery code. The caller holds the flow lock.
#include <optional>
#include <string>
#include <string_view>

#include <lockwren/app/flow_error.hpp>
#include <lockwren/app/flow_state.hpp>
#include <lockwren/core/bytes.hpp>

namespace lockwren::app {

inline constexpr std::string_view kSetAsideHint =
    "De gegevens van een eerdere aanmelding op dit systeem staan apart bewaard. Dit systeem wordt een nieuw apparaat "
    "in je account.";

// Asked on the previous-password screen before this system gives up its
// earlier data and goes on as a new device.
inline constexpr std::string_view kSetAsideQuestion =
    "Weet je je vorige wachtwoord niet meer? Dan zet Lockwren de gegevens van dit systeem apart en wordt dit systeem "
    "een nieuw apparaat in je account. Er gaat niets verloren: wat nog niet verstuurd was, krijgt eerst een "
    "reservekopie in de map Lockwren-niet-verstuurd naast de gegevens van Lockwren.";

// After the server described the invitation: the enrolment keeps the link
// and the invitation (its e-mail address and role sanitised like every
// server text), the password screen shows the address and the masked link.
// once_cleaned is the pasted text after clean_invitation_link.
void store_invitation_lookup(FlowState& flow, core::SecretString link_text, InvitationInfo invitation,
                             std::string_view once_cleaned);

// The earlier login's data was set aside and this login goes on as a new
// device: the hint says so. The login's step is left as it is, so at the code
// step the right code is not reported as a wrong one.
void mark_data_set_aside(FlowState& flow);

// Where a new recovery code failed: before the typed code was checked
// (reading the key, opening the step-up), at that check, or after it.
enum class RenewalStage : std::uint8_t { before_code_check, code_check, after_code_check };

// The code text only for a rejected code, or for a step-up context that was
// already taken at the check; every other failure has its own text.
std::string renewal_failure_text(const FlowError& error, RenewalStage stage);

}  // namespace lockwren::app
