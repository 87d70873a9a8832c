/*
 * Turns a scripted turn into the event stream and final response object of a Responses call, and
 * supplies the fixed-rule pieces the fake's other answers need: usage counts, OpenAI error bodies,
 * embeddings and their base64 form. play_turn builds a single-use Player that walks the turn's
 * items in order, appending events with rising sequence numbers and collecting each finished item
 * into the response's output. Every id in the output is built from the response number n and the
 * item's position, so the same n and script give the same ids. Embeddings come from hashing the
 * model and each word into a seeded generator, so equal inputs give equal vectors.
 */
#include "tests/fakes/openai/script.hpp"

#include <cctype>
#include <cmath>
#include <cstring>

namespace selvarin::fakes::openai {
namespace {

// Returns the string at `key`, or `fallback` when `object` is not an object, lacks the key or
// holds a non-string there, so scripts may leave any field out.
std::string text_of(const Json& object, const char* key, const std::string& fallback = {}) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Splits into pieces of `chunk` code points, never inside a UTF-8 sequence.
std::vector<std::string> chunks(const std::string& text, std::size_t chunk) {
  // The length of each code point is read from its lead byte alone. A stray continuation byte
  // counts as one code point, and a cut-off sequence at the end is clamped by append. For example,
  // "héllo" with chunk 2 gives "hé", "ll", "o".
  std::vector<std::string> out;
  // A zero size would never reach the flush below, so it falls back to the same default of 8 that
  // Player uses.
  if (chunk == 0) chunk = 8;
  std::string piece;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    piece.append(text, i, len);
    i += len;
    if (++count == chunk) {
      out.push_back(std::move(piece));
      piece.clear();
      count = 0;
    }
  }
  // Empty text still yields one empty piece, so callers always emit at least one delta event.
  if (!piece.empty() || out.empty()) out.push_back(std::move(piece));
  return out;
}

// Replays one turn script against one request. It holds references to both, so they must outlive
// it; play_turn keeps it to a single expression for that reason. play() may run once only, since
// finish moves the collected events out.
class Player {
 public:
  Player(const Json& turn, const Json& request, int n, std::int64_t created_at)
      : turn_(turn), request_(request), n_(n), created_at_(created_at) {
    // Characters per delta event; value() throws if the script's "chunk" is present but not a
    // number, and zero or negative sizes fall back to 8.
    chunk_ = turn.value("chunk", 8);
    if (chunk_ <= 0) chunk_ = 8;
  }

  // Both opening events carry the same in_progress snapshot. "failed" is checked before
  // "error_event", and either one ends the turn before any item is played, whatever "items" holds.
  PlayedResponse play() {
    Json r = response("in_progress");
    emit("response.created", {{"response", r}});
    emit("response.in_progress", {{"response", r}});
    if (turn_.contains("failed")) {
      const Json& f = turn_["failed"];
      Json failed = response("failed");
      failed["error"] =
          Json{{"code", text_of(f, "code", "server_error")},
               {"message", text_of(f, "message", "The model failed to generate a response.")}};
      emit("response.failed", {{"response", failed}});
      return finish(std::move(failed));
    }
    if (turn_.contains("error_event")) {
      const Json& e = turn_["error_event"];
      emit("error", {{"code", text_of(e, "code", "server_error")},
                     {"message", text_of(e, "message", "Something went wrong")},
                     {"param", nullptr}});
      // Unlike the "failed" path, no response.failed event is sent and the returned response
      // carries no error field; the stream ends on the bare "error" event.
      return finish(response("failed"));
    }
    const Json items = turn_.contains("items") ? turn_["items"] : Json::array();
    // An item's output_index is its position in the script's array, including positions of items
    // that play nothing.
    for (std::size_t i = 0; i < items.size(); ++i) play_item(items[i], static_cast<int>(i));

    // Any "incomplete" value marks the turn incomplete and is copied as the reason; completed_at
    // is set only on the completed path, one second after created_at.
    Json done = response(turn_.contains("incomplete") ? "incomplete" : "completed");
    done["output"] = output_;
    done["usage"] = usage_of(turn_, request_);
    if (turn_.contains("incomplete")) {
      done["incomplete_details"] = Json{{"reason", turn_["incomplete"]}};
      emit("response.incomplete", {{"response", done}});
    } else {
      done["completed_at"] = created_at_ + 1;
      emit("response.completed", {{"response", done}});
    }
    return finish(std::move(done));
  }

 private:
  // Moves the events out, leaving events_ empty, which is why a Player is single-use.
  PlayedResponse finish(Json response) {
    return PlayedResponse{std::move(events_), std::move(response)};
  }

  void emit(const char* type, Json fields) {
    // ordered_json keeps insertion order, so every serialized event starts with type and
    // sequence_number, followed by the caller's fields.
    Json event = Json{{"type", type}, {"sequence_number", seq_++}};
    for (auto& [key, value] : fields.items()) event[key] = std::move(value);
    events_.push_back(std::move(event));
  }

  // Builds a snapshot of the response with the given status. It echoes instructions, model
  // (default "gpt-4.1"), previous_response_id, store (default true) and tools from the request,
  // and fixes every other field. Example: n 3 gives id "resp_3".
  Json response(const char* status) const {
    return Json{{"id", "resp_" + std::to_string(n_)},
                {"object", "response"},
                {"created_at", created_at_},
                {"status", status},
                {"completed_at", nullptr},
                {"error", nullptr},
                {"incomplete_details", nullptr},
                {"instructions",
                 request_.contains("instructions") ? request_["instructions"] : Json(nullptr)},
                {"max_output_tokens", nullptr},
                {"model", request_.value("model", "gpt-4.1")},
                {"output", Json::array()},
                {"parallel_tool_calls", true},
                {"previous_response_id", request_.contains("previous_response_id")
                                             ? request_["previous_response_id"]
                                             : Json(nullptr)},
                {"reasoning", Json{{"effort", nullptr}, {"summary", nullptr}}},
                {"store", request_.value("store", true)},
                {"temperature", 1.0},
                {"text", Json{{"format", Json{{"type", "text"}}}}},
                {"tool_choice", "auto"},
                {"tools", request_.contains("tools") ? request_["tools"] : Json::array()},
                {"top_p", 1.0},
                {"truncation", "disabled"},
                {"usage", nullptr},
                {"user", nullptr},
                {"metadata", Json::object()}};
  }

  // With n 3 and index 0, the prefix "msg" gives "msg_3_0"; ids are unique within one response and
  // across responses with different n.
  std::string item_id(const char* prefix, int index) const {
    return std::string(prefix) + "_" + std::to_string(n_) + "_" + std::to_string(index);
  }

  // The first key present wins, in the order tested. A script item with none of these keys emits
  // nothing, leaving a gap in the output indices. "message" and "reasoning" must hold strings, or
  // get<std::string> throws.
  void play_item(const Json& script, int index) {
    if (script.contains("message")) {
      play_message(script["message"].get<std::string>(), index);
    } else if (script.contains("function_call")) {
      play_function_call(script["function_call"], index);
    } else if (script.contains("reasoning")) {
      play_reasoning(script["reasoning"].get<std::string>(), index);
    } else if (script.contains("web_search_call")) {
      play_web_search(script["web_search_call"], index);
    } else if (script.contains("code_interpreter_call")) {
      play_code_interpreter(script["code_interpreter_call"], index);
    } else if (script.contains("item")) {
      // Any other output item, added and done as given.
      emit("response.output_item.added", {{"output_index", index}, {"item", script["item"]}});
      done_item(index, script["item"]);
    }
  }

  // Emits the sequence a streamed message goes through: item added empty, an empty content part
  // added, one text delta per chunk, text done, the filled part done, then the item done. Joined
  // together, the deltas equal the text.
  void play_message(const std::string& text, int index) {
    const std::string id = item_id("msg", index);
    emit("response.output_item.added", {{"output_index", index},
                                        {"item", Json{{"id", id},
                                                      {"type", "message"},
                                                      {"status", "in_progress"},
                                                      {"content", Json::array()},
                                                      {"role", "assistant"}}}});
    // The added part carries an empty text; a copy with the full text is reused below for the
    // part-done event and the finished item, so the three agree.
    Json empty_part = Json{{"type", "output_text"},
                           {"annotations", Json::array()},
                           {"logprobs", Json::array()},
                           {"text", ""}};
    emit("response.content_part.added",
         {{"item_id", id}, {"output_index", index}, {"content_index", 0}, {"part", empty_part}});
    for (const std::string& piece : chunks(text, static_cast<std::size_t>(chunk_))) {
      emit("response.output_text.delta", {{"item_id", id},
                                          {"output_index", index},
                                          {"content_index", 0},
                                          {"delta", piece},
                                          {"logprobs", Json::array()},
                                          {"obfuscation", "q3Zr"}});
    }
    emit("response.output_text.done", {{"item_id", id},
                                       {"output_index", index},
                                       {"content_index", 0},
                                       {"text", text},
                                       {"logprobs", Json::array()}});
    Json part = empty_part;
    part["text"] = text;
    emit("response.content_part.done",
         {{"item_id", id}, {"output_index", index}, {"content_index", 0}, {"part", part}});
    done_item(index, Json{{"id", id},
                          {"type", "message"},
                          {"status", "completed"},
                          {"content", Json::array({part})},
                          {"role", "assistant"}});
  }

  // Any missing field gets a default: call_id "call_<n>_<index>", name "tool", arguments "{}".
  // Arguments are streamed in chunks as given and are never checked to be valid JSON.
  void play_function_call(const Json& script, int index) {
    const std::string id = item_id("fc", index);
    const std::string call_id = text_of(script, "call_id", item_id("call", index));
    const std::string name = text_of(script, "name", "tool");
    const std::string arguments = text_of(script, "arguments", "{}");
    emit("response.output_item.added", {{"output_index", index},
                                        {"item", Json{{"id", id},
                                                      {"type", "function_call"},
                                                      {"status", "in_progress"},
                                                      {"arguments", ""},
                                                      {"call_id", call_id},
                                                      {"name", name}}}});
    for (const std::string& piece : chunks(arguments, static_cast<std::size_t>(chunk_))) {
      emit("response.function_call_arguments.delta",
           {{"item_id", id}, {"output_index", index}, {"delta", piece}});
    }
    emit("response.function_call_arguments.done",
         {{"item_id", id}, {"output_index", index}, {"name", name}, {"arguments", arguments}});
    done_item(index, Json{{"id", id},
                          {"type", "function_call"},
                          {"status", "completed"},
                          {"arguments", arguments},
                          {"call_id", call_id},
                          {"name", name}});
  }

  // Reasoning is played only as one summary part at index 0; the summary text is chunked like
  // message text.
  void play_reasoning(const std::string& summary, int index) {
    const std::string id = item_id("rs", index);
    emit("response.output_item.added",
         {{"output_index", index},
          {"item", Json{{"id", id}, {"type", "reasoning"}, {"summary", Json::array()}}}});
    emit("response.reasoning_summary_part.added",
         {{"item_id", id},
          {"output_index", index},
          {"summary_index", 0},
          {"part", Json{{"type", "summary_text"}, {"text", ""}}}});
    for (const std::string& piece : chunks(summary, static_cast<std::size_t>(chunk_))) {
      emit("response.reasoning_summary_text.delta",
           {{"item_id", id}, {"output_index", index}, {"summary_index", 0}, {"delta", piece}});
    }
    emit("response.reasoning_summary_text.done",
         {{"item_id", id}, {"output_index", index}, {"summary_index", 0}, {"text", summary}});
    const Json part = Json{{"type", "summary_text"}, {"text", summary}};
    emit("response.reasoning_summary_part.done",
         {{"item_id", id}, {"output_index", index}, {"summary_index", 0}, {"part", part}});
    done_item(index, Json{{"id", id}, {"type", "reasoning"}, {"summary", Json::array({part})}});
  }

  // Plays the three status events with no streamed content; only the finished item carries the
  // action, with the script's query or an empty string.
  void play_web_search(const Json& script, int index) {
    const std::string id = item_id("ws", index);
    emit("response.output_item.added",
         {{"output_index", index},
          {"item", Json{{"id", id}, {"type", "web_search_call"}, {"status", "in_progress"}}}});
    for (const char* step :
         {"response.web_search_call.in_progress", "response.web_search_call.searching",
          "response.web_search_call.completed"}) {
      emit(step, {{"output_index", index}, {"item_id", id}});
    }
    done_item(index,
              Json{{"id", id},
                   {"type", "web_search_call"},
                   {"status", "completed"},
                   {"action", Json{{"type", "search"}, {"query", text_of(script, "query")}}}});
  }

  // Every code interpreter item in one response shares the container id "cntr_<n>"; the code is
  // streamed in chunks, and outputs stay null on both the added and finished items.
  void play_code_interpreter(const Json& script, int index) {
    const std::string id = item_id("ci", index);
    const std::string container = "cntr_" + std::to_string(n_);
    const std::string code = text_of(script, "code");
    emit("response.output_item.added", {{"output_index", index},
                                        {"item", Json{{"id", id},
                                                      {"type", "code_interpreter_call"},
                                                      {"status", "in_progress"},
                                                      {"container_id", container},
                                                      {"code", ""},
                                                      {"outputs", nullptr}}}});
    emit("response.code_interpreter_call.in_progress", {{"output_index", index}, {"item_id", id}});
    for (const std::string& piece : chunks(code, static_cast<std::size_t>(chunk_))) {
      emit("response.code_interpreter_call_code.delta",
           {{"output_index", index}, {"item_id", id}, {"delta", piece}});
    }
    emit("response.code_interpreter_call_code.done",
         {{"output_index", index}, {"item_id", id}, {"code", code}});
    emit("response.code_interpreter_call.interpreting", {{"output_index", index}, {"item_id", id}});
    emit("response.code_interpreter_call.completed", {{"output_index", index}, {"item_id", id}});
    done_item(index, Json{{"id", id},
                          {"type", "code_interpreter_call"},
                          {"status", "completed"},
                          {"container_id", container},
                          {"code", code},
                          {"outputs", nullptr}});
  }

  // The item is copied into output_ before it is moved into the event, so the final response lists
  // items in the order they finished, which is script order.
  void done_item(int index, Json item) {
    output_.push_back(item);
    emit("response.output_item.done", {{"output_index", index}, {"item", std::move(item)}});
  }

  // References, not copies: the turn and request belong to play_turn's caller.
  const Json& turn_;
  const Json& request_;
  int n_;
  std::int64_t created_at_;
  int chunk_ = 8;
  // Counts from 0 for each response, one step per emitted event.
  int seq_ = 0;
  std::vector<Json> events_;
  Json output_ = Json::array();
};

// Hashes byte by byte, xoring each byte in and then multiplying. The seed parameter lets
// embedding_for chain the model's hash into each word's hash, so one word gives different vectors
// under different models.
std::uint64_t fnv1a(std::string_view text, std::uint64_t seed = 1469598103934665603ull) {
  std::uint64_t h = seed;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

PlayedResponse play_turn(const Json& turn, const Json& request, int n, std::int64_t created_at) {
  return Player(turn, request, n, created_at).play();
}

// A turn's "usage" overrides any count. Without it, input tokens are estimated as a quarter of the
// request's serialized length plus one, for example 39 characters give 10, and output tokens
// default to 8, so the total is 18. Cache write tokens are always 0.
Json usage_of(const Json& turn, const Json& request) {
  const Json u = turn.contains("usage") ? turn["usage"] : Json::object();
  const std::int64_t input =
      u.value("input_tokens", static_cast<std::int64_t>(request.dump().size() / 4 + 1));
  const std::int64_t output = u.value("output_tokens", static_cast<std::int64_t>(8));
  return Json{{"input_tokens", input},
              {"input_tokens_details",
               Json{{"cached_tokens", u.value("cached_tokens", 0)}, {"cache_write_tokens", 0}}},
              {"output_tokens", output},
              {"output_tokens_details", Json{{"reasoning_tokens", u.value("reasoning_tokens", 0)}}},
              {"total_tokens", input + output}};
}

// param and code are Json so a caller can pass null for either, as OpenAI's error bodies do.
Json error_body(const std::string& message, const std::string& type, const Json& param,
                const Json& code) {
  return Json{
      {"error", Json{{"message", message}, {"type", type}, {"param", param}, {"code", code}}}};
}

// Treats the text as a bag of lower-cased alphanumeric words, so "Hello, world" and "world hello"
// give the same vector and a repeated word counts twice. Each word drives its own seeded generator
// and the per-word vectors are summed, then scaled to unit length.
std::vector<float> embedding_for(const std::string& model, const std::string& text,
                                 std::size_t dimensions) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  // Text without any alphanumeric word, including empty text, is hashed whole as a single word, so
  // it still gets a vector.
  if (words.empty()) words.push_back(text);

  std::vector<double> sum(dimensions, 0.0);
  for (const std::string& w : words) {
    // Or-ing in 1 keeps the state nonzero, because the xorshift steps map an all-zero state to
    // zero forever.
    std::uint64_t state = fnv1a(w, fnv1a(model)) | 1u;
    for (std::size_t i = 0; i < dimensions; ++i) {
      // xorshift64*: cheap, and the same on every machine.
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      const std::uint64_t r = state * 2685821657736338717ull;
      // The top 53 bits over 2^53 give a value in [0, 1), mapped to [-1, 1).
      sum[i] += static_cast<double>(r >> 11) / static_cast<double>(1ull << 53) * 2.0 - 1.0;
    }
  }
  double norm = 0.0;
  for (double v : sum) norm += v * v;
  norm = std::sqrt(norm);
  std::vector<float> out(dimensions);
  for (std::size_t i = 0; i < dimensions; ++i)
    out[i] = static_cast<float>(norm > 0 ? sum[i] / norm : 0.0);
  return out;
}

// Encodes each float's 4 bytes least significant first, then runs standard base64 with "=" padding
// over the whole byte string. Example: one float is 4 bytes, one full group of 3 and one lone
// byte, so 8 characters ending in "==".
std::string base64_floats(const std::vector<float>& values) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes(values.size() * 4, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &values[i], 4);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  std::string out;
  // Each 3-byte group, including a padded last one, becomes 4 characters: 4 bytes reserve (4 + 2)
  // / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t a = static_cast<unsigned char>(bytes[i]);
    const std::uint32_t b = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const std::uint32_t c = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    const std::uint32_t triple = (a << 16) | (b << 8) | c;
    out.push_back(kAlphabet[(triple >> 18) & 63]);
    out.push_back(kAlphabet[(triple >> 12) & 63]);
    // Missing bytes in the last group are read as zero for the bits that remain, and their
    // character positions become "=".
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(triple >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[triple & 63] : '=');
  }
  return out;
}

}  // namespace selvarin::fakes::openai
