/*
 * Runs one headless Chromium per call and reads a page's visible text from it. browse_page rejects
 * a bad URL, makes a temporary profile, starts a CheckingProxy whose connect hook is
 * checked_addresses, and launches Chromium over a DevTools pipe with all traffic sent through that
 * proxy. A Session then opens a blank target, pauses each request through Fetch interception until
 * its host passes check_host, hides socket and worker APIs from each new document, navigates,
 * optionally waits, and evaluates one expression for address, title and body text. Failures become
 * {"ok": false} results; the pipe and proxy are closed afterwards, and cancellation is rethrown.
 */
#include "engine/research/page_browser.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "engine/research/deadline.hpp"
#include "engine/research/page_fetcher.hpp"
#include "engine/research/page_text.hpp"
#include "engine/research/page_url.hpp"
#include "platform/browser/checking_proxy.hpp"
#include "platform/browser/devtools_pipe.hpp"
#include "platform/http/client_url.hpp"
#include "platform/pyfmt/json_parse.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::research {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using browser::DevToolsError;
using browser::DevToolsPipe;
using namespace asio::experimental::awaitable_operators;

// The error-shaped result that every failing path of browse_page returns.
Json failure(std::string error) {
  return Json{{"ok", false}, {"error", std::move(error)}};
}

// A throw-away profile directory, removed with the object.
struct Profile {
  fs::path dir;
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl names the created directory afterwards;
  // a failure throws DevToolsError, which browse_page turns into a "Headless browser unavailable"
  // result.
  Profile() {
    std::string tmpl = (fs::temp_directory_path() / "selvarin-browse-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw DevToolsError("cannot make a profile directory");
    dir = tmpl;
  }
  // Removal errors are ignored so the destructor never throws; remove_all also takes whatever
  // Chromium wrote inside the directory.
  ~Profile() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Each listed constructor is redefined on window as a non-writable, non-configurable undefined,
// and navigator.serviceWorker is hidden, so page scripts cannot rebind them; every step sits in
// its own try, so a name the browser lacks or has already locked does not stop the rest.
constexpr const char* kWithoutSockets =
    "(() => {"
    "  for (const name of ['WebSocket', 'WebSocketStream', 'WebTransport', 'Worker',"
    "                      'SharedWorker', 'RTCPeerConnection']) {"
    "    try { Object.defineProperty(window, name, {value: undefined, writable: false,"
    "                                               configurable: false}); } catch (e) {}"
    "  }"
    "  try { Object.defineProperty(Navigator.prototype, 'serviceWorker',"
    "                              {get: () => undefined, configurable: false}); } catch (e) {}"
    "})();";

// What the interception saw of the page's requests.
struct Interception {
  // Set by the event handler when a refused request was the document itself; navigate reads it to
  // report NOT_PUBLIC_ERROR instead of Chromium's text. It is held through a shared_ptr so the
  // handler's copy and the Session see one flag.
  bool refused_document = false;
};

class Session {
 public:
  // The pipe, options and proxy are held by reference, so they must outlive the Session;
  // browse_page owns all three for the whole call.
  Session(DevToolsPipe& pipe, const PageBrowserOptions& options,
          const browser::CheckingProxy& proxy)
      : pipe_(pipe), options_(options), proxy_(proxy), seen_(std::make_shared<Interception>()) {}

  // The browser's first answer: until it comes the browser has not started.
  asio::awaitable<void> start() {
    const std::string silent = "no answer from the browser";
    // The version answer is discarded; the call only proves the browser is up, and a silent
    // browser ends in Timeout after command_timeout.
    co_await within(options_.command_timeout, pipe_.call("Browser.getVersion"), silent);
  }

  asio::awaitable<Json> browse(const std::string& url, std::int64_t max_chars,
                               std::int64_t wait_ms) {
    const auto cmd = options_.command_timeout;
    const std::string opening = "Timed out opening a page";
    Json create_params = Json::object();
    // The target starts blank so interception and the socket script are in place before the real
    // URL loads; the URL itself goes to Page.navigate later.
    create_params["url"] = "about:blank";
    const Json target =
        co_await within(cmd, pipe_.call("Target.createTarget", std::move(create_params)), opening);
    Json attach_params = Json::object();
    attach_params["targetId"] = target.value("targetId", std::string());
    // In flat mode later commands travel on the same pipe tagged with the session id saved below;
    // each later call passes session_.
    attach_params["flatten"] = true;
    const Json attached = co_await within(
        cmd, pipe_.call("Target.attachToTarget", std::move(attach_params)), opening);
    session_ = attached.value("sessionId", std::string());
    // The handler is set before Fetch.enable, so no paused request can arrive without something to
    // continue or fail it; an unanswered paused request would stall the page.
    install_interception();
    Json fetch_params = Json::object();
    fetch_params["patterns"] = Json::array();
    fetch_params["patterns"].push_back(Json::object());
    // The "*" pattern pauses every request, of every resource type.
    fetch_params["patterns"][0]["urlPattern"] = "*";
    co_await within(cmd, pipe_.call("Fetch.enable", std::move(fetch_params), session_), opening);
    co_await within(cmd, pipe_.call("Page.enable", Json::object(), session_), opening);
    // WebSockets and workers pass by the request interception, so a page is
    // given none; the script runs in each new document before the page's own.
    Json no_sockets = Json::object();
    no_sockets["source"] = kWithoutSockets;
    no_sockets["runImmediately"] = true;
    co_await within(
        cmd, pipe_.call("Page.addScriptToEvaluateOnNewDocument", std::move(no_sockets), session_),
        opening);

    const std::string too_slow = "Timeout " + std::to_string(options_.navigation_timeout.count()) +
                                 "ms exceeded navigating to " + url;
    // The navigation limit covers both the Page.navigate command and the wait for
    // DOMContentLoaded, so a page that never reaches that event ends here as Timeout with the text
    // above.
    co_await within(options_.navigation_timeout, navigate(url), too_slow);

    if (wait_ms > 0) {
      // The extra wait is capped by max_wait: wait_ms 20000 with the default 8000 waits 8 s; zero
      // or a negative wait_ms skips it.
      const auto wait = std::min<std::int64_t>(wait_ms, options_.max_wait.count());
      // The page keeps loading meanwhile, so its requests are still answered.
      try {
        co_await within(std::chrono::milliseconds{wait}, pipe_.wait_event({}), "");
      } catch (const Timeout&) {
        // The wait is over; nothing else ends it.
      }
    }

    Json eval_params = Json::object();
    // The three values come back in one JSON string so a single returnByValue call yields them; a
    // document without a body gives empty text.
    eval_params["expression"] =
        "JSON.stringify([location.href, document.title, "
        "document.body ? document.body.innerText : ''])";
    eval_params["returnByValue"] = true;
    const std::string reading = "Timed out reading the page";
    const Json evaluated = co_await within(
        cmd, pipe_.call("Runtime.evaluate", std::move(eval_params), session_), reading);
    const Json* value = nullptr;
    if (auto r = evaluated.find("result"); r != evaluated.end() && r->is_object()) {
      if (auto v = r->find("value"); v != r->end() && v->is_string()) value = &*v;
    }
    // Any other result shape, such as an evaluation that threw in the page, gives the same error
    // as a bad parse below.
    if (value == nullptr) throw DevToolsError("the page's text could not be read");
    auto parts = pyfmt::parse_json_bounded<Json>(value->get_ref<const std::string&>());
    // A parse failure, or anything but a three-element array, is refused.
    if (!parts || !parts->is_array() || parts->size() != 3) {
      throw DevToolsError("the page's text could not be read");
    }
    // The text is made valid UTF-8 and its whitespace collapsed before cutting, so max_chars
    // counts characters of the cleaned text; a negative max_chars drops that many from the end.
    const std::string text =
        pyfmt::collapse_spaces(pyfmt::sanitize_utf8((*parts)[2].get<std::string>()));
    // The url is location.href after navigation, so it shows where redirects led rather than the
    // URL asked for.
    co_return Json{{"ok", true},
                   {"url", (*parts)[0]},
                   {"title", (*parts)[1]},
                   {"text", cut_chars(text, max_chars)}};
  }

 private:
  // Every request the page makes is paused until its host has passed the
  // address rule; a refused one fails as if access were denied.
  void install_interception() {
    // The handler captures copies and plain pointers, never the Session; the pipe it points to is
    // owned by browse_page and outlives every event.
    auto seen = seen_;
    DevToolsPipe* pipe = &pipe_;
    const AddressPolicy allow = options_.allow;
    const AddressResolver resolve = options_.resolve;
    pipe_.set_event_handler(
        [seen, pipe, allow, resolve](const Json& event) -> asio::awaitable<void> {
          // Every other event is ignored here.
          if (event.value("method", std::string()) != "Fetch.requestPaused") co_return;
          const Json& params = event.at("params");
          const std::string request_id = params.value("requestId", std::string());
          // The answer must go back on the session the paused request came from.
          const std::string session = event.value("sessionId", std::string());
          std::string url;
          if (auto r = params.find("request"); r != params.end() && r->is_object()) {
            url = r->value("url", std::string());
          }
          std::optional<std::string> refused;
          // A URL that page_request_url rejects is refused without any name lookup.
          if (!page_request_url(url)) {
            refused = NOT_PUBLIC_ERROR;
          } else {
            const std::string host = http::parse_client_target(url).host;
            // Any text from check_host, whether a refusal or a resolver failure, fails the
            // request.
            refused = co_await check_host(host, resolve, allow);
          }
          if (refused) {
            // Only a refused Document marks the flag; a refused image or script fails alone and
            // the page loads on.
            if (params.value("resourceType", std::string()) == "Document")
              seen->refused_document = true;
            Json fail = Json::object();
            fail["requestId"] = request_id;
            // AccessDenied makes the request fail as a network error; for the main document that
            // surfaces as errorText from Page.navigate.
            fail["errorReason"] = "AccessDenied";
            co_await pipe->send("Fetch.failRequest", std::move(fail), session);
          } else {
            Json go_on = Json::object();
            go_on["requestId"] = request_id;
            // A continued request still connects through the proxy, which resolves and checks the
            // host again and connects only to the addresses that passed.
            co_await pipe->send("Fetch.continueRequest", std::move(go_on), session);
          }
        });
  }

  asio::awaitable<void> navigate(const std::string& url) {
    Json nav_params = Json::object();
    nav_params["url"] = url;
    const Json nav = co_await pipe_.call("Page.navigate", std::move(nav_params), session_);
    // A non-empty errorText means the navigation failed; if the interception refused the document
    // or the proxy recorded any refused host, the public-address message replaces Chromium's own.
    if (auto err = nav.find("errorText"); err != nav.end() && err->is_string() && !err->empty()) {
      if (seen_->refused_document || !proxy_.refused().empty())
        throw DevToolsError(NOT_PUBLIC_ERROR);
      throw DevToolsError(err->get<std::string>() + " at " + url);
    }
    co_await pipe_.wait_event([](const Json& e) {
      return e.value("method", std::string()) == "Page.domContentEventFired";
    });
  }

  DevToolsPipe& pipe_;
  const PageBrowserOptions& options_;
  const browser::CheckingProxy& proxy_;
  std::shared_ptr<Interception> seen_;
  // Empty until browse attaches; every command after the attach carries it.
  std::string session_;
};

std::string error_text(const std::exception& e) {
  std::string text = e.what();
  // An exception with an empty what() still yields a readable message.
  if (text.empty()) text = "browser failure";
  return text;
}

}  // namespace

boost::asio::awaitable<Json> PageBrowser::browse_page(std::string url, std::int64_t max_chars,
                                                      std::int64_t wait_ms) {
  const std::optional<std::string> request_url = page_request_url(url);
  // A rejected URL returns before any browser or profile is made.
  if (!request_url) co_return failure(NOT_HTTP_ERROR);
  // Declared outside the try blocks so they live through the final close; being destroyed in
  // reverse order, the browser ends before its proxy and then its profile directory go.
  std::unique_ptr<Profile> profile;
  std::unique_ptr<browser::CheckingProxy> proxy;
  std::unique_ptr<DevToolsPipe> pipe;
  try {
    profile = std::make_unique<Profile>();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    proxy = std::make_unique<browser::CheckingProxy>(
        executor, [resolve = options_.resolve, allow = options_.allow](const std::string& host) {
          return checked_addresses(host, resolve, allow);
        });
    browser::LaunchOptions launch;
    launch.executable = options_.chromium;
    launch.profile_dir = profile->dir;
    launch.extra_args = {"--disable-gpu",
                         "--disable-background-networking",
                         "--disable-extensions",
                         "--disable-sync",
                         "--mute-audio",
                         "--hide-scrollbars",
                         "--disable-component-update",
                         "--no-service-autorun"};
    // Every connection goes through this call's proxy, loopback included
    // ("<-loopback>" undoes Chromium's implicit bypass of loopback).
    launch.extra_args.push_back("--proxy-server=" + proxy->proxy_server());
    launch.extra_args.push_back("--proxy-bypass-list=<-loopback>");
    // Chromium will not start sandboxed as root; everywhere else it keeps it.
    if (::geteuid() == 0) launch.extra_args.push_back("--no-sandbox");
    // Any throw while making the profile, the proxy or the browser becomes an "unavailable" result
    // below.
    pipe = DevToolsPipe::launch(executor, launch);
  } catch (const std::exception& e) {
    co_return failure("Headless browser unavailable: " + error_text(e));
  }

  Json result;
  try {
    Session session(*pipe, options_, *proxy);
    bool started = false;
    try {
      // Start failures are reported as the browser being unavailable; browse runs only when start
      // succeeded, and its errors fall to the outer catches as plain error text.
      co_await session.start();
      started = true;
    } catch (const DevToolsError& e) {
      result = failure("Headless browser unavailable: " + error_text(e));
    } catch (const Timeout& e) {
      result = failure("Headless browser unavailable: " + error_text(e));
    }
    if (started) result = co_await session.browse(*request_url, max_chars, wait_ms);
  } catch (const boost::system::system_error& e) {
    // On cancellation the browser is ended before rethrowing, so the caller sees the cancellation
    // while the proxy and profile go with their owners during unwinding.
    if (e.code() == asio::error::operation_aborted) {
      pipe.reset();  // ends the browser at once
      throw;
    }
    result = failure(error_text(e));
  } catch (const std::exception& e) {
    result = failure(error_text(e));
  }
  try {
    // The profile is thrown away, so nothing is lost by not waiting for a
    // tidy exit: the group is ended at once.
    co_await pipe->close(std::chrono::milliseconds{0});
  } catch (const boost::system::system_error& e) {
    // A failed close drops the pipe so the browser still ends; only cancellation is rethrown, and
    // any other close failure leaves result as it was.
    pipe.reset();
    if (e.code() == asio::error::operation_aborted) throw;
  }
  // The proxy is closed only after the browser is gone.
  proxy->close();
  co_return result;
}

}  // namespace selvarin::research
