/*
 * Derives what the window shows from the flow and writes it out as JSON. The screen and its step
 * rail are chosen first, from a quit request or the phase, and that choice then decides which
 * secrets, lists and questions are copied into the model. The serializer rewrites the sentences a
 * person reads and emits a fixed set of keys, with null or an empty value where nothing applies.
 * The last function goes the other way: it moves the flow itself on once a recovery or an
 * enrolment has its account.
 */
#include <lockwren/app/view_model.hpp>

#include <algorithm>
#include <array>

#include <lockwren/app/flow_edges.hpp>
#include <lockwren/app/flow_steps.hpp>
#include <lockwren/app/invitations.hpp>
#include <lockwren/app/linux_words.hpp>
#include <lockwren/app/rules.hpp>
#include <lockwren/app/secret_display.hpp>
#include <lockwren/app/status_texts.hpp>
#include <lockwren/client/wire/json_writer.hpp>

namespace lockwren::app {

namespace {

// Indexed by the numeric value of Screen, so the order must follow the enumerators. A name in the
// wrong place would compile and send the wrong screen.
constexpr std::array<std::string_view, kScreenCount> kScreenNames = {"welkom",
                                                                     "uitnodiging",
                                                                     "wachtwoord",
                                                                     "code_app",
                                                                     "herstel_tonen",
                                                                     "herstel_controleren",
                                                                     "aangemeld",
                                                                     "inloggen",
                                                                     "vorig_wachtwoord",
                                                                     "inlog_code",
                                                                     "welkom_terug",
                                                                     "status",
                                                                     "stoppen",
                                                                     "instellingen",
                                                                     "apparaten",
                                                                     "wachtwoord_wijzigen",
                                                                     "wachtwoord_code",
                                                                     "herstel_code",
                                                                     "herstel_bevestigen",
                                                                     "herstel_wachtwoord",
                                                                     "nieuwe_herstelcode_code"};

enum class Rail : std::uint8_t { enrolment, recovery, login };

// The position counts from zero: on the recovery rail 0 is "Herstelcode" and 5 is "Klaar". It is
// not checked against the number of names, so callers must pass one that fits the rail.
Steps rail(Rail which, std::uint64_t current) {
  switch (which) {
    case Rail::enrolment: return Steps{{"Uitnodiging", "Wachtwoord", "Telefoonapp", "Herstelcode", "Klaar"}, current};
    case Rail::recovery:
      return Steps{{"Herstelcode", "Bevestigen", "Wachtwoord", "Telefoonapp", "Nieuwe code", "Klaar"}, current};
    case Rail::login: return Steps{{"Inloggen", "Code", "Klaar"}, current};
  }
  // Reached only with a value outside the enumerators; it gives empty steps.
  return {};
}

// Maps the phase, and within it the step, to a screen and an optional rail. The inner switches
// have no default and break out on an unknown value, which ends at the welcome screen below.
ScreenChoice by_phase(const FlowState& flow) {
  // The recovery-code screens and the done screen of an enrolment sit on the
  // recovery rail when the code belongs to a recovery.
  auto code_rail = [&](std::uint64_t enrolment_at, std::uint64_t recovery_at) {
    return flow.recovery_new_code ? rail(Rail::recovery, recovery_at) : rail(Rail::enrolment, enrolment_at);
  };
  // A new code made from the settings has no rail; one that closes a recovery sits on "Nieuwe
  // code", position 4.
  auto new_code_rail = [&]() -> std::optional<Steps> {
    if (flow.recovery_new_code) return rail(Rail::recovery, 4);
    return std::nullopt;
  };
  switch (flow.phase) {
    case Phase::welcome: return {Screen::welkom, std::nullopt};
    case Phase::enrolment:
      switch (flow.enrolment_step) {
        case EnrolmentStep::invitation: return {Screen::uitnodiging, rail(Rail::enrolment, 0)};
        case EnrolmentStep::password: return {Screen::wachtwoord, rail(Rail::enrolment, 1)};
        case EnrolmentStep::authenticator:
          // Relinking the authenticator during a recovery uses the same screen as an enrolment but
          // is the fourth step of its rail, not the third.
          return {Screen::code_app, flow.recovery_relink ? rail(Rail::recovery, 3) : rail(Rail::enrolment, 2)};
        case EnrolmentStep::show_code: return {Screen::herstel_tonen, code_rail(3, 4)};
        case EnrolmentStep::check_code: return {Screen::herstel_controleren, code_rail(3, 4)};
        case EnrolmentStep::done: return {Screen::aangemeld, code_rail(4, 5)};
      }
      break;
    case Phase::login:
      // The phase can be login before the login data exists; that shows the same first screen as
      // the credentials step. The password change and recovery phases below treat their missing
      // data alike.
      if (!flow.login) return {Screen::inloggen, rail(Rail::login, 0)};
      switch (flow.login->step) {
        case LoginStep::credentials: return {Screen::inloggen, rail(Rail::login, 0)};
        case LoginStep::previous_password: return {Screen::vorig_wachtwoord, rail(Rail::login, 0)};
        case LoginStep::code: return {Screen::inlog_code, rail(Rail::login, 1)};
        case LoginStep::done: return {Screen::welkom_terug, rail(Rail::login, 2)};
      }
      break;
    case Phase::status: return {Screen::status, std::nullopt};
    case Phase::settings: return {Screen::instellingen, std::nullopt};
    case Phase::devices: return {Screen::apparaten, std::nullopt};
    case Phase::password_change:
      if (!flow.password_change) return {Screen::wachtwoord_wijzigen, std::nullopt};
      switch (flow.password_change->step) {
        case PasswordChangeStep::passwords: return {Screen::wachtwoord_wijzigen, std::nullopt};
        case PasswordChangeStep::code: return {Screen::wachtwoord_code, std::nullopt};
        // A finished password change returns to the settings, where the message or hint can be
        // shown.
        case PasswordChangeStep::done: return {Screen::instellingen, std::nullopt};
      }
      break;
    case Phase::recovery:
      if (!flow.recovery) return {Screen::herstel_code, rail(Rail::recovery, 0)};
      switch (flow.recovery->step) {
        case RecoveryStep::code: return {Screen::herstel_code, rail(Rail::recovery, 0)};
        case RecoveryStep::confirm: return {Screen::herstel_bevestigen, rail(Rail::recovery, 1)};
        // Both password entries share one screen, so the rail does not move between them.
        case RecoveryStep::password:
        case RecoveryStep::password_again: return {Screen::herstel_wachtwoord, rail(Rail::recovery, 2)};
      }
      break;
    case Phase::new_recovery_code:
      switch (flow.new_code_step) {
        case NewCodeStep::show: return {Screen::herstel_tonen, new_code_rail()};
        case NewCodeStep::check: return {Screen::herstel_controleren, new_code_rail()};
        case NewCodeStep::code: return {Screen::nieuwe_herstelcode_code, new_code_rail()};
      }
      break;
  }
  return {Screen::welkom, std::nullopt};
}

// Writes null for an absent text, so an empty string stays distinct from none. It must follow a
// key, as it writes the value alone.
void write_text(client::wire::JsonWriter& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

void write_status(client::wire::JsonWriter& out, const Status& status) {
  out.begin_object();
  out.key("kind");
  out.string(status_kind_name(status.kind));
  out.key("headline");
  out.string(status.headline);
  out.key("detail");
  out.string(status.detail);
  out.end_object();
}

void write_device(client::wire::JsonWriter& out, const DeviceRow& row) {
  out.begin_object();
  out.key("writer_id");
  out.string(row.writer_id);
  out.key("naam");
  out.string(row.naam);
  out.key("toegevoegd");
  out.string(row.toegevoegd);
  out.key("dit_apparaat");
  out.boolean(row.dit_apparaat);
  out.end_object();
}

void write_strings(client::wire::JsonWriter& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const std::string& text : texts) out.string(text);
  out.end_array();
}

}  // namespace

// The checked access throws for a value past the table and does not read beyond it.
std::string_view screen_name(Screen screen) { return kScreenNames.at(static_cast<std::size_t>(screen)); }

// The six names follow the order of the StatusKind enumerators and must be kept in step with them.
std::string_view status_kind_name(StatusKind kind) {
  static constexpr std::array<std::string_view, 6> kNames = {"ok", "busy", "pause", "attention", "starting", "login"};
  return kNames.at(static_cast<std::size_t>(kind));
}

// A quit request takes over the screen only while there is something to warn about; without a
// warning text the phase keeps deciding.
ScreenChoice choose_screen(const FlowState& flow) {
  if (flow.quit_requested && quit_warning_text(flow)) return {Screen::stoppen, std::nullopt};
  return by_phase(flow);
}

// Copies from the flow without changing it. Secrets and lists go into the model only for the
// screen that shows them, so other screens do not carry them into the JSON.
ViewModel build_view_model(const FlowState& flow) {
  ScreenChoice choice = choose_screen(flow);
  const Screen screen = choice.screen;
  ViewModel model;
  model.screen = screen;
  model.steps = std::move(choice.steps);
  model.message = flow.message;
  model.hint = flow.hint;
  model.link_mask = flow.link_mask;
  model.invitation_email = flow.invitation_email;
  model.unfinished_email = flow.unfinished_email;
  model.offer_login = flow.offer_login;
  model.resuming = flow.resuming;
  // A resumed enrolment gets neither the QR code nor the secret. Otherwise the image is shown at
  // once and the typed form only after show_totp_secret is set.
  if (screen == Screen::code_app && flow.totp_uri && !flow.resuming) {
    const std::string_view uri = core::text_of(*flow.totp_uri);
    model.qr_svg = render_qr_svg(uri);
    if (flow.show_totp_secret) model.totp_secret = totp_secret_for_display(uri);
  }
  if (screen == Screen::herstel_tonen && flow.recovery_code) {
    for (const core::SecretString& group : split_recovery_groups(core::text_of(*flow.recovery_code))) {
      model.recovery_groups.emplace_back(core::text_of(group));
    }
  }
  if (screen == Screen::herstel_controleren) {
    // The flow counts groups from zero and the person from one: positions 0 and 4 are asked for as
    // 1 and 5.
    for (std::uint64_t at : flow.challenge) model.challenge.push_back(at + 1);
  }
  // Never below 8, so a flow without a known code, where the count may be 0, still gives 8.
  model.group_count = std::max<std::uint64_t>(flow.group_count, 8);
  model.login_email = flow.login_email;
  model.login_unfinished = flow.login_unfinished;
  model.account_email = flow.account_email;
  if (screen == Screen::status) {
    model.status = flow.status;
    model.notices = flow.notices;
    // Invitations are collected only for a signed-in flow; signed out, the status screen has an
    // empty list.
    if (flow.signed_in) {
      model.invites = build_invite_cards(collect_new_pending_shares(flow), flow.invitation_details,
                                         flow.postponed_invitations);
    }
  }
  if (screen == Screen::stoppen) model.quit_warning = quit_warning_text(flow);
  if (screen == Screen::apparaten) {
    for (const DeviceEntry& device : flow.devices) model.devices.push_back(device_row(device));
    if (flow.revoke_target) {
      const auto found = std::find_if(flow.devices.begin(), flow.devices.end(),
                                      [&](const DeviceEntry& d) { return d.writer_id == *flow.revoke_target; });
      // The target may no longer be in the list of devices. The model then has no revoke target,
      // and null is written for it.
      if (found != flow.devices.end()) model.revoke_target = device_row(*found);
    }
  }
  if (screen == Screen::instellingen) model.sign_out_question = flow.sign_out_question;
  if (screen == Screen::vorig_wachtwoord && flow.login && flow.login->set_aside_question) {
    model.set_aside_question = std::string(kSetAsideQuestion);
  }
  if (screen == Screen::herstel_bevestigen && flow.recovery) model.recovery_email = flow.recovery->email;
  return model;
}

// Takes the model by value because the texts are rewritten in place before writing; the caller's
// own model keeps its words if it passed a copy.
tl::expected<std::string, std::string> serialize_view_model(ViewModel model) {
  // The texts a person reads, in this build's words; names, addresses and
  // codes stay as they are.
  for (std::optional<std::string>* said :
       {&model.message, &model.hint, &model.quit_warning, &model.sign_out_question, &model.set_aside_question}) {
    // Tests the optional inside the pointer first: the first star reaches the optional, the second
    // the text in it.
    if (*said) **said = in_linux_words(**said);
  }
  if (model.status) {
    model.status->headline = in_linux_words(model.status->headline);
    model.status->detail = in_linux_words(model.status->detail);
  }
  // Notices are sentences too and are rewritten; the headings and explanations on the invitation
  // cards are written as they are.
  for (std::string& notice : model.notices) notice = in_linux_words(notice);
  std::string text;
  text.reserve(1024);
  client::wire::JsonWriter out(text);
  out.begin_object();
  out.key("screen");
  out.string(screen_name(model.screen));
  out.key("steps");
  // An absent rail is written as null and its key stays, so the reader finds the same keys on each
  // screen. The same goes for the status and the revoke target.
  if (model.steps) {
    out.begin_object();
    out.key("names");
    write_strings(out, model.steps->names);
    out.key("current");
    out.number(model.steps->current);
    out.end_object();
  } else {
    out.null();
  }
  out.key("message");
  write_text(out, model.message);
  out.key("hint");
  write_text(out, model.hint);
  out.key("link_mask");
  write_text(out, model.link_mask);
  out.key("invitation_email");
  write_text(out, model.invitation_email);
  out.key("unfinished_email");
  write_text(out, model.unfinished_email);
  out.key("offer_login");
  out.boolean(model.offer_login);
  out.key("resuming");
  out.boolean(model.resuming);
  out.key("qr_svg");
  write_text(out, model.qr_svg);
  out.key("totp_secret");
  write_text(out, model.totp_secret);
  out.key("recovery_groups");
  write_strings(out, model.recovery_groups);
  out.key("challenge");
  out.begin_array();
  for (std::uint64_t group : model.challenge) out.number(group);
  out.end_array();
  out.key("group_count");
  out.number(model.group_count);
  out.key("login_email");
  out.string(model.login_email);
  out.key("login_unfinished");
  out.boolean(model.login_unfinished);
  out.key("account_email");
  write_text(out, model.account_email);
  out.key("status");
  if (model.status) {
    write_status(out, *model.status);
  } else {
    out.null();
  }
  out.key("notices");
  write_strings(out, model.notices);
  out.key("invites");
  out.begin_array();
  for (const InviteCard& card : model.invites) {
    out.begin_object();
    out.key("folder_id");
    out.string(card.folder_id);
    out.key("kop");
    out.string(card.kop);
    out.key("uitleg");
    out.string(card.uitleg);
    out.key("code");
    out.string(card.code);
    out.key("uitgesteld");
    out.boolean(card.uitgesteld);
    out.end_object();
  }
  out.end_array();
  out.key("quit_warning");
  write_text(out, model.quit_warning);
  out.key("devices");
  out.begin_array();
  for (const DeviceRow& row : model.devices) write_device(out, row);
  out.end_array();
  out.key("revoke_target");
  if (model.revoke_target) {
    write_device(out, *model.revoke_target);
  } else {
    out.null();
  }
  out.key("sign_out_question");
  write_text(out, model.sign_out_question);
  out.key("set_aside_question");
  write_text(out, model.set_aside_question);
  out.key("recovery_email");
  write_text(out, model.recovery_email);
  out.end_object();
  return text;
}

// Keeps the identifier and name as they are and turns the creation time into a Dutch sentence.
DeviceRow device_row(const DeviceEntry& device) {
  return DeviceRow{device.writer_id, device.name, added_on_text(device.created_ms), device.this_device};
}

// Works in UTC days with integers alone, so neither the system's time zone nor its locale plays a
// part. 0 gives "Toegevoegd op 1 januari 1970".
std::string added_on_text(std::int64_t ms) {
  static constexpr std::array<std::string_view, 12> kMonths = {"januari",   "februari", "maart",    "april",
                                                               "mei",       "juni",     "juli",     "augustus",
                                                               "september", "oktober",  "november", "december"};
  // Floor division, so times before 1970 give the day before.
  std::int64_t days = ms / 86'400'000;
  // Division rounds toward zero, so -1 ms would land on day 0; the negative remainder moves it to
  // day -1, which is 31 december 1969.
  if (ms % 86'400'000 < 0) --days;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719'468;
  // Counts 400-year blocks of 146,097 days from 1 March of year 0. The subtraction for negative z
  // makes the division round down, which keeps the day within the block between 0 and 146,096.
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  // The year within the block, 0 to 399, after taking the leap days out. For day 0 the block day
  // is 135,080, which gives 134,991 / 365 = 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  // The day of a year that starts on 1 March, so the leap day falls at its end. In the example
  // this is 135,080 - 134,774 = 306.
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The month counted from March as 0, by a line that fits the pattern of 30 and 31 days: (5 * 306
  // + 2) / 153 = 10, which is January.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year: 369 + 1600 + 1 = 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return "Toegevoegd op " + std::to_string(day) + " " + std::string(kMonths.at(static_cast<std::size_t>(month - 1))) +
         " " + std::to_string(year);
}

// Moves the flow on once the account is in hand. After a relink it asks for a new recovery code
// right away; after an enrolment it shows the code that came with the account. Both ways end
// signed in, with the engine to be started and a first status.
void continue_after_recovery(FlowState& flow) {
  if (flow.recovery_relink) {
    // The address is taken over here because the enrolment behind it is cleared in the next steps.
    flow.account_email = flow.invitation_email;
    flow.enrolment.reset();
    flow.enrolment_step = EnrolmentStep::invitation;
    flow.recovery_relink = false;
    flow.resuming = false;
    flow.totp_uri.reset();
    flow.show_totp_secret = false;
    flow.recovery_code.reset();
    // Puts the screens that follow on the recovery rail instead of showing them without one.
    flow.recovery_new_code = true;
    flow.phase = Phase::new_recovery_code;
    flow.hint =
        "Je nieuwe wachtwoord werkt. Maak nu meteen een nieuwe herstelcode: de oude heb je net gebruikt. Typ daarvoor "
        "nog een code uit je telefoonapp; wacht zo nodig op de volgende.";
  } else if (!flow.enrolment) {
    // Without an enrolment there is nothing to continue, and returning here also skips the sign-in
    // at the end.
    return;
  } else {
    const auto& handle = flow.enrolment->account_handle;
    // Two tests, as there may be no handle, or a handle that holds no account yet; both leave the
    // flow without a code.
    if (handle && *handle) {
      flow.recovery_code = (*handle)->recovery_code;
    } else {
      flow.recovery_code.reset();
    }
    // Zero groups when there is no code, while the challenge below is still drawn over at least
    // two.
    flow.group_count = flow.recovery_code ? split_recovery_groups(core::text_of(*flow.recovery_code)).size() : 0;
    flow.challenge = pick_challenge(std::max<std::uint64_t>(flow.group_count, 2));
    flow.account_email = flow.invitation_email;
    flow.enrolment_step = EnrolmentStep::show_code;
    flow.resuming = false;
    flow.totp_uri.reset();
    flow.show_totp_secret = false;
    flow.hint.reset();
  }
  // Shared by both branches. The first status replaces an older one, so that the status screen
  // does not open on what was true before.
  flow.signed_in = true;
  flow.engine_start_pending = true;
  flow.status = first_run_status();
}

}  // namespace lockwren::app
