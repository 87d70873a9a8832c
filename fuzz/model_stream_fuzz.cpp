// The model server's answer to a streamed turn, as the bytes of its body: split
// into lines the way the HTTP client hands them over, framed into events and
// followed to the completed response, whose items and usage the runner then
// reads. A bad stream fails with the runtime's own errors (AgentsError and its
// kinds), which a turn reports; any other exception would end the turn with 500.
// The same bytes are also read as a response answered whole.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/agents/errors.hpp"
#include "platform/agents/usage.hpp"
#include "platform/agents/wire.hpp"
#include "platform/pyfmt/json_parse.hpp"

namespace {

using namespace selvarin::agents;

// The next line without its end ("\n", "\r\n" or a lone "\r"), as
// StreamedResponse::next_line gives it; nullopt at the end of the body.
std::optional<std::string_view> next_line(std::string_view& body) {
  if (body.empty()) return std::nullopt;
  const std::size_t end = body.find_first_of("\r\n");
  if (end == std::string_view::npos) {
    const std::string_view line = body;
    body = {};
    return line;
  }
  const std::string_view line = body.substr(0, end);
  std::size_t skip = end + 1;
  if (body[end] == '\r' && skip < body.size() && body[skip] == '\n') ++skip;
  body.remove_prefix(skip);
  return line;
}

void read_response(const ModelResponse& response) {
  for (const Json& item : response.output) {
    message_text(item);
    replay_item(item);
  }
  Usage::from_response_usage(response.usage);
}

void read_stream(std::string_view body) {
  ResponseAccumulator acc;
  SseParser parser;
  for (;;) {
    const std::optional<std::string_view> line = next_line(body);
    if (acc.complete() || acc.ended()) {
      if (!line) break;
      continue;
    }
    const std::optional<SseEvent> event = line ? parser.feed(*line) : parser.finish();
    if (event) acc.add(*event);
    if (!line) break;
  }
  read_response(acc.take());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    read_stream(body);
  } catch (const AgentsError&) {
  }
  if (auto whole = selvarin::pyfmt::parse_json_bounded<Json>(body)) {
    try {
      if (whole->is_object()) read_response(response_from_object(*whole));
    } catch (const AgentsError&) {
    }
  }
  return 0;
}
