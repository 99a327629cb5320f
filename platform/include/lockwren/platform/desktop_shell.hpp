#pragma once
// The desktop shell: one GTK window "hoofd" holding a WebKitGTK web view that
// shows the page from the custom scheme lockwren://app/, the bridge between
// the page and the program, and the GTK main loop. GTK and WebKit headers
// stay inside lockwren_platform_desktop; this header names none of them.
//
// The page: every lockwren://app/<path> request is answered by the resolver
// (a missing asset is a 404); HTML answers carry their CSP header, and the
// view's default policy is options.csp too. Navigation outside
// lockwren://app/ and new windows are refused. A document-start script in the
// top frame defines the frozen window.lockwren with one function,
// invoke(name, args), which posts {name, args} to the message handler
// "lockwren" and resolves with the JSON-parsed reply text (or rejects with
// the error text); then Object.prototype is frozen.
//
// A call is admitted only from the view "hoofd" showing a lockwren://app
// document; on_invoke then gets the name, the args as JSON text and a
// ReplyToken, and returns whether it took the call (false: the page gets the
// rejection "onbekende opdracht").
//
// Closing the window hides it (the program stays in the tray); the page's
// document.visibilityState follows the window.
//
// Thread safety: create, run and every method marked "main" run on the GTK
// main thread; post, quit and ReplyToken work from any thread.
// post_and_wait must not run on the main thread (it would wait for itself).
// Errors: create fails with a Dutch reason when GTK cannot start (no display).
// Ownership: the shell owns its window, view and web context until it is
// destroyed (on the main thread, after run returns).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/core/bytes.hpp>
#include <lockwren/platform/clipboard.hpp>
#include <lockwren/platform/question.hpp>

namespace lockwren::platform {

struct PageAsset {
  std::string body;
  std::string content_type;
  std::optional<std::string> csp;  // set on HTML answers
};
// path is the URI's path, "/" included ("/index.html").
using AssetResolver = std::function<std::optional<PageAsset>(std::string_view path)>;

// One open page call. Answer it once, from any thread; a token dropped
// unanswered leaves the page's promise open (the program is quitting).
class ReplyToken {
 public:
  struct State;
  explicit ReplyToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ReplyToken(ReplyToken&&) noexcept = default;
  ReplyToken& operator=(ReplyToken&&) noexcept = default;
  ~ReplyToken();
  void resolve(std::string json);
  void reject(std::string text);

 private:
  std::shared_ptr<State> state_;
};

struct ShellOptions {
  std::string title = "Lockwren";
  int width = 900;
  int height = 620;
  int min_width = 720;
  int min_height = 500;
  std::uint32_t background_rgb = 0xF4EFE2;
  std::string program_name = "lockwren";  // WM_CLASS and the Wayland app id
  AssetResolver resolve;
  std::string csp;
  std::string start_path = "/index.html";
  // The args may hold a typed password: they stay in the wiping type.
  std::function<bool(std::string name, core::SecretString args_json, ReplyToken reply)> on_invoke;
  // WebDriver may drive the view (test builds only; see the app's switch).
  bool automation = false;
  // main: once, when the page first shows its content in the window; the
  // time since the process started (exec). Not called while the window
  // stays hidden.
  std::function<void(std::chrono::milliseconds since_start)> on_first_paint;
};

class DesktopShell {
 public:
  // Initialises GTK, builds the window hidden and starts loading the page.
  static tl::expected<std::unique_ptr<DesktopShell>, std::string> create(ShellOptions options);
  virtual ~DesktopShell() = default;

  // Runs fn on the main thread soon; dropped when the loop has ended.
  virtual void post(std::function<void()> fn) = 0;
  // Runs fn on the main thread and waits for it.
  virtual void post_and_wait(std::function<void()> fn) = 0;
  // Ends run() with this code.
  virtual void quit(int exit_code) = 0;

  // main: show (also when minimised or hidden), raise and focus.
  virtual void show_window() = 0;
  // main: the window's scale factor (1 or 2 under GTK 3).
  virtual int scale_factor() const = 0;
  // main: runs a script in the page, its result ignored.
  virtual void run_script(std::string script) = 0;
  // main: fn runs on the main thread on each of these signals (SIGINT, SIGTERM).
  virtual void on_signal(int signal_number, std::function<void()> fn) = 0;
  // main: calls setup once the loop runs, then runs the loop until quit.
  virtual int run(std::function<void()> setup) = 0;

  // The desktop's clipboard and questions; both outlive nothing of the shell's.
  virtual std::unique_ptr<Clipboard> clipboard() = 0;
  virtual std::unique_ptr<Questions> questions() = 0;
};

// The tray icon (StatusNotifierItem through libayatana-appindicator3).
// Pictures are PNG files named <icon name>.png in icon_dir. Hosts open the
// menu on a click; the middle click activates secondary_activate_id. Without
// a tray host, or without a session bus (no indicator is made then), nothing
// fails and nothing shows. main thread only.
struct TrayMenuItem {
  std::string id;  // empty: a separator
  std::string text;
};
struct TrayOptions {
  std::string id;
  std::filesystem::path icon_dir;
  std::string icon_name;
  std::string title;
  std::vector<TrayMenuItem> items;
  std::string secondary_activate_id;
  std::function<void(const std::string& id)> on_menu;
};
class Tray {
 public:
  static tl::expected<std::unique_ptr<Tray>, std::string> create(TrayOptions options);
  virtual ~Tray() = default;
  virtual void set_icon(const std::string& icon_name, const std::string& description) = 0;
  virtual void set_title(const std::string& title) = 0;
};

// The four tray pictures: the logo, alone or with a badge.
enum class LogoBadge { none, busy, paused, attention };
// Draws the logo as a size x size RGBA PNG.
tl::expected<std::vector<unsigned char>, std::string> draw_logo_png(int size, LogoBadge badge);

// Opens a folder in the desktop's file manager: false when folder is not a
// directory, the program cannot start, or it ends with a failure within 3 s
// (xdg-open without a file manager); one still running then counts as
// opened and is reaped by GLib. The program runs by its absolute path with
// the folder as its one argument, without a shell or PATH search. Blocks up
// to 3 s; any thread.
bool open_folder(const std::filesystem::path& folder, const std::filesystem::path& program = "/usr/bin/xdg-open");

}  // namespace lockwren::platform
