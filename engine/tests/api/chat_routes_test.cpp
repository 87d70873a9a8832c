// The chat routes that run no turn, over real sockets: chats, history and approvals.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "engine/agent/approvals.hpp"
#include "engine/agent/chat_history.hpp"
#include "engine/agent/ids.hpp"
#include "engine/agent/service.hpp"
#include "engine/api/app.hpp"
#include "engine/api/routes/chat_models.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "platform/agents/sqlite_session.hpp"
#include "platform/async/off_loop.hpp"
#include "platform/async/run_until_done.hpp"
#include "platform/http/tests/server/server_test_support.hpp"

namespace selvarin::api {
namespace {

using namespace http::testing;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class ChatRoutesTest : public ::testing::Test {
 protected:
  // Members are built in their declared order, app, server, then client, so the client can take
  // the port of a server that is already listening. The directory name carries a random number so
  // that separate runs do not share a database or conversation store.
  ChatRoutesTest() : app_(create_app()), server_(*app_), client_(server_.port()) {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("selvarin-chat-routes-" + std::to_string(rd()));
    fs::create_directories(dir_);
    // The shared state is read by the server's thread, so the secrets are set there. The token is
    // the one that call() sends, and the key lets the chat service start when an approval is
    // resumed.
    server_.on_io([] {
      state.secrets.auth_token = "tok";
      state.secrets.openai_api_key = "sk-test";
    });
  }
  // The server stops before the shared state is reset, so no handler still running on its thread
  // sees the database or run states vanish. Resetting resume_run removes the failing stub that
  // FailedResumeIs500WithItsText installs. The directory goes last, once nothing holds the
  // database open.
  ~ChatRoutesTest() override {
    server_.stop();
    state.db = nullptr;
    state.secrets = RuntimeSecrets{};
    state.pending_run_states.clear();
    agent::agent_service.resume_run = {};
    fs::remove_all(dir_);
  }

  // The database is created and connected on the server's thread, like every other write to the
  // shared state. The conversation store used by the tests sits in the same directory.
  void open_db() {
    server_.on_io([this] {
      state.db = std::make_shared<Database>(dir_ / "selvarin.db");
      state.db->connect();
    });
  }
  // Every call is authorised and sent as JSON. Tests that need an anonymous request use client_
  // directly.
  Reply call(bhttp::verb method, const std::string& target, const std::string& body = {}) {
    return client_.request(method, target, body,
                           {{"X-Selvarin-Token", "tok"}, {"Content-Type", "application/json"}});
  }

  std::unique_ptr<http::App> app_;
  ServerThread server_;
  Client client_;
  fs::path dir_;
};

// With no database, the list and history routes answer empty pages with status 200. Routes that
// would change data also answer 200, but with ok false and the reason in the body.
TEST_F(ChatRoutesTest, WithoutDatabase) {
  EXPECT_EQ(call(bhttp::verb::get, "/chat/sessions").body, R"({"ok":true,"sessions":[]})");
  EXPECT_EQ(call(bhttp::verb::get, "/chat/approvals").body, R"({"ok":true,"approvals":[]})");
  EXPECT_EQ(call(bhttp::verb::get, "/chat/history").body,
            R"({"ok":true,"session_id":"main","messages":[],"writable":true,"usage":null})");
  const Reply cleared = call(bhttp::verb::delete_, "/chat/sessions/main");
  EXPECT_EQ(cleared.status, 200u);
  EXPECT_EQ(cleared.body, R"({"ok":false,"error":"Database unavailable"})");
  EXPECT_EQ(
      call(bhttp::verb::post, "/chat/approvals", R"({"approval_id":"x","approve":true})").body,
      R"({"ok":false,"error":"Database unavailable"})");
  // The token guards every chat route.
  EXPECT_EQ(client_.get("/chat/sessions").status, 401u);
}

TEST_F(ChatRoutesTest, ChatsAndHistory) {
  open_db();
  server_.on_io([this] {
    // The id holds a blank and a slash, so the routes below must percent-decode it both from the
    // query and from the path. The stored text wraps the question in a context pack and a prefix,
    // and the list's title and the history keep only "What now?".
    agents::SqliteSession("chat 1/a", (dir_ / agent::AGENT_SESSIONS_FILE).string())
        .add({Json{{"content", "<context_pack>x</context_pack> User message: What now?"},
                   {"role", "user"}}});
  });
  const Json list = call(bhttp::verb::get, "/chat/sessions").json();
  ASSERT_EQ(list["sessions"].size(), 1u);
  EXPECT_EQ(list["sessions"][0]["title"], "What now?");

  // The id reaches the service decoded, in the query and in the path.
  const Json history = call(bhttp::verb::get, "/chat/history?session_id=chat%201%2Fa").json();
  EXPECT_EQ(history["messages"], Json::parse(R"([{"role":"user","text":"What now?"}])"));

  // After a new chat is opened, the first listed chat reports writable false.
  const Json opened = call(bhttp::verb::post, "/chat/sessions/new").json();
  EXPECT_EQ(opened["ok"], true);
  EXPECT_EQ(call(bhttp::verb::get, "/chat/sessions").json()["sessions"][0]["writable"], false);

  // Deleting by the encoded path removes the stored messages, so the history read afterwards is an
  // empty array.
  EXPECT_EQ(call(bhttp::verb::delete_, "/chat/sessions/chat%201%2Fa").body,
            R"({"ok":true,"session_id":"chat 1/a"})");
  EXPECT_EQ(call(bhttp::verb::get, "/chat/history?session_id=chat%201%2Fa").json()["messages"],
            Json::array());
}

// A conversation store that cannot be read is named with its failure, in the
// chat list, a new chat and the history alike; the rest of the engine goes on.
TEST_F(ChatRoutesTest, AnUnreadableConversationStoreIsNamedInTheAnswers) {
  open_db();
  const fs::path store = dir_ / agent::AGENT_SESSIONS_FILE;
  // A store that does not exist yet counts as no problem.
  EXPECT_EQ(agent::conversation_store_problem(store), std::nullopt);  // none yet
  server_.on_io([&] {
    agents::SqliteSession chat("main", store.string());
    // 200 messages of 200 bytes each grow the file past 16 KiB. Cutting it to 8 KiB then removes
    // pages that really hold data, rather than leaving the file unchanged.
    for (int i = 0; i < 200; ++i)
      chat.add(
          {Json{{"role", "user"}, {"content", std::string(200, static_cast<char>('a' + i % 26))}}});
  });
  EXPECT_EQ(agent::conversation_store_problem(store), std::nullopt);
  const auto size = fs::file_size(store);
  ASSERT_GT(size, 16'384u);
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string failure;
  };
  // Each case damages the same file in a different way, and each case is matched by a fragment of
  // the failure text. Rewriting the file with 8192 'x' bytes gives SQLite's "file is not a
  // database".
  const Case cases[] = {
      {"cut short", [&] { fs::resize_file(store, 8'192); }, "malformed"},
      {"not a database",
       [&] { std::ofstream(store, std::ios::binary | std::ios::trunc) << std::string(8192, 'x'); },
       "file is not a database"},
  };
  const std::pair<bhttp::verb, const char*> routes[] = {
      {bhttp::verb::get, "/chat/sessions"},
      {bhttp::verb::post, "/chat/sessions/new"},
      {bhttp::verb::get, "/chat/history?session_id=main"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const auto problem = agent::conversation_store_problem(store);
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find(c.failure), std::string::npos) << *problem;
    // All three routes that read the store answer 500. The detail names the store's path followed
    // by the failure.
    for (const auto& [verb, target] : routes) {
      SCOPED_TRACE(target);
      const Reply r = call(verb, target);
      EXPECT_EQ(r.status, 500u);
      const std::string detail = r.json()["detail"];
      EXPECT_TRUE(detail.starts_with("Conversation store unreadable: " + store.string() + ": "))
          << detail;
      EXPECT_NE(detail.find(c.failure), std::string::npos) << detail;
    }
    // Approvals come from the database rather than the conversation store, so they keep answering.
    EXPECT_EQ(call(bhttp::verb::get, "/chat/approvals").status, 200u);
  }
}

TEST_F(ChatRoutesTest, Approvals) {
  open_db();
  const std::string id = agent::uuid4();
  server_.on_io([&] {
    state.db->save_pending_approval(id, "place_market_order", Json{{"symbol", "EURUSD"}}, id);
  });
  const Json listed = call(bhttp::verb::get, "/chat/approvals").json();
  ASSERT_EQ(listed["approvals"].size(), 1u);
  EXPECT_EQ(listed["approvals"][0]["id"], id);
  EXPECT_EQ(listed["approvals"][0]["arguments"], Json({{"symbol", "EURUSD"}}));
  EXPECT_EQ(listed["approvals"][0]["status"], "pending");

  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  // The first case is an unknown id, which gets ok false with status 200. In the second, both
  // field errors are reported, in field order, with status 422. The third case finds the row, but
  // there is no paused run in pending_run_states; that call removes the row. So the fourth case
  // finds nothing, and the list at the end is empty.
  const Case cases[] = {
      {R"({"approval_id":"nope","approve":true})", 200,
       R"({"ok":false,"error":"Approval not found"})"},
      {R"({"approve":"yes"})", 422,
       R"({"detail":[{"type":"missing","loc":["body","approval_id"],"msg":"Field required"},)"
       R"({"type":"bool_type","loc":["body","approve"],"msg":"Input should be a valid boolean"}]})"},
      // A row but no paused run in memory, as after a restart.
      {R"({"approval_id":")" + id + R"(","approve":true})", 200,
       R"({"ok":false,"error":"Run state unavailable; restart the agent turn"})"},
      {R"({"approval_id":")" + id + R"(","approve":false})", 200,
       R"({"ok":false,"error":"Approval not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = call(bhttp::verb::post, "/chat/approvals", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(call(bhttp::verb::get, "/chat/approvals").body, R"({"ok":true,"approvals":[]})");

  // Without a key anywhere the service refuses, answered as 500 with its text.
  server_.on_io([] { state.secrets.openai_api_key.clear(); });
  const char* env = std::getenv("OPENAI_API_KEY");
  const std::string saved = env ? env : "";
  ::unsetenv("OPENAI_API_KEY");
  const Reply refused =
      call(bhttp::verb::post, "/chat/approvals", R"({"approval_id":"x","approve":true})");
  if (!saved.empty()) ::setenv("OPENAI_API_KEY", saved.c_str(), 1);
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.body, R"({"detail":"OpenAI API key is not configured"})");
}

// One approval is read by its id whatever became of it, with the journal row
// of what its call did; any other text as the id finds nothing, and the list's
// own route is not shadowed.
TEST_F(ChatRoutesTest, AnApprovalIsReadByItsIdWithItsOutcome) {
  open_db();
  const std::string waiting = agent::uuid4();
  const std::string filled = agent::uuid4();
  const Json fill{
      {"request", {{"symbol", "EURUSD"}, {"side", "buy"}}}, {"ok", true}, {"blocked", false}};
  // on_io hands the lambda's result back to the test thread. Here that result is the stored
  // creation time, which the exact expected body needs.
  const std::string created = server_.on_io([&] {
    state.db->save_pending_approval(waiting, "place_market_order", Json{{"symbol", "EURUSD"}},
                                    waiting);
    state.db->save_pending_approval(filled, "place_market_order", Json{{"side", "buy"}}, filled);
    // Another order, of no approval, journalled first.
    state.db->add_journal("order", Json{{"ok", false}}, "EURUSD");
    // Opening and then closing the intent with the fill ties that result to the approval named
    // filled. The route then reports that approval as approved, with the fill as its outcome.
    state.db->open_order_intent(OrderIntentRow{.key = "k1",
                                               .kind = "order",
                                               .symbol = "EURUSD",
                                               .approval_id = filled,
                                               .payload = Json::object()});
    state.db->close_order_intent("k1", fill);
    return state.db->get_approval(waiting)->created_at;
  });
  // The whole body is compared byte for byte, so the key order of this ordered_json must match the
  // route's order.
  const Json expected_waiting{{"ok", true},
                              {"approval",
                               {{"id", waiting},
                                {"created_at", created},
                                {"tool_name", "place_market_order"},
                                {"arguments", {{"symbol", "EURUSD"}}},
                                {"status", "pending"},
                                {"outcome", nullptr}}}};
  EXPECT_EQ(call(bhttp::verb::get, "/chat/approvals/" + waiting).body, expected_waiting.dump());
  const Json read = call(bhttp::verb::get, "/chat/approvals/" + filled).json();
  EXPECT_EQ(read["approval"]["status"], "approved");
  EXPECT_EQ(read["approval"]["outcome"], fill);

  const std::string not_found = R"({"ok":false,"error":"Approval not found"})";
  // Ids with quotes, percent escapes or a parent-directory step all get the same 200 not-found
  // answer as an unknown uuid.
  for (const std::string& id : {agent::uuid4(), std::string("nope"),
                                std::string("x'%20OR%20'1'%3D'1"), std::string("..%2Fselvarin")}) {
    SCOPED_TRACE(id);
    const Reply r = call(bhttp::verb::get, "/chat/approvals/" + id);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, not_found);
  }
  // The list route still answers a list, so "/chat/approvals" is not taken as a read by id.
  EXPECT_EQ(call(bhttp::verb::get, "/chat/approvals").json()["approvals"].size(), 1u);
  // Without the token the answer is 401, and the body never contains the id.
  const Reply anonymous = client_.request(bhttp::verb::get, "/chat/approvals/" + waiting);
  EXPECT_EQ(anonymous.status, 401u);
  EXPECT_EQ(anonymous.body.find(waiting), std::string::npos);
}

// Each list answers a page when asked, with the total and the next page's
// cursor; asked for nothing, an ordinary list answers as it always did, and a
// list longer than the default page says that more can be fetched.
TEST_F(ChatRoutesTest, ListsComeInPages) {
  open_db();
  server_.on_io([this] {
    const std::string file = (dir_ / agent::AGENT_SESSIONS_FILE).string();
    for (int i = 0; i < 3; ++i) {
      agents::SqliteSession("c" + std::to_string(i), file)
          .add({Json{{"role", "user"}, {"content", "q" + std::to_string(i)}},
                Json{{"role", "assistant"}, {"content", "r" + std::to_string(i)}}});
    }
    // 101 pending approvals are one more than the default page of 100, so the plain list must
    // report a next page.
    for (int i = 0; i < 101; ++i)
      state.db->save_pending_approval("ap" + std::to_string(i), "t", Json::object());
  });

  // A list asked for no page answers without total or cursor fields.
  const Json plain = call(bhttp::verb::get, "/chat/sessions").json();
  EXPECT_FALSE(plain.contains("total"));
  EXPECT_EQ(plain["sessions"].size(), 3u);
  // Chats come newest first: limit 2 gives c2 and c1. The cursor is passed back as its JSON text,
  // and the rest holds only c0, with a null cursor to mark the end.
  const Json first = call(bhttp::verb::get, "/chat/sessions?limit=2").json();
  EXPECT_EQ(first["total"], 3);
  ASSERT_EQ(first["sessions"].size(), 2u);
  EXPECT_EQ(first["sessions"][0]["session_id"], "c2");
  const Json rest =
      call(bhttp::verb::get, "/chat/sessions?limit=2&cursor=" + first["next_cursor"].dump()).json();
  ASSERT_EQ(rest["sessions"].size(), 1u);
  EXPECT_EQ(rest["sessions"][0]["session_id"], "c0");
  EXPECT_EQ(rest["next_cursor"], nullptr);

  const Json history = call(bhttp::verb::get, "/chat/history?session_id=c1").json();
  EXPECT_FALSE(history.contains("total"));
  // A history page takes the newest messages first. limit 1 gives r1, and the next cursor steps
  // back to q1.
  const Json last = call(bhttp::verb::get, "/chat/history?session_id=c1&limit=1").json();
  EXPECT_EQ(last["messages"], Json::parse(R"([{"role":"assistant","text":"r1"}])"));
  EXPECT_EQ(last["total"], 2);
  EXPECT_EQ(last["writable"], true);
  const Json older = call(bhttp::verb::get, "/chat/history?session_id=c1&limit=1&cursor=" +
                                                last["next_cursor"].dump())
                         .json();
  EXPECT_EQ(older["messages"], Json::parse(R"([{"role":"user","text":"q1"}])"));

  // More pending than the default page of 100: the page says so.
  const Json approvals = call(bhttp::verb::get, "/chat/approvals").json();
  EXPECT_EQ(approvals["approvals"].size(), 100u);
  // Approvals come oldest first, so ap0 opens the first page and ap100 is alone on the second.
  EXPECT_EQ(approvals["approvals"][0]["id"], "ap0");
  EXPECT_EQ(approvals["total"], 101);
  const Json tail =
      call(bhttp::verb::get, "/chat/approvals?cursor=" + approvals["next_cursor"].dump()).json();
  ASSERT_EQ(tail["approvals"].size(), 1u);
  EXPECT_EQ(tail["approvals"][0]["id"], "ap100");
  // A limit beyond the largest page is cut to it; below one, raised to one.
  EXPECT_EQ(call(bhttp::verb::get, "/chat/approvals?limit=0").json()["approvals"].size(), 1u);
  EXPECT_EQ(call(bhttp::verb::get, "/chat/approvals?limit=99999999999999999999")
                .json()["approvals"]
                .size(),
            101u);
  EXPECT_EQ(call(bhttp::verb::get, "/chat/sessions?cursor=x").status, 422u);
}

// A list's read waits off the engine's loop: while it cannot run, the loop
// still answers everything else.
TEST_F(ChatRoutesTest, AListThatWaitsLeavesTheLoopFree) {
  open_db();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  // Every thread of the readers' pool waits, so the list's read cannot start.
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(async::off_loop_pool(), [released, &held] {
      ++held;
      released.wait();
    });
  }
  while (held.load() < 2) std::this_thread::yield();
  // The request is written by hand and its reply left unread, so the list stays pending while
  // another request runs. The Host is set because the app answers only loopback names.
  Client lister(server_.port());
  bhttp::request<bhttp::string_body> list(bhttp::verb::get, "/chat/sessions", 11);
  list.set(bhttp::field::host, "127.0.0.1");
  list.set("X-Selvarin-Token", "tok");
  list.prepare_payload();
  std::ostringstream raw;
  raw << list;
  const std::string bytes = raw.str();
  boost::asio::write(lister.socket(), boost::asio::buffer(bytes));
  // /health is answered while the list waits, which shows the loop is not blocked. Setting the
  // promise frees the pool, and the list completes with an empty page.
  EXPECT_EQ(client_.get("/health").status, 200u);
  release.set_value();
  EXPECT_EQ(lister.read_reply().body, R"({"ok":true,"sessions":[]})");
}

TEST_F(ChatRoutesTest, FailedResumeIs500WithItsText) {
  open_db();
  const agents::Interruption call_a{"Selvarin", "place_market_order", "call_a", "{}",
                                    Json::object()};
  agents::RunStateData data;
  data.id = agents::random_id();
  data.interruptions = {call_a};
  const agents::RunState paused(data);
  const std::string id = server_.on_io([&] {
    // The stub throws on every resume. The co_return after the throw is what makes the lambda a
    // coroutine that returns an awaitable.
    agent::agent_service.resume_run =
        [](agents::RunState, std::shared_ptr<desk::TurnTrace>,
           agents::ResumeOptions) -> boost::asio::awaitable<agents::RunResult> {
      throw std::runtime_error("Rate limit reached");
      co_return agents::RunResult{};
    };
    boost::asio::io_context local;
    // keep_pending_approvals is driven to completion on a private io_context on the server's
    // thread. It stores the paused run and gives back one entry per interruption, and the first
    // entry's id is the approval to resume.
    const auto entries = async::run_until_done(
        local, agent::keep_pending_approvals(state, paused, paused.interruptions(), "main", nullptr,
                                             false));
    std::string made = entries[0].id;
    return made;
  });
  ASSERT_FALSE(id.empty());
  const Reply r = call(bhttp::verb::post, "/chat/approvals",
                       R"({"approval_id":")" + id + R"(","approve":true})");
  // The stub's exception text becomes the 500 detail. The run state saved for that approval is
  // still on disk afterwards.
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"detail":"Rate limit reached"})");
  EXPECT_TRUE(fs::exists(dir_ / "run_states" / (id + ".json")));
}

}  // namespace
}  // namespace selvarin::api

namespace selvarin::api {
namespace {

TEST(ChatRequestModel, DefaultsAndErrors) {
  const auto read = [](const char* text) {
    return validate::parse<ChatRequest>(nlohmann::ordered_json::parse(text));
  };
  // An empty message is accepted. A missing session_id falls back to "main", and unknown fields
  // such as "x" are ignored.
  const ChatRequest plain = read(R"({"message": ""})");
  EXPECT_EQ(plain.message, "");
  EXPECT_EQ(plain.session_id, "main");
  EXPECT_EQ(read(R"({"message": "hi", "session_id": "chat_0123456789ab", "x": 1})").session_id,
            "chat_0123456789ab");
  struct Case {
    const char* body;
    std::vector<std::string> locs;
  };
  // An explicit null session_id is rejected rather than defaulted. When two fields are wrong, both
  // errors are reported, in field order, and the last part of each loc is the field's name.
  const Case cases[] = {
      {R"({})", {"message"}},
      {R"({"message": 5})", {"message"}},
      {R"({"message": "hi", "session_id": null})", {"session_id"}},
      {R"({"message": null, "session_id": 3})", {"message", "session_id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      read(c.body);
      ADD_FAILURE() << "accepted";
    } catch (const validate::ValidationError& e) {
      std::vector<std::string> locs;
      for (const auto& error : e.errors()) locs.push_back(error.loc.back().get<std::string>());
      EXPECT_EQ(locs, c.locs);
    }
  }
}

}  // namespace
}  // namespace selvarin::api
