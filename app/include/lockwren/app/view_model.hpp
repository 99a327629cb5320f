#pragma once
// What every page command answers: the whole view of the page, built from
// the locked FlowState and written as one compact JSON object of 25 keys, in
// the order of the fields below, every key always present. Fields the chosen
// screen does not use are null, false or empty.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/app/flow_state.hpp>

namespace lockwren::app {

enum class Screen : std::uint8_t {
  welkom,
  uitnodiging,
  wachtwoord,
  code_app,
  herstel_tonen,
  herstel_controleren,
  aangemeld,
  inloggen,
  vorig_wachtwoord,
  inlog_code,
  welkom_terug,
  status,
  stoppen,
  instellingen,
  apparaten,
  wachtwoord_wijzigen,
  wachtwoord_code,
  herstel_code,
  herstel_bevestigen,
  herstel_wachtwoord,
  nieuwe_herstelcode_code,
};
inline constexpr int kScreenCount = 21;
std::string_view screen_name(Screen screen);
std::string_view status_kind_name(StatusKind kind);

// A progress rail: its step names in order and the current position.
struct Steps {
  std::vector<std::string> names;
  std::uint64_t current = 0;
  friend bool operator==(const Steps&, const Steps&) = default;
};

struct InviteCard {
  std::string folder_id;
  std::string kop;
  std::string uitleg;
  std::string code;
  bool uitgesteld = false;
  friend bool operator==(const InviteCard&, const InviteCard&) = default;
};

struct DeviceRow {
  std::string writer_id;
  std::string naam;
  std::string toegevoegd;
  bool dit_apparaat = false;
  friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

struct ViewModel {
  Screen screen = Screen::welkom;
  std::optional<Steps> steps;
  std::optional<std::string> message;
  std::optional<std::string> hint;
  std::optional<std::string> link_mask;
  std::optional<std::string> invitation_email;
  std::optional<std::string> unfinished_email;
  bool offer_login = false;
  bool resuming = false;
  std::optional<std::string> qr_svg;
  std::optional<std::string> totp_secret;
  std::vector<std::string> recovery_groups;
  std::vector<std::uint64_t> challenge;
  std::uint64_t group_count = 8;
  std::string login_email;
  bool login_unfinished = false;
  std::optional<std::string> account_email;
  std::optional<Status> status;
  std::vector<std::string> notices;
  std::vector<InviteCard> invites;
  std::optional<std::string> quit_warning;
  std::vector<DeviceRow> devices;
  std::optional<DeviceRow> revoke_target;
  std::optional<std::string> sign_out_question;
  std::optional<std::string> set_aside_question;
  std::optional<std::string> recovery_email;
};

// The screen and the rail that phase and step choose (stoppen first, when the
// user asked to quit and a warning applies).
struct ScreenChoice {
  Screen screen = Screen::welkom;
  std::optional<Steps> steps;
};
ScreenChoice choose_screen(const FlowState& flow);

// Reads the flow only; the result owns copies of all it shows.
ViewModel build_view_model(const FlowState& flow);

// The compact JSON text. Writing into memory does not fail; the error side
// carries the writer's text should it ever.
tl::expected<std::string, std::string> serialize_view_model(ViewModel model);

DeviceRow device_row(const DeviceEntry& device);

// "Toegevoegd op 14 november 2023": the UTC date of a time in ms since 1970.
std::string added_on_text(std::int64_t ms);

// After an accepted authenticator code: the end of a recovery moves on to a
// new recovery code; an ordinary enrolment moves on to show its recovery
// code. Both then count the device as signed in. Without either, nothing.
void continue_after_recovery(FlowState& flow);

}  // namespace lockwren::app
