// The desktop framework on GTK 3 and WebKitGTK: the app object, its one window
// showing the embedded front end from the app scheme, the page's command
// channel, window events, and exit.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/desktop/assets.hpp"
#include "platform/desktop/identity.hpp"
#include "platform/desktop/ipc.hpp"
#include "platform/desktop/state_store.hpp"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace selvarin::desktop {

// What run needs, built once at start-up.
struct Context {
  WindowConfig window = MAIN_WINDOW;
  AssetTable assets;
  // The default window icon (a PNG); run refuses a context without one.
  std::span<const unsigned char> icon_png;
  // Load the development server's page instead of the embedded files.
  bool use_dev_url = false;
};

class Window {
 public:
  Window(std::string label, GtkWidget* window, WebKitWebView* view)
      : label_(std::move(label)), window_(window), view_(view) {}
  const std::string& label() const { return label_; }
  void show();
  void hide();
  void set_focus();
  bool visible() const;
  GtkWidget* native() const { return window_; }
  WebKitWebView* webview() const { return view_; }

 private:
  std::string label_;
  GtkWidget* window_;
  WebKitWebView* view_;
};

struct WindowEvent {
  enum class Kind { close_requested };
  Kind kind;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

class App;
using SetupHook = std::function<void(App&)>;
using WindowEventHook = std::function<void(Window&, WindowEvent&)>;

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  template <class T>
  T& state() const {
    return states_.get<T>();
  }
  StateStore& states() { return states_; }
  // nullptr when there is no such window.
  Window* get_window(std::string_view label);
  // The context's icon as an RGBA image; nullptr when absent.
  GdkPixbuf* default_window_icon() const { return icon_; }
  // Leaves the event loop; run then returns `code`.
  void exit(int code);
  const std::vector<std::string>& facilities() const { return facilities_; }
  // The code given to exit, once it has been called.
  std::optional<int> exit_code() const { return exit_code_; }

 private:
  friend class Builder;
  struct Impl;
  App();
  StateStore states_;
  std::vector<std::string> facilities_;
  InvokeHandler invoke_;
  WindowEventHook window_event_;
  GdkPixbuf* icon_ = nullptr;
  // The page's files, copied from the context: the caller's context may be
  // gone by the time the page asks for them.
  AssetTable assets_;
  std::unique_ptr<Window> main_;
  std::optional<int> exit_code_;
  bool allow_dev_ = false;
};

class Builder {
 public:
  Builder();
  ~Builder();
  // Facilities are recorded in the order given; only the child process is
  // used by anyone.
  Builder& plugin(std::string name);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    app_->states_.manage(std::move(value));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowEventHook hook);

  // Creates the window, calls the setup hook, runs the event loop. Returns the
  // code given to App::exit, or throws std::runtime_error when the app cannot
  // run. gtk_init must have happened.
  int run(const Context& context);
  // The app object, for tests that drive the loop themselves.
  App& app() { return *app_; }
  // Everything run does before the loop.
  void start(const Context& context);

 private:
  std::unique_ptr<App> app_;
  SetupHook setup_;
};

// Decodes a PNG into an RGBA image; nullptr when it is not one.
GdkPixbuf* decode_png_rgba(std::span<const unsigned char> png);

}  // namespace selvarin::desktop
