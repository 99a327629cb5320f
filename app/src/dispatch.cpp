/*
 * Takes a command by name with its arguments as JSON, runs its body and answers through the reply.
 * invoke_handler refuses unknown names at once and starts command_task, which reads the arguments,
 * wipes the call's text and lets run_body pass the command to its group. An error in the answer
 * rejects the call, a model resolves it as JSON, and an answer with neither leaves it open. Names
 * and argument lists both come from LOCKWREN_COMMANDS, so they share one order.
 */
#include <lockwren/app/commands.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <lockwren/app/flow_edges.hpp>
#include <lockwren/app/flow_ops.hpp>
#include <lockwren/client/wire/schema.hpp>

#include "commands/bodies.hpp"

namespace lockwren::app {

namespace {

using detail::Answer;
using detail::Command;
using detail::CommandArgs;
namespace wire = client::wire;

// The page sends short texts; a link of 4096 characters is the longest the
// bodies take, the rest they refuse themselves.
constexpr std::size_t kMaxArgsBytes = 1 << 20;
// The bounds must span the shortest and the longest command name: terug and klaar have 5
// characters, kies_wachtwoord_wijzigen has 24. A name outside them would not be found, even if it
// stood in the table.
constexpr std::size_t kMinNameBytes = 5;
constexpr std::size_t kMaxNameBytes = 24;

#define LOCKWREN_NAME(name, ...) #name,
#define LOCKWREN_NO_ARG(key)
// find_command casts an index of this table to Command, so the enumerators must count from zero in
// the order of LOCKWREN_COMMANDS.
constexpr std::array<std::string_view, kCommandCount> kNames = {
    LOCKWREN_COMMANDS(LOCKWREN_NAME, LOCKWREN_NO_ARG, LOCKWREN_NO_ARG)};
#undef LOCKWREN_NAME
#undef LOCKWREN_NO_ARG

#define LOCKWREN_TEXT_ARG(key) \
  ArgSpec { #key, ArgType::text }
#define LOCKWREN_LIST_ARG(key) \
  ArgSpec { #key, ArgType::text_list }
#define LOCKWREN_ARGS(name, ...) std::vector<ArgSpec>{__VA_ARGS__},
// Built at the first call, so its users do not depend on the order in which globals are
// initialised.
const std::array<std::vector<ArgSpec>, kCommandCount>& all_args() {
  static const std::array<std::vector<ArgSpec>, kCommandCount> args = {
      LOCKWREN_COMMANDS(LOCKWREN_ARGS, LOCKWREN_TEXT_ARG, LOCKWREN_LIST_ARG)};
  return args;
}
#undef LOCKWREN_TEXT_ARG
#undef LOCKWREN_LIST_ARG
#undef LOCKWREN_ARGS

std::optional<Command> find_command(std::string_view name) {
  if (name.size() < kMinNameBytes || name.size() > kMaxNameBytes) return std::nullopt;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i].size() == name.size() && kNames[i] == name) return static_cast<Command>(i);
  }
  return std::nullopt;
}

// The reader's record of one command: each declared key required, as a
// string or an array of strings; other keys skipped.
struct ArgsRecord {
  std::vector<wire::FieldSpec> fields;
  wire::RecordSpec spec;
};

const wire::RecordSpec& args_spec(Command command) {
  // Static, so that the reference returned here and the pointer read_args keeps stay valid between
  // calls.
  static std::array<ArgsRecord, kCommandCount> records;
  // The initialiser of a local static runs once, also when several threads arrive together, so no
  // caller sees a half-filled table.
  static const bool ready = [] {
    static constexpr wire::FieldSpec kText[] = {wire::field<&CommandArgs::text0>(""),
                                                wire::field<&CommandArgs::text1>(""),
                                                wire::field<&CommandArgs::text2>("")};
    static constexpr wire::FieldSpec kList = wire::field<&CommandArgs::list>("");
    for (std::size_t i = 0; i < kCommandCount; ++i) {
      std::size_t texts = 0;
      for (const ArgSpec& arg : all_args()[i]) {
        // Text arguments fill text0, text1 and text2 in the order of declaration, whatever their
        // keys: a command's second text lands in text1. A list takes no text slot. No command may
        // declare more than three texts, or the index runs past kText.
        wire::FieldSpec field = arg.type == ArgType::text ? kText[texts++] : kList;
        field.name = arg.key;
        records[i].fields.push_back(field);
      }
      // Calls carry typed passwords, codes and links: their texts are taken
      // from the call itself rather than from the parser's unwiped copies.
      records[i].spec = wire::RecordSpec{kNames[i], records[i].fields, wire::UnknownKeys::skip,
                                         wire::Shape::object_or_array, true};
    }
    return true;
  }();
  (void)ready;
  return records[static_cast<std::size_t>(command)].spec;
}

tl::expected<CommandArgs, std::string> read_args(Command command, std::string_view json) {
  const std::string_view name = kNames[static_cast<std::size_t>(command)];
  const auto first = json.find_first_not_of(" \t\r\n");
  // The record's shape would accept an array as well, so an object is demanded here before the
  // reader starts.
  if (first == std::string_view::npos || json[first] != '{') {
    return tl::unexpected("ongeldige argumenten voor " + std::string(name) + ": geen JSON-object");
  }
  // The form's record() is a plain function pointer, so the spec is reached
  // through a thread-local slot set for this one read.
  static thread_local const wire::RecordSpec* current = nullptr;
  // Set anew for each read. The read does not suspend, so no other command on this thread can
  // change the slot halfway, and the lambda needs no capture to reach it, which lets it become a
  // function pointer.
  current = &args_spec(command);
  const wire::Form form{.kind = wire::Form::Kind::record,
                        .record = []() -> const wire::RecordSpec& { return *current; }};
  CommandArgs args;
  if (auto done = wire::read_document(json, kMaxArgsBytes, form, &args); !done) {
    // A read that fails halfway may already have stored some texts, passwords among them.
    detail::wipe_args(args);
    return tl::unexpected("ongeldige argumenten voor " + std::string(name) + ": " + done.error().message);
  }
  return args;
}

}  // namespace

const std::array<std::string_view, kCommandCount>& command_names() { return kNames; }

std::optional<std::vector<ArgSpec>> command_args(std::string_view name) {
  const auto command = find_command(name);
  if (!command) return std::nullopt;
  return all_args()[static_cast<std::size_t>(*command)];
}

// True means that the command was started, not that it succeeded; the outcome comes through the
// reply. On false the reply is not called.
bool invoke_handler(const CommandContext& context, std::string_view name, core::SecretString args_json, Reply reply) {
  if (!find_command(name)) return false;
  // The task gets its own copy of the name, since it can outlive the text behind the view.
  boost::asio::co_spawn(context.io, command_task(context, std::string(name), std::move(args_json), std::move(reply)),
                        boost::asio::detached);
  return true;
}

// Takes its parameters by value: the coroutine runs detached and must own what it uses after
// invoke_handler has returned.
boost::asio::awaitable<void> command_task(CommandContext context, std::string name, core::SecretString args_json,
                                          Reply reply) {
  // Looked up again because the task receives only the name and can also be started without
  // invoke_handler.
  const auto command = find_command(name);
  if (!command) {
    reply.reject("onbekende opdracht");
    co_return;
  }
  // The result is tested only after the wipe below, so the raw text is cleared for refused
  // arguments too.
  auto args = read_args(*command, core::text_of(args_json));
  // The call's text carries the typed passwords and codes as they are.
  core::secure_zero(args_json.data(), args_json.capacity());
  args_json.clear();
  if (!args) {
    reply.reject(std::move(args.error()));
    co_return;
  }
  // Context and arguments live in this frame until the body has finished, which is why the bodies
  // can take them by reference.
  Answer answer = co_await detail::run_body(*command, context, *args);
  if (answer.error) {
    reply.reject(std::move(*answer.error));
  } else if (answer.model) {
    auto json = serialize_view_model(std::move(*answer.model));
    if (json) {
      reply.resolve(std::move(*json));
    } else {
      reply.reject(std::move(json.error()));
    }
  }
}

namespace detail {

// The switch has no default, so a compiler can warn about a new enumerator that lacks a case; at
// run time such a value reaches not_available.
boost::asio::awaitable<Answer> run_body(Command command, const CommandContext& context, CommandArgs& args) {
  switch (command) {
    case Command::toestand:
    case Command::terug:
    case Command::kies_inloggen:
    case Command::kies_aanmelden:
    case Command::kies_herstel:
    case Command::kies_wachtwoord_wijzigen:
    case Command::instellingen:
    case Command::klaar:
    case Command::inloggen_opnieuw:
    case Command::opnieuw_inloggen:
    case Command::inloggen_om_af_te_maken:
    case Command::code_app_geheim:
    case Command::herstelcode_verder:
    case Command::herstelcode_opnieuw: co_return co_await run_navigation(command, context);
    case Command::stoppen:
    case Command::stoppen_annuleren:
    case Command::map_openen: co_return co_await run_quit_or_folder(command, context);
    case Command::uitnodiging_lezen:
    case Command::wachtwoord_kiezen:
    case Command::code_app_bevestigen:
    case Command::herstelcode_controleren:
    case Command::herstelcode_kopieren:
    case Command::inloggen:
    case Command::inlog_code:
    case Command::vorig_wachtwoord:
    case Command::vorig_vergeten:
    case Command::vorig_opzijzetten: co_return co_await run_enrolment_or_login(command, context, args);
    case Command::wachtwoord_wijzigen:
    case Command::wachtwoord_code:
    case Command::herstel_beginnen:
    case Command::herstel_bevestigen:
    case Command::herstel_wachtwoord:
    case Command::nieuwe_herstelcode:
    case Command::nieuwe_herstelcode_code: co_return co_await run_password_or_recovery(command, context, args);
    case Command::apparaten:
    case Command::apparaat_afmelden:
    case Command::uitloggen:
    case Command::uitloggen_toch:
    case Command::uitnodiging_accepteren:
    case Command::uitnodiging_later: co_return co_await run_devices_or_invitations(command, context, args);
  }
  co_return not_available(command);
}

// Clearing alone would set the length to zero and leave the characters in memory, so they are
// overwritten first. The list keeps its number of entries, each of them empty.
void wipe_args(CommandArgs& args) {
  const auto wipe = [](std::string& text) {
    core::secure_zero(text.data(), text.capacity());
    text.clear();
  };
  for (std::string* text : {&args.text0, &args.text1, &args.text2}) wipe(*text);
  for (std::string& text : args.list) wipe(text);
}

// Fills only the error, so command_task rejects the call with this text.
Answer not_available(Command command) {
  return Answer{std::nullopt,
                "opdracht nog niet beschikbaar: " + std::string(kNames[static_cast<std::size_t>(command)])};
}

}  // namespace detail

}  // namespace lockwren::app
