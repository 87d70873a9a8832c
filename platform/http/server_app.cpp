/*
 * Holds the route table and the request view that handlers read. App and its Routers register
 * routes; a Router adds its prefix and shares one dependency list across its routes, and each path
 * pattern is parsed once into literal and parameter segments. A request path is split the same way
 * and compared segment by segment in registration order, and WebSocket routes are kept apart from
 * ordinary ones. After a match, bind_parameters and bind_body convert path segments, query values
 * and the JSON body into values stored on the Request. Conversion problems are added to an error
 * list rather than thrown.
 */
#include "platform/http/server_app.hpp"

#include <algorithm>
#include <stdexcept>

namespace selvarin::http {

namespace {

// Splits a path that starts with "/" into its segments: "/a/b" -> a, b;
// "/" -> one empty segment. False when there are too many.
bool split_path(std::string_view path, std::array<std::string_view, RouteMatch::max_segments>& out,
                std::size_t& count) {
  count = 0;
  // A pattern or request path not starting with "/" is refused here.
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  for (;;) {
    // The capacity check comes before each segment is stored, so a path with one segment too many
    // fails instead of writing past the array.
    if (count == out.size()) return false;
    const std::size_t slash = path.find('/');
    // substr with npos takes the rest of the path, so "/a/" gives "a" and an empty last segment,
    // and "//" gives two empty segments.
    out[count++] = path.substr(0, slash);
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::vector<Route::Segment> parse_pattern(std::string_view path) {
  std::array<std::string_view, RouteMatch::max_segments> parts{};
  std::size_t count = 0;
  if (!split_path(path, parts, count))
    throw std::invalid_argument("route path must start with / and have at most 16 segments: " +
                                std::string(path));
  std::vector<Route::Segment> segments;
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view part = parts[i];
    Route::Segment seg;
    // "{id:int}" gives parameter "id" of type integer, and "{name}" keeps the Segment's default
    // type. "{}" is a parameter with an empty name, and "{x:float}" throws.
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      part = part.substr(1, part.size() - 2);
      seg.is_param = true;
      const std::size_t colon = part.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view type = part.substr(colon + 1);
        if (type == "int")
          seg.type = ParamType::integer;
        else if (type != "str")
          throw std::invalid_argument("unknown path parameter type: " + std::string(type));
        part = part.substr(0, colon);
      }
    }
    seg.text = std::string(part);
    segments.push_back(std::move(seg));
  }
  return segments;
}

bool segment_equals(std::string_view raw, const std::string& literal) {
  // Without a '%' the raw text is compared as is; otherwise it is decoded first, so "a%20b"
  // matches the literal "a b".
  if (raw.find('%') == std::string_view::npos) return raw == literal;
  return percent_decode(raw, false) == literal;
}

bool path_matches(const Route& route, const RouteMatch& m) {
  // Equal segment counts are required, so "/a/" never matches a pattern "/a".
  if (route.segments.size() != m.segment_count) return false;
  for (std::size_t i = 0; i < m.segment_count; ++i) {
    const auto& seg = route.segments[i];
    if (seg.is_param) {
      // A parameter needs text, so "/items/" cannot match "/items/{id}".
      if (m.segments[i].empty()) return false;
    } else if (!segment_equals(m.segments[i], seg.text)) {
      return false;
    }
  }
  return true;
}

// Linear search; a name the route never declared throws out_of_range, such as "query parameter not
// declared: q".
const Json& find_named(const std::vector<std::pair<std::string_view, Json>>& items,
                       std::string_view name, const char* what) {
  for (const auto& [key, value] : items) {
    if (key == name) return value;
  }
  throw std::out_of_range(std::string(what) + " not declared: " + std::string(name));
}

// An existing name is overwritten, otherwise appended. Only a view of the name is stored, so the
// name's characters must outlive the Request.
void set_named(std::vector<std::pair<std::string_view, Json>>& items, std::string_view name,
               Json value) {
  for (auto& [key, v] : items) {
    if (key == name) {
      v = std::move(value);
      return;
    }
  }
  items.emplace_back(name, std::move(value));
}

}  // namespace

// The header is kept by pointer, and path and query are views into its target, so the Header must
// outlive the Request. "/a?x=1" gives path "/a" and query "x=1"; with no '?' the whole target is
// the path.
Request::Request(const Header& header) : header_(&header) {
  const std::string_view target = header_->target();
  const std::size_t q = target.find('?');
  path_ = target.substr(0, q);
  if (q != std::string_view::npos) query_string_ = target.substr(q + 1);
}

std::string_view Request::method_string() const {
  return header_->method_string();
}

std::string_view Request::target() const {
  return header_->target();
}

std::string_view Request::header(std::string_view name) const {
  auto it = header_->find(name);
  // A missing header gives an empty view, the same as an empty value; has_header tells the two
  // apart.
  if (it == header_->end()) return {};
  return it->value();
}

bool Request::has_header(std::string_view name) const {
  return header_->find(name) != header_->end();
}

const Json& Request::path_param(std::string_view name) const {
  return find_named(path_params_, name, "path parameter");
}

const Json& Request::query(std::string_view name) const {
  return find_named(query_, name, "query parameter");
}

// Parses the raw query string again on each call and does not read the values bound from the
// route's declared parameters.
std::optional<std::string> Request::query_text(std::string_view name) const {
  const QueryPairs pairs = parse_query(query_string_);
  if (const std::string* value = find_query_value(pairs, name)) return *value;
  return std::nullopt;
}

void Request::set_path_param(std::string_view name, Json value) {
  set_named(path_params_, name, std::move(value));
}

void Request::set_query(std::string_view name, Json value) {
  set_named(query_, name, std::move(value));
}

RouteBuilder& RouteBuilder::query(std::string name, ParamType type, Json default_value) {
  route_->query.push_back(QueryParam{std::move(name), type, std::move(default_value), false});
  return *this;
}

RouteBuilder& RouteBuilder::required_query(std::string name, ParamType type) {
  // A required parameter stores null as its default; bind_parameters reports it as missing instead
  // of using that default.
  route_->query.push_back(QueryParam{std::move(name), type, nullptr, true});
  return *this;
}

RouteBuilder& RouteBuilder::json_body() {
  // The parsed JSON itself is kept as the body model.
  route_->body = [](const Json& json) -> std::any { return json; };
  return *this;
}

RouteBuilder& RouteBuilder::handle(Handler handler) {
  route_->handler = std::move(handler);
  return *this;
}

RouteBuilder Router::route(Verb method, std::string_view path) {
  // The prefix is joined as written: "/api" and "/items" give "/api/items".
  return RouteBuilder(app_->add_route(method, prefix_ + std::string(path), deps_));
}

void Router::websocket(std::string_view path, WebSocketHandler handler) {
  // WebSocket routes are stored as GET with a handler set; match skips them and match_websocket
  // considers only them.
  Route& r = app_->add_route(Verb::get, prefix_ + std::string(path), deps_);
  r.websocket = std::move(handler);
}

App::App(std::string title, std::string version)
    : title_(std::move(title)),
      version_(std::move(version)),
      no_deps_(std::make_shared<const std::vector<Dependency>>()) {}

void App::set_lifespan(Lifespan startup, Lifespan shutdown) {
  startup_ = std::move(startup);
  shutdown_ = std::move(shutdown);
}

Router App::include_router(std::string prefix, std::vector<Dependency> dependencies) {
  return Router(*this, std::move(prefix),
                std::make_shared<const std::vector<Dependency>>(std::move(dependencies)));
}

RouteBuilder App::route(Verb method, std::string_view path) {
  return RouteBuilder(add_route(method, std::string(path), no_deps_));
}

void App::websocket(std::string_view path, WebSocketHandler handler) {
  Route& r = add_route(Verb::get, std::string(path), no_deps_);
  r.websocket = std::move(handler);
}

Route& App::add_route(Verb method, std::string path,
                      std::shared_ptr<const std::vector<Dependency>> deps) {
  // An empty path is treated as the root, so App::route with "" registers "/".
  if (path.empty()) path = "/";
  Route& r = routes_.emplace_back();
  r.method = method;
  r.segments = parse_pattern(path);
  r.path = std::move(path);
  r.dependencies = std::move(deps);
  return r;
}

RouteMatch App::match(Verb method, std::string_view path) const {
  RouteMatch m;
  // A path that splits badly yields no route and an empty allow list.
  if (!split_path(path, m.segments, m.segment_count)) return m;
  std::vector<Verb> allowed;
  for (const Route& r : routes_) {
    if (r.websocket || !path_matches(r, m)) continue;
    // The first route registered with this path and method wins.
    if (r.method == method) {
      m.route = &r;
      return m;
    }
    // Each method is listed once, in registration order. If GET and POST are registered for
    // "/items", a DELETE there gives no route and allow "GET, POST".
    if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end())
      allowed.push_back(r.method);
  }
  for (Verb v : allowed) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += boost::beast::http::to_string(v);
  }
  return m;
}

RouteMatch App::match_websocket(std::string_view path) const {
  RouteMatch m;
  if (!split_path(path, m.segments, m.segment_count)) return m;
  for (const Route& r : routes_) {
    if (r.websocket && path_matches(r, m)) {
      m.route = &r;
      return m;
    }
  }
  return m;
}

// match.route must be set; segment i of the match lines up with segment i of the route.
void bind_parameters(const RouteMatch& match, Request& req, validate::Errors& errors) {
  const Route& route = *match.route;
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const auto& seg = route.segments[i];
    if (!seg.is_param) continue;
    // Parameters are decoded before conversion; a value is stored only when convert_param returns
    // one.
    const std::string text = percent_decode(match.segments[i], false);
    if (auto value = convert_param(text, seg.type, "path", seg.text, errors))
      req.set_path_param(seg.text, std::move(*value));
  }
  // The query string is parsed only when the route declares query parameters.
  if (route.query.empty()) return;
  const QueryPairs pairs = parse_query(req.query_string());
  for (const auto& param : route.query) {
    const std::string* text = find_query_value(pairs, param.name);
    // A missing required parameter adds a "missing" error at ["query", name]; a missing optional
    // one gets its declared default.
    if (text == nullptr) {
      if (param.required) {
        errors.push_back(
            validate::Error{"missing", Json::array({"query", param.name}), "Field required"});
      } else {
        req.set_query(param.name, param.default_value);
      }
      continue;
    }
    if (auto value = convert_param(*text, param.type, "query", param.name, errors))
      req.set_query(param.name, std::move(*value));
  }
}

void bind_body(const Route& route, Request& req, std::string_view content_type,
               validate::Errors& errors) {
  if (!route.body) return;
  std::optional<Json> json = parse_json_body(req.raw_body(), content_type, errors);
  // parse_json_body records its own problems in errors and returns nothing in that case.
  if (!json) return;
  try {
    std::any model = route.body(*json);
    req.set_body(std::move(*json), std::move(model));
  } catch (const validate::ValidationError& e) {
    // Validation errors from the model are prefixed with "body" and appended; any other exception
    // leaves this function.
    validate::Errors found = e.errors();
    prefix_locs(found, "body");
    errors.insert(errors.end(), std::make_move_iterator(found.begin()),
                  std::make_move_iterator(found.end()));
  }
}

}  // namespace selvarin::http
