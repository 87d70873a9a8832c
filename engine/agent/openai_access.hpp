// The engine's direct calls to the OpenAI API outside agent runs (the
// account's model list and embeddings) and the one client that agent runs,
// compactions and embeddings share; this is the one place that decides where
// the key comes from.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include "platform/agents/openai_client.hpp"

namespace selvarin {
struct AppState;
}

namespace selvarin::agent {

// The key the engine holds for OpenAI now, trimmed; empty when there is none.
std::string held_openai_key();

// The engine's one OpenAI client. Every chat turn, resumed run, compaction and
// embedding call sends through it, so they share its kept-alive connections:
// against the real API a new connection is a TLS handshake, tens of
// milliseconds across the internet. A new client (and so a new pool) is made
// when the base URL or the key changes; a turn that holds the old one
// finishes on it.
//
// It lives with the event loop it runs on, as a service of its execution
// context: the pool's sockets and timers then go before the loop itself does.
class SharedOpenAIClient : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit SharedOpenAIClient(boost::asio::execution_context& context) : service(context) {}

  // The client of the executor's execution context for `key` (the key to
  // send; empty: the runtime refuses with MissingApiKey before anything is
  // sent) and the base URL in force now.
  static std::shared_ptr<agents::OpenAIClient> of(const boost::asio::any_io_executor& executor,
                                                  const std::string& key);

 private:
  std::shared_ptr<agents::OpenAIClient> get(const boost::asio::any_io_executor& executor,
                                            const std::string& key);
  void shutdown() override { client_.reset(); }

  std::shared_ptr<agents::OpenAIClient> client_;
  std::string base_url_;
  std::string key_;
};

// The OpenAI key of a turn on `app`: its held secret, else the engine's.
std::string turn_openai_key(const AppState& app);

// Whether a turn on `app` has a key to send (`turn_openai_key`): the one test
// of "is a key held", for the routes' check as for the turn's own.
bool holds_openai_key(const AppState& app);

// How the runtime's clients of a turn on `app` are made: the key is read from
// the holder at each request (`turn_openai_key`), so a key set meanwhile takes
// effect at the next call and the process environment is never written for it
// (a write there races the resolver threads' reads). `app` must outlive the
// clients.
agents::OpenAIConfig turn_openai_config(const AppState& app);

// GET /models with `api_key`. Failures pass as the runtime's AgentsError kinds.
boost::asio::awaitable<std::vector<agents::ModelInfo>> fetch_account_models(std::string api_key);

// POST /embeddings for one text with the held key: its vector. Without a key
// the runtime's UserError, before anything is sent.
boost::asio::awaitable<std::vector<float>> fetch_embedding(std::string model, std::string text);

}  // namespace selvarin::agent
