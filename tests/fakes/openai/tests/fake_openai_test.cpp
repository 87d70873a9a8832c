// The fake's turn picker and its record of when each request was answered,
// over a real loopback connection.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tests/fakes/openai/fake_openai.hpp"

namespace selvarin::fakes::openai {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace std::chrono_literals;

class FakeOnItsThread : public ::testing::Test {
 protected:
  FakeOnItsThread() {
    fake_.start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeOnItsThread() override {
    on_io([this] {
      for (const std::string& f : fake_.failures()) ADD_FAILURE() << f;
      fake_.stop();
      return 0;
    });
    work_.reset();
    thread_.join();
  }

  template <class F>
  auto on_io(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // One streamed model call with `text` as the user's input; the body as read.
  std::string ask(const std::string& text) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect({asio::ip::make_address("127.0.0.1"), fake_.port()});
    bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/v1/responses", 11);
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::authorization, "Bearer sk-test");
    req.set(bhttp::field::content_type, "application/json");
    req.body() = Json{
        {"model", "gpt-4.1"},
        {"input", Json::array({{{"role", "user"}, {"content", text}}})},
        {"stream",
         true}}.dump();
    req.prepare_payload();
    bhttp::write(stream, req);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buffer, res);
    EXPECT_EQ(res.result_int(), 200u) << res.body();
    return res.body();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  FakeOpenAI fake_{io_.get_executor()};
  std::thread thread_;
};

TEST_F(FakeOnItsThread, ThePickerAnswersTheRequestsItKnowsAndLeavesTheRestToTheQueue) {
  on_io([this] {
    fake_.push_turn(Json::parse(R"({"items": [{"message": "from the queue"}]})"));
    fake_.set_turn_picker([](const Json& request) -> std::optional<Json> {
      const std::string text = request["input"].back().value("content", "");
      if (!text.starts_with("mine")) return std::nullopt;
      return Json{{"items", Json::array({{{"message", "picked for " + text}}})}};
    });
    return 0;
  });
  EXPECT_NE(ask("mine 1").find("picked for mine 1"), std::string::npos);
  EXPECT_NE(ask("mine 2").find("picked for mine 2"), std::string::npos);
  EXPECT_EQ(on_io([this] { return fake_.turns_left(); }), 1u);
  EXPECT_NE(ask("other").find("from the queue"), std::string::npos);

  on_io([this] {
    fake_.reset();
    fake_.push_turn(Json::parse(R"({"items": [{"message": "queue again"}]})"));
    return 0;
  });
  EXPECT_NE(ask("mine 3").find("queue again"), std::string::npos);  // the reset forgot the picker
}

TEST_F(FakeOnItsThread, EachRequestRecordsWhenItWasReadAndWhenItsAnswerWasDone) {
  // The pause before each event puts the answer's end well after the reading.
  on_io([this] {
    fake_.push_turn(Json::parse(R"({"items": [{"message": "slow"}], "delay_ms": 3})"));
    fake_.push_turn(Json::parse(R"({"items": [{"message": "quick"}], "burst": true})"));
    return 0;
  });
  const auto before = std::chrono::steady_clock::now();
  ask("one");
  ask("two");
  // The client may hold the last byte before the fake has taken its note.
  std::vector<RecordedRequest> requests;
  for (int i = 0; i < 500; ++i) {
    requests = on_io([this] { return fake_.requests_to("/v1/responses"); });
    if (requests.size() == 2 && requests[1].answered_at) break;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(requests.size(), 2u);
  for (const RecordedRequest& r : requests) {
    ASSERT_TRUE(r.answered_at.has_value());
    EXPECT_GE(r.received_at, before);
    EXPECT_GE(*r.answered_at, r.received_at);
  }
  // Every event of the slow answer waited first, and the second request was
  // read only after the first had been answered.
  EXPECT_GE(*requests[0].answered_at - requests[0].received_at, 3ms * 8);
  EXPECT_GE(requests[1].received_at, *requests[0].answered_at);
}

}  // namespace
}  // namespace selvarin::fakes::openai
