#pragma once
// The small operations at the edges of the larger flows: opening the login,
// applying a login step's outcome, the quit warning and the recovery-code
// check. All run with the flow lock held by the caller.
#include <optional>
#include <string>
#include <vector>

#include <lockwren/app/flow_state.hpp>
#include <lockwren/client/account/ffi_error.hpp>
#include <tl/expected.hpp>

namespace lockwren::app {

// What start_screen reads from the data directory. The host implements it
// over the data-protection seam; every call may touch the disk.
class LocalFiles {
 public:
  virtual ~LocalFiles() = default;
  // Whether "profiel.json" exists.
  virtual bool profile_exists() const = 0;
  // Whether "kek.dpapi" holds a key (the key itself is wiped at once).
  virtual tl::expected<bool, client::account::FfiError> load_kek() const = 0;
  // The profile's string value of key; none when file or key is missing.
  virtual std::optional<std::string> read_profile_field(const std::string& key) const = 0;
  // The profile's "writer_id" when it has the shape of a hyphenated UUID.
  virtual std::optional<std::string> read_writer_id() const = 0;
  // The device record of "apparaat.dpapi"; none when the file is missing.
  virtual tl::expected<std::optional<std::string>, client::account::FfiError> load_device_secret() const = 0;
};

enum class LoginOutcome : std::uint8_t { none, continues, completed, code_rejected };

// Opens the login (phase login, step credentials) unless the device is
// signed in or a recovery code waits to be proved (then the enrolment-busy
// message). An empty address counts as none. True when the login was opened.
bool start_screen(FlowState& flow, std::optional<std::string> address, const LocalFiles& files);

void apply_login_outcome(FlowState& flow, LoginOutcome outcome);

// The warning when quitting now would lose unfinished work; first match wins.
std::optional<std::string> quit_warning_text(const FlowState& flow);
// A quit (page or tray) first shows that warning once: true, and the flag
// set, when there is a text and the flag was not set; false means quit now.
bool claim_quit_warning(FlowState& flow);

// The two typed groups of the check screen; every failure goes to message.
void check_recovery_answer_fields(FlowState& flow, const std::vector<std::string>& answers);
void finish_new_recovery_code(FlowState& flow);

}  // namespace lockwren::app
