// The engine's direct calls to the OpenAI API outside agent runs: the
// account's model list and embeddings. Both go through the runtime's client;
// this is the one place that decides where the key comes from.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/agents/openai_client.hpp"

namespace selvarin {
struct AppState;
}

namespace selvarin::agent {

// The key the engine holds for OpenAI now, trimmed; empty when there is none.
std::string held_openai_key();

// The OpenAI key of a turn on `app`: its held secret, else the engine's.
std::string turn_openai_key(const AppState& app);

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
