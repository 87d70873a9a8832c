// What a turn costs: the price table, the cost estimate, and the token usage
// read from a finished run.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/agents/runner.hpp"
#include "platform/agents/usage.hpp"

namespace selvarin::agent {

// US dollars per one million tokens. Without a cached price, cached tokens
// cost the input price.
struct ModelPrice {
  double input_per_mtok = 0.0;
  double output_per_mtok = 0.0;
  std::optional<double> cached_input_per_mtok;
};

inline constexpr std::array<std::pair<std::string_view, ModelPrice>, 10> MODEL_PRICES{{
    {"gpt-4.1", {2.0, 8.0, 0.5}},
    {"gpt-4.1-mini", {0.4, 1.6, 0.1}},
    {"gpt-4.1-nano", {0.1, 0.4, 0.025}},
    {"gpt-4o", {2.5, 10.0, 1.25}},
    {"gpt-4o-mini", {0.15, 0.6, 0.075}},
    {"gpt-5", {1.25, 10.0, 0.125}},
    {"gpt-5-mini", {0.25, 2.0, 0.025}},
    {"o3", {2.0, 8.0, 0.5}},
    {"o3-mini", {1.1, 4.4, 0.55}},
    {"o4-mini", {1.1, 4.4, 0.275}},
}};

inline constexpr ModelPrice DEFAULT_PRICE{2.0, 8.0, 0.5};

// Any model name -> a key of MODEL_PRICES: resolved, lower-cased, a fine-tuned
// name by its base model, a dated snapshot by its model; "gpt-4.1" otherwise.
std::string normalize_model(std::string_view name);

ModelPrice price_for_model(std::string_view name);

// Dollars rounded to 6 decimals. Negative counts count 0; cached tokens are
// part of the input and cost the cached price.
double estimate_cost_usd(std::string_view model, std::int64_t input_tokens,
                         std::int64_t output_tokens, std::int64_t cached_input_tokens = 0);

// The token counts of a run as the agent service records them.
struct RunUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t requests = 0;
  std::int64_t cached_input_tokens = 0;

  // {input_tokens, output_tokens, total_tokens, requests, cached_input_tokens}
  nlohmann::ordered_json to_json() const;
  bool operator==(const RunUsage&) const = default;
};

RunUsage usage_from_usage(const agents::Usage& usage);
// Every model call of the run, its nested specialist runs included; zeros for a
// run that made none.
RunUsage usage_from_run_result(const agents::RunResult& result);
RunUsage usage_from_run_result(const agents::RunStream& stream);

}  // namespace selvarin::agent
