// Request bodies, path and query parameters against the request models of
// every route of the engine's app, bound the way the connection binds them
// before a handler runs; no handler runs. The input's first line is
// "<METHOD> <target>", its second the Content-Type, the rest the body. Every
// failure is a validation error that the 422 body can list; nothing throws.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "engine/api/app.hpp"
#include "platform/http/server_app.hpp"
#include "platform/http/server_params.hpp"
#include "platform/log/log.hpp"

namespace {

namespace bhttp = boost::beast::http;
using namespace selvarin;

std::string_view take_line(std::string_view& input) {
  const std::size_t end = input.find('\n');
  const std::string_view line = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

const http::App& engine_app() {
  static const std::unique_ptr<http::App> app = api::create_app();
  return *app;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_stdout_capture([](std::string_view) {});
  engine_app();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view request_line = take_line(input);
  const std::string_view content_type = take_line(input);
  const std::size_t blank = request_line.find(' ');
  const std::string_view method = request_line.substr(0, blank);
  const std::string_view target =
      blank == std::string_view::npos ? "/" : request_line.substr(blank + 1);

  // Beast refuses to set an unknown method; the parser never yields one.
  const bhttp::verb verb = bhttp::string_to_verb(method);
  if (verb == bhttp::verb::unknown) return 0;
  bhttp::request<bhttp::string_body> msg;
  msg.method(verb);
  msg.target(target.empty() ? std::string_view("/") : target);
  if (!content_type.empty()) msg.set(bhttp::field::content_type, content_type);
  msg.body() = std::string(input);

  http::Request req(msg);
  const http::RouteMatch m = engine_app().match(msg.method(), req.path());
  if (m.route == nullptr) return 0;
  req.set_raw_body(msg.body());
  validate::Errors errors;
  http::bind_parameters(m, req, errors);
  http::bind_body(*m.route, req, msg[bhttp::field::content_type], errors);
  if (!errors.empty()) http::validation_error_body(errors).dump();
  return 0;
}
