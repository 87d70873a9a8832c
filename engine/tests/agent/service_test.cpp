// The agent service's chats and approvals over a real database and store file:
// the resumed run itself is a scripted stand-in.
#include "engine/agent/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/agent/approvals.hpp"
#include "engine/agent/chat_history.hpp"
#include "engine/agent/ids.hpp"
#include "engine/agent/openai_access.hpp"
#include "engine/agent/turn_checks.hpp"
#include "engine/core/refusal.hpp"
#include "engine/store/db.hpp"
#include "platform/agents/sqlite_session.hpp"
#include "platform/async/run_until_done.hpp"
#include "platform/files/private_file.hpp"

namespace selvarin::agent {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Builds a paused tool call whose raw_item mirrors a function_call item, so code that reads either
// the fields or the raw item sees the same call.
agents::Interruption paused_call(const std::string& call_id, const std::string& tool,
                                 const std::string& arguments) {
  return agents::Interruption{"Selvarin", tool, call_id, arguments,
                              Json{{"type", "function_call"},
                                   {"call_id", call_id},
                                   {"name", tool},
                                   {"arguments", arguments}}};
}

// A paused run with a fresh random id, agent "Selvarin" and the given calls. It has no pending
// step and no decisions.
agents::RunState paused_run(std::vector<agents::Interruption> calls) {
  agents::RunStateData data;
  data.id = agents::random_id();
  data.agent_name = "Selvarin";
  data.interruptions = std::move(calls);
  return agents::RunState(std::move(data));
}

// The fixture uses a real Database in a randomly named temp directory and sets an API key so key
// checks pass. It subscribes to the app's event feed once setup is done.
class ServiceTest : public ::testing::Test {
 protected:
  // service_ is built from app_ in the initializer list; app_ is declared before service_, so it
  // already exists at that point.
  ServiceTest() : service_(app_) {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("selvarin-service-" + std::to_string(rd()));
    fs::create_directories(dir_);
    app_.db = std::make_shared<Database>(dir_ / "selvarin.db");
    app_.db->connect();
    app_.secrets.openai_api_key = "sk-test";
    feed_ = app_.subscribe();
  }
  ~ServiceTest() override { fs::remove_all(dir_); }

  template <class T>
  T run(asio::awaitable<T> work) {
    return async::run_until_done(ioc_, std::move(work));
  }
  void add_items(const std::string& chat, const std::vector<Json>& items) {
    agents::SqliteSession(chat, (dir_ / AGENT_SESSIONS_FILE).string()).add(items);
  }
  // Drains every queued event with a zero wait on the manual clock and returns their texts in
  // order. It stops once the queue is empty, so it never blocks.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (feed_->size() > 0) {
      auto next = async::run_until_done(ioc_, feed_->next(clock_, std::chrono::seconds(0)));
      out.push_back((*next)->text);
    }
    return out;
  }
  // The path where a pending approval's run state is written: run_states/<id>.json under the data
  // directory.
  fs::path file_of(const std::string& id) { return dir_ / "run_states" / (id + ".json"); }

  asio::io_context ioc_;
  async::ManualClock clock_;
  AppState app_;
  AgentService service_;
  fs::path dir_;
  std::shared_ptr<SubscriberQueue> feed_;
};

// The "loop-" chat is left out of both the list and the total. A chat without a usage row shows
// zero cost and tokens, and every chat stays writable until a new chat is opened.
TEST_F(ServiceTest, ListHistoryNewAndClear) {
  add_items("main", {Json::parse(R"({"content": "Hello agent", "role": "user"})"),
                     Json::parse(R"({"role": "assistant", "content": [{"type": "output_text",
                                     "text": "Hi."}]})")});
  add_items("chat_000000000001", {Json::parse(R"({"content": "Other", "role": "user"})")});
  add_items("loop-s1", {Json::parse(R"({"content": "tick", "role": "user"})")});
  ChatUsageDelta used;
  used.cost_usd = 0.25;
  used.input_tokens = 100;
  used.output_tokens = 20;
  used.total_tokens = 120;
  used.requests = 1;
  used.model = "gpt-4.1";
  app_.db->add_chat_usage("main", used);

  Json page = run(service_.list_sessions());
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["next_cursor"], nullptr);
  Json list = page["sessions"];
  ASSERT_EQ(list.size(), 2u);
  for (const auto& row : list) {
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row["writable"], true);
    if (row["session_id"] == "main") {
      EXPECT_EQ(row["title"], "Hello agent");
      EXPECT_EQ(row["cost_usd"], 0.25);
      EXPECT_EQ(row["total_tokens"], 120);
    } else {
      EXPECT_EQ(row["cost_usd"], 0.0);
      EXPECT_EQ(row["input_tokens"], 0);
    }
  }
  std::vector<std::string> keys;
  // Pins the row's key order, which comes from insertion order in the Json.
  for (const auto& [key, value] : list[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "session_id", "created_at", "updated_at", "message_count", "title", "preview",
                      "cost_usd", "input_tokens", "output_tokens", "total_tokens", "writable"}));

  // The usage field is the database's stats for the chat. The whole answer is compared as a
  // string, so key order is checked too.
  const Json history = run(service_.get_history("main"));
  EXPECT_EQ(history.dump(), Json({{"ok", true},
                                  {"session_id", "main"},
                                  {"messages", Json::parse(R"([{"role":"user","text":"Hello agent"},
                                               {"role":"assistant","text":"Hi."}])")},
                                  {"writable", true},
                                  {"usage", to_json(*app_.db->get_chat_session_stats("main"))},
                                  {"total", 2},
                                  {"next_cursor", nullptr}})
                                .dump());

  // A new chat archives every listed chat, those without a usage row included.
  const Json opened = run(service_.new_session());
  // A new id is "chat_" followed by 12 characters, 17 in all.
  const std::string fresh = opened["session_id"];
  EXPECT_EQ(fresh.size(), 17u);
  EXPECT_TRUE(fresh.starts_with("chat_"));
  const Json archived = run(service_.list_sessions());
  for (const auto& row : archived["sessions"]) EXPECT_EQ(row["writable"], false) << row.dump();
  EXPECT_TRUE(app_.db->is_chat_writable(fresh));
  // The new chat gets a usage row with the default model, while the "loop-" chat still has none.
  EXPECT_EQ(app_.db->get_chat_session_stats(fresh)->model, "gpt-4.1");
  EXPECT_FALSE(app_.db->get_chat_session_stats("loop-s1"));
  EXPECT_EQ(run(service_.get_history("main"))["writable"], false);

  // Clearing removes the items and the usage row: the chat is writable again.
  EXPECT_EQ(run(service_.clear_session("main")).dump(), R"({"ok":true,"session_id":"main"})");
  EXPECT_EQ(run(service_.get_history("main"))["messages"], Json::array());
  EXPECT_FALSE(app_.db->get_chat_session_stats("main"));
  EXPECT_TRUE(app_.db->is_chat_writable("main"));
  // "loop-" chats stay out of the list but can be read and cleared by id.
  EXPECT_EQ(run(service_.get_history("loop-s1"))["messages"].size(), 1u);
  EXPECT_EQ(run(service_.clear_session("loop-s1"))["ok"], true);
}

// The store's connection outlives a turn; it must still follow the file: other
// connections' writes show, and a file replaced under it (or another data
// directory) is opened anew rather than read from the old one.
TEST_F(ServiceTest, TheKeptStoreConnectionFollowsTheFile) {
  // Each call asks the service for its store session and counts items through it, so every read
  // goes through the service's kept connection.
  const auto stored = [&](const std::string& chat) {
    std::shared_ptr<agents::Session> store = run(service_.session(chat));
    return run(store->get_items()).size();
  };
  add_items("main", {Json::parse(R"({"content": "one", "role": "user"})")});
  EXPECT_EQ(stored("main"), 1u);
  std::shared_ptr<agents::Session> other = run(service_.session("chat_000000000001"));
  // Items written through one session must be visible through a later lookup of the same chat.
  run(other->add_items({Json::parse(R"({"content": "two", "role": "user"})")}));
  EXPECT_EQ(stored("chat_000000000001"), 1u);
  add_items("main", {Json::parse(R"({"content": "three", "role": "user"})")});
  EXPECT_EQ(stored("main"), 2u);

  // The other session is released before the files are deleted, so no handle keeps the old file
  // open. The -wal and -shm companion files are removed along with it.
  other.reset();
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::remove(dir_ / (std::string(AGENT_SESSIONS_FILE) + suffix));
  add_items("main", {Json::parse(R"({"content": "fresh", "role": "user"})")});
  // After the file is replaced, the count must be the new file's single item, not the two the old
  // file held.
  EXPECT_EQ(stored("main"), 1u);

  const fs::path moved = dir_ / "elsewhere";
  fs::create_directories(moved);
  // Pointing app_.db at another directory makes the service open the store there, where "main" has
  // no items.
  app_.db = std::make_shared<Database>(moved / "selvarin.db");
  app_.db->connect();
  EXPECT_EQ(stored("main"), 0u);
}

// Pages follow the order of saving with the count of every pending row; the
// rows keep the stored form the approvals route answers.
TEST_F(ServiceTest, ApprovalsListAPageAtATime) {
  // Three rows are saved and a1 is resolved, which leaves a0 and a2 pending, in the order they
  // were saved.
  for (const char* id : {"a0", "a1", "a2"})
    app_.db->save_pending_approval(id, "place_market_order", Json{{"symbol", id}});
  app_.db->resolve_approval("a1", "approved");
  const std::vector<PendingApprovalRow> pending = app_.db->get_pending_approvals();
  ASSERT_EQ(pending.size(), 2u);

  // A limit of 1 returns the first row and an integer cursor. The next call passes that cursor
  // with the default limit, gets the rest and a null cursor. The total is 2 on both pages.
  const Json first = run(service_.list_approvals({.cursor = std::nullopt, .limit = 1}));
  ASSERT_TRUE(first["next_cursor"].is_number_integer()) << first.dump();
  EXPECT_EQ(first.dump(), Json({{"ok", true},
                                {"approvals", Json::array({to_json(pending[0])})},
                                {"total", 2},
                                {"next_cursor", first["next_cursor"]}})
                              .dump());
  const Json rest =
      run(service_.list_approvals({.cursor = first["next_cursor"].get<std::int64_t>()}));
  EXPECT_EQ(rest.dump(), Json({{"ok", true},
                               {"approvals", Json::array({to_json(pending[1])})},
                               {"total", 2},
                               {"next_cursor", nullptr}})
                             .dump());
}

TEST_F(ServiceTest, WithoutDatabase) {
  // With the database closed, reads give empty answers and writes fail with "Database
  // unavailable". new_session still hands out a fresh id.
  app_.db->close();
  EXPECT_EQ(run(service_.list_sessions()).dump(),
            R"({"sessions":[],"total":0,"next_cursor":null})");
  EXPECT_EQ(run(service_.list_approvals()).dump(),
            R"({"ok":true,"approvals":[],"total":0,"next_cursor":null})");
  EXPECT_EQ(run(service_.get_history("x")).dump(),
            R"({"ok":true,"session_id":"x","messages":[],"writable":true,"usage":null,)"
            R"("total":0,"next_cursor":null})");
  EXPECT_EQ(run(service_.clear_session("x")).dump(),
            R"({"ok":false,"error":"Database unavailable"})");
  EXPECT_TRUE(run(service_.new_session())["session_id"].get<std::string>().starts_with("chat_"));
  EXPECT_EQ(run(service_.resolve_approval(uuid4(), true)).dump(),
            R"({"ok":false,"error":"Database unavailable"})");
}

TEST_F(ServiceTest, RecordUsage) {
  // A "loop-" chat and all-zero usage record nothing and return null.
  EXPECT_EQ(service_.record_usage("loop-1", RunUsage{10, 5, 15, 1, 0}), Json(nullptr));
  EXPECT_EQ(service_.record_usage("c", RunUsage{}), Json(nullptr));
  // Tokens, not the total, decide whether anything is added.
  const Json row = service_.record_usage("c", RunUsage{1'000'000, 0, 1'000'000, 1, 500'000});
  EXPECT_EQ(row["cost_usd"], 1.25);  // half cached at 0.5, half at 2.0 per million
  EXPECT_EQ(row["requests"], 1);
  EXPECT_EQ(row["model"], "gpt-4.1");
  // A total with no input or output tokens adds nothing, and the answer is the unchanged row.
  EXPECT_EQ(service_.record_usage("c", RunUsage{0, 0, 99, 0, 0}), row);
}

TEST_F(ServiceTest, ApprovalIdsNeverLeaveTheRunStatesFolder) {
  const std::string id = uuid4();
  // Only lowercase version-4 UUIDs are accepted. Path steps, an empty id, a short id, upper case,
  // version 3 and a slash are all refused, so no file name leaves run_states.
  EXPECT_TRUE(is_uuid4(id));
  for (const char* bad :
       {"../selvarin", "../../etc/passwd", "", "0f8fad5b-d9cb-469f-a165-70867728950",
        "0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-369f-a165-70867728950e",
        "0f8fad5b/d9cb-469f-a165-70867728950e"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(run_state_file(dir_, bad));
  }
  // The optional third argument sets the file extension.
  EXPECT_EQ(*run_state_file(dir_, id, "bin"), dir_ / "run_states" / (id + ".bin"));
}

TEST_F(ServiceTest, ArgumentsOfAPausedCall) {
  // Unlike tool_args_from_item, any parsed JSON is kept, arrays included. Text that is not JSON
  // becomes {"raw": text}.
  EXPECT_EQ(extract_args(paused_call("c", "t", R"({"symbol":"EURUSD"})")),
            Json({{"symbol", "EURUSD"}}));
  EXPECT_EQ(extract_args(paused_call("c", "t", "not json")), Json({{"raw", "not json"}}));
  EXPECT_EQ(extract_args(paused_call("c", "t", "[1,2]")), Json::parse("[1,2]"));
  // With empty argument text, an object in raw_item["arguments"] is used, and any other type there
  // gives {}.
  agents::Interruption from_item = paused_call("c", "t", "");
  from_item.raw_item["arguments"] = Json{{"ticket", 7}};
  EXPECT_EQ(extract_args(from_item), Json({{"ticket", 7}}));
  from_item.raw_item["arguments"] = 3;
  EXPECT_EQ(extract_args(from_item), Json::object());
}

TEST_F(ServiceTest, PausedReplyIsOneLineForTheUser) {
  agents::RunResult result;
  result.interruptions = {paused_call("call_a", "place_market_order",
                                      R"({"symbol":"EURUSD","side":"buy","volume":0.1})"),
                          paused_call("call_b", "close_position_tool", R"({"ticket":7})")};
  result.state = paused_run(result.interruptions);
  // Each paused call is written as its tool name with its summarized arguments in parentheses. The
  // calls are joined by "; " and the line ends with a period.
  EXPECT_EQ(paused_reply(result),
            "Waiting for your approval: place_market_order (symbol=EURUSD, side=buy, volume=0.1); "
            "close_position_tool (ticket=7).");
  // The paused step's own words win.
  agents::RunStateData data = result.state.data();
  // Assistant text in the pending step's output wins over the generated line.
  data.pending = agents::PendingStep{};
  data.pending->output = Json::parse(R"([{"type": "message", "role": "assistant",
      "content": [{"type": "output_text", "text": "Buying EURUSD once you approve."}]},
      {"type": "function_call", "name": "place_market_order"}])");
  result.state = agents::RunState(data);
  EXPECT_EQ(paused_reply(result), "Buying EURUSD once you approve.");
}

TEST_F(ServiceTest, PausedRunKeepsEachCallInRowFileAndMemoryAndResolvesOnce) {
  const agents::RunState paused = paused_run(
      {paused_call("call_a", "place_market_order", R"({"symbol":"EURUSD","side":"buy"})"),
       paused_call("call_b", "", R"({"ticket":9})")});
  // Two calls from one paused run each get their own row, file and memory entry. Both files and
  // both kept run states hold the same run. An empty tool name is stored as "tool". The last
  // argument being true publishes one approval_required event per call.
  const auto entries =
      run(keep_pending_approvals(app_, paused, paused.interruptions(), "chat_1", nullptr, true));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].tool_name, "tool");
  const auto rows = app_.db->get_pending_approvals();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(files::read_file(file_of(entries[0].id)), files::read_file(file_of(entries[1].id)));
  EXPECT_EQ(app_.pending_run_states.at(entries[0].id).run_state,
            app_.pending_run_states.at(entries[1].id).run_state);
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                R"({"type":"approval_required","payload":)" + entries[0].to_json().dump() + "}",
                R"({"type":"approval_required","payload":)" + entries[1].to_json().dump() + "}"}));

  // Approving the first resumes with that decision; the second call pauses again
  // and keeps its approval.
  std::vector<agents::RunState> resumed;
  // The resume records the state it is given and pauses again on the second call, reporting one
  // request of usage.
  service_.resume_run = [&](agents::RunState decided, std::shared_ptr<desk::TurnTrace>,
                            agents::ResumeOptions options) -> asio::awaitable<agents::RunResult> {
    resumed.push_back(decided);
    // The session passed to the resume must be the chat of the paused turn, not some other chat.
    EXPECT_EQ(options.session->session_id(), "chat_1");  // the paused turn's chat
    agents::RunResult result;
    result.interruptions = {decided.interruptions()[1]};
    result.state = paused_run(result.interruptions);
    result.usage.requests = 1;
    result.usage.input_tokens = 1000;
    result.usage.output_tokens = 100;
    result.usage.total_tokens = 1100;
    co_return result;
  };
  const Json answer = run(service_.resolve_approval(entries[0].id, true));
  ASSERT_EQ(resumed.size(), 1u);
  // Only the resolved call carries a decision; call_b stays undecided.
  EXPECT_TRUE(resumed[0].data().decisions.at("call_a").approved);
  EXPECT_FALSE(resumed[0].data().decisions.contains("call_b"));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["status"], "approved");
  EXPECT_EQ(answer["output"], nullptr);
  EXPECT_EQ(answer["pending_approvals"], to_json(std::vector<ApprovalEntry>{entries[1]}));
  EXPECT_EQ(answer["session_id"], "chat_1");
  EXPECT_EQ(answer["usage"]["requests"], 1);
  // Only the decided call's file, memory entry and row go away, because call_b's approval lives
  // on.
  EXPECT_FALSE(fs::exists(file_of(entries[0].id)));
  EXPECT_TRUE(fs::exists(file_of(entries[1].id)));
  EXPECT_EQ(app_.pending_run_states.size(), 1u);
  EXPECT_EQ(app_.db->get_pending_approvals().size(), 1u);
  EXPECT_TRUE(app_.approval_changed.is_set());
  const auto resolved_events = events();
  ASSERT_EQ(resolved_events.size(), 1u);
  EXPECT_TRUE(resolved_events[0].starts_with(
      R"({"type":"approval_resolved","payload":{"id":")" + entries[0].id +
      R"(","approved":true,"ok":true,"status":"approved","output":null,"tool_result":null,)"
      R"("pending_approvals":)"));

  // Deciding it twice: the row is no longer pending.
  EXPECT_EQ(run(service_.resolve_approval(entries[0].id, false)).dump(),
            R"({"ok":false,"error":"Approval not found"})");

  // The kept call is rejected against the new run state, with the user's words.
  service_.resume_run = [&](agents::RunState decided, std::shared_ptr<desk::TurnTrace>,
                            agents::ResumeOptions) -> asio::awaitable<agents::RunResult> {
    resumed.push_back(decided);
    agents::RunResult result;
    result.final_output = "Understood, no trade.";
    co_return result;
  };
  // The kept call is resolved against the run state left by the first resume, with a fixed
  // rejection message.
  const Json rejected = run(service_.resolve_approval(entries[1].id, false));
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_EQ(resumed[1].data().decisions.at("call_b").rejection_message,
            "User rejected this trade action");
  EXPECT_EQ(rejected["status"], "rejected");
  EXPECT_EQ(rejected["output"], "Understood, no trade.");
  EXPECT_EQ(rejected["pending_approvals"], Json::array());
  EXPECT_TRUE(app_.pending_run_states.empty());
  EXPECT_TRUE(app_.db->get_pending_approvals().empty());
}

TEST_F(ServiceTest, AnApprovalWhoseCallIsGoneIsDecidedFailedButNeverRun) {
  const agents::RunState paused = paused_run({paused_call("call_a", "place_market_order", "{}")});
  const auto entries =
      run(keep_pending_approvals(app_, paused, paused.interruptions(), "main", nullptr, false));
  EXPECT_TRUE(events().empty());
  // With the run state gone from memory, resolving answers an error and never calls resume_run.
  // The row becomes "failed", the file on disk stays, and no event or approval_changed signal is
  // sent.
  app_.pending_run_states.clear();
  bool resumed = false;
  service_.resume_run = [&](agents::RunState, std::shared_ptr<desk::TurnTrace>,
                            agents::ResumeOptions) -> asio::awaitable<agents::RunResult> {
    resumed = true;
    co_return agents::RunResult{};
  };
  EXPECT_EQ(run(service_.resolve_approval(entries[0].id, true)).dump(),
            R"({"ok":false,"error":"Run state unavailable; restart the agent turn"})");
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(app_.db->get_pending_approvals().empty());
  EXPECT_EQ(app_.db->get_approval(entries[0].id)->status, "failed");
  EXPECT_TRUE(fs::exists(file_of(entries[0].id)));
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(app_.approval_changed.is_set());
  // An id no row has: nothing is looked up on disk.
  EXPECT_EQ(run(service_.resolve_approval("../selvarin", true))["error"], "Approval not found");
}

// A stand-in for the resumed run that does what the real one does in order:
// for each decided call, the order is sent and journalled, the call's output
// reported, then the model asked; undecided calls pause again. `stop_at`
// names the point where the engine dies: the run waits there for good.
struct ScriptedResume {
  // The database the journal rows are written to; it is read through this pointer at each call.
  AppState* app;
  // Name of the point where point() waits for good. An empty name matches no point.
  std::string stop_at;
  // Each point passed, in order, including the one where the run stopped.
  std::vector<std::string> reached;
  // When set, the first decided call throws after its answer point, as a failing model request
  // would.
  bool fail_after_call = false;

  // The lambda captures this, so the ScriptedResume must outlive every run started with it.
  ResumeRun resume_run() {
    return [this](agents::RunState decided, std::shared_ptr<desk::TurnTrace>,
                  agents::ResumeOptions options) -> asio::awaitable<agents::RunResult> {
      agents::RunResult result;
      for (const agents::Interruption& call : decided.interruptions()) {
        // A call with no decision goes back, unchanged, into the paused calls of the result.
        if (!decided.data().decisions.contains(call.call_id)) {
          result.interruptions.push_back(call);
          continue;
        }
        co_await point("send " + call.call_id);
        app->db->add_journal("order", Json{{"call", call.call_id}});
        // The call's output is reported before the model is asked; the service shows it as
        // tool_result even when the model then fails.
        options.on_call_output(call.call_id, R"({"ok": true, "order": 1})");
        co_await point("answer " + call.call_id);
        if (fail_after_call) throw std::runtime_error("OpenAI API error 500: down");
      }
      // When no call is left paused the run finishes with "Done."; otherwise a new paused state
      // holds the undecided calls.
      if (result.interruptions.empty()) {
        result.final_output = "Done.";
      } else {
        agents::RunStateData data;
        data.id = agents::random_id();
        data.interruptions = result.interruptions;
        result.state = agents::RunState(std::move(data));
      }
      co_return result;
    };
  }

  // Records the point. At stop_at it waits on a 24-hour timer, which never fires in these tests,
  // so the run stays suspended there.
  asio::awaitable<void> point(std::string name) {
    reached.push_back(name);
    if (name != stop_at) co_return;
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await never.async_wait(asio::use_awaitable);
  }
};

// Two paused calls decided together; the engine dies while the first decision
// is being carried out. What the files then hold: a decision is final only
// once its order has gone out (with its journal row), and the second decision,
// still waiting its turn, leaves its call pending.
TEST_F(ServiceTest, AfterACrashAnApprovedCallHasRunOnceOrStillWaits) {
  struct Case {
    const char* stop_at;
    std::vector<std::string> pending;  // "a", "b": which calls still wait
    std::size_t journal_rows;
  };
  // Stopping before the send leaves both calls pending and no journal rows. Stopping at the answer
  // point means a's order went out with its journal row, so only b still waits.
  const Case cases[] = {
      {"send call_a", {"a", "b"}, 0},
      {"answer call_a", {"b"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop_at);
    // Each case gets its own data directory and database, so rows from one case never count in the
    // other.
    const fs::path data = dir_ / c.stop_at;
    fs::create_directories(data);
    app_.db = std::make_shared<Database>(data / "selvarin.db");
    app_.db->connect();
    app_.pending_run_states.clear();
    const agents::RunState paused =
        paused_run({paused_call("call_a", "place_market_order", R"({"side":"buy"})"),
                    paused_call("call_b", "place_market_order", R"({"side":"sell"})")});
    const auto entries =
        run(keep_pending_approvals(app_, paused, paused.interruptions(), "chat_1", nullptr, false));
    ScriptedResume script{&app_, c.stop_at, {}};
    // Outlives the engine's loop, whose end destroys the resolutions under way.
    AgentService service(app_);
    service.resume_run = script.resume_run();
    {
      asio::io_context engine;
      // Both resolutions start on one context. poll() runs only the handlers that are ready, so it
      // returns once the first resolution is suspended at the stop point, with the second still
      // waiting its turn.
      asio::co_spawn(engine, service.resolve_approval(entries[0].id, true), asio::detached);
      asio::co_spawn(engine, service.resolve_approval(entries[1].id, true), asio::detached);
      engine.poll();
      // Makes sure the run really reached the chosen point; otherwise the case would check
      // nothing.
      ASSERT_EQ(script.reached.back(), c.stop_at);
      // The engine dies here; only the files remain.
    }
    // A fresh connection reads only what the files hold once the context is gone.
    Database reopened(data / "selvarin.db");
    reopened.connect();
    std::vector<std::string> pending;
    for (const auto& row : reopened.get_pending_approvals())
      pending.push_back(row.id == entries[0].id ? "a" : "b");
    EXPECT_EQ(pending, c.pending);
    EXPECT_EQ(reopened.list_journal().size(), c.journal_rows);
    app_.pending_run_states.clear();
  }
}

// Once the decided call has run, a failure of the model's answer to it is told
// beside the call's own result, and the calls that shared its run (which can no
// longer resume) end as failed rather than waiting for good. A run that fails
// before the call is carried out is the answer, and its approval can no longer
// run either; a failure before the resume starts leaves the approval as it was.
TEST_F(ServiceTest, AFailureAfterTheCallRanStillResolvesTheApproval) {
  const agents::RunState paused =
      paused_run({paused_call("call_a", "place_market_order", "{}"),
                  paused_call("call_b", "place_market_order", R"({"volume":2})")});
  auto entries =
      run(keep_pending_approvals(app_, paused, paused.interruptions(), "chat_1", nullptr, false));
  ScriptedResume script{&app_, "", {}, true};
  service_.resume_run = script.resume_run();
  // The call ran and then the model failed. The answer is still ok:true with the call's output,
  // the error text and no usage. The other call of the same run, which can no longer resume, is
  // marked failed.
  const Json answer = run(service_.resolve_approval(entries[0].id, true));
  EXPECT_EQ(answer.dump(),
            R"({"ok":true,"status":"approved","output":null,"tool_result":{"ok":true,"order":1},)"
            R"("pending_approvals":[],"session_id":"chat_1","usage":null,)"
            R"("error":"OpenAI API error 500: down"})");
  EXPECT_TRUE(app_.db->get_pending_approvals().empty());
  EXPECT_TRUE(app_.pending_run_states.empty());
  // A failed row is no longer pending, so its status is read directly from the table.
  EXPECT_EQ(app_.db->fetchone("SELECT status FROM pending_approvals WHERE id = ?", {entries[1].id})
                ->
                operator[]("status")
                .as_text(),
            "failed");
  EXPECT_FALSE(fs::exists(file_of(entries[0].id)));
  EXPECT_TRUE(app_.approval_changed.is_set());
  // The call that can no longer run is told as well, so no screen offers it.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"type":"approval_resolved","payload":{"id":")" + entries[0].id +
                              R"(","approved":true,)" + answer.dump().substr(1) + "}",
                          R"({"type":"approval_resolved","payload":{"id":")" + entries[1].id +
                              R"(","approved":false,"ok":true,"status":"failed","output":null,)"
                              R"("tool_result":null,"pending_approvals":[],"session_id":"chat_1",)"
                              R"("usage":null}})"}));

  // Nothing can fail the resume before it starts without the approval staying
  // as it was, to be decided again.
  entries =
      run(keep_pending_approvals(app_, paused_run({paused_call("call_c", "t", "{}")}),
                                 {paused_call("call_c", "t", "{}")}, "chat_1", nullptr, false));
  // With no resume function the test expects a std::runtime_error, with the row and the memory
  // entry left as they were.
  service_.resume_run = nullptr;
  EXPECT_THROW(run(service_.resolve_approval(entries[0].id, true)), std::runtime_error);
  EXPECT_EQ(app_.db->get_pending_approvals().size(), 1u);
  EXPECT_EQ(app_.pending_run_states.size(), 1u);

  // A run that fails before the call is carried out: the failure is the answer.
  app_.approval_changed.clear();
  // The unreachable co_return makes the lambda a coroutine, so the throw happens while the resume
  // is awaited, not when the lambda is called.
  service_.resume_run = [](agents::RunState, std::shared_ptr<desk::TurnTrace>,
                           agents::ResumeOptions) -> asio::awaitable<agents::RunResult> {
    throw std::runtime_error("Rate limit reached");
    co_return agents::RunResult{};
  };
  EXPECT_THROW(run(service_.resolve_approval(entries[0].id, true)), std::runtime_error);
  // The failure is thrown to the caller. The row and the memory entry are gone and the signal is
  // set, but no event is published.
  EXPECT_TRUE(app_.db->get_pending_approvals().empty());
  EXPECT_TRUE(app_.pending_run_states.empty());
  EXPECT_TRUE(app_.approval_changed.is_set());
  EXPECT_TRUE(events().empty());
}

TEST_F(ServiceTest, NoKeyRefusesBeforeAnythingChanges) {
  const agents::RunState paused = paused_run({paused_call("call_a", "place_market_order", "{}")});
  const auto entries =
      run(keep_pending_approvals(app_, paused, paused.interruptions(), "main", nullptr, false));
  // The key is removed from both the state and the process environment, so no source of a key is
  // left.
  app_.secrets.openai_api_key.clear();
  const char* env = std::getenv("OPENAI_API_KEY");
  // The variable is restored afterwards only if it held a non-empty value.
  const std::string saved = env ? env : "";
  ::unsetenv("OPENAI_API_KEY");
  EXPECT_THROW(
      {
        try {
          run(service_.resolve_approval(entries[0].id, true));
        } catch (const Refusal& e) {
          EXPECT_STREQ(e.what(), "OpenAI API key is not configured");
          throw;
        }
      },
      Refusal);
  if (!saved.empty()) ::setenv("OPENAI_API_KEY", saved.c_str(), 1);
  // The refusal comes before any change: the row and the memory entry are both still there.
  EXPECT_EQ(app_.db->get_pending_approvals().size(), 1u);
  EXPECT_EQ(app_.pending_run_states.size(), 1u);
}

// Every turn, tick and approval checks the key; none may write the process
// environment, which resolver threads read meanwhile. The runtime's clients
// read the holder instead, at each request.
TEST(TurnKey, TheCheckWritesNothingAndClientsReadTheHolderAtEachRequest) {
  std::vector<std::pair<std::string, std::string>> saved;
  // Both key variables are unset for the test, and any existing values are saved to be put back at
  // the end.
  for (const char* name : {"OPENAI_API_KEY", "SELVARIN_OPENAI_API_KEY"}) {
    if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
    ::unsetenv(name);
  }
  AppState app;
  app.secrets.openai_api_key = " sk-held ";
  // Three checks in a row must leave both variables unset.
  for (int turn = 0; turn < 3; ++turn) ensure_api_key(app);
  EXPECT_EQ(std::getenv("OPENAI_API_KEY"), nullptr);
  EXPECT_EQ(std::getenv("SELVARIN_OPENAI_API_KEY"), nullptr);
  // api_key_source is a function read at each call. It trims the held " sk-held ", and it sees a
  // later change to the holder without rebuilding the config.
  const agents::OpenAIConfig config = turn_openai_config(app);
  ASSERT_TRUE(config.api_key_source);
  EXPECT_EQ(config.api_key_source(), "sk-held");
  app.secrets.openai_api_key = "sk-set-later";
  EXPECT_EQ(config.api_key_source(), "sk-set-later");
  for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace
}  // namespace selvarin::agent
