// The strategy catalogue: six built-in trading strategies that ship with the
// engine, and the user's own custom strategies from the settings, which a
// custom strategy of the same id shadows.
//
// Names, descriptions and rules reach the model word for word. The catalogue
// never stores or changes the custom strategies.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/settings.hpp"

namespace selvarin::strategies {

using StrategyDefinition = selvarin::StrategyDefinition;

// In catalogue order, each with `builtin` true. Each `rules` text begins with a
// line break, and each of its seven lines ends with one.
extern const std::array<StrategyDefinition, 6> BUILTIN_STRATEGIES;

// id -> built-in strategy.
const std::map<std::string, StrategyDefinition, std::less<>>& builtin_by_id();

// The strategy `active_id` names: the first custom strategy with that id, as
// stored, else the built-in one; nullopt for no id, an empty id or an unknown
// one (discretionary trading).
std::optional<StrategyDefinition> resolve_strategy(const std::optional<std::string>& active_id,
                                                   const std::vector<StrategyDefinition>& custom);

// The built-in strategies in catalogue order with the custom ones laid over
// them: a custom strategy (a copy with `builtin` false) takes the place of an
// entry of the same id, otherwise it is appended. Of duplicate custom ids the
// last one shows, in the first one's place.
std::vector<StrategyDefinition> list_strategies(const std::vector<StrategyDefinition>& custom);

}  // namespace selvarin::strategies
