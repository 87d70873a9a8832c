/*
 * Builds a tray icon with the application-indicator library. The pixbuf is saved as a PNG in a
 * private runtime folder, and the indicator loads it from there by name. Each menu item carries a
 * heap record of the tray and its id, so a click calls on_menu with the app and that id.
 * build_tray refuses a missing image and turns any build failure into text. tray_host_present asks
 * the session bus whether a status-notifier watcher is running.
 */
#include "platform/desktop/tray.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/desktop/app.hpp"
#include "platform/desktop/identity.hpp"

namespace selvarin::desktop {
namespace {

class IndicatorTray : public Tray {
 public:
  IndicatorTray(App& app, TrayOptions options) : app_(app), options_(std::move(options)) {}
  ~IndicatorTray() override {
    // Each record handed to a menu signal is freed here, together with the tray.
    for (auto* item : bound_) delete item;
    if (indicator_) g_object_unref(indicator_);
  }

  std::string build() {
    // The indicator takes an icon by name from a directory, not pixels.
    std::string dir = std::string(g_get_user_runtime_dir()) + "/" + std::string(IDENTIFIER);
    // 0700 keeps the folder private; a folder that already exists is not an error.
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return "cannot create " + dir;
    // Its stem must match the icon name passed to the indicator below.
    std::string file = dir + "/selvarin-tray.png";
    GError* error = nullptr;
    // On failure, the library's own message is returned when it gives one.
    if (!gdk_pixbuf_save(options_.icon, file.c_str(), "png", &error, nullptr)) {
      std::string text = error ? error->message : "cannot write the tray icon";
      if (error) g_error_free(error);
      return text;
    }
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : options_.items) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      // The record, not the item, is the signal's data, so the callback knows both the tray and
      // which id was clicked.
      auto* bound = new Bound{this, item.id};
      bound_.push_back(bound);
      g_signal_connect(widget, "activate", G_CALLBACK(&IndicatorTray::on_activate), bound);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    // Without a tray host the indicator falls back to a status icon, which
    // looks for its icon folder in the default theme's search path and, when
    // the folder is not there, reads past the end of that path's array. Put
    // there first, the folder is found within it.
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** search_path = nullptr;
    gint search_path_length = 0;
    gtk_icon_theme_get_search_path(theme, &search_path, &search_path_length);
    // Checked first so that a later build does not append the same folder again.
    const bool listed = search_path != nullptr && g_strv_contains(search_path, dir.c_str());
    g_strfreev(search_path);
    if (!listed) gtk_icon_theme_append_search_path(theme, dir.c_str());
    std::string id(IDENTIFIER);
    indicator_ = app_indicator_new_with_path(
        id.c_str(), "selvarin-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    // Each early return leaves indicator_ null, which the destructor allows for.
    if (!indicator_) return "cannot create the tray icon";
    app_indicator_set_title(indicator_, options_.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

 private:
  struct Bound {
    IndicatorTray* tray;
    std::string id;
  };
  // The menu item itself is ignored. on_menu may be empty, and then a click does nothing.
  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* bound = static_cast<Bound*>(data);
    if (bound->tray->options_.on_menu) bound->tray->options_.on_menu(bound->tray->app_, bound->id);
  }

  App& app_;
  TrayOptions options_;
  AppIndicator* indicator_ = nullptr;
  std::vector<Bound*> bound_;
};

}  // namespace

std::variant<std::unique_ptr<Tray>, std::string> build_tray(App& app, TrayOptions options) {
  using R = std::variant<std::unique_ptr<Tray>, std::string>;
  if (!options.icon) return R(std::in_place_index<1>, "the tray icon has no image");
  auto tray = std::make_unique<IndicatorTray>(app, std::move(options));
  std::string error = tray->build();
  // On failure, the half-built tray is destroyed here, releasing its records and any indicator.
  if (!error.empty()) return R(std::in_place_index<1>, error);
  return R(std::in_place_index<0>, std::move(tray));
}

bool tray_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // A one-second limit keeps a slow bus from blocking this call for long.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  bool present = false;
  // No reply, whether from a timeout or an error, means no host.
  if (reply) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present = owned;
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return present;
}

}  // namespace selvarin::desktop
