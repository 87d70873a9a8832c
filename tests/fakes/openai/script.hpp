// Scripted turns of the fake OpenAI server, and the Responses events they play.
//
// A turn (JSON) lists output items and options:
//
//   {"items": [{"reasoning": "Need the tool."},
//              {"function_call": {"name": "get_weather", "call_id": "call_A",
//                                 "arguments": "{\"city\":\"Paris\"}"}},
//              {"message": "It is sunny."},
//              {"web_search_call": {"query": "Paris weather"}},
//              {"code_interpreter_call": {"code": "print(2+2)"}},
//              {"item": {"type": "custom_tool_call", ...}}],   // any item, as given
//    "usage": {"input_tokens": 80, "output_tokens": 20, "cached_tokens": 64,
//              "reasoning_tokens": 0},
//    "chunk": 8,           // characters per text or argument delta
//    "delay_ms": 0,        // pause before each event
//    "failed": {"code": "server_error", "message": "..."},   // response.failed
//    "incomplete": "max_output_tokens",                      // response.incomplete
//    "error_event": {"code": "server_error", "message": "..."},  // an `error` event
//    "truncate_after": 5,  // cut the connection after that many events
//    "burst": true,        // write all events at once (for benchmarks)
//    "hold_open": true,    // after the last event, keep the body open until the client goes
//    "line_end": "\r",     // what ends each event-stream line ("\n" by default)
//    "plain": true,        // answer the response as JSON even when a stream was asked for
//    "answer_json": {...}, // answer 200 with this JSON body instead of a response
//    "http": {"status": 429, "headers": {"retry-after": "20"},
//             "error": {"message": "...", "type": "requests", "code": "rate_limit_exceeded"}},
//    "expect": {"instructions": "...", "last_input_type": "function_call_output",
//               "call_id": "call_A", "output": "18 C"}}
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace selvarin::fakes::openai {

using Json = nlohmann::ordered_json;

// One response's events, in order, as the `data:` objects (each has `type`).
struct PlayedResponse {
  std::vector<Json> events;
  // The response as `response.completed` (or the terminal event) carries it.
  Json response;
};

// The events of `turn` as response number `n` answering `request` (the parsed
// request body, whose model, instructions and tools the response echoes).
PlayedResponse play_turn(const Json& turn, const Json& request, int n, std::int64_t created_at);

// The `usage` object of a turn: total = input + output.
Json usage_of(const Json& turn, const Json& request);

// The OpenAI error body {"error":{"message","type","param","code"}}.
Json error_body(const std::string& message, const std::string& type, const Json& param,
                const Json& code);

// A deterministic unit vector of `dimensions` float32 values for a text: words
// shared between texts make their vectors point alike.
std::vector<float> embedding_for(const std::string& model, const std::string& text,
                                 std::size_t dimensions);

std::string base64_floats(const std::vector<float>& values);

}  // namespace selvarin::fakes::openai
