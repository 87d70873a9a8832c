/*
 * Builds and runs one GTK window whose WebKit view shows the front end, loaded either from the
 * development URL or from an embedded asset table served under a custom scheme. Builder::start
 * copies the context into App, decodes the icon, creates a web context with persistent data
 * directories, registers the scheme handler and the script-message channel, and connects the
 * policy, create and delete signals. It then loads the start page and calls the setup hook; run
 * enters gtk_main only if exit has not already been called. Every App::Impl callback gets the App
 * pointer as its user data, so the App must outlive the loop. Closing the window first asks the
 * window-event hook, then ends the loop through App::exit.
 */
#include "platform/desktop/app.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <stdexcept>

#include "platform/desktop/navigation.hpp"
#include "platform/desktop/origins.hpp"

namespace selvarin::desktop {

void Window::show() {
  gtk_widget_show(window_);
}
void Window::hide() {
  gtk_widget_hide(window_);
}
void Window::set_focus() {
  // gtk_window_present raises the window and shows it if it is hidden, so this does more than move
  // keyboard focus.
  gtk_window_present(GTK_WINDOW(window_));
}
bool Window::visible() const {
  return gtk_widget_get_visible(window_);
}

// The loader is told to expect PNG, so other data fails at write or close. On success
// gdk_pixbuf_add_alpha returns a new image with an alpha channel, which the caller owns. The
// loader's own image goes away with the loader.
GdkPixbuf* decode_png_rgba(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
    if (image) out = gdk_pixbuf_add_alpha(image, FALSE, 0, 0, 0);
  } else {
    // The loader is still closed after a failed write so that it is finished before its last
    // reference is dropped; this close's result is ignored because out stays nullptr.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

struct App::Impl {
  // Maps the request URI to a path with scheme_request_path and looks it up in the App's asset
  // table; if either step fails, the request ends with G_IO_ERROR_NOT_FOUND.
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    const AssetTable& assets = static_cast<App*>(data)->assets_;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto path = scheme_request_path(uri ? uri : "");
    const EmbeddedFile* file = path ? assets.lookup(*path) : nullptr;
    if (!file) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The stream reads the embedded bytes in place and has no destroy function, so those bytes
    // must stay valid for as long as WebKit reads them.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
    // mime is a string_view that need not end in NUL, so it is copied to get a C string.
    std::string mime(file->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // The page posts a plain object {cmd, args} and receives the reply as an
  // object too; the JSON text in between is what the command channel reads
  // and writes, with its size limit and bounded parsing. A command may answer
  // after this returns; `done` is then called from a later turn of the loop.
  static void answer_message(App& app, JSCValue* value, std::function<void(std::string)> done) {
    // A message is refused if main_ does not exist yet, if the view has no URI, or if
    // is_app_document rejects the URI. The development origin counts only when allow_dev_ is set.
    const char* page = app.main_ ? webkit_web_view_get_uri(app.main_->webview()) : nullptr;
    if (!page || !is_app_document(page, app.allow_dev_)) {
      return done(
          encode_reply(InvokeResult::failure("IPC refused: the page is not the app's own")));
    }
    // JSC treats arrays and functions as objects too, so they are excluded explicitly to leave
    // only plain objects.
    if (!jsc_value_is_object(value) || jsc_value_is_array(value) || jsc_value_is_function(value)) {
      return done(encode_reply(InvokeResult::failure("invalid IPC message")));
    }
    char* text = jsc_value_to_json(value, 0);
    if (!text) {
      // A cycle or a value JSON cannot hold: the page gets an answer, not a
      // pending exception.
      jsc_context_clear_exception(jsc_value_get_context(value));
      return done(encode_reply(InvokeResult::failure("invalid IPC message")));
    }
    std::string message(text);
    g_free(text);
    // From here on, done is called either on a parse refusal or through the reply closure, which
    // answers at most once.
    handle_ipc_message(message, app.invoke_, app.states_, std::move(done));
  }

  // Returning TRUE tells WebKit that the reply will be sent through the reply object, possibly
  // after this returns.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    // Both are held until the answer, which may come after this returns.
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    answer_message(*static_cast<App*>(data), value, [context, reply](const std::string& answer) {
      // The answer is JSON text from encode_reply. If it cannot be turned back into a value in the
      // page's context, the exception is cleared and null is returned, so the page still gets a
      // reply.
      JSCValue* result = jsc_value_new_from_json(context, answer.c_str());
      if (!result) {
        jsc_context_clear_exception(context);
        result = jsc_value_new_null(context);
      }
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
    return TRUE;
  }

  // Copies the mouse button and modifier flags into LinkClick. GDK 3 reports Alt as MOD1.
  static LinkClick click_of(WebKitNavigationAction* action) {
    LinkClick click;
    click.mouse_button = webkit_navigation_action_get_mouse_button(action);
    guint mods = webkit_navigation_action_get_modifiers(action);
    click.ctrl = mods & GDK_CONTROL_MASK;
    click.shift = mods & GDK_SHIFT_MASK;
    click.meta = mods & GDK_META_MASK;
    click.alt = mods & GDK_MOD1_MASK;
    return click;
  }

  // Response decisions return FALSE so WebKit applies its default. Navigation and new-window
  // decisions are always settled here, and TRUE tells WebKit so.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* app = static_cast<App*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri_c = webkit_uri_request_get_uri(request);
    std::string uri = uri_c ? uri_c : "";
    bool link =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    NavigationVerdict verdict;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // A new-window request that did not come from a link click is refused outright.
      verdict = link ? decide_new_window(uri, click_of(action)) : NavigationVerdict::refuse;
    } else {
      // Click details are passed only for link clicks; any other navigation is judged by URI and
      // dev mode alone.
      verdict = decide_navigation(uri, link ? std::optional(click_of(action)) : std::nullopt,
                                  app->allow_dev_);
      // A frame inside the app's page may show about:blank, which has no origin
      // of its own to speak for.
      if (verdict == NavigationVerdict::refuse && uri == "about:blank") {
        verdict = NavigationVerdict::allow;
      }
    }
    switch (verdict) {
      case NavigationVerdict::allow:
        webkit_policy_decision_use(decision);
        break;
      case NavigationVerdict::open_externally:
        // The URI goes to the desktop's default handler and is ignored in the view; a launch
        // failure is not reported.
        g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
        webkit_policy_decision_ignore(decision);
        break;
      case NavigationVerdict::refuse:
        webkit_policy_decision_ignore(decision);
        break;
    }
    return TRUE;
  }

  // Returning nullptr means WebKit never gets a second view, so the page cannot open windows of
  // its own.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // The hook may call prevent_close on the event. Otherwise exit runs with the code already
  // recorded, or 0. TRUE always stops GTK destroying the window, so main_'s widget pointers stay
  // valid while the loop unwinds.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* app = static_cast<App*>(data);
    WindowEvent event{WindowEvent::Kind::close_requested};
    if (app->window_event_) app->window_event_(*app->main_, event);
    if (event.close_prevented) return TRUE;
    app->exit(app->exit_code_.value_or(0));
    return TRUE;  // the window stays; the loop ends
  }
};

App::App() = default;
// Only icon_ is released here; it is the image that decode_png_rgba returned.
App::~App() {
  if (icon_) g_object_unref(icon_);
}

// Only the main window exists, so the only label that matches is main_'s.
Window* App::get_window(std::string_view label) {
  if (main_ && main_->label() == label) return main_.get();
  return nullptr;
}

// The code is stored first so that run returns it. gtk_main_quit is called only while a loop runs,
// so exit called during setup makes run skip the loop entirely.
void App::exit(int code) {
  exit_code_ = code;
  if (gtk_main_level() > 0) gtk_main_quit();
}

Builder::Builder() : app_(new App()) {}
Builder::~Builder() = default;

// Names are appended in call order; duplicates are kept.
Builder& Builder::plugin(std::string name) {
  app_->facilities_.push_back(std::move(name));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  app_->invoke_ = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  app_->window_event_ = std::move(hook);
  return *this;
}

// For a base of /x/share the result is /x/share/ followed by IDENTIFIER and /webview.
static std::string data_dir(const char* base) {
  return std::string(base) + "/" + std::string(IDENTIFIER) + "/webview";
}

void Builder::start(const Context& context) {
  App& app = *app_;
  app.allow_dev_ = context.use_dev_url;
  // Only the span is copied, so the EmbeddedFile array it points to must stay alive while the page
  // can request files.
  app.assets_ = context.assets;
  app.icon_ = decode_png_rgba(context.icon_png);
  // A missing or undecodable icon ends start before any web context or window is created.
  if (!app.icon_) throw std::runtime_error("the default window icon is missing or not a PNG");
  gtk_window_set_default_icon(app.icon_);

  // Persistent storage, so the page's local storage outlives the process.
  std::string data = data_dir(g_get_user_data_dir());
  std::string cache = data_dir(g_get_user_cache_dir());
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The scheme name is SCHEME_ORIGIN up to its first colon; with no colon, find gives npos and the
  // whole string is used.
  std::string scheme(SCHEME_ORIGIN.substr(0, SCHEME_ORIGIN.find(':')));
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), &App::Impl::serve, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // Marking the scheme secure makes its pages secure contexts, and enabling CORS lets them fetch
  // across origins.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The signal detail must match the handler name registered next; with a nullptr world name the
  // handler lives in the default script world.
  g_signal_connect(content, "script-message-with-reply-received::selvarin",
                   G_CALLBACK(&App::Impl::on_message), &app);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "selvarin",
                                                                         nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                            "user-content-manager", content, nullptr));
  // The view holds its own references to the context and the content manager, so the local ones
  // can be dropped.
  g_object_unref(web);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&App::Impl::on_decide_policy), &app);
  g_signal_connect(view, "create", G_CALLBACK(&App::Impl::on_create), &app);

  const WindowConfig& wc = context.window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::string title(wc.title);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  // The hints are zero-initialised, and only the minimum size is applied because of
  // GDK_HINT_MIN_SIZE.
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(&App::Impl::on_delete), &app);
  // Window keeps raw widget pointers and does not own them.
  app.main_ = std::make_unique<Window>(std::string(wc.label), window, view);

  // Outside dev mode, a start_page of index.html gives SCHEME_ORIGIN + "/index.html".
  std::string start = app.allow_dev_
                          ? std::string(DEV_URL)
                          : std::string(SCHEME_ORIGIN) + "/" + std::string(wc.start_page);
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));

  // Setup runs after the window is shown and loading has started but before the loop, so it may
  // look up the window or call exit.
  if (setup_) setup_(app);
}

int Builder::run(const Context& context) {
  start(context);
  // If setup already called exit, exit_code_ is set and the loop is skipped; a loop ended without
  // exit returns 0.
  if (!app_->exit_code_) gtk_main();
  return app_->exit_code_.value_or(0);
}

}  // namespace selvarin::desktop
