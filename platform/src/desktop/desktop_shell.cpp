/*
 * Shows the program's page in a WebKitGTK window and carries calls between that page and native
 * code. DesktopShell::create starts GTK and build wires up the web context, script bridge, view
 * and window; run then stays in the GTK loop until quit. A page call enters through on_message and
 * goes to the on_invoke callback with a ReplyToken, through which resolve or reject answers,
 * possibly later and from another thread. run_on_main queues such work for the main thread, where
 * the GTK and WebKit objects belong.
 */
#include <lockwren/platform/desktop_shell.hpp>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <utility>

#include <lockwren/core/bytes.hpp>

#include "gtk_parts.hpp"

namespace lockwren::platform {

namespace {

constexpr std::string_view kOrigin = "lockwren://app";
constexpr std::string_view kPagePrefix = "lockwren://app/";
constexpr const char* kHandler = "lockwren";
constexpr std::string_view kUnknownCommand = "onbekende opdracht";

// Installed before any page script: the one way into the program, then the
// frozen prototype so that no later script can reach around it.
constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.lockwren;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const invoke = (name, args) =>
    post({ name: String(name), args: args === undefined ? {} : args }).then((text) => parse(text));
  Object.defineProperty(window, "lockwren", {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: false,
  });
  Object.freeze(Object.prototype);
})();)JS";

// Resolves with the wall-clock time (ms) of the page's first contentful
// paint, or of the frame after its first paint where the browser keeps no
// paint entry.
constexpr const char* kFirstPaintScript = R"JS(
await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
const paint = performance.getEntriesByName("first-contentful-paint")[0];
return performance.timeOrigin + (paint ? paint.startTime : performance.now());)JS";

// How long this process has existed: its start in clock ticks since boot
// (/proc/self/stat, field 22) against the boot clock now.
std::optional<std::chrono::milliseconds> process_age() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in brackets and may itself contain spaces or a bracket, so the last
  // ')' marks its end. An unreadable file gives an empty string and ends here as well.
  const std::size_t after_name = stat.rfind(')');
  if (after_name == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(after_name + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  // Field 3 (the state) comes first after the name; the start is field 22.
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 22) start_ticks = std::stoull(field);
  }
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  // A start of 0 means the line broke off before field 22. The boot clock is needed because it
  // counts time spent suspended, as the start ticks do.
  if (start_ticks == 0 || ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  const auto since_boot = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  // Multiplying before dividing keeps the fraction of a second: 250040 ticks at 100 per second
  // give 2500400 ms, so with the boot clock at 2501 s the age is 600 ms.
  const auto started = std::chrono::milliseconds(start_ticks * 1000 /
                                                 static_cast<unsigned long long>(ticks_per_second));
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_boot) - started;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Takes 0xRRGGBB and returns an opaque colour: 0x336699 becomes 0.2, 0.4, 0.6 with alpha 1.
GdkRGBA rgba_of(std::uint32_t rgb) {
  return GdkRGBA{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1.0};
}

class GtkShell;

}  // namespace

// Shared by the token and its queued answers, and it owns one reference each to the reply and the
// context. The last holder may let go on another thread, which is why the destructor queues the
// release.
struct ReplyToken::State {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> answered{false};
  ~State() {
    // Released on the main thread, where the reply belongs.
    WebKitScriptMessageReply* reply_ref = reply;
    // The closure takes copies of the pointers, not this: the State is already gone when the main
    // loop runs it.
    JSCContext* context_ref = context;
    run_on_main([reply_ref, context_ref] {
      webkit_script_message_reply_unref(reply_ref);
      g_object_unref(context_ref);
    });
  }
};

ReplyToken::~ReplyToken() = default;

void ReplyToken::resolve(std::string json) {
  // The exchange lets one answer through, whichever of resolve and reject comes first; later
  // calls, and calls on a token without state, do nothing.
  if (!state_ || state_->answered.exchange(true)) return;
  // Capturing the state keeps the reply and context alive until the answer is delivered. The page
  // receives the JSON as a string, which the bridge script parses.
  run_on_main([state = state_, json = std::move(json)] {
    JSCValue* value = jsc_value_new_string(state->context, json.c_str());
    webkit_script_message_reply_return_value(state->reply, value);
    g_object_unref(value);
  });
}

// Makes the page's promise fail with this text; it competes with resolve for the same answered
// flag.
void ReplyToken::reject(std::string text) {
  if (!state_ || state_->answered.exchange(true)) return;
  run_on_main([state = state_, text = std::move(text)] {
    webkit_script_message_reply_return_error_message(state->reply, text.c_str());
  });
}

namespace {

class GtkShell final : public DesktopShell {
 public:
  explicit GtkShell(ShellOptions options) : options_(std::move(options)) {}

  ~GtkShell() override {
    // The window holds the view, so destroying it lets go of view_ too, and view_ needs no unref
    // of its own.
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (context_ != nullptr) g_object_unref(context_);
  }

  void build() {
    g_set_prgname(options_.program_name.c_str());
    // The web processes are started anew and may dump core again: none of
    // them, nor this process, may leave a core with a typed password in it.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // An ephemeral context keeps website data off the disk. It is created after the core limit is
    // set, because child processes inherit that limit when they start.
    context_ = webkit_web_context_new_ephemeral();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Secure spares the scheme mixed content warnings; local keeps pages of non-local schemes from
    // linking to it or reading it.
    webkit_security_manager_register_uri_scheme_as_secure(security, "lockwren");
    webkit_security_manager_register_uri_scheme_as_local(security, "lockwren");
    webkit_web_context_register_uri_scheme(context_, "lockwren", &GtkShell::serve, this, nullptr);
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkShell::automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Only the top frame gets the bridge, so an embedded frame has no window.lockwren from this
    // script.
    WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
    // The detail after "::", kHandler and the messageHandlers name in kBridgeScript must stay the
    // same word, or calls from the page never arrive.
    g_signal_connect(content, "script-message-with-reply-received::lockwren", G_CALLBACK(&GtkShell::on_message), this);

    // These properties can only be set at construction, which is why the view is made with
    // g_object_new and the context and content manager must exist first.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                         "is-controlled-by-automation", options_.automation ? TRUE : FALSE,
                                         "default-content-security-policy", options_.csp.c_str(), nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    const GdkRGBA background = rgba_of(options_.background_rgb);
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::decide_policy), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkShell::context_menu), this);
    // Connected only when there is a callback, because painted calls on_first_paint without
    // testing it.
    if (options_.on_first_paint) g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::load_changed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
    GdkGeometry hints{};
    hints.min_width = options_.min_width;
    hints.min_height = options_.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    if (GdkPixbuf* icon = logo_pixbuf(256)) {
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    } else {
      g_warning("geen venstericoon");
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    // Closing hides: the program lives on in the tray.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(widget);
                       return TRUE;
                     }),
                     nullptr);
    const std::string start = std::string(kOrigin) + options_.start_path;
    webkit_web_view_load_uri(view_, start.c_str());
  }

  void post(std::function<void()> fn) override { run_on_main(std::move(fn)); }

  void post_and_wait(std::function<void()> fn) override {
    std::promise<void> done;
    auto waited = done.get_future();
    // The closure may refer to locals because this call waits until it has run. Never call it on
    // the main thread: the wait would block the loop that has to run fn.
    run_on_main([&fn, &done] {
      fn();
      done.set_value();
    });
    waited.wait();
  }

  void quit(int exit_code) override {
    // Stored before the loop is told to stop, so that run finds the code when gtk_main returns.
    exit_code_ = exit_code;
    run_on_main([] {
      // A quit asked for before run stays queued and takes effect once the loop is running;
      // outside a loop gtk_main_quit must not be called.
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  // Covers a window that was hidden by closing, minimised, or behind others. It calls GTK
  // directly, so other threads must come through post.
  void show_window() override {
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }

  int scale_factor() const override { return gtk_widget_get_scale_factor(window_); }

  void run_script(std::string script) override {
    // No callback is given, so the script's result and errors are dropped. Like show_window, this
    // belongs on the main thread.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void on_signal(int signal_number, std::function<void()> fn) override {
    // GLib owns this copy and deletes it with the source. fn runs from the main loop, not inside
    // the signal handler, so it may allocate and take locks; G_SOURCE_CONTINUE keeps it in place
    // for the next signal.
    auto* held = new std::function<void()>(std::move(fn));
    g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signal_number,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_CONTINUE;
        },
        held, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  int run(std::function<void()> setup) override {
    // Queued rather than called, so setup runs inside the loop and may itself call quit.
    run_on_main(std::move(setup));
    gtk_main();
    return exit_code_;
  }

  std::unique_ptr<Clipboard> clipboard() override { return gtk_clipboard(); }
  std::unique_ptr<Questions> questions() override { return gtk_questions(); }

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<PageAsset> asset;
    if (starts_with(uri, kPagePrefix) && self->options_.resolve) {
      asset = self->options_.resolve(webkit_uri_scheme_request_get_path(request));
    }
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "niet gevonden");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // Read before the move below, which leaves the body's size unspecified.
    const gsize size = asset->body.size();
    // The bytes are not copied again, so the string must outlive this function. data() is taken
    // after the move to the heap because a short string keeps its characters inside the object
    // itself; the free function deletes it when WebKit is done.
    auto* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), size, +[](gpointer held) { delete static_cast<std::string*>(held); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (asset->csp) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
    // The response takes over the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Only the one view, showing our own page, may call in.
    const char* page = webkit_web_view_get_uri(self->view_);
    // A view with no address yet, a foreign page and a message that is not an object all get the
    // same answer as an unknown command.
    if (page == nullptr || !starts_with(page, kPagePrefix) || !jsc_value_is_object(message)) {
      webkit_script_message_reply_return_error_message(reply, std::string(kUnknownCommand).c_str());
      return TRUE;
    }
    JSCValue* name_value = jsc_value_object_get_property(message, "name");
    JSCValue* args_value = jsc_value_object_get_property(message, "args");
    std::string name;
    // A name that is not a string stays empty and is refused below without reaching on_invoke.
    if (jsc_value_is_string(name_value)) {
      char* text = jsc_value_to_string(name_value);
      name = text;
      g_free(text);
    }
    // Stays "null" when the value has no JSON form, so the callback still gets valid JSON.
    core::SecretString args = "null";
    if (char* json = jsc_value_to_json(args_value, 0)) {
      args.assign(json);
      // The call's text may hold a typed password.
      core::secure_zero(json, std::strlen(json));
      g_free(json);
    }
    auto state = std::make_shared<ReplyToken::State>();
    // The reply and the context are only borrowed during this signal; own references let an answer
    // come after the handler has returned.
    state->reply = webkit_script_message_reply_ref(reply);
    state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    g_object_unref(name_value);
    g_object_unref(args_value);
    ReplyToken token(state);
    const bool taken = !name.empty() && self->options_.on_invoke &&
                       self->options_.on_invoke(std::move(name), std::move(args), std::move(token));
    // The local state outlives the token that was moved away, so a refused call can still be
    // answered here. The exchange covers a callback that answered and then returned false.
    if (!taken && !state->answered.exchange(true)) {
      webkit_script_message_reply_return_error_message(reply, std::string(kUnknownCommand).c_str());
    }
    return TRUE;
  }

  // TRUE means decided here, FALSE leaves the choice to WebKit. New windows are refused whatever
  // their address, and navigation is held to kPagePrefix.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri == nullptr || !starts_with(uri, kPagePrefix)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // Outside text fields no menu; inside, only the editing entries.
  static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
    // Returning TRUE suppresses the menu.
    if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
    // Removing an entry changes the menu's own list, so the walk goes over a copy; g_list_free
    // then frees the links and not the items.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* at = items; at != nullptr; at = at->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(at->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: break;
        default: webkit_context_menu_remove(menu, item);
      }
    }
    g_list_free(items);
    return FALSE;
  }

  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // A later load finishes too, but only the first one says anything about start-up. The plain
    // bool suffices because the signal arrives on the main thread.
    if (event != WEBKIT_LOAD_FINISHED || self->paint_asked_) return;
    self->paint_asked_ = true;
    webkit_web_view_call_async_javascript_function(view, kFirstPaintScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                   &GtkShell::painted, self);
  }

  static void painted(GObject* view, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    // The script failed or was cut short; the measurement is then dropped without a report.
    if (value == nullptr) return;
    const double painted_at = jsc_value_is_number(value) ? jsc_value_to_double(value) : 0;
    g_object_unref(value);
    const auto age = process_age();
    if (painted_at <= 0 || !age) return;
    // Both times are wall-clock milliseconds, g_get_real_time being in microseconds. A paint 300
    // ms ago in a process 1500 ms old is reported as 1200 ms after the start.
    const double ago = static_cast<double>(g_get_real_time()) / 1000.0 - painted_at;
    self->options_.on_first_paint(*age - std::chrono::milliseconds(static_cast<long long>(ago)));
  }

  // Gives the automation session the existing view instead of a new one, after making its window
  // visible.
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer self_data) {
                       auto* self = static_cast<GtkShell*>(self_data);
                       self->show_window();
                       return self->view_;
                     }),
                     data);
  }

  ShellOptions options_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  // Atomic because quit may be called from another thread while run reads it on the main one.
  std::atomic<int> exit_code_{0};
  bool paint_asked_ = false;
};

}  // namespace

// Always queues, even on the main thread, so fn has not run yet when a caller there gets control
// back. Default priority puts it ahead of GTK's redraws, and closures run in the order they were
// queued. G_SOURCE_REMOVE ends the source after one run, and its destroy function then deletes the
// copy.
void run_on_main(std::function<void()> fn) {
  auto* held = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

tl::expected<std::unique_ptr<DesktopShell>, std::string> DesktopShell::create(ShellOptions options) {
  // Unlike gtk_init, this returns false instead of ending the program when no display can be
  // opened. It must come before build, which creates widgets.
  if (!gtk_init_check(nullptr, nullptr)) return tl::unexpected(std::string("geen beeldscherm te openen"));
  auto shell = std::make_unique<GtkShell>(std::move(options));
  shell->build();
  return shell;
}

}  // namespace lockwren::platform
