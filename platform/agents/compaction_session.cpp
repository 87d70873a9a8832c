#include "platform/agents/compaction_session.hpp"

#include <stdexcept>
#include <vector>

#include "platform/agents/errors.hpp"
#include "platform/log/log.hpp"

namespace selvarin::agents {
namespace {

bool is_openai_model(const std::string& model) {
  if (model.starts_with("gpt-") || model.starts_with("ft:gpt-")) return true;
  return model.size() >= 2 && model[0] == 'o' && model[1] >= '0' && model[1] <= '9';
}

std::string text_at(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_user_message(const Json& item) {
  return text_at(item, "role") == "user";
}

bool is_candidate(const Json& item) {
  return !is_user_message(item) && text_at(item, "type") != "compaction";
}

// A user message's text: its content as a text, or its text parts joined.
std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const Json& part : content) {
    const std::string piece = part.is_string() ? part.get<std::string>() : text_at(part, "text");
    if (piece.empty()) continue;
    if (!out.empty()) out += '\n';
    out += piece;
  }
  return out;
}

std::size_t codepoints(const std::string& text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

Json note(std::string text) {
  return Json{{"role", "assistant"}, {"content", std::move(text)}};
}

// Which of the older turns' other items go to the compaction: each turn from
// its user message to the next (the items before the first user message are a
// turn of their own), the newest first while they fit the budget. `end` is
// where the kept turns begin.
std::vector<bool> older_items_that_fit(const std::vector<Json>& items, std::size_t end,
                                       const CompactionBounds& bounds, std::size_t* left_out) {
  std::vector<bool> fits(end, false);
  std::size_t used = 0;
  bool gap = false;
  std::size_t turn_end = end;
  for (std::size_t i = end; i-- > 0;) {
    if (!is_user_message(items[i]) && i > 0) continue;
    // items[i..turn_end) is one turn (its user message, if any, is folded apart).
    const std::size_t first = is_user_message(items[i]) ? i + 1 : i;
    std::size_t size = 0;
    for (std::size_t k = first; k < turn_end; ++k)
      if (is_candidate(items[k]))
        size += items[k].dump(-1, ' ', false, Json::error_handler_t::replace).size();
    gap = gap || used + size > bounds.folded_items_budget;
    for (std::size_t k = first; k < turn_end; ++k) {
      if (is_user_message(items[k])) continue;
      // An earlier compaction's item stands for everything before it.
      fits[k] = !gap || !is_candidate(items[k]);
      *left_out += fits[k] ? 0 : 1;
    }
    if (!gap) used += size;
    turn_end = i;
  }
  return fits;
}

// The compaction's input: `items` with all but the latest `keep` user messages
// turned into earlier context, within the budget (newest first), and the older
// turns' other items within theirs.
Json compaction_input(const std::vector<Json>& items, const CompactionBounds& bounds) {
  std::size_t users = 0;
  for (const Json& item : items) users += is_user_message(item) ? 1 : 0;
  const std::size_t older =
      users > bounds.keep_user_messages ? users - bounds.keep_user_messages : 0;
  // Where the kept turns begin: at the first kept user message.
  std::size_t kept_from = 0;
  if (older > 0) {
    std::size_t seen = 0;
    while (kept_from < items.size() && !(is_user_message(items[kept_from]) && seen++ == older))
      ++kept_from;
  }
  // Which older messages fit, from the newest of them back.
  std::vector<bool> fits(older, false);
  std::size_t left_out = 0;
  {
    std::size_t used = 0;
    std::size_t index = older;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (!is_user_message(*it)) continue;
      if (users-- > older) continue;  // one of the kept ones
      --index;
      const std::size_t size = codepoints(content_text(it->value("content", Json())));
      if (used + size <= bounds.folded_text_budget) {
        used += size;
        fits[index] = true;
      } else {
        ++left_out;
        used = bounds.folded_text_budget;  // nothing older goes in after a gap
      }
    }
  }
  std::size_t steps_left_out = 0;
  const std::vector<bool> older_fits =
      older_items_that_fit(items, kept_from, bounds, &steps_left_out);
  Json input = Json::array();
  if (left_out > 0)
    input.push_back(note("(" + std::to_string(left_out) + " earlier user messages left out)"));
  if (steps_left_out > 0)
    input.push_back(
        note("(" + std::to_string(steps_left_out) + " earlier replies and tool steps left out)"));
  std::size_t seen = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    if (i >= kept_from) {
      input.push_back(item);
    } else if (!is_user_message(item)) {
      if (older_fits[i]) input.push_back(item);
    } else if (fits[seen++]) {
      input.push_back(
          note("Earlier, the user wrote: " + content_text(item.value("content", Json()))));
    }
  }
  return input;
}

}  // namespace

CompactionSession::CompactionSession(std::shared_ptr<Session> store,
                                     std::shared_ptr<OpenAIClient> client, std::string model,
                                     std::size_t threshold, CompactionBounds bounds)
    : store_(std::move(store)),
      client_(std::move(client)),
      model_(std::move(model)),
      threshold_(threshold),
      bounds_(bounds) {
  if (!store_ || !client_) throw std::invalid_argument("compaction needs a store and a client");
  if (!is_openai_model(model_))
    throw std::invalid_argument("compaction needs an OpenAI model, not " + model_);
}

asio::awaitable<std::vector<Json>> CompactionSession::get_items(std::optional<std::size_t> limit) {
  co_return co_await store_->get_items(limit);
}

asio::awaitable<void> CompactionSession::add_items(std::vector<Json> items) {
  co_await store_->add_items(std::move(items));
}

asio::awaitable<std::optional<Json>> CompactionSession::pop_item() {
  co_return co_await store_->pop_item();
}

asio::awaitable<std::vector<Json>> CompactionSession::model_items() {
  co_return co_await store_->model_items();
}

asio::awaitable<StoredItems> CompactionSession::read_for_compaction() {
  co_return co_await store_->read_for_compaction();
}

asio::awaitable<bool> CompactionSession::compact_items(std::vector<Json> items, std::string mark) {
  co_return co_await store_->compact_items(std::move(items), std::move(mark));
}

asio::awaitable<void> CompactionSession::clear_session() {
  due_ = false;
  co_await store_->clear_session();
}

asio::awaitable<Usage> CompactionSession::after_step(bool step_had_tool_outputs) {
  if (!due_) {
    std::size_t candidates = 0;
    std::size_t users = 0;
    // Counted in what a run sends: an earlier compaction already stands for the rest.
    const std::vector<Json> items = co_await store_->model_items();
    for (const Json& item : items) {
      candidates += is_candidate(item) ? 1 : 0;
      users += is_user_message(item) ? 1 : 0;
    }
    due_ = candidates >= threshold_ || users > bounds_.fold_after_user_messages;
  }
  if (!due_ || step_had_tool_outputs) co_return Usage{};
  std::string failure;
  try {
    co_return co_await compact();
  } catch (const AgentsError& e) {
    failure = e.what();
  }
  // The turn itself succeeded; a longer history is the lesser harm.
  log::plain_log(log::Level::warning, "conversation compaction failed; history kept", failure);
  co_return Usage{};
}

asio::awaitable<Usage> CompactionSession::compact() {
  StoredItems before = co_await store_->read_for_compaction();
  Json input = compaction_input(before.items, bounds_);
  Json body = Json::object();
  body["model"] = model_;
  body["input"] = std::move(input);
  const Json answer = co_await client_->compact(body);
  if (!answer.contains("output") || !answer["output"].is_array())
    throw AgentsError("OpenAI sent a compaction without output");
  const Usage usage = Usage::from_response_usage(answer.value("usage", Json()));

  std::vector<Json> replacement;
  bool has_reasoning = false;
  for (const Json& item : answer["output"])
    has_reasoning = has_reasoning || text_at(item, "type") == "reasoning";
  for (Json item : answer["output"]) {
    // The API refuses an assistant message id whose reasoning item is gone.
    if (!has_reasoning && text_at(item, "type") == "message" &&
        text_at(item, "role") == "assistant")
      item.erase("id");
    replacement.push_back(std::move(item));
  }

  // The store changed while OpenAI compacted (a step was stored, the chat was
  // cleared): the compacted text no longer matches it, so it stays as it is
  // and compaction is tried again after the next step.
  bool compacted = false;
  if (!before.mark.empty()) {
    const bool done = co_await store_->compact_items(std::move(replacement), before.mark);
    compacted = done;
  }
  if (!compacted) {
    log::plain_log(log::Level::info, "conversation changed during compaction; history kept");
    co_return usage;
  }
  due_ = false;
  co_return usage;
}

}  // namespace selvarin::agents
