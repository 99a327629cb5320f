#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include <lockwren/platform/desktop_shell.hpp>

#include "gtk_parts.hpp"

namespace lockwren::platform {

namespace {

class IndicatorTray final : public Tray {
 public:
  explicit IndicatorTray(TrayOptions options) : options_(std::move(options)) {}
  ~IndicatorTray() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
  }

  tl::expected<void, std::string> build() {
    GtkWidget* menu = gtk_menu_new();
    for (const TrayMenuItem& entry : options_.items) {
      GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new()
                                         : gtk_menu_item_new_with_label(entry.text.c_str());
      if (item == nullptr) return tl::unexpected(std::string("menu-item niet te maken"));
      if (!entry.id.empty()) {
        g_object_set_data_full(G_OBJECT(item), "lockwren-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                           auto* tray = static_cast<IndicatorTray*>(data);
                           const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(self), "lockwren-id"));
                           if (tray->options_.on_menu && id != nullptr) tray->options_.on_menu(id);
                         }),
                         this);
        if (entry.id == options_.secondary_activate_id) secondary_ = item;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    menu_ = menu;
    // The indicator library crashes its own main-loop callback when it has no
    // session bus; without one there is no tray host to show it anyway.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return {};
    g_object_unref(bus);
    put_icon_dir_in_theme_path();
    indicator_ = app_indicator_new_with_path(options_.id.c_str(), options_.icon_name.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, options_.icon_dir.c_str());
    if (indicator_ == nullptr) return tl::unexpected(std::string("systeemvakicoon niet te maken"));
    app_indicator_set_title(indicator_, options_.title.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    if (secondary_ != nullptr) app_indicator_set_secondary_activate_target(indicator_, secondary_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  void set_icon(const std::string& icon_name, const std::string& description) override {
    if (indicator_ != nullptr) app_indicator_set_icon_full(indicator_, icon_name.c_str(), description.c_str());
  }
  void set_title(const std::string& title) override {
    if (indicator_ != nullptr) app_indicator_set_title(indicator_, title.c_str());
  }

 private:
  // Without a tray host the indicator falls back to an icon of its own, which
  // looks for icon_dir in GTK's icon search path and reads past the end of
  // that list when it is not there (a crash). Put there first, it is found.
  void put_icon_dir_in_theme_path() const {
    if (options_.icon_dir.empty() || gdk_screen_get_default() == nullptr) return;
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (theme == nullptr) return;
    const std::string dir = options_.icon_dir.string();
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &path, &count);
    bool there = false;
    for (gint i = 0; i < count && !there; ++i) there = dir == path[i];
    g_strfreev(path);
    if (!there) gtk_icon_theme_prepend_search_path(theme, dir.c_str());
  }

  TrayOptions options_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;  // owned by the indicator once it has one
  GtkWidget* secondary_ = nullptr;
};

}  // namespace

tl::expected<std::unique_ptr<Tray>, std::string> Tray::create(TrayOptions options) {
  auto tray = std::make_unique<IndicatorTray>(std::move(options));
  if (auto built = tray->build(); !built) return tl::unexpected(built.error());
  return tray;
}

}  // namespace lockwren::platform
