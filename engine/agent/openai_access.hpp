// The engine's direct calls to the OpenAI API outside agent runs: the
// account's model list and embeddings. Both go through the runtime's client;
// this is the one place that decides where the key comes from.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/agents/openai_client.hpp"

namespace selvarin::agent {

// The key the engine holds for OpenAI now, trimmed; empty when there is none.
std::string held_openai_key();

// GET /models with `api_key`. Failures pass as the runtime's AgentsError kinds.
boost::asio::awaitable<std::vector<agents::ModelInfo>> fetch_account_models(std::string api_key);

// POST /embeddings for one text with the held key: its vector. Without a key
// the runtime's UserError, before anything is sent.
boost::asio::awaitable<std::vector<float>> fetch_embedding(std::string model, std::string text);

}  // namespace selvarin::agent
