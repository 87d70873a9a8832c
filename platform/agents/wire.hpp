// The Responses API wire format: server-sent-event framing, the accumulation of
// one streamed response, and the input items we send.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/agents/usage.hpp"

namespace selvarin::agents {

using Json = nlohmann::ordered_json;

struct SseEvent {
  std::string event;  // the `event:` field; empty when absent
  std::string data;   // `data:` lines joined with "\n"
};

// The most data one event may carry: as much as the HTTP client takes in one
// body or one line.
inline constexpr std::size_t kMaxEventBytes = 32 * 1024 * 1024;

// Splits a body into events, one line at a time (the line without its end).
// Lines starting with ":" are comments; a blank line ends an event.
class SseParser {
 public:
  explicit SseParser(std::size_t max_event_bytes = kMaxEventBytes)
      : max_event_bytes_(max_event_bytes) {}

  // The event a blank line completes, if any. Throws ResponseError when the
  // event's data would grow past the cap: a stream that never ends its event
  // would otherwise take all memory.
  std::optional<SseEvent> feed(std::string_view line);
  // At the end of the body: an event that had no blank line after it.
  std::optional<SseEvent> finish();

 private:
  SseEvent pending_;
  bool has_data_ = false;
  std::size_t max_event_bytes_;
};

// A completed model response: its output items in output order and its usage.
struct ModelResponse {
  std::string id;
  Json output = Json::array();
  Json usage;  // as sent; null when the response had none
};

// Follows the events of one streamed response. The output comes from
// `response.completed` (or, when that lists none, from the `output_item.done`
// items). A failed or incomplete response, an `error` event and any event with
// a truthy top-level `error` throw ResponseError / ApiError carrying OpenAI's
// message.
class ResponseAccumulator {
 public:
  // Takes one event; true once the response is complete.
  bool add(const SseEvent& event);
  bool complete() const { return complete_; }
  bool ended() const { return ended_; }  // a [DONE] line was seen
  // The completed response; throws ResponseError when the stream ended before
  // `response.completed`.
  ModelResponse take();

  std::size_t events_seen() const { return events_; }

 private:
  friend ModelResponse response_from_object(const Json& response);
  void add_parsed(const Json& data);

  ModelResponse response_;
  // The `response.created` event, read only if the completed response names
  // no id of its own.
  std::string created_;
  Json done_items_ = Json::array();
  bool complete_ = false;
  bool ended_ = false;
  std::size_t events_ = 0;
};

// A response object answered whole (not streamed), by the rules of a stream's
// terminal event: status "failed" or "incomplete", or a truthy `error`, throw
// ResponseError with OpenAI's message; otherwise its output and usage.
ModelResponse response_from_object(const Json& response);

// The longest tool output sent and stored, in bytes.
inline constexpr std::size_t kMaxToolOutputBytes = 512 * 1024;

// `output` when it fits in `limit` bytes; else its start, cut between
// characters, and a last line saying how many characters were cut, `limit`
// bytes in all.
std::string cut_tool_output(std::string output, std::size_t limit = kMaxToolOutputBytes);

// Input items.
Json user_input_item(std::string text);
Json function_call_output_item(const std::string& call_id, const std::string& output);
// A model output item replayed as input: as received, a null `status` dropped.
Json replay_item(const Json& output_item);

// The text of a message item: its output_text parts joined; a refusal's text
// when it has no output text.
std::string message_text(const Json& message);

}  // namespace selvarin::agents
