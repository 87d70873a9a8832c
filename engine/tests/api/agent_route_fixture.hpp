// The routes with the agent behind them: the fake OpenAI server on the engine's
// thread, a held key, the chat turns installed and the simulated terminal
// connected. What a test scripts is pushed to the fake; what the engine did is
// read back from the bus, the stream's frames and the terminal.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "engine/agent/service.hpp"
#include "engine/team/chat_turn.hpp"
#include "engine/tests/api/route_fixture.hpp"
#include "tests/fakes/openai/fake_openai.hpp"

namespace selvarin::api::testing {

class AgentRouteTest : public RouteTest {
 protected:
  AgentRouteTest() {
    on_io([this] {
      fake_ = std::make_unique<fakes::openai::FakeOpenAI>(server_.io().get_executor());
      fake_->start();
      setenv("OPENAI_BASE_URL", fake_->base_url().c_str(), 1);
      state.secrets.openai_api_key = "sk-test";
      state.settings.allowed_symbols = {"EURUSD"};
      team::install_chat_turns(agent::agent_service);
    });
    connect_terminal();
    drain();  // what connecting put on the bus
  }
  ~AgentRouteTest() override {
    on_io([this] {
      for (const std::string& f : fake_->failures()) ADD_FAILURE() << f;
      agent::agent_service.resume_run = {};
      state.pending_run_states.clear();
      state.pending_chat_query.clear();
      fake_->stop();
      fake_.reset();
    });
    unsetenv("OPENAI_BASE_URL");
    unsetenv("OPENAI_API_KEY");
  }

  void push(const Json& turn) {
    on_io([&] { fake_->push_turn(turn); });
  }
  // A turn written as JSON text.
  void push(const char* turn) { push(Json::parse(turn)); }
  void push(const std::string& turn) { push(Json::parse(turn)); }

  // The bus events since the last call, as "type" or "type:label".
  std::vector<std::string> bus() {
    std::vector<std::string> out;
    for (const Json& e : drain()) {
      std::string entry = e["type"];
      if (e["payload"].contains("label")) entry += ":" + e["payload"]["label"].get<std::string>();
      out.push_back(std::move(entry));
    }
    return out;
  }

  // The JSON of every "data: " frame of a stream's body, checking the framing.
  static std::vector<Json> frames(const std::string& body) {
    std::vector<Json> out;
    std::size_t at = 0;
    while (at < body.size()) {
      EXPECT_EQ(body.compare(at, 6, "data: "), 0) << body.substr(at);
      const std::size_t end = body.find("\n\n", at);
      if (end == std::string::npos) {
        ADD_FAILURE() << "unterminated frame: " << body.substr(at);
        break;
      }
      out.push_back(Json::parse(body.substr(at + 6, end - at - 6)));
      at = end + 2;
    }
    return out;
  }

  // POST /chat/stream on a socket of its own, read until the start frame has
  // come; returns what was read. The caller closes `socket` to leave mid-turn.
  std::string start_stream(boost::asio::ip::tcp::socket& socket, const std::string& message) {
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_.port()});
    const std::string body = Json{{"message", message}}.dump();
    const std::string request =
        "POST /chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Selvarin-Token: " + std::string(TOKEN) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string seen;
    char chunk[4096];
    while (seen.find("Starting Selvarin agent") == std::string::npos) {
      seen.append(chunk, socket.read_some(boost::asio::buffer(chunk)));
    }
    return seen;
  }

  double eurusd_close() {
    return on_io([] { return state.ensure_mt5()->copy_rates("EURUSD", "M1", 2).back().close; });
  }
  std::size_t open_positions() {
    return on_io([] { return state.ensure_mt5()->positions().size(); });
  }

  std::unique_ptr<fakes::openai::FakeOpenAI> fake_;
};

}  // namespace selvarin::api::testing
