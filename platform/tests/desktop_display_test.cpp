// The GTK seams on a real X server: the test starts its own Xvfb (and, for
// the tray, its own session bus), so nothing of the machine's session is used.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <lockwren/platform/clipboard.hpp>
#include <lockwren/platform/desktop_shell.hpp>
#include <lockwren/platform/question.hpp>

#include "cf/fuse_test_support.hpp"

// Fontconfig keeps its font cache until exit on purpose (GTK starts it).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace lockwren::platform {
namespace {

using namespace std::chrono_literals;

using cf::test::start_tool;
using cf::test::wait_child;

// The first whole line that a started program wrote to out (its errors
// too) and that accept takes; "" after 10 s.
std::string line_from(const std::filesystem::path& out, const std::function<bool(const std::string&)>& accept) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(out);
    for (std::string line; std::getline(in, line) && !in.eof();) {
      if (accept(line)) return line;
    }
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

std::filesystem::path output_file(const std::string& name) {
  return std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
}

// One Xvfb and one shell per process: GTK binds to one display for good. The
// server ends by itself when its last client (this process) goes.
DesktopShell* shared_shell() {
  static DesktopShell* shell = [] () -> DesktopShell* {
    const auto out = output_file("lockwren-xvfb");
    const pid_t server = start_tool(
        {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-terminate"}, out);
    const std::string display = server > 0 ? line_from(out, [](const std::string& line) {
      return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
    })
                                            : "";
    std::filesystem::remove(out);
    if (display.empty()) return nullptr;
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // As on a system that keeps cores: the shell must turn them off itself.
    rlimit cores{};
    ::getrlimit(RLIMIT_CORE, &cores);
    cores.rlim_cur = cores.rlim_max;
    ::setrlimit(RLIMIT_CORE, &cores);
    ShellOptions options;
    options.resolve = [](std::string_view) -> std::optional<PageAsset> {
      return PageAsset{"<!doctype html><p>Lockwren</p>", "text/html", std::nullopt};
    };
    auto created = DesktopShell::create(std::move(options));
    return created ? created->release() : nullptr;
  }();
  return shell;
}

// Runs body on a thread of its own while the GTK main loop runs here.
void with_main_loop(const std::function<void(DesktopShell&)>& body) {
  DesktopShell* shell = shared_shell();
  ASSERT_NE(shell, nullptr) << "Xvfb or GTK did not start";
  std::thread worker;
  shell->run([&] {
    worker = std::thread([&] {
      body(*shell);
      shell->quit(0);
    });
  });
  worker.join();
}

// Polls check on the main thread until it holds or 10 s have passed.
bool eventually_on_main(DesktopShell& shell, const std::function<bool()>& check) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    bool holds = false;
    shell.post_and_wait([&] { holds = check(); });
    if (holds) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// What a paste would give now: the text, or "" when the clipboard is empty.
std::string pasted() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

TEST(DesktopClipboardTest, SetReadHintCounterAndClearOnTheXServer) {
  with_main_loop([](DesktopShell& shell) {
    auto clipboard = shell.clipboard();
    const std::uint64_t ours = clipboard->set_text(core::SecretString("ABCD-EFGH-JKLM")).value();
    EXPECT_EQ(clipboard->sequence(), ours);
    EXPECT_TRUE(eventually_on_main(shell, [] { return pasted() == "ABCD-EFGH-JKLM"; }));

    // Password managers and clipboard histories read the hint and skip it.
    std::string hint;
    shell.post_and_wait([&] {
      GtkSelectionData* data = gtk_clipboard_wait_for_contents(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                                                               gdk_atom_intern_static_string("x-kde-passwordManagerHint"));
      if (data != nullptr) {
        hint.assign(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                    static_cast<std::size_t>(std::max(0, gtk_selection_data_get_length(data))));
        gtk_selection_data_free(data);
      }
    });
    EXPECT_EQ(hint, "secret");

    // Another owner copies: the counter moves and our clear leaves its text.
    shell.post_and_wait(
        [] { gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "iets anders", -1); });
    for (int i = 0; i < 500 && clipboard->sequence() == ours; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_GT(clipboard->sequence(), ours);
    EXPECT_FALSE(clipboard->clear_if_unchanged(ours));
    EXPECT_TRUE(eventually_on_main(shell, [] { return pasted() == "iets anders"; }));

    // Our own text again, cleared while it is still ours: nothing to paste.
    const std::uint64_t again = clipboard->set_text(core::SecretString("WXYZ")).value();
    EXPECT_GT(again, ours);
    EXPECT_TRUE(eventually_on_main(shell, [] { return pasted() == "WXYZ"; }));
    EXPECT_EQ(clipboard->sequence(), again);  // our own set is no foreign change
    EXPECT_TRUE(clipboard->clear_if_unchanged(again));
    EXPECT_TRUE(eventually_on_main(shell, [] { return pasted().empty(); }));
    EXPECT_FALSE(clipboard->clear_if_unchanged(again));
  });
}

// The open question dialog, or null.
GtkDialog* open_dialog() {
  GtkDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at != nullptr; at = at->next) {
    if (GTK_IS_MESSAGE_DIALOG(at->data) && gtk_widget_get_visible(GTK_WIDGET(at->data))) {
      found = GTK_DIALOG(at->data);
    }
  }
  g_list_free(windows);
  return found;
}

TEST(DesktopQuestionTest, TheDialogAnswersOkOnlyForItsOkButton) {
  enum class Answer { ok_button, cancel_button, close, enter };
  struct Case {
    Answer how;
    bool expected;
  };
  const Case cases[] = {
      {Answer::ok_button, true}, {Answer::cancel_button, false}, {Answer::close, false}, {Answer::enter, false}};
  with_main_loop([&](DesktopShell& shell) {
    auto questions = shell.questions();
    for (const Case& c : cases) {
      std::atomic<int> answer{-1};
      std::thread asking([&] { answer = questions->ask_ok_cancel("Lockwren", "Doorgaan?") ? 1 : 0; });
      ASSERT_TRUE(eventually_on_main(shell, [] { return open_dialog() != nullptr; }));
      shell.post_and_wait([&] {
        GtkDialog* dialog = open_dialog();
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Lockwren");
        GtkWidget* ok = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_OK);
        GtkWidget* cancel = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_CANCEL);
        ASSERT_NE(ok, nullptr);
        ASSERT_NE(cancel, nullptr);
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok)), "OK");
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(cancel)), "Annuleren");
        switch (c.how) {
          case Answer::ok_button: gtk_button_clicked(GTK_BUTTON(ok)); break;
          case Answer::cancel_button: gtk_button_clicked(GTK_BUTTON(cancel)); break;
          case Answer::close: gtk_window_close(GTK_WINDOW(dialog)); break;
          case Answer::enter: gtk_window_activate_default(GTK_WINDOW(dialog)); break;
        }
      });
      asking.join();
      EXPECT_EQ(answer, c.expected ? 1 : 0) << static_cast<int>(c.how);
      EXPECT_TRUE(eventually_on_main(shell, [] { return open_dialog() == nullptr; }));
    }
  });
}

// The shell's web processes start from this process: with the core limit at
// zero before any of them starts, none can leave a core holding what was
// typed into the page.
TEST(DesktopShellTest, NoProcessOfTheShellCanLeaveACore) {
  with_main_loop([](DesktopShell&) {
    rlimit cores{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &cores), 0);
    EXPECT_EQ(cores.rlim_cur, 0u);
    EXPECT_EQ(cores.rlim_max, 0u) << "not to be raised again by a process started later";
  });
}

// A session bus of the test's own, without a StatusNotifierWatcher: the tray
// must be made and its menu exported, and nothing may crash (also not the
// indicator's own icon, which it falls back to).
TEST(DesktopTrayTest, TheMenuIsExportedAndItsItemsArriveWithoutATrayHost) {
  const auto out = output_file("lockwren-bus");
  const pid_t bus = start_tool({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address"}, out);
  ASSERT_GT(bus, 0);
  const std::string address =
      line_from(out, [](const std::string& line) { return line.rfind("unix:", 0) == 0; });
  std::filesystem::remove(out);
  ASSERT_FALSE(address.empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  with_main_loop([&](DesktopShell& shell) {
    std::vector<std::string> chosen;
    std::unique_ptr<Tray> tray;
    char dir_template[] = "/tmp/lockwren-tray-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    shell.post_and_wait([&] {
      TrayOptions options;
      options.id = "lockwren";
      options.icon_dir = dir_template;
      options.icon_name = "lockwren-16";
      options.title = "Lockwren";
      options.items = {{"map", "Lockwren-map openen"}, {"status", "Status"}, {"", ""}, {"stoppen", "Afsluiten"}};
      options.secondary_activate_id = "status";
      options.on_menu = [&chosen](const std::string& id) { chosen.push_back(id); };
      auto made = Tray::create(std::move(options));
      ASSERT_TRUE(made) << made.error();
      tray = std::move(*made);
      tray->set_icon("lockwren-busy-16", "Bezig");
      tray->set_title("Bezig");
      // Before the indicator's own icon (no tray host) looks for it there.
      gchar** path = nullptr;
      gint count = 0;
      gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &count);
      bool in_search_path = false;
      for (gint i = 0; i < count; ++i) in_search_path = in_search_path || std::string(dir_template) == path[i];
      g_strfreev(path);
      EXPECT_TRUE(in_search_path) << "the icon folder is in GTK's icon search path";
    });

    // Looked at from a connection of its own, as a tray host would.
    GError* error = nullptr;
    GDBusConnection* host = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(host, nullptr) << error->message;
    auto call = [&](const char* name, const char* path, const char* interface, const char* method,
                    GVariant* args) -> GVariant* {
      return g_dbus_connection_call_sync(host, name, path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                         5000, nullptr, nullptr);
    };
    // The item's owner: the one other name on the bus that serves the item.
    std::string owner;
    std::string menu_path;
    const std::string item_path = "/org/ayatana/NotificationItem/lockwren";
    for (int attempt = 0; attempt < 100 && menu_path.empty(); ++attempt) {
      GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                             nullptr);
      ASSERT_NE(names, nullptr);
      GVariantIter* iter = nullptr;
      g_variant_get(names, "(as)", &iter);
      const gchar* name = nullptr;
      while (menu_path.empty() && g_variant_iter_next(iter, "&s", &name)) {
        if (name[0] != ':' || std::string(name) == g_dbus_connection_get_unique_name(host)) continue;
        GVariant* menu = call(name, item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
        if (menu == nullptr) continue;
        GVariant* inner = nullptr;
        g_variant_get(menu, "(v)", &inner);
        menu_path = g_variant_get_string(inner, nullptr);
        owner = name;
        g_variant_unref(inner);
        g_variant_unref(menu);
      }
      g_variant_iter_free(iter);
      g_variant_unref(names);
      if (menu_path.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(menu_path.empty()) << "no StatusNotifierItem on the bus";

    GVariant* layout = call(owner.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    ASSERT_NE(layout, nullptr);
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::vector<std::pair<int, std::string>> items;  // id, label ("-" for a separator)
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
      gint id = 0;
      GVariant* properties = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      properties = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      const gchar* type = nullptr;
      std::string shown;
      if (g_variant_lookup(properties, "type", "&s", &type) && std::string(type) == "separator") {
        shown = "-";
      } else if (g_variant_lookup(properties, "label", "&s", &label)) {
        shown = label;
      }
      gboolean enabled = TRUE;
      g_variant_lookup(properties, "enabled", "b", &enabled);
      EXPECT_TRUE(enabled) << shown;
      items.emplace_back(id, shown);
      g_variant_unref(properties);
      g_variant_unref(child);
    }
    const std::vector<std::string> expected = {"Lockwren-map openen", "Status", "-", "Afsluiten"};
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(items[i].second, expected[i]);

    // A click on "Afsluiten" and on "Status" reaches the program with their ids.
    for (std::size_t index : {std::size_t{3}, std::size_t{1}}) {
      GVariant* done = call(owner.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", items[index].first, "clicked", g_variant_new_int32(0), 0u));
      ASSERT_NE(done, nullptr);
      g_variant_unref(done);
    }
    EXPECT_TRUE(eventually_on_main(shell, [&] { return chosen.size() == 2; }));
    shell.post_and_wait([&] {
      EXPECT_EQ(chosen, (std::vector<std::string>{"stoppen", "status"}));
      tray.reset();
    });
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    g_object_unref(host);
    std::error_code ignored;
    std::filesystem::remove_all(dir_template, ignored);
  });
  ::kill(bus, SIGTERM);
  wait_child(bus);
}

}  // namespace
}  // namespace lockwren::platform
