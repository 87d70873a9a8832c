/*
 * Builds the values handlers return. Every JSON output goes through dump_compact, which writes
 * with no indentation and replaces invalid UTF-8 instead of throwing. An HttpError's what() text
 * is its detail as plain text when that is a string, else compact JSON. Each Response factory sets
 * only the fields its kind needs.
 */
#include "platform/http/server_types.hpp"

namespace selvarin::http {

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

std::string describe(const Json& detail) {
  return detail.is_string() ? detail.get<std::string>() : dump_compact(detail);
}

}  // namespace

HttpError::HttpError(unsigned status, Json detail)
    : std::runtime_error(describe(detail)), status_(status), detail_(std::move(detail)) {}

Response Response::json(const Json& value, unsigned status) {
  Response r;
  r.status = status;
  r.body = dump_compact(value);
  return r;
}

Response Response::text(std::string body, unsigned status, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Response Response::error(unsigned status, const Json& detail) {
  Json body = Json::object();
  body["detail"] = detail;
  // Going through json leaves content_type empty, which means application/json.
  return json(body, status);
}

Response Response::sse(SseProducer producer) {
  Response r;
  r.stream = std::move(producer);
  return r;
}

}  // namespace selvarin::http
