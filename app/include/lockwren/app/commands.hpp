#pragma once
// The page commands: names, the dispatcher and the command task.
//
// invoke_handler admits a name only when it is one of the 40 of the command
// table, byte for byte (length 5-24 first); it then spawns the command as a
// detached task on the runtime and returns true. The task reads the declared
// arguments from the JSON object (each key present with its type: a string,
// or for antwoorden an array of strings; extra keys ignored) and rejects the
// call naming the key and the command when one cannot be taken, before the
// body runs. The body runs under the flow lock; the answer is the serialised
// view model, through reply.resolve, or an error text through reply.reject.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <lockwren/app/flow_edges.hpp>
#include <lockwren/app/flow_state.hpp>
#include <lockwren/client/async_mutex.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/platform/data_protection.hpp>

namespace boost::asio {
class io_context;
}  // namespace boost::asio
namespace lockwren::ffi {
class EngineFacade;
}

namespace lockwren::app {

inline constexpr std::size_t kCommandCount = 40;
// The names in table order.
const std::array<std::string_view, kCommandCount>& command_names();

enum class ArgType : std::uint8_t { text, text_list };
struct ArgSpec {
  std::string_view key;
  ArgType type;
};
// The page arguments of a command in table order; none for an unknown name.
std::optional<std::vector<ArgSpec>> command_args(std::string_view name);

// The state the page commands share. The flow is read and changed only under
// flow_lock.
struct AppState {
  client::AsyncMutex flow_lock;
  FlowState flow;
};

// What the commands ask of the application host. Called on the runtime.
class Host {
 public:
  virtual ~Host() = default;
  // Takes the engine out of its slot and stops it with the folder.
  virtual boost::asio::awaitable<void> stop_engine() = 0;
  // Starts the engine-start task, or marks it to run once more; never waits.
  virtual void schedule_engine_start() = 0;
  // Clears a copied code, stops the engine (10 s at most) and ends the
  // program; does not return in a running program.
  virtual boost::asio::awaitable<void> quit_app() = 0;
  // Starts the file manager on an existing folder; false otherwise.
  virtual bool open_sync_folder(const std::filesystem::path& folder) = 0;
  virtual const LocalFiles& local_files() const = 0;
  // What seals this device's local secret files.
  virtual platform::DataProtection& data_protection() = 0;
  // The runtime the commands run on; its blocking pool takes their file work
  // and key derivation.
  virtual client::Runtime& runtime() = 0;
  boost::asio::thread_pool& blocking_pool() { return runtime().blocking_pool(); }
  // Places a recovery code on the clipboard, remembers the clipboard's
  // counter as the copied code and clears the clipboard 60 s later if that
  // counter is unchanged; false when nothing was placed.
  virtual bool copy_recovery_code(core::SecretString code) = 0;
  // Takes the remembered copied code out and clears the clipboard if its
  // counter is unchanged.
  virtual void clear_copied_code() = 0;
  // Whether an engine-start task runs now.
  virtual bool engine_start_running() const = 0;
  // The running engine's facade (a shared reference); none while no engine runs.
  virtual std::shared_ptr<ffi::EngineFacade> engine_handle() = 0;
};

// The page's call: answered once, from any thread.
struct Reply {
  std::function<void(std::string json)> resolve;
  std::function<void(std::string error)> reject;
};

struct CommandContext {
  boost::asio::io_context& io;
  AppState& state;
  Host& host;
};

// The dispatcher: true when the name is a command (the call now belongs to
// its task), false otherwise (reply untouched and dropped). The args may
// hold typed passwords and codes: wiped however the call ends.
bool invoke_handler(const CommandContext& context, std::string_view name, core::SecretString args_json, Reply reply);

// The command task itself, for callers that await it.
boost::asio::awaitable<void> command_task(CommandContext context, std::string name, core::SecretString args_json,
                                          Reply reply);

inline constexpr std::string_view kEngineStartingText = "Lockwren start nog. Probeer het zo nog eens.";
inline constexpr std::string_view kFolderNotShownHint =
    "De Lockwren-map staat nog niet in de Verkenner. Probeer het zo nog eens.";

}  // namespace lockwren::app
