#include "engine/agent/openai_access.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "engine/state.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::agent {

namespace asio = boost::asio;

std::string held_openai_key() {
  return std::string(pyfmt::strip(state.secrets.openai_api_key));
}

std::string turn_openai_key(const AppState& app) {
  const std::string held(pyfmt::strip(app.secrets.openai_api_key));
  return held.empty() ? held_openai_key() : held;
}

agents::OpenAIConfig turn_openai_config(const AppState& app) {
  agents::OpenAIConfig config;
  config.api_key_source = [&app] { return turn_openai_key(app); };
  return config;
}

asio::awaitable<std::vector<agents::ModelInfo>> fetch_account_models(std::string api_key) {
  agents::OpenAIConfig config;
  config.api_key = std::move(api_key);
  // Awaited results are named before use: g++ 12 mishandles co_await inside a
  // constructor's arguments.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  agents::OpenAIClient client(executor, std::move(config));
  std::vector<agents::ModelInfo> models = co_await client.list_models();
  co_return models;
}

asio::awaitable<std::vector<float>> fetch_embedding(std::string model, std::string text) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  agents::OpenAIConfig config;
  config.api_key = held_openai_key();
  agents::OpenAIClient client(executor, std::move(config));
  std::vector<float> vector = co_await client.create_embedding(std::move(model), std::move(text));
  co_return vector;
}

}  // namespace selvarin::agent
