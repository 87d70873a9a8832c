/*
 * Routes the tray icon, its menu, termination signals and the window's close button to one of two
 * outcomes: showing the main window, or quitting. Quitting calls quit on the managed
 * SidecarService before exiting the app with status 0. Signal watches live in the managed
 * QuitSignals, and the built tray lives in TrayHolder, whose presence decides whether closing the
 * window only hides it.
 */
#include "shell/src/lib/tray.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "shell/src/lib/sidecar_service.hpp"

namespace selvarin::shell {
namespace {

// The service is told to quit before app.exit, so the engine child is dealt with while the app
// still runs.
void quit(desktop::App& app) {
  app.state<SidecarService>().quit();
  app.exit(0);
}

}  // namespace

void show_main_window(desktop::App& app) {
  // get_window returns null when there is no "main" window; then nothing happens.
  if (desktop::Window* window = app.get_window("main")) {
    window->show();
    window->set_focus();
  }
}

QuitSignals::~QuitSignals() {
  // Each glib signal source is removed, so no watch fires with an App that no longer exists.
  for (guint source : sources) g_source_remove(source);
}

void watch_quit_signals(desktop::App& app) {
  auto& signals = app.state<QuitSignals>();
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    // g_unix_signal_add runs the callback from the main loop, not inside the signal handler, so
    // quit can safely touch app state.
    signals.sources.push_back(g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          quit(*static_cast<desktop::App*>(data));
          // The watch is kept after it fires, so a repeated signal runs quit again.
          return G_SOURCE_CONTINUE;
        },
        &app));
  }
}

std::optional<std::string> build_tray(desktop::App& app) {
  GdkPixbuf* icon = app.default_window_icon();
  if (!icon) {
    std::fprintf(stderr, "no default window icon\n");
    std::abort();
  }
  desktop::TrayOptions options;
  options.icon = icon;
  options.tooltip = "Selvarin";
  options.items = {{"show", "Show Selvarin", true}, {"quit", "Quit", true}};
  options.on_menu = &on_tray_menu_event;
  options.on_icon = [&app](const desktop::TrayIconEvent& e) { on_tray_icon_event(app, e); };
  auto built = desktop::build_tray(app, std::move(options));
  // Alternative 1 of the result is the error text, which is passed up; the tray is kept only on
  // success.
  if (built.index() == 1) return std::get<1>(built);
  app.state<TrayHolder>().tray = std::move(std::get<0>(built));
  return std::nullopt;
}

void on_tray_menu_event(desktop::App& app, const std::string& id) {
  if (id == "quit") {
    quit(app);
  } else if (id == "show") {
    show_main_window(app);
  }
}

void on_tray_icon_event(desktop::App& app, const desktop::TrayIconEvent& event) {
  using E = desktop::TrayIconEvent;
  if (event.kind == E::Kind::click && event.button == E::Button::left &&
      event.state == E::State::up) {
    show_main_window(app);
  }
}

void on_window_event(desktop::App& app, desktop::Window& window, desktop::WindowEvent& event) {
  if (event.kind != desktop::WindowEvent::Kind::close_requested) return;
  // With no tray built, or no tray host to show it, a hidden window could never come back, so the
  // close quits instead.
  if (!app.state<TrayHolder>().tray || !desktop::tray_host_present()) {
    quit(app);
    return;
  }
  window.hide();
  // Preventing the close keeps the window alive while hidden, so show_main_window can bring it
  // back.
  event.prevent_close();
}

}  // namespace selvarin::shell
