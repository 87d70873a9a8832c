// Agents and their tools.
//
// An agent is a name, a model, instructions and an ordered list of tools. The
// list mixes function tools (run here), hosted tools (run by OpenAI inside the
// response) and other agents made into function tools. Agents are immutable and
// shared: build them, wrap them in `AgentPtr`, and hand them to the runner; a
// run state names agents and tools by name only, so it resumes with agents
// built afresh.
//
//   auto weather = function_tool(
//       "get_weather", "Current weather for a city.",
//       {param("city", ParamType::string), param("unit", ParamType::string, "celsius")},
//       [](RunContext&, const Json& args) -> asio::awaitable<std::string> {
//         co_return "18 C in " + args["city"].get<std::string>();
//       });
//   auto agent = make_agent({.name = "Weather", .model = "gpt-4.1",
//                            .instructions = "You answer weather questions.",
//                            .tools = {weather, web_search_tool()}});
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/agents/context.hpp"

namespace selvarin::agents {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

struct Agent;
using AgentPtr = std::shared_ptr<const Agent>;

// The JSON types a declared parameter may have.
enum class ParamType { string, integer, number, boolean };

// One parameter of a function tool. A parameter with a default is optional to
// the model; the default is filled in before the body runs. A nullable
// parameter also accepts null.
struct Param {
  std::string name;
  ParamType type = ParamType::string;
  bool nullable = false;
  std::optional<Json> default_value;

  bool operator==(const Param&) const = default;
};

// A required parameter, and one with a default.
Param param(std::string name, ParamType type);
Param param(std::string name, ParamType type, Json default_value);
// "T or null": required unless a default is given (usually null).
Param nullable_param(std::string name, ParamType type);
Param nullable_param(std::string name, ParamType type, Json default_value);

// The body of a function tool: the run's context and the checked arguments (an
// object holding every declared parameter, defaults filled in, in declared
// order) to the text the model receives. An exception it lets escape goes back
// to the model as "Error running tool <name>: <text>".
using ToolBody = std::function<asio::awaitable<std::string>(RunContext&, const Json& args)>;

// Asked before each call of the tool with its checked arguments and call id;
// true stops the run before the body runs, until the call is approved or
// rejected in the run state. A predicate that throws counts as true.
using ApprovalPredicate =
    std::function<bool(RunContext&, const Json& args, const std::string& call_id)>;

struct FunctionTool {
  std::string name;
  std::string description;  // sent word for word
  std::vector<Param> params;
  ToolBody invoke;
  ApprovalPredicate needs_approval;  // empty: never
  // Set when the tool runs this agent (agent_as_tool); `invoke` is then unused.
  AgentPtr agent;
  std::optional<int> agent_max_turns;

  // {"type":"object","properties":{...},"required":[...],"additionalProperties":false}
  Json parameters_schema() const;
  // Strict when every parameter is required, which strict mode demands.
  bool strict() const;
  // The tool as the request's `tools` lists it.
  Json to_wire() const;
  // to_wire() as the request's text, appended to `out`.
  void append_wire_text(std::string& out) const;

  // to_wire()'s text, written once by function_tool and shared by every copy
  // of the tool: a team is made afresh for each chat turn from the same
  // definitions, and writing some thirty schemas per turn cost more than the
  // rest of the request. Kept with the definition it was written from, so a
  // copy whose name, description or parameters changed writes its own text
  // instead.
  struct WrittenDefinition {
    std::string name;
    std::string description;
    std::vector<Param> params;
    std::string text;
  };
  std::shared_ptr<const WrittenDefinition> written;
  // Writes the current definition into `written`.
  void write_definition();
};

// A tool OpenAI runs inside the response; sent as it stands.
struct HostedTool {
  Json definition;
};

HostedTool web_search_tool();
HostedTool code_interpreter_tool();

using Tool = std::variant<FunctionTool, HostedTool>;

// Instructions asked before every model call; may await (a context pack that
// fetches an embedding). A failure fails the run.
using InstructionsFn = std::function<asio::awaitable<std::string>(RunContext&, const Agent&)>;

struct Agent {
  std::string name{};
  std::string model{};
  std::variant<std::string, InstructionsFn> instructions{};
  std::vector<Tool> tools{};
  // A short description for agents used as specialists; never sent.
  std::string description{};

  // The function tool of that name, or nullptr.
  const FunctionTool* find_function_tool(std::string_view tool_name) const;
};

AgentPtr make_agent(Agent agent);

FunctionTool function_tool(std::string name, std::string description, std::vector<Param> params,
                           ToolBody body, ApprovalPredicate needs_approval = {});

// The agent as a function tool: the model passes one string `input`, the agent
// runs on it as a nested run (same context, no conversation store, its own turn
// limit, default 10), and its final output is the tool's result. The name
// defaults to the agent's name lower-cased with every character outside
// [A-Za-z0-9_] turned into "_".
FunctionTool agent_as_tool(AgentPtr agent, std::string name = {}, std::string description = {},
                           std::optional<int> max_turns = std::nullopt);

// The agent named `name` among `root` and the agents reachable through its agent
// tools, or nullptr.
AgentPtr find_agent(const AgentPtr& root, std::string_view name);

}  // namespace selvarin::agents
