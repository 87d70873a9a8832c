/*
 * Maps any model name to a row of the price table, turns token counts into a dollar estimate
 * rounded to six decimals, and copies the runtime's usage counts into RunUsage for recording and
 * JSON. normalize_model picks the table key, price_for_model looks it up (falling back to
 * DEFAULT_PRICE), and estimate_cost_usd prices the counts with it.
 */
#include "engine/agent/pricing.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include "engine/core/model_names.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/text/ascii.hpp"

namespace selvarin::agent {

namespace {

using text::ascii_lower;

// Linear scan of the ten rows; null when no name equals the key exactly.
const ModelPrice* find_price(std::string_view key) {
  for (const auto& [name, price] : MODEL_PRICES)
    if (name == key) return &price;
  return nullptr;
}

// round(x, 6) as Python does it: correctly rounded from the binary value.
double round6(double x) {
  // Formats to six decimals and parses the text back, so the result is the double nearest that
  // decimal.
  const std::string text = pyfmt::fixed(x, 6);
  double out = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

}  // namespace

std::string normalize_model(std::string_view name) {
  std::string m = ascii_lower(resolve_api_model(name));
  // Keeps the text between the first and second colon, so "ft:gpt-4o-mini:org:id" prices as
  // "gpt-4o-mini"; with no second colon the rest is kept.
  if (m.starts_with("ft:")) {
    const std::size_t start = 3;
    const std::size_t end = m.find(':', start);
    m = m.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  // Longest first matters: "gpt-4o-mini-2024" starts with "gpt-4o-" too, but meets "gpt-4o-mini"
  // first. The '-' test keeps "gpt-4ox" off "gpt-4o".
  for (std::string_view key : KNOWN_API_MODELS_LONGEST_FIRST) {
    if (!find_price(key)) continue;
    if (m == key || (m.starts_with(key) && m.size() > key.size() && m[key.size()] == '-'))
      return std::string(key);
  }
  if (find_price(m)) return m;
  return std::string(DEFAULT_API_MODEL);
}

ModelPrice price_for_model(std::string_view name) {
  const ModelPrice* p = find_price(normalize_model(name));
  return p ? *p : DEFAULT_PRICE;
}

double estimate_cost_usd(std::string_view model, std::int64_t input_tokens,
                         std::int64_t output_tokens, std::int64_t cached_input_tokens) {
  const ModelPrice price = price_for_model(model);
  const double input = static_cast<double>(std::max<std::int64_t>(input_tokens, 0));
  const double output = static_cast<double>(std::max<std::int64_t>(output_tokens, 0));
  const double cached = static_cast<double>(std::max<std::int64_t>(cached_input_tokens, 0));
  // Cached tokens are taken out of the input. For gpt-4.1 with 1000 input and 400 cached:
  // 600/1e6*2.0 + 400/1e6*0.5 = 0.0014 before output.
  const double billable = std::max(input - cached, 0.0);
  const double cached_price = price.cached_input_per_mtok.value_or(price.input_per_mtok);
  const double cost = billable / 1'000'000 * price.input_per_mtok +
                      cached / 1'000'000 * cached_price +
                      output / 1'000'000 * price.output_per_mtok;
  return round6(cost);
}

nlohmann::ordered_json RunUsage::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["input_tokens"] = input_tokens;
  j["output_tokens"] = output_tokens;
  j["total_tokens"] = total_tokens;
  j["requests"] = requests;
  j["cached_input_tokens"] = cached_input_tokens;
  return j;
}

RunUsage usage_from_usage(const agents::Usage& usage) {
  return RunUsage{usage.input_tokens, usage.output_tokens, usage.total_tokens, usage.requests,
                  usage.cached_input_tokens};
}

RunUsage usage_from_run_result(const agents::RunResult& result) {
  return usage_from_usage(result.usage);
}

RunUsage usage_from_run_result(const agents::RunStream& stream) {
  return usage_from_usage(stream.usage());
}

}  // namespace selvarin::agent
