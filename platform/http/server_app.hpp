// The application: routes grouped in routers, each route with its request model
// (typed path and query parameters, a JSON body read by a model), the routers'
// dependencies, the cross-origin policy and the start-up and shutdown sequence.
//
//   App app("Selvarin Sidecar", "0.1.0");
//   Router chat = app.include_router("/chat", {verify_token});
//   chat.post("").body<ChatRequest>(parse_chat_request).handle(chat_turn);
//   chat.del("/sessions/{session_id}").handle(clear_session);
//   mt5.post("/positions/{ticket:int}/close").handle(close_position);
//   analysis.get("/news/upcoming").query("hours", ParamType::integer, 48).handle(upcoming);
//
// A request is checked in this order: route (404, 405), the router's
// dependencies (before the body is read), then path, query and body together (one
// 422 listing every error), then the handler. An empty route path is served at the
// router's prefix itself. Routes match in the order they were added.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>

#include "platform/http/server_cors.hpp"
#include "platform/http/server_hosts.hpp"
#include "platform/http/server_params.hpp"
#include "platform/http/server_types.hpp"

namespace selvarin::http {

using Verb = boost::beast::http::verb;

// One request as its handler sees it. It refers to the connection's buffers and
// is valid only while the handler runs.
class Request {
 public:
  using Header = boost::beast::http::request_header<>;

  explicit Request(const Header& header);

  Verb method() const { return header_->method(); }
  std::string_view method_string() const;
  // The request target as received, and its parts before and after "?".
  std::string_view target() const;
  std::string_view path() const { return path_; }
  std::string_view query_string() const { return query_string_; }

  // A header's value, matched without regard to case; empty when absent.
  std::string_view header(std::string_view name) const;
  bool has_header(std::string_view name) const;

  // Declared parameters after conversion: a path parameter is text or an integer;
  // a query parameter its type, its default, or null when it is optional and
  // absent. Asking for an undeclared name throws std::out_of_range.
  const Json& path_param(std::string_view name) const;
  const Json& query(std::string_view name) const;
  // Any query parameter's decoded text, declared or not (the last repeated value
  // wins); nullopt when absent.
  std::optional<std::string> query_text(std::string_view name) const;

  // The raw body bytes (read for every request) and, for a route with a body
  // model, the parsed JSON and the model's result.
  std::string_view raw_body() const { return raw_body_; }
  const Json& json() const { return json_; }
  template <class T>
  const T& body() const {
    return std::any_cast<const T&>(body_);
  }

  // Used by the framework while it binds the request.
  void set_path_param(std::string_view name, Json value);
  void set_query(std::string_view name, Json value);
  void set_raw_body(std::string_view body) { raw_body_ = body; }
  void set_body(Json json, std::any model) {
    json_ = std::move(json);
    body_ = std::move(model);
  }

 private:
  const Header* header_;
  std::string_view path_;
  std::string_view query_string_;
  std::vector<std::pair<std::string_view, Json>> path_params_;
  std::vector<std::pair<std::string_view, Json>> query_;
  std::string_view raw_body_;
  Json json_;
  std::any body_;
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;

// Runs before the body is read; throws HttpError to refuse the request.
using Dependency = std::function<void(const Request&)>;

// Reads the parsed JSON body into the route's model; throws
// validate::ValidationError with locs relative to the body.
using BodyReader = std::function<std::any(const Json&)>;

class WebSocketUpgrade;

// A WebSocket route. Before `upgrade.accept()` it may refuse the upgrade by
// throwing HttpError or by returning: the client then gets that status (403 when
// it just returns) as a plain HTTP answer and no socket is opened.
using WebSocketHandler = std::function<asio::awaitable<void>(Request&, WebSocketUpgrade&)>;

using Lifespan = std::function<asio::awaitable<void>()>;

struct QueryParam {
  std::string name;
  ParamType type = ParamType::text;
  Json default_value;  // null: no default
  bool required = false;
};

struct Route {
  struct Segment {
    std::string text;  // the literal, or the parameter's name
    bool is_param = false;
    ParamType type = ParamType::text;
  };

  Verb method = Verb::get;
  std::string path;
  std::vector<Segment> segments;
  std::vector<QueryParam> query;
  BodyReader body;
  std::shared_ptr<const std::vector<Dependency>> dependencies;
  Handler handler;
  WebSocketHandler websocket;
};

// Declares the request model of one route and its handler.
class RouteBuilder {
 public:
  explicit RouteBuilder(Route& route) : route_(&route) {}

  // An optional query parameter; absent, it takes `default_value` (null: none).
  RouteBuilder& query(std::string name, ParamType type, Json default_value = nullptr);
  RouteBuilder& required_query(std::string name, ParamType type);

  // A JSON body read by `read` into a T, which the handler gets by body<T>().
  template <class T, class Read>
  RouteBuilder& body(Read read) {
    route_->body = [read = std::move(read)](const Json& json) -> std::any { return T(read(json)); };
    return *this;
  }
  // A JSON body taken as it is (any JSON value but null).
  RouteBuilder& json_body();

  RouteBuilder& handle(Handler handler);

 private:
  Route* route_;
};

class App;

// A group of routes under one prefix that share dependencies.
class Router {
 public:
  Router(App& app, std::string prefix, std::shared_ptr<const std::vector<Dependency>> deps)
      : app_(&app), prefix_(std::move(prefix)), deps_(std::move(deps)) {}

  RouteBuilder route(Verb method, std::string_view path);
  RouteBuilder get(std::string_view path) { return route(Verb::get, path); }
  RouteBuilder post(std::string_view path) { return route(Verb::post, path); }
  RouteBuilder put(std::string_view path) { return route(Verb::put, path); }
  RouteBuilder patch(std::string_view path) { return route(Verb::patch, path); }
  RouteBuilder del(std::string_view path) { return route(Verb::delete_, path); }
  void websocket(std::string_view path, WebSocketHandler handler);

  const std::string& prefix() const { return prefix_; }

 private:
  App* app_;
  std::string prefix_;
  std::shared_ptr<const std::vector<Dependency>> deps_;
};

// The outcome of routing a method and path.
struct RouteMatch {
  const Route* route = nullptr;
  // The raw (still percent-encoded) path segments, for binding the parameters;
  // a fixed array, so routing allocates nothing.
  static constexpr std::size_t max_segments = 16;
  std::array<std::string_view, max_segments> segments{};
  std::size_t segment_count = 0;
  // When no route matched: the methods the path has (405 when not empty).
  std::string allow;
};

class App {
 public:
  App(std::string title, std::string version);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::string& title() const { return title_; }
  const std::string& version() const { return version_; }

  void set_cors(CorsPolicy policy) { cors_ = std::move(policy); }
  const std::optional<CorsPolicy>& cors() const { return cors_; }

  // Without a policy every Host is answered.
  void set_hosts(HostPolicy policy) { hosts_ = std::move(policy); }
  const std::optional<HostPolicy>& hosts() const { return hosts_; }

  // The port of the server that runs the application for a program (`serve`),
  // known once it listens; 0 before.
  std::uint16_t listening_port() const { return listening_port_; }
  void set_listening_port(std::uint16_t port) { listening_port_ = port; }

  // Start-up runs once before the first request is accepted; shutdown once after
  // the server has stopped serving.
  void set_lifespan(Lifespan startup, Lifespan shutdown);
  const Lifespan& startup() const { return startup_; }
  const Lifespan& shutdown() const { return shutdown_; }

  Router include_router(std::string prefix, std::vector<Dependency> dependencies = {});

  // Routes on the application itself: no prefix, no dependencies.
  RouteBuilder route(Verb method, std::string_view path);
  RouteBuilder get(std::string_view path) { return route(Verb::get, path); }
  RouteBuilder post(std::string_view path) { return route(Verb::post, path); }
  void websocket(std::string_view path, WebSocketHandler handler);

  // Finds the HTTP route for a raw request path (no query).
  RouteMatch match(Verb method, std::string_view path) const;
  // Finds the WebSocket route for a raw request path.
  RouteMatch match_websocket(std::string_view path) const;

  const std::deque<Route>& routes() const { return routes_; }

 private:
  friend class Router;
  Route& add_route(Verb method, std::string path,
                   std::shared_ptr<const std::vector<Dependency>> deps);

  std::string title_;
  std::string version_;
  std::optional<CorsPolicy> cors_;
  std::optional<HostPolicy> hosts_;
  std::uint16_t listening_port_ = 0;
  Lifespan startup_;
  Lifespan shutdown_;
  std::deque<Route> routes_;
  std::shared_ptr<const std::vector<Dependency>> no_deps_;
};

// Converts the path parameters and query parameters of `match` into `req`,
// appending every failure (locs start with "path" or "query").
void bind_parameters(const RouteMatch& match, Request& req, validate::Errors& errors);

// Parses and reads the body of a route with a body model into `req`, appending
// failures (locs start with "body"). Routes without a model keep only the raw body.
void bind_body(const Route& route, Request& req, std::string_view content_type,
               validate::Errors& errors);

}  // namespace selvarin::http
