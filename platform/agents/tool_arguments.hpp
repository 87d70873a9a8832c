// Checking the arguments a model sent for a function call against the tool's
// declared parameters, before anything runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/agents/agent.hpp"

namespace selvarin::agents {

struct CheckedArguments {
  // Every declared parameter in declared order, defaults filled in, numbers
  // coerced; set when the arguments are usable.
  std::optional<Json> args;
  // Otherwise what was wrong, for the model to correct.
  std::string error;
};

// Parses `arguments` (the call's JSON text; empty means {}) for `tool`. Loose
// where a model is sloppy but the meaning is plain: an integer or a numeric
// text for a number, an integral number or an integer text for an integer,
// "true"/"false" for a boolean, null for a parameter that has a default.
// Unknown keys are dropped.
CheckedArguments check_arguments(const FunctionTool& tool, std::string_view arguments);

}  // namespace selvarin::agents
