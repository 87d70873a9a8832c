// The tray icon: a status-notifier item with a menu, shown by the desktop's
// tray host.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

typedef struct _GdkPixbuf GdkPixbuf;

namespace selvarin::desktop {

class App;

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

// A click on the icon itself. Status-notifier hosts open the menu on a click
// and report no button events, so none is delivered today.
struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave } kind;
  enum class Button { left, right, middle } button = Button::left;
  enum class State { down, up } state = State::up;
};

struct TrayOptions {
  GdkPixbuf* icon = nullptr;
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  std::function<void(App&, const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

class Tray {
 public:
  virtual ~Tray() = default;
};

// The built tray, or the text of why it could not be built.
std::variant<std::unique_ptr<Tray>, std::string> build_tray(App& app, TrayOptions options);

// True when a tray host (a status-notifier watcher) is on the session bus, so
// a tray icon can be seen.
bool tray_host_present();

}  // namespace selvarin::desktop
