/*
 * Runs a local HTTP server that imitates parts of the OpenAI API for tests. FakeOpenAI owns a
 * shared State whose accept loop spawns one coroutine per connection; each coroutine reads
 * requests in turn and answers them through respond. Paths under /_fake/ control the fake (queue
 * turns, schedule failures, reset, list requests and failures) and are not recorded. Every other
 * request is recorded, checked for a /v1 path and a Bearer key, and routed to responses,
 * compaction, models or embeddings. Turns come from the picker, the queue or the fallback, and
 * completed responses are stored by id for previous_response_id chaining.
 */
#include "tests/fakes/openai/fake_openai.hpp"

#include <chrono>
#include <deque>
#include <list>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "platform/pyfmt/json_parse.hpp"
#include "tests/fakes/openai/script.hpp"

namespace selvarin::fakes::openai {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations yield an (error, result) tuple instead of throwing, so each caller checks the
// error itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Only ASCII letters change; respond stores header names this way, so header() can compare
// exactly.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string dump(const Json& j) {
  // Compact output, with invalid UTF-8 replaced rather than throwing.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const char* reason_of(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      // Any status not listed gets the generic phrase 'Status'.
      return "Status";
  }
}

std::string default_error_type(unsigned status) {
  // 429 gives 'requests', any 5xx 'server_error', everything else 'invalid_request_error'; for
  // example, 404 gives the last.
  if (status == 429) return "requests";
  if (status >= 500) return "server_error";
  return "invalid_request_error";
}

// The input as a list of items: a text input is one user message.
Json input_items(const Json& body) {
  // A missing input, or one that is neither string nor array, gives an empty list.
  if (!body.contains("input")) return Json::array();
  const Json& input = body["input"];
  if (input.is_string()) return Json::array({Json{{"role", "user"}, {"content", input}}});
  return input.is_array() ? input : Json::array();
}

std::string text_of_content(const Json& content) {
  // A string is returned whole; an array contributes the text of its parts that have one, so
  // [{text:"a"},{image},{text:"b"}] gives "ab".
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const Json& part : content)
      if (part.is_object() && part.contains("text") && part["text"].is_string())
        out += part["text"].get<std::string>();
  }
  return out;
}

// The first object node of a strict schema that breaks strict mode's rules.
std::optional<std::string> strict_schema_problem(const Json& schema) {
  if (!schema.is_object()) return std::nullopt;
  // A node counts as an object schema if its type is object or it has properties.
  const bool is_object = schema.value("type", Json()) == "object" || schema.contains("properties");
  if (is_object) {
    // A missing additionalProperties counts as true, so it has to be written and be false.
    if (schema.value("additionalProperties", Json(true)) != Json(false))
      return "'additionalProperties' is required to be supplied and to be false.";
    const Json props = schema.value("properties", Json::object());
    const Json required = schema.value("required", Json::array());
    // Every property key must appear in required; properties {a, b} with required ["a"] fails with
    // "Missing 'b'".
    for (const auto& [key, _] : props.items()) {
      bool found = false;
      for (const Json& r : required) found = found || r == key;
      if (!found)
        return "'required' is required to be supplied and to be an array including every key "
               "in properties. Missing '" +
               key + "'.";
    }
    // The properties' own schemas are checked only after this node passes, so the outermost
    // problem is reported first.
    for (const auto& [_, sub] : props.items())
      if (auto p = strict_schema_problem(sub)) return p;
  }
  for (const char* key : {"items", "anyOf", "$defs", "definitions"}) {
    if (!schema.contains(key)) continue;
    const Json& sub = schema[key];
    // items() walks an array's elements or an object's values, so both an anyOf list and a $defs
    // map are checked member by member.
    if (sub.is_array() || sub.is_object()) {
      for (const auto& [_, s] : sub.items())
        if (auto p = strict_schema_problem(s)) return p;
    }
    // An items value that is a single schema object is also checked as a schema itself, beyond the
    // member walk above.
    if (key == std::string_view("items"))
      if (auto p = strict_schema_problem(sub)) return p;
  }
  return std::nullopt;
}

Json default_models() {
  // The list in place at construction and again after reset; set_models replaces it.
  return Json::array({Json{{"id", "gpt-4.1"}, {"owned_by", "openai"}},
                      Json{{"id", "gpt-4.1-mini"}, {"owned_by", "openai"}},
                      Json{{"id", "gpt-4o"}, {"owned_by", "system"}},
                      Json{{"id", "o4-mini"}, {"owned_by", "system"}},
                      Json{{"id", "text-embedding-3-small"}, {"owned_by", "system"}}});
}

// One prepared reply: plain JSON when events is empty, otherwise an event stream. answer_request
// turns it into bytes.
struct Answer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // JSON text
  // For a stream: the events to send, and where to cut the connection.
  std::optional<std::vector<Json>> events;
  // After this many events, the connection is cut with no closing chunk.
  std::optional<std::size_t> truncate_after;
  int delay_ms = 0;    // before each event, or before a plain answer
  bool burst = false;  // all events in one write
  // After the last event, the body is left open until the client goes.
  bool hold_open = false;
  // A test can set this to "\r\n" to exercise the client's line handling.
  std::string line_end = "\n";
  // Sends Connection: close and ends the connection after a plain answer.
  bool close_after = false;
};

Answer json_answer(unsigned status, const Json& body) {
  Answer a;
  a.status = status;
  a.body = dump(body);
  return a;
}

Answer error_answer(unsigned status, const std::string& message, const Json& param = nullptr,
                    const Json& code = nullptr) {
  return json_answer(status, error_body(message, default_error_type(status), param, code));
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Names were lowered on receipt, so lowering the name asked for makes the lookup
  // case-insensitive; the first match wins.
  const std::string key = lower(name);
  for (const auto& [n, v] : headers)
    if (n == key) return v;
  return std::nullopt;
}

// Each coroutine holds a shared_from_this, so State stays alive while any accept or connection
// coroutine is still running.
struct FakeOpenAI::State : std::enable_shared_from_this<FakeOpenAI::State> {
  explicit State(asio::any_io_executor ex) : executor(ex), acceptor(ex) {}

  struct Stored {
    // For chaining, the next request's conversation starts with this, followed by output.
    Json conversation;  // the input the response saw, previous ones included
    Json output;
    bool store = true;
  };

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::size_t accepted = 0;
  // Points to every live connection's stream so stop and close_idle_connections can reach it;
  // serve removes its own entry before its stream is destroyed.
  std::list<beast::tcp_stream*> open;
  std::deque<Json> turns;
  std::optional<Json> fallback;
  TurnPicker picker;
  // One queue per path; the front entry is used for the next matching request after auth.
  std::map<std::string, std::deque<Json>> failures_next;
  Json models = default_models();
  std::map<std::string, Stored> stored;
  std::vector<RecordedRequest> requests;
  std::vector<std::string> failures;
  // Together with request_ids, compactions and accepted, this counter survives reset, so ids keep
  // growing.
  int response_count = 0;
  int request_ids = 0;
  int compactions = 0;

  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  Answer check_failed(const std::string& message, const Json& param = nullptr,
                      const Json& code = nullptr) {
    // The message is kept for the failures list that tests read back, then answered as a 400.
    failures.push_back(message);
    return error_answer(400, message, param, code);
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      // An error, such as the acceptor being closed by stop, ends the loop.
      if (ec) co_return;
      ++accepted;
      // Events go out as they are written, as from the real servers; with
      // Nagle on, a kept connection would wait for delayed acknowledgements.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(executor, self->serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    // A list iterator stays valid while other connections come and go, so erasing by handle later
    // is sound.
    const auto handle = open.insert(open.end(), &stream);
    beast::flat_buffer buffer;
    // The buffer is kept across requests, so bytes of a pipelined next request read with this one
    // are not lost.
    buffer.reserve(64 * 1024);  // read a request in a few pieces, not 512 bytes at a time
    for (;;) {
      // A fresh parser for each request, since a parser takes one message; bodies up to 256 MiB
      // and headers up to 64 KiB are accepted.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(256 * 1024 * 1024);
      parser.header_limit(64 * 1024);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
      (void)n;
      if (ec) break;
      const auto& req = parser.get();
      const bool keep_alive = req.keep_alive();
      const bool still_open = co_await respond(stream, req, keep_alive);
      // Stops after an answer that closed the connection or when the client did not ask for
      // keep-alive.
      if (!still_open || !keep_alive) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    open.erase(handle);
  }

  asio::awaitable<bool> respond(beast::tcp_stream& stream,
                                const bhttp::request<bhttp::string_body>& req, bool keep_alive) {
    RecordedRequest rec;
    rec.received_at = std::chrono::steady_clock::now();
    rec.method = std::string(req.method_string());
    const std::string_view target = req.target();
    // The query is dropped, so "/v1/models?x=1" is recorded as "/v1/models".
    rec.path = std::string(target.substr(0, target.find('?')));
    for (const auto& field : req)
      rec.headers.emplace_back(lower(field.name_string()), field.value());
    rec.body = req.body();
    // A body that does not parse leaves json null, which the handlers treat as an unparsable body.
    if (!rec.body.empty()) rec.json = pyfmt::parse_json_bounded(rec.body).value_or(Json(nullptr));
    const bool control = rec.path.starts_with("/_fake/");
    // Where its answer time goes; a reset meanwhile forgets the entry.
    std::optional<std::size_t> recorded;
    if (!control) {
      recorded = requests.size();
      requests.push_back(rec);
    }
    Answer answer = control ? handle_control(rec) : handle(rec);
    std::optional<std::chrono::steady_clock::time_point> sent_at;
    const bool written = co_await answer_request(stream, std::move(answer), keep_alive, sent_at);
    // Besides a size check, matching received_at guards against a reset followed by new requests
    // filling the same index.
    if (recorded && *recorded < requests.size() &&
        requests[*recorded].received_at == rec.received_at)
      requests[*recorded].answered_at = sent_at.value_or(std::chrono::steady_clock::now());
    co_return written;
  }

  // `sent_at` is set when the whole answer went out in one piece (a burst):
  // the moment the socket took it, which a completion waiting its turn behind
  // other connections' work would stamp late.
  asio::awaitable<bool> answer_request(
      beast::tcp_stream& stream, Answer answer, bool keep_alive,
      std::optional<std::chrono::steady_clock::time_point>& sent_at) {
    // A plain answer waits once before its head; a stream waits before each event instead.
    if (answer.delay_ms > 0 && !answer.events) {
      asio::steady_timer timer(executor, std::chrono::milliseconds(answer.delay_ms));
      co_await timer.async_wait(use_tuple);
    }
    // Ids count every answer over the fake's lifetime, control answers included.
    const std::string request_id = "req_" + std::to_string(++request_ids);
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                       reason_of(answer.status) + "\r\nx-request-id: " + request_id + "\r\n";
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    head +=
        keep_alive && !answer.close_after ? "Connection: keep-alive\r\n" : "Connection: close\r\n";

    if (!answer.events) {
      head += "Content-Type: application/json\r\nContent-Length: " +
              std::to_string(answer.body.size()) + "\r\n\r\n";
      head += answer.body;
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), use_tuple);
      (void)n;
      // Returning false on close_after makes serve stop reading and close.
      co_return !ec && !answer.close_after;
    }

    head +=
        "Content-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    if (answer.burst) {
      // The head and every event at once (one chunk each) in one write, so a
      // benchmark sees the client's cost and not the fake's writes.
      for (const Json& event : *answer.events) head += event_chunk(event, answer.line_end);
      head += "0\r\n\r\n";
      boost::system::error_code ec;
      // A synchronous write on the raw socket, so the timestamp is taken the moment the write
      // returns.
      asio::write(stream.socket(), asio::buffer(head), ec);
      sent_at = std::chrono::steady_clock::now();
      co_return !ec;
    }
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), use_tuple); ec)
      co_return false;
    std::size_t sent = 0;
    for (const Json& event : *answer.events) {
      // Checked before each event: with truncate_after 2 and five events, two are sent and the
      // connection is cut.
      if (answer.truncate_after && sent == *answer.truncate_after) co_return false;
      if (answer.delay_ms > 0) {
        asio::steady_timer timer(executor, std::chrono::milliseconds(answer.delay_ms));
        co_await timer.async_wait(use_tuple);
      }
      const std::string chunk = event_chunk(event, answer.line_end);
      if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(chunk), use_tuple); ec)
        co_return false;
      ++sent;
    }
    // Covers truncate_after equal to the event count: every event goes out, but the terminating
    // chunk does not.
    if (answer.truncate_after && sent == *answer.truncate_after) co_return false;
    if (answer.hold_open) {
      char byte = 0;
      for (;;) {
        // Reads and discards until the client closes, and the terminating chunk is never sent.
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), use_tuple);
        if (ec) co_return false;
      }
    }
    auto [ec, n] =
        co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")), use_tuple);
    (void)n;
    co_return !ec;
  }

  // One event as one chunk of the chunked body: "event:" and "data:" lines.
  static std::string event_chunk(const Json& event, const std::string& eol) {
    const std::string frame =
        "event: " + event["type"].get<std::string>() + eol + "data: " + dump(event) + eol + eol;
    // The chunk size goes in hex, so a 26-byte frame is prefixed "1a\r\n".
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", frame.size());
    return size + frame + "\r\n";
  }

  Answer handle_control(const RecordedRequest& rec) {
    // A body with "turns" appends each entry; any other object body is itself one turn.
    if (rec.path == "/_fake/turns" && rec.method == "POST") {
      if (rec.json.is_object() && rec.json.contains("turns")) {
        for (const Json& t : rec.json["turns"]) turns.push_back(t);
      } else if (rec.json.is_object()) {
        turns.push_back(rec.json);
      }
      return json_answer(200, Json{{"turns_left", turns.size()}});
    }
    if (rec.path == "/_fake/fail" && rec.method == "POST" && rec.json.is_object()) {
      // The failure is queued under its "path" (default empty), with "http" (default an empty
      // object) as the reply spec used by scripted_failure.
      failures_next[rec.json.value("path", "")].push_back(rec.json.value("http", Json::object()));
      return json_answer(200, Json{{"ok", true}});
    }
    if (rec.path == "/_fake/reset" && rec.method == "POST") {
      reset();
      return json_answer(200, Json{{"ok", true}});
    }
    // Answers whatever the method; each body is the parsed JSON, or the raw text when it did not
    // parse.
    if (rec.path == "/_fake/requests") {
      Json list = Json::array();
      for (const RecordedRequest& r : requests) {
        Json headers = Json::object();
        for (const auto& [n, v] : r.headers) headers[n] = v;
        list.push_back(Json{{"method", r.method},
                            {"path", r.path},
                            {"headers", headers},
                            {"body", r.json.is_null() ? Json(r.body) : r.json}});
      }
      return json_answer(200, Json{{"requests", list}});
    }
    if (rec.path == "/_fake/failures") return json_answer(200, Json{{"failures", failures}});
    return json_answer(404, Json{{"detail", "Not Found"}});
  }

  // Connections, counters and the port are left alone; only scripted state and records are
  // cleared.
  void reset() {
    turns.clear();
    fallback.reset();
    picker = nullptr;
    failures_next.clear();
    stored.clear();
    requests.clear();
    failures.clear();
    models = default_models();
  }

  Answer scripted_failure(const Json& http) {
    // Defaults to status 500 with a generic server-error message when the spec leaves them out.
    const unsigned status = http.value("status", 500u);
    const Json error = http.value("error", Json::object());
    Answer a = json_answer(
        status, error_body(error.value("message", std::string("The server had an error while "
                                                              "processing your request.")),
                           error.value("type", default_error_type(status)),
                           error.contains("param") ? error["param"] : Json(nullptr),
                           error.contains("code") ? error["code"] : Json(nullptr)));
    if (http.contains("headers"))
      for (const auto& [name, value] : http["headers"].items())
        a.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : dump(value));
    a.delay_ms = http.value("delay_ms", 0);
    return a;
  }

  Answer handle(const RecordedRequest& rec) {
    // The path is checked before the key, so a non-/v1 path gets 404 even without authorization.
    if (!rec.path.starts_with("/v1/") && rec.path != "/v1")
      return error_answer(404, "Invalid URL (" + rec.method + " " + rec.path + ")");
    const auto auth = rec.header("authorization");
    // "Bearer " with nothing after it, exactly 7 characters, counts as no key.
    if (!auth || !auth->starts_with("Bearer ") || auth->size() <= 7)
      return error_answer(401,
                          "You didn't provide an API key. You need to provide your API key in an "
                          "Authorization header using Bearer auth (i.e. Authorization: Bearer "
                          "YOUR_KEY).");
    // A scheduled failure wins over normal handling, one per request in queue order, but only
    // after the key check passed.
    if (auto it = failures_next.find(rec.path); it != failures_next.end() && !it->second.empty()) {
      const Json http = it->second.front();
      it->second.pop_front();
      return scripted_failure(http);
    }
    if (rec.path == "/v1/responses" && rec.method == "POST") return responses(rec);
    if (rec.path == "/v1/responses/compact" && rec.method == "POST") return compact(rec);
    if (rec.path == "/v1/models" && rec.method == "GET") return list_models();
    if (rec.path.starts_with("/v1/models/") && rec.method == "GET")
      return one_model(rec.path.substr(11));
    if (rec.path == "/v1/embeddings" && rec.method == "POST") return embeddings(rec);
    return error_answer(404, "Invalid URL (" + rec.method + " " + rec.path + ")");
  }

  // The items the model sees for a request: what its `previous_response_id`
  // stored, then its own input. An answer instead when the API would refuse it.
  std::optional<Answer> assemble_conversation(const Json& body, Json& conversation) {
    if (!body.contains("model") || !body["model"].is_string())
      return check_failed("Missing required parameter: 'model'.", "model",
                          "missing_required_parameter");
    conversation = Json::array();
    // A null previous_response_id is treated as absent.
    if (body.contains("previous_response_id") && !body["previous_response_id"].is_null()) {
      const std::string prev = body["previous_response_id"].get<std::string>();
      const auto it = stored.find(prev);
      // A response stored with store false cannot be chained either.
      if (it == stored.end() || !it->second.store)
        return check_failed("Previous response with id '" + prev + "' not found.",
                            "previous_response_id", "previous_response_not_found");
      conversation = it->second.conversation;
      for (const Json& item : it->second.output) conversation.push_back(item);
    }
    for (const Json& item : input_items(body)) conversation.push_back(item);
    // Pairing is checked over the whole conversation, stored items included.
    if (auto problem = pairing_problem(conversation)) return check_failed(*problem, "input");
    return std::nullopt;
  }

  Answer responses(const RecordedRequest& rec) {
    const Json& body = rec.json;
    if (!body.is_object())
      return check_failed(
          "We could not parse the JSON body of your request. (HINT: This likely means you "
          "aren't using your HTTP library correctly.)");
    Json conversation;
    if (auto refused = assemble_conversation(body, conversation)) return std::move(*refused);
    if (body.contains("tools") && body["tools"].is_array()) {
      for (const Json& tool : body["tools"]) {
        // Only function tools marked strict are checked.
        if (tool.value("type", "") != "function" || tool.value("strict", false) != true) continue;
        if (auto p = strict_schema_problem(tool.value("parameters", Json::object())))
          return check_failed(
              "Invalid schema for function '" + tool.value("name", "") + "': In context=(), " + *p,
              "tools", "invalid_function_parameters");
      }
    }

    Json turn;
    std::optional<Json> picked;
    // A picker may decline by returning nothing. The queue comes next, then the fallback, which is
    // never used up.
    if (picker) picked = picker(body);
    if (picked) {
      turn = std::move(*picked);
    } else if (!turns.empty()) {
      turn = turns.front();
      turns.pop_front();
    } else if (fallback) {
      turn = *fallback;
    } else {
      // Running out of turns is recorded as a failure and answered with a 500.
      failures.push_back("no scripted turn left for POST /v1/responses");
      return error_answer(500, "The fake has no scripted turn left.");
    }
    // Expectations are checked before an http or answer_json override, so a turn with both fails
    // on the expectation first.
    if (turn.contains("expect"))
      if (auto problem = expectation_problem(turn["expect"], body, conversation))
        return check_failed("fake expectation failed: " + *problem);
    if (turn.contains("http")) return scripted_failure(turn["http"]);
    if (turn.contains("answer_json")) return json_answer(200, turn["answer_json"]);

    // The counter rises only for played turns; the number becomes the id resp_n.
    const int n = ++response_count;
    PlayedResponse played = play_turn(turn, body, n, now());
    const std::string id = "resp_" + std::to_string(n);
    // Only completed responses can be chained; store defaults to true when the body leaves it out.
    if (played.response.value("status", "") == "completed")
      stored[id] = Stored{conversation, played.response["output"], body.value("store", true)};

    // A plain JSON answer unless the request asked to stream and the turn does not force plain.
    if (!body.value("stream", false) || turn.value("plain", false)) {
      Answer a = json_answer(200, played.response);
      a.delay_ms = turn.value("delay_ms", 0);
      return a;
    }
    Answer a;
    a.events = std::move(played.events);
    a.delay_ms = turn.value("delay_ms", 0);
    if (turn.contains("truncate_after"))
      a.truncate_after = turn["truncate_after"].get<std::size_t>();
    a.burst = turn.value("burst", false);
    a.hold_open = turn.value("hold_open", false);
    a.line_end = turn.value("line_end", std::string("\n"));
    return a;
  }

  // An output must come after its call, and every call needs an output; [call a, output a, call b]
  // fails with "No tool output found for function call b."
  static std::optional<std::string> pairing_problem(const Json& conversation) {
    std::vector<std::string> calls;
    std::vector<std::string> outputs;
    for (const Json& item : conversation) {
      if (!item.is_object()) continue;
      const std::string type = item.value("type", "");
      const std::string call_id = item.value("call_id", "");
      if (type == "function_call") {
        calls.push_back(call_id);
      } else if (type == "function_call_output") {
        if (std::find(calls.begin(), calls.end(), call_id) == calls.end())
          return "No tool call found for function call output with call_id " + call_id + ".";
        outputs.push_back(call_id);
      }
    }
    for (const std::string& call : calls)
      if (std::find(outputs.begin(), outputs.end(), call) == outputs.end())
        return "No tool output found for function call " + call + ".";
    return std::nullopt;
  }

  static std::optional<std::string> expectation_problem(const Json& expect, const Json& body,
                                                        const Json& conversation) {
    // The last conversation item, or an empty object when there is none, so on_last checks read
    // null.
    const Json last = conversation.empty() ? Json::object() : conversation.back();
    auto mismatch = [](const char* what, const Json& want, const Json& got) {
      return std::string(what) + " is " + dump(got) + ", expected " + dump(want);
    };
    if (expect.contains("instructions")) {
      const Json got = body.contains("instructions") ? body["instructions"] : Json(nullptr);
      if (got != expect["instructions"])
        return mismatch("instructions", expect["instructions"], got);
    }
    // Maps each expect key to the field it is compared with on the last item; for example,
    // last_input_type against the item's type.
    const std::pair<const char*, const char*> on_last[] = {
        {"last_input_type", "type"}, {"call_id", "call_id"}, {"output", "output"}};
    for (const auto& [key, field] : on_last) {
      if (!expect.contains(key)) continue;
      const Json got = last.contains(field) ? last[field] : Json(nullptr);
      if (got != expect[key]) return mismatch(key, expect[key], got);
    }
    return std::nullopt;
  }

  Answer compact(const RecordedRequest& rec) {
    const Json& body = rec.json;
    // A non-object body gets the same missing-model refusal that assemble_conversation would give.
    if (!body.is_object())
      return check_failed("Missing required parameter: 'model'.", "model",
                          "missing_required_parameter");
    Json conversation;
    if (auto refused = assemble_conversation(body, conversation)) return std::move(*refused);

    const int n = ++compactions;
    Json output = Json::array();
    int i = 0;
    for (const Json& item : conversation) {
      // Only user messages survive compaction, each with its content flattened to one input_text.
      if (!item.is_object() || item.value("role", "") != "user") continue;
      output.push_back(
          Json{{"id", "msg_c" + std::to_string(n) + "_" + std::to_string(i++)},
               {"type", "message"},
               {"status", "completed"},
               {"role", "user"},
               {"content", Json::array({Json{{"type", "input_text"},
                                             {"text", text_of_content(item["content"])}}})}});
    }
    output.push_back(
        Json{{"id", "cmp_" + std::to_string(n)},
             {"type", "compaction"},
             {"encrypted_content", base64_floats({static_cast<float>(conversation.size())})}});
    // Ten tokens per item, so three items give 30 input and 80 total.
    const std::int64_t input_tokens = static_cast<std::int64_t>(conversation.size()) * 10;
    return json_answer(200,
                       Json{{"id", "resp_cmp_" + std::to_string(n)},
                            {"object", "response.compaction"},
                            {"created_at", now()},
                            {"output", output},
                            {"usage", Json{{"input_tokens", input_tokens},
                                           {"input_tokens_details",
                                            Json{{"cached_tokens", 0}, {"cache_write_tokens", 0}}},
                                           {"output_tokens", 50},
                                           {"output_tokens_details", Json{{"reasoning_tokens", 0}}},
                                           {"total_tokens", input_tokens + 50}}}});
  }

  Json model_object(const Json& m) const {
    return Json{{"id", m.value("id", "")},
                {"object", "model"},
                {"created", m.value("created", 1686935002)},
                {"owned_by", m.value("owned_by", "openai")}};
  }

  Answer list_models() {
    Json data = Json::array();
    for (const Json& m : models) data.push_back(model_object(m));
    return json_answer(200, Json{{"object", "list"}, {"data", data}});
  }

  Answer one_model(const std::string& id) {
    for (const Json& m : models)
      if (m.value("id", "") == id) return json_answer(200, model_object(m));
    return error_answer(404, "The model '" + id + "' does not exist", "model", "model_not_found");
  }

  Answer embeddings(const RecordedRequest& rec) {
    const Json& body = rec.json;
    if (!body.is_object() || !body.contains("model") || !body["model"].is_string())
      return check_failed("Missing required parameter: 'model'.", "model",
                          "missing_required_parameter");
    if (!body.contains("input"))
      return check_failed("Missing required parameter: 'input'.", "input",
                          "missing_required_parameter");
    std::vector<std::string> texts;
    const Json& input = body["input"];
    if (input.is_string()) {
      texts.push_back(input.get<std::string>());
    } else if (input.is_array()) {
      // Non-string array entries are embedded from their JSON text.
      for (const Json& t : input) texts.push_back(t.is_string() ? t.get<std::string>() : dump(t));
    } else {
      return check_failed("'input' must be a string or an array.", "input");
    }
    const std::string model = body["model"].get<std::string>();
    // 1536 dimensions unless the body asks for another size.
    const std::size_t dimensions = body.value("dimensions", std::size_t{1536});
    const bool base64 = body.value("encoding_format", "float") == "base64";
    Json data = Json::array();
    std::int64_t tokens = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::vector<float> v = embedding_for(model, texts[i], dimensions);
      Json embedding;
      if (base64) {
        embedding = base64_floats(v);
      } else {
        embedding = Json::array();
        for (float f : v) embedding.push_back(static_cast<double>(f));
      }
      data.push_back(
          Json{{"object", "embedding"}, {"index", i}, {"embedding", std::move(embedding)}});
      // About four characters per token plus one; "hello" counts as 2.
      tokens += static_cast<std::int64_t>(texts[i].size() / 4 + 1);
    }
    return json_answer(200,
                       Json{{"object", "list"},
                            {"data", data},
                            {"model", model},
                            {"usage", Json{{"prompt_tokens", tokens}, {"total_tokens", tokens}}}});
  }
};

FakeOpenAI::FakeOpenAI(asio::any_io_executor executor)
    : state_(std::make_shared<State>(executor)) {}

FakeOpenAI::~FakeOpenAI() {
  // Stopping here closes the listener and every open socket while the object still exists.
  stop();
}

// Port 0 binds an ephemeral port; the port actually bound is returned and kept for port() and
// base_url().
std::uint16_t FakeOpenAI::start(const std::string& host, std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::make_address(host), port);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->executor, state_->accept_loop(), asio::detached);
  return state_->port;
}

void FakeOpenAI::stop() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  // Closing the acceptor ends the accept loop, and closing each open socket makes its pending
  // operations fail so each serve coroutine ends.
  for (beast::tcp_stream* s : state_->open) s->socket().close(ignored);
}

std::uint16_t FakeOpenAI::port() const {
  return state_->port;
}

std::string FakeOpenAI::base_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/v1";
}

void FakeOpenAI::push_turn(Json turn) {
  state_->turns.push_back(std::move(turn));
}

void FakeOpenAI::set_fallback_turn(std::optional<Json> turn) {
  // Passing nothing clears the fallback.
  state_->fallback = std::move(turn);
}

void FakeOpenAI::set_turn_picker(TurnPicker picker) {
  state_->picker = std::move(picker);
}

std::size_t FakeOpenAI::turns_left() const {
  return state_->turns.size();
}

void FakeOpenAI::fail_next(std::string path, Json http) {
  // Does the same as a POST to /_fake/fail.
  state_->failures_next[std::move(path)].push_back(std::move(http));
}

void FakeOpenAI::set_models(Json models) {
  state_->models = std::move(models);
}

const std::vector<RecordedRequest>& FakeOpenAI::requests() const {
  return state_->requests;
}

std::vector<RecordedRequest> FakeOpenAI::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : state_->requests)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeOpenAI::connections_accepted() const {
  return state_->accepted;
}

void FakeOpenAI::close_idle_connections() {
  // Shuts down both directions on every open connection, busy or not; each socket is closed by its
  // own serve coroutine afterwards.
  boost::system::error_code ignored;
  for (beast::tcp_stream* s : state_->open)
    s->socket().shutdown(tcp::socket::shutdown_both, ignored);
}

const std::vector<std::string>& FakeOpenAI::failures() const {
  return state_->failures;
}

void FakeOpenAI::reset() {
  // Counters, port and open connections are left as they were.
  state_->reset();
}

}  // namespace selvarin::fakes::openai
