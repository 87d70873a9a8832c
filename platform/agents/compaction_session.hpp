// A conversation store that keeps its history short with OpenAI's compaction
// (POST /responses/compact), wrapped around any other store.
//
// After each stored step it counts the stored items that are neither user
// messages nor compaction items; from `threshold` on it compacts, unless the
// step ended with tool outputs (a tool loop is still running): then it waits for
// the next step without them. The answer's items (the user messages and one
// opaque compaction item) then stand for the history in what later runs send;
// the stored items stay, so the chat as the user sees it keeps every message.
// A compaction request that fails is logged and changes nothing. Its usage
// counts in the run's usage.
//
// OpenAI's compaction keeps every user message word for word, so by itself a
// long chat would send the model all its user messages with every turn, until
// the model refuses an input past its context window. Past a bound, the older
// user messages are therefore handed to the compaction as earlier context
// (assistant notes, which it folds into its item), and only the latest ones
// stay word for word. The older turns' other items (replies, tool calls and
// their outputs) go with them within a budget of their own: a history stored
// while compaction was unavailable would otherwise hand its first compaction
// every reply at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/agents/openai_client.hpp"
#include "platform/agents/session.hpp"

namespace selvarin::agents {

// The bounds of the folding described at the top of this file.
struct CompactionBounds {
  // From more than `fold_after_user_messages` user messages in what a run
  // sends, a compaction is due, and it keeps the latest `keep_user_messages`.
  std::size_t keep_user_messages = 20;
  std::size_t fold_after_user_messages = 40;
  // Code points of older user messages handed to one compaction, the newest
  // first; the ones beyond are left out, with a note of how many.
  std::size_t folded_text_budget = 100'000;
  // Bytes (as JSON) of the older turns' other items handed to one compaction,
  // the newest turn first; a turn that does not fit is left out whole, with
  // every turn before it, so that no call goes without its output.
  std::size_t folded_items_budget = 200'000;
};

class CompactionSession final : public Session {
 public:
  // Throws std::invalid_argument for a missing store or client, or a model
  // that is not an OpenAI model ("gpt-…", "o<digit>…", "ft:gpt-…").
  CompactionSession(std::shared_ptr<Session> store, std::shared_ptr<OpenAIClient> client,
                    std::string model, std::size_t threshold = 10, CompactionBounds bounds = {});

  const std::string& session_id() const override { return store_->session_id(); }
  asio::awaitable<std::vector<Json>> get_items(
      std::optional<std::size_t> limit = std::nullopt) override;
  asio::awaitable<void> add_items(std::vector<Json> items) override;
  asio::awaitable<std::optional<Json>> pop_item() override;
  asio::awaitable<void> clear_session() override;
  asio::awaitable<std::vector<Json>> model_items() override;
  asio::awaitable<StoredItems> read_for_compaction() override;
  asio::awaitable<bool> compact_items(std::vector<Json> items, std::string mark) override;
  asio::awaitable<Usage> after_step(bool step_had_tool_outputs) override;

  // Compacts now, whatever the count; gives the usage of the request.
  asio::awaitable<Usage> compact();

 private:
  std::shared_ptr<Session> store_;
  std::shared_ptr<OpenAIClient> client_;
  std::string model_;
  std::size_t threshold_;
  CompactionBounds bounds_;
  bool due_ = false;
};

}  // namespace selvarin::agents
