// The tray icon and its menu, and what closing the window does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/app.hpp"
#include "platform/desktop/tray.hpp"

namespace selvarin::shell {

// The tray the app holds once it is built.
struct TrayHolder {
  std::unique_ptr<desktop::Tray> tray;
};

// Shows the window "main" and brings it to the front.
void show_main_window(desktop::App& app);

// The signal watches that quit the program, removed with it.
struct QuitSignals {
  std::vector<unsigned> sources;
  ~QuitSignals();
};

// SIGTERM, SIGHUP and SIGINT (a logout, a closed terminal, Ctrl+C) do what the
// tray's Quit does, so the engine child never outlives the shell unowned.
void watch_quit_signals(desktop::App& app);

// Builds the tray into the managed TrayHolder; the error text otherwise.
std::optional<std::string> build_tray(desktop::App& app);

// "show" brings the window back and focuses it; "quit" stops the engine child
// this shell holds and exits with 0; any other id does nothing.
void on_tray_menu_event(desktop::App& app, const std::string& id);

// A left click, at the release of the button, does what "show" does.
void on_tray_icon_event(desktop::App& app, const desktop::TrayIconEvent& event);

// A close request hides the window. Without a tray host nothing could bring
// it back, so then the close quits as the tray's Quit does.
void on_window_event(desktop::App& app, desktop::Window& window, desktop::WindowEvent& event);

}  // namespace selvarin::shell
