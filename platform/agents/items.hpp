// What a run produces, as its consumers see it: run items, stream events and
// the calls waiting for approval.
#pragma once

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace selvarin::agents {

using Json = nlohmann::ordered_json;

enum class RunItemType {
  message_output,    // an assistant message
  reasoning,         // a reasoning item
  tool_call,         // a function call, or a hosted tool's call item
  tool_call_output,  // our answer to a function call
};

// One item of a run. `raw_item` is the Responses item as it goes on the wire:
// the model's output item, or {"call_id","output","type":"function_call_output"}
// for our answers.
struct RunItem {
  RunItemType type = RunItemType::message_output;
  Json raw_item;
  std::string agent_name;
  // The function's name for calls and for their outputs (so a result is labelled
  // like its call; the wire form of an output has no name); empty for hosted
  // tools' call items, which have no name.
  std::string tool_name;
  // The text sent back, for tool_call_output.
  std::string output;
};

// The run is now driven by this agent (first event of every streamed run).
struct AgentUpdatedEvent {
  std::string agent_name;
};

// A run item, under the name of what happened: "message_output_created",
// "reasoning_item_created", "tool_called" or "tool_output".
struct RunItemEvent {
  std::string name;
  RunItem item;
};

using StreamEvent = std::variant<AgentUpdatedEvent, RunItemEvent>;

// A function call the run stopped before, because its tool's approval
// predicate said yes. Decide it with RunState::approve or RunState::reject.
struct Interruption {
  std::string agent_name;
  std::string tool_name;
  std::string call_id;
  std::string arguments;  // the call's JSON text as the model sent it
  Json raw_item;          // the function_call item
};

}  // namespace selvarin::agents
