// A chat turn through the engine's real routes: POST /chat/stream over a
// loopback socket, the team against the fake OpenAI server, the simulated
// terminal connected. The turn: the orchestrator asks the strategist, whose
// model reads the account (get_account_snapshot) and answers; the orchestrator
// then lists the open positions and writes its reply. Five model calls, every
// one answered at once (no think time, all events in one write).
//
// The fake runs on its own thread and records when it had read each request
// and when it had done with the answer; the sum of those spans is the fake's
// own time, and what the turn took beyond it is the engine's overhead
// (routes, SSE, agent runtime, tools, conversation store, database, and the
// loopback hops to the fake and to the client).
//
// Every turn runs in a fresh chat ("chat_" and a counter), so each starts with
// an empty history and the cost does not drift with the conversation's length;
// the fake forgets its records after every round.
//
// BM_ChatTurnOverhead: one turn at a time. Time is the turn's wall time, from
//   writing the request to reading the final frame; counters overhead_ms (mean,
//   goal: under 5), overhead_p50_ms, overhead_p99_ms, fake_ms (mean), and,
//   to tell work from waiting, engine_cpu_ms (the engine loop thread's CPU
//   time per turn) and request_kb (the model request bodies it sent).
//   connects_per_turn: the connections the engine opened to the model server,
//   per turn (one pool for the engine: after the first turn, none).
// BM_ChatTurnRealBinary: the same turn through the engine program itself
//   (selvarin-sidecar beside the bench's folder, or SELVARIN_SIDECAR_BIN),
//   started with its own data directory, so the turn also pays for what a
//   user's turn pays: the memory search of the context pack and its embedding
//   request, the engine's own start-up configuration and its database files;
//   its calendar feed is a local one with a quiet week. Counters as above, engine_cpu_ms being the
//   whole process's CPU time, and embeddings_per_turn.
// BM_ConcurrentStreamedTurns/spacing_us:N: 20 turns, each on its own
//   connection (open before the round) and chat, sent from one client thread
//   N microseconds apart: 0, all at once; 150, spread over some 3 ms, as twenty
//   clients on as many threads of their own happened to send them. Time is the
//   round's wall time. Every frame must come (8 per turn) or the benchmark
//   fails. A frame's delay is when the client had read it minus when its cause
//   was done: the fake's answer that produced it (for the start and agent
//   frames, the request itself), so it holds the engine's work for that frame
//   and the wait on the one event loop behind the other 19 turns. Counters
//   frame_delay_p50_ms, frame_delay_p99_ms (goal: under 10) and
//   frame_delay_max_ms over the rounds after a first, untimed one, whose worst
//   delay is first_round_frame_delay_max_ms; connects_per_round, the
//   connections the engine opened to the model server per round after the
//   first (goal: at most 4).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engine/agent/service.hpp"
#include "engine/team/chat_turn.hpp"
#include "engine/tests/api/route_harness.hpp"
#include "tests/fakes/openai/fake_openai.hpp"

namespace {

using namespace selvarin;
using namespace selvarin::api::testing;
using fakes::openai::FakeOpenAI;
using fakes::openai::RecordedRequest;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;

constexpr std::size_t kFramesPerTurn = 8;
constexpr int kConcurrentTurns = 20;

double ms_between(Instant from, Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
  return values[std::min(at, values.size() - 1)];
}

// The model calls of one turn, in the order they come.
enum class Stage {
  ask_strategist,     // orchestrator: call run_strategist
  read_account,       // strategist: call get_account_snapshot
  strategist_answer,  // strategist: its message
  list_positions,     // orchestrator: call list_open_positions
  reply,              // orchestrator: the final message
};
constexpr std::size_t kStages = 5;

struct Classified {
  std::string tag;  // "turn <n>", from the user's text the call carries
  Stage stage;
};

// Which turn a model request belongs to and which of its calls it is, from
// what the request itself carries, so that turns running at once each get
// their own answers whatever order their requests arrive in.
std::optional<Classified> classify(const Json& request) {
  const Json& input = request.value("input", Json::array());
  if (!input.is_array() || input.empty()) return std::nullopt;
  std::string tag;
  for (const Json& item : input) {
    if (item.value("role", "") == "user" && item["content"].is_string()) {
      const std::string text = item["content"].get<std::string>();
      tag = text.substr(0, text.find(':'));
      break;
    }
  }
  if (tag.empty()) return std::nullopt;
  bool orchestrator = false;
  for (const Json& tool : request.value("tools", Json::array()))
    if (tool.value("name", "") == "run_strategist") orchestrator = true;
  const Json& last = input.back();
  const std::string call_id = last.value("call_id", "");
  if (last.value("type", "") != "function_call_output")
    return Classified{tag, orchestrator ? Stage::ask_strategist : Stage::read_account};
  if (!orchestrator) return Classified{tag, Stage::strategist_answer};
  return Classified{tag, call_id == "call_S" ? Stage::list_positions : Stage::reply};
}

Json function_call(const std::string& name, const std::string& call_id, const Json& args) {
  return Json{
      {"burst", true},
      {"items",
       Json::array({{{"function_call",
                      {{"name", name}, {"call_id", call_id}, {"arguments", args.dump()}}}}})}};
}

Json message(const std::string& text) {
  return Json{{"burst", true}, {"items", Json::array({{{"message", text}}})}};
}

std::optional<Json> scripted_answer(const Json& request) {
  const auto c = classify(request);
  if (!c) return std::nullopt;
  switch (c->stage) {
    case Stage::ask_strategist:
      return function_call("run_strategist", "call_S",
                           Json{{"input", c->tag + ": gameplan for EURUSD today?"}});
    case Stage::read_account:
      return function_call("get_account_snapshot", "call_A", Json::object());
    case Stage::strategist_answer:
      return message("Gameplan: wait for a pullback to the H1 swing low; risk 0.5%.");
    case Stage::list_positions:
      return function_call("list_open_positions", "call_P", Json{{"symbol", "EURUSD"}});
    case Stage::reply:
      return message("No open EURUSD position; waiting for the pullback as planned.");
  }
  return std::nullopt;
}

// What the fake did for one turn: each call's span, by stage.
struct FakeSpans {
  std::array<std::optional<Instant>, kStages> answered;
  double total_ms = 0;
  std::size_t calls = 0;
  std::size_t request_bytes = 0;  // the bodies the engine sent
};

// One frame as the client read it.
struct Frame {
  Json event;
  Instant read_at;
};

struct TurnReading {
  Instant sent_at;
  std::vector<Frame> frames;
  bool complete = false;  // the stream's last chunk came
  std::string problem;
};

std::string stream_request(const std::string& chat_id, const std::string& text) {
  const std::string body = Json{{"message", text}, {"session_id", chat_id}}.dump();
  return "POST /chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Selvarin-Token: " +
         std::string(TOKEN) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

tcp::socket connected_socket(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  return socket;
}

// The chunked answer of one turn as it arrives: whole chunks
// "<hex>\r\n<data>\r\n", each one frame "data: <json>\n\n", stamped with when
// the bytes holding them were read.
class FrameReader {
 public:
  explicit FrameReader(TurnReading& out) : out_(out) {}

  // Takes what was read at `now`; false once the stream is over or wrong.
  bool take(const char* bytes, std::size_t n, Instant now) {
    buffer_.append(bytes, n);
    if (!in_body_) {
      const std::size_t end = buffer_.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      if (buffer_.compare(0, 12, "HTTP/1.1 200") != 0) {
        out_.problem = "answer was " + buffer_.substr(0, buffer_.find("\r\n"));
        return false;
      }
      in_body_ = true;
      at_ = end + 4;
    }
    while (true) {
      const std::size_t line_end = buffer_.find("\r\n", at_);
      if (line_end == std::string::npos) return true;
      const std::size_t size = std::stoul(buffer_.substr(at_, line_end - at_), nullptr, 16);
      if (buffer_.size() < line_end + 2 + size + 2) return true;
      if (size == 0) {
        out_.complete = true;
        return false;
      }
      const std::string_view data(buffer_.data() + line_end + 2, size);
      if (!data.starts_with("data: ") || !data.ends_with("\n\n")) {
        out_.problem = "not a frame: " + std::string(data);
        return false;
      }
      out_.frames.push_back(Frame{Json::parse(data.substr(6, size - 8)), now});
      at_ = line_end + 2 + size + 2;
    }
  }

 private:
  TurnReading& out_;
  std::string buffer_;
  std::size_t at_ = 0;
  bool in_body_ = false;
};

// POST /chat/stream on a fresh connection (made before the clock starts),
// reading the answer frame by frame as it arrives.
TurnReading stream_turn(std::uint16_t port, const std::string& chat_id, const std::string& text) {
  TurnReading out;
  asio::io_context io;
  tcp::socket socket = connected_socket(io, port);
  const std::string request = stream_request(chat_id, text);
  out.sent_at = SteadyClock::now();
  asio::write(socket, asio::buffer(request));
  FrameReader reader(out);
  char chunk[16384];
  boost::system::error_code ec;
  while (true) {
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) {
      out.problem = "connection ended early: " + ec.message();
      break;
    }
    if (!reader.take(chunk, n, SteadyClock::now())) break;
  }
  return out;
}

// Several turns at once from one thread, as a front end with many tabs would
// send them: every connection is made first, the requests are written back to
// back, and one event loop reads all the answers. One thread instead of one
// per turn keeps the client from adding its own scheduling to the figures.
std::vector<TurnReading> stream_turns_together(std::uint16_t port,
                                               const std::vector<std::string>& chat_ids,
                                               const std::vector<std::string>& texts,
                                               std::chrono::microseconds spacing) {
  const std::size_t n = chat_ids.size();
  std::vector<TurnReading> out(n);
  asio::io_context io;
  std::vector<tcp::socket> sockets;
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < n; ++i) {
    sockets.push_back(connected_socket(io, port));
    requests.push_back(stream_request(chat_ids[i], texts[i]));
  }
  // The engine accepts one connection per turn of its loop; give it the time to
  // take them all, so that the round starts with twenty open connections, as
  // twenty clients already connected would.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && spacing.count() > 0) {
      const Instant due = out[i - 1].sent_at + spacing;
      while (SteadyClock::now() < due) {
      }
    }
    out[i].sent_at = SteadyClock::now();
    asio::write(sockets[i], asio::buffer(requests[i]));
  }
  struct Reading {
    tcp::socket* socket;
    FrameReader reader;
    std::array<char, 16384> chunk;
  };
  std::vector<std::unique_ptr<Reading>> readings;
  for (std::size_t i = 0; i < n; ++i)
    readings.push_back(std::make_unique<Reading>(Reading{&sockets[i], FrameReader(out[i]), {}}));
  std::function<void(Reading&, TurnReading&)> read_more = [&](Reading& r, TurnReading& turn) {
    r.socket->async_read_some(asio::buffer(r.chunk),
                              [&](boost::system::error_code ec, std::size_t got) {
                                if (ec) {
                                  turn.problem = "connection ended early: " + ec.message();
                                  return;
                                }
                                if (r.reader.take(r.chunk.data(), got, SteadyClock::now()))
                                  read_more(r, turn);
                              });
  };
  for (std::size_t i = 0; i < n; ++i) read_more(*readings[i], out[i]);
  io.run();
  return out;
}

// The model call a frame waits for: the orchestrator's call of the strategist
// shows as soon as that answer is in; the strategist's result when its own
// answer is; the positions' call and result after the answer asking for them;
// the reply and the final event after the last answer. The start and agent
// frames wait on nothing but the request.
std::optional<Stage> cause_of(const Json& frame) {
  const std::string type = frame.value("type", "");
  const std::string tool = frame.value("tool", "");
  if (tool == "run_strategist")
    return type == "tool_call" ? Stage::ask_strategist : Stage::strategist_answer;
  if (tool == "list_open_positions") return Stage::list_positions;
  if (type == "final" || frame.value("kind", "") == "message") return Stage::reply;
  return std::nullopt;
}

// The engine program with a data directory of its own, pointed at the fake
// model server; stopped (and its directory removed) when this goes.
class EngineProcess {
 public:
  EngineProcess(const std::string& openai_base_url, const std::string& calendar_origin) {
    char tmpl[] = "/tmp/selvarin-chat-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    port_ = free_port();
    const std::string bin = binary();
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const char* name : {"SELVARIN_CONFIG", "SELVARIN_ALLOWED_ORIGINS"}) ::unsetenv(name);
      ::setenv("SELVARIN_PORT", std::to_string(port_).c_str(), 1);
      ::setenv("SELVARIN_DATA_DIR", (dir_ + "/data").c_str(), 1);
      ::setenv("SELVARIN_AUTH_TOKEN", TOKEN, 1);
      ::setenv("SELVARIN_OPENAI_API_KEY", "sk-bench", 1);
      ::setenv("OPENAI_BASE_URL", openai_base_url.c_str(), 1);
      ::setenv("SELVARIN_CALENDAR_FEED_ORIGIN", calendar_origin.c_str(), 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("cannot start " + bin);
    // A benchmark may wait: poll until the engine answers, for at most 20 s.
    for (int i = 0; i < 2000; ++i) {
      if (ready()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error(bin + " did not become ready");
  }
  ~EngineProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  std::uint16_t port() const { return port_; }

  // The process's CPU time so far (user and system), from /proc.
  double cpu_ms() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // One request on a new connection; the answer as read to its close.
  std::string exchange(const std::string& request) const {
    asio::io_context io;
    tcp::socket socket = connected_socket(io, port_);
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    char chunk[4096];
    while (!ec) {
      const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      answer.append(chunk, n);
    }
    return answer;
  }

 private:
  static std::string binary() {
    if (const char* bin = std::getenv("SELVARIN_SIDECAR_BIN")) return bin;
    return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "engine" /
            "selvarin-sidecar")
        .string();
  }
  static std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
  }
  bool ready() const {
    try {
      return exchange("GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
          .starts_with("HTTP/1.1 200");
    } catch (const std::exception&) {
      return false;
    }
  }

  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Where the engine runs: in this process, on the routes' test harness, or as
// its own program.
enum class EngineKind { in_process, program };

class ChatTurnBench {
 public:
  explicit ChatTurnBench(EngineKind kind = EngineKind::in_process) {
    fake_.start();
    fake_thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "openai-fake");  // for profiles
      fake_io_.run();
    });
    on_fake([this] { fake_.set_turn_picker(scripted_answer); });
    const std::string base_url = fake_.base_url();
    if (kind == EngineKind::program) {
      // The context pack reads the week's calendar, from a local feed as the
      // in-process harness does, not from the public one.
      const std::string feed_origin = on_fake([this] {
        feed_.emplace(fake_io_);
        feed_->set_week({200, {{"Content-Type", "application/json"}}, quiet_week()});
        return feed_->origin();
      });
      engine_.emplace(base_url, feed_origin);
      const std::string body = R"({"login": 5001, "password": "bench", "server": "Selvarin-Demo"})";
      const std::string answer = engine_->exchange(
          "POST /mt5/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
          "X-Selvarin-Token: " +
          std::string(TOKEN) + "\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
      if (!answer.starts_with("HTTP/1.1 200") || answer.find("\"ok\":true") == std::string::npos)
        throw std::runtime_error("the simulated terminal did not connect: " + answer);
      return;
    }
    harness_.emplace();
    harness_->on_io([base_url] {
      pthread_setname_np(pthread_self(), "engine-loop");
      setenv("OPENAI_BASE_URL", base_url.c_str(), 1);
      state.secrets.openai_api_key = "sk-bench";
      state.settings.allowed_symbols = {"EURUSD"};
      team::install_chat_turns(agent::agent_service);
    });
    const Reply r = harness_->post(
        "/mt5/connect", R"({"login": 5001, "password": "bench", "server": "Selvarin-Demo"})");
    if (r.status != 200 || !r.json().value("ok", false))
      throw std::runtime_error("the simulated terminal did not connect: " + r.body);
  }

  ~ChatTurnBench() {
    if (harness_) {
      harness_->on_io([] {
        agent::agent_service.resume_run = {};
        state.pending_run_states.clear();
      });
    }
    engine_.reset();
    on_fake([this] {
      fake_.stop();
      feed_.reset();
    });
    work_.reset();
    fake_thread_.join();
    unsetenv("OPENAI_BASE_URL");
    unsetenv("OPENAI_API_KEY");
  }

  std::uint16_t port() { return engine_ ? engine_->port() : harness_->server_.port(); }

  // Connections the fake has accepted so far.
  std::size_t connections() {
    return on_fake([this] { return fake_.connections_accepted(); });
  }

  // CPU time the engine's loop thread (the whole program, when it runs as
  // one) has used so far.
  double engine_cpu_ms() {
    if (engine_) return engine_->cpu_ms();
    return harness_->on_io([] {
      timespec t{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    });
  }

  std::string next_chat_id() {
    char id[32];
    std::snprintf(id, sizeof id, "chat_%012llx", ++chats_);
    return id;
  }

  // The fake's spans by turn tag since the last call; then it forgets them
  // (and the responses it stored), so its records stay small.
  std::map<std::string, FakeSpans> take_fake_spans(std::vector<std::string>* problems,
                                                   std::size_t* embeddings = nullptr) {
    // The client can hold an answer's last byte before the fake has noted it.
    for (int i = 0; i < 1000; ++i) {
      const bool noted = on_fake([this] {
        for (const RecordedRequest& r : fake_.requests())
          if (!r.answered_at) return false;
        return true;
      });
      if (noted) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return on_fake([this, problems, embeddings] {
      std::map<std::string, FakeSpans> out;
      for (const std::string& f : fake_.failures()) problems->push_back(f);
      for (const RecordedRequest& r : fake_.requests()) {
        if (embeddings != nullptr && r.path == "/v1/embeddings") {
          ++*embeddings;
          continue;
        }
        const auto c = classify(r.json);
        if (!c || !r.answered_at) {
          problems->push_back("an unexpected or unanswered request to " + r.path);
          continue;
        }
        FakeSpans& spans = out[c->tag];
        spans.answered[static_cast<std::size_t>(c->stage)] = *r.answered_at;
        spans.total_ms += ms_between(r.received_at, *r.answered_at);
        ++spans.calls;
        spans.request_bytes += r.body.size();
      }
      fake_.reset();
      fake_.set_turn_picker(scripted_answer);
      return out;
    });
  }

 private:
  template <class F>
  auto on_fake(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(fake_io_, [&task] { task(); });
    return result.get();
  }

  std::optional<RouteHarness> harness_;
  std::optional<EngineProcess> engine_;
  asio::io_context fake_io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(fake_io_);
  FakeOpenAI fake_{fake_io_.get_executor()};
  std::optional<selvarin::testing::FakeCalendarFeed> feed_;
  std::thread fake_thread_;
  unsigned long long chats_ = 0;
};

// What is wrong with a turn as read, or empty.
std::string check_turn(const TurnReading& turn, const FakeSpans* spans) {
  if (!turn.problem.empty()) return turn.problem;
  if (!turn.complete) return "the stream did not end";
  if (turn.frames.size() != kFramesPerTurn) {
    std::string seen;
    for (const Frame& f : turn.frames)
      seen += " " + f.event.value("type", "") + ":" + f.event.value("kind", "") + ":" +
              f.event.value("tool", "");
    return "frames: " + std::to_string(turn.frames.size()) + " of " +
           std::to_string(kFramesPerTurn) + ":" + seen;
  }
  if (turn.frames.back().event.value("type", "") != "final")
    return "no final frame: " + turn.frames.back().event.dump();
  if (!spans || spans->calls != kStages)
    return "model calls: " + std::to_string(spans ? spans->calls : 0);
  return {};
}

void sequential_turns(benchmark::State& state, EngineKind kind) {
  ChatTurnBench bench(kind);
  std::vector<double> overheads;
  double fake_total = 0;
  double engine_cpu = 0;
  double request_kb = 0;
  std::size_t embeddings = 0;
  const std::size_t connections_before = bench.connections();
  for (auto _ : state) {
    const double cpu_before = bench.engine_cpu_ms();
    const TurnReading turn =
        stream_turn(bench.port(), bench.next_chat_id(), "turn 0: EURUSD plan?");
    engine_cpu += bench.engine_cpu_ms() - cpu_before;
    std::vector<std::string> problems;
    const auto spans =
        bench.take_fake_spans(&problems, kind == EngineKind::program ? &embeddings : nullptr);
    const auto it = spans.find("turn 0");
    std::string problem = check_turn(turn, it == spans.end() ? nullptr : &it->second);
    if (problem.empty() && !problems.empty()) problem = problems.front();
    if (!problem.empty()) {
      state.SkipWithError(problem.c_str());
      break;
    }
    const double turn_ms = ms_between(turn.sent_at, turn.frames.back().read_at);
    state.SetIterationTime(turn_ms / 1000.0);
    overheads.push_back(turn_ms - it->second.total_ms);
    fake_total += it->second.total_ms;
    request_kb += static_cast<double>(it->second.request_bytes) / 1024.0;
  }
  if (overheads.empty()) return;
  const double n = static_cast<double>(overheads.size());
  double sum = 0;
  for (double o : overheads) sum += o;
  state.counters["overhead_ms"] = sum / n;
  state.counters["overhead_p50_ms"] = percentile(overheads, 0.50);
  state.counters["overhead_p99_ms"] = percentile(overheads, 0.99);
  state.counters["fake_ms"] = fake_total / n;
  state.counters["engine_cpu_ms"] = engine_cpu / n;
  state.counters["request_kb"] = request_kb / n;
  state.counters["connects_per_turn"] =
      static_cast<double>(bench.connections() - connections_before) / n;
  if (kind == EngineKind::program)
    state.counters["embeddings_per_turn"] = static_cast<double>(embeddings) / n;
}

void BM_ChatTurnOverhead(benchmark::State& state) {
  sequential_turns(state, EngineKind::in_process);
}
// A second of turns whatever the run's minimum time, so that the p99 rests on
// some seventy of them.
BENCHMARK(BM_ChatTurnOverhead)->UseManualTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

void BM_ChatTurnRealBinary(benchmark::State& state) {
  try {
    sequential_turns(state, EngineKind::program);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_ChatTurnRealBinary)->UseManualTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

// One round of 20 turns started together: each frame's delay is added to
// `delays`; the round's span from the first request to the last frame read, or
// what went wrong.
struct Round {
  std::string problem;
  double span_ms = 0;
};

Round concurrent_round(ChatTurnBench& bench, std::vector<double>& delays,
                       std::chrono::microseconds spacing) {
  std::vector<std::string> chat_ids;
  std::vector<std::string> texts;
  for (int i = 0; i < kConcurrentTurns; ++i) {
    chat_ids.push_back(bench.next_chat_id());
    texts.push_back("turn " + std::to_string(i) + ": EURUSD plan?");
  }
  const std::vector<TurnReading> turns =
      stream_turns_together(bench.port(), chat_ids, texts, spacing);
  std::vector<std::string> problems;
  const auto spans = bench.take_fake_spans(&problems);

  Round round;
  Instant first = turns[0].sent_at;
  Instant last = first;
  round.problem = problems.empty() ? std::string() : problems.front();
  for (int i = 0; i < kConcurrentTurns && round.problem.empty(); ++i) {
    const auto it = spans.find("turn " + std::to_string(i));
    const FakeSpans* own = it == spans.end() ? nullptr : &it->second;
    round.problem = check_turn(turns[i], own);
    if (!round.problem.empty()) {
      round.problem = "turn " + std::to_string(i) + ": " + round.problem;
      break;
    }
    first = std::min(first, turns[i].sent_at);
    for (const Frame& f : turns[i].frames) {
      const auto cause = cause_of(f.event);
      const Instant since =
          cause ? *own->answered[static_cast<std::size_t>(*cause)] : turns[i].sent_at;
      delays.push_back(ms_between(since, f.read_at));
      last = std::max(last, f.read_at);
    }
  }
  round.span_ms = ms_between(first, last);
  return round;
}

void BM_ConcurrentStreamedTurns(benchmark::State& state) {
  ChatTurnBench bench;
  // The first round after start-up also pays for what the engine makes once
  // (connections, prepared statements, caches); its figure is reported apart,
  // and the percentiles are those of the rounds after it.
  std::vector<double> cold;
  const std::chrono::microseconds spacing(state.range(0));
  const Round warm_up = concurrent_round(bench, cold, spacing);
  if (!warm_up.problem.empty()) {
    state.SkipWithError(warm_up.problem.c_str());
    return;
  }
  std::vector<double> delays;
  const std::size_t connections_before = bench.connections();
  std::int64_t rounds = 0;
  for (auto _ : state) {
    ++rounds;
    const Round round = concurrent_round(bench, delays, spacing);
    if (!round.problem.empty()) {
      state.SkipWithError(round.problem.c_str());
      break;
    }
    state.SetIterationTime(round.span_ms / 1000.0);
  }
  if (delays.empty()) return;
  state.counters["frames"] = static_cast<double>(delays.size());
  state.counters["frame_delay_p50_ms"] = percentile(delays, 0.50);
  state.counters["frame_delay_p99_ms"] = percentile(delays, 0.99);
  state.counters["frame_delay_max_ms"] = *std::max_element(delays.begin(), delays.end());
  state.counters["first_round_frame_delay_max_ms"] = *std::max_element(cold.begin(), cold.end());
  state.counters["connects_per_round"] =
      static_cast<double>(bench.connections() - connections_before) /
      static_cast<double>(std::max<std::int64_t>(1, rounds));
}
// Ten rounds: 1,600 frames for the percentiles.
BENCHMARK(BM_ConcurrentStreamedTurns)
    ->ArgName("spacing_us")
    ->Arg(0)
    ->Arg(150)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
