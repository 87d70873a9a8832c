/*
 * Supplies the OpenAI key and clients for the agent code. turn_openai_key prefers the turn's own
 * AppState key and falls back to the global held one. SharedOpenAIClient is an asio service, one
 * per execution context, that keeps a single client and rebuilds it when the key or base URL
 * changes. fetch_embedding reuses that shared client, while fetch_account_models builds a client
 * for each call.
 */
#include "engine/agent/openai_access.hpp"

#include <cstdlib>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/state/state.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::agent {

namespace asio = boost::asio;

std::string held_openai_key() {
  return std::string(pyfmt::strip(state.secrets.openai_api_key));
}

asio::execution_context::id SharedOpenAIClient::id;

std::shared_ptr<agents::OpenAIClient> SharedOpenAIClient::of(const asio::any_io_executor& executor,
                                                             const std::string& key) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  // use_service creates the service on first use, so callers on the same context share one client.
  return asio::use_service<SharedOpenAIClient>(context).get(executor, key);
}

std::shared_ptr<agents::OpenAIClient> SharedOpenAIClient::get(const asio::any_io_executor& executor,
                                                              const std::string& key) {
  // OPENAI_BASE_URL, when set and non-empty, overrides the library default and is read on every
  // call.
  const char* env_base = std::getenv("OPENAI_BASE_URL");
  std::string base_url = env_base != nullptr && *env_base != '\0'
                             ? std::string(env_base)
                             : std::string(agents::kDefaultBaseUrl);
  // A rebuild replaces client_, but holders of the previous shared_ptr keep using the old client.
  if (!client_ || base_url != base_url_ || key != key_) {
    agents::OpenAIConfig config;
    config.base_url = base_url;
    config.api_key = key;
    client_ = std::make_shared<agents::OpenAIClient>(executor, std::move(config));
    base_url_ = std::move(base_url);
    key_ = key;
  }
  return client_;
}

std::string turn_openai_key(const AppState& app) {
  const std::string held(pyfmt::strip(app.secrets.openai_api_key));
  return held.empty() ? held_openai_key() : held;
}

bool holds_openai_key(const AppState& app) {
  return !turn_openai_key(app).empty();
}

agents::OpenAIConfig turn_openai_config(const AppState& app) {
  agents::OpenAIConfig config;
  // The lambda captures app by reference, so app must outlive the config and any client built from
  // it. The key is looked up when the source is invoked.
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
  const std::shared_ptr<agents::OpenAIClient> client =
      SharedOpenAIClient::of(executor, held_openai_key());
  std::vector<float> vector = co_await client->create_embedding(std::move(model), std::move(text));
  co_return vector;
}

}  // namespace selvarin::agent
