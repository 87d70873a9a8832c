/*
 * Turns function tools into the JSON tool definitions a request lists, and provides the builders
 * for parameters, tools and agents. parameters_schema, strict and to_wire derive each tool's wire
 * form from its parameter list. function_tool writes that text once into a shared
 * WrittenDefinition, which append_wire_text reuses while the tool's name, description and
 * parameters still match it. agent_as_tool wraps an agent as a one-string tool, and find_agent
 * searches the graph of agents reachable through such tools.
 */
#include "platform/agents/agent.hpp"

#include <deque>
#include <set>

#include "platform/agents/openai_client.hpp"

namespace selvarin::agents {
namespace {

const char* type_name(ParamType type) {
  switch (type) {
    case ParamType::string:
      return "string";
    case ParamType::integer:
      return "integer";
    case ParamType::number:
      return "number";
    case ParamType::boolean:
      return "boolean";
  }
  // Reached only for a value outside the four enumerators, which is then described as a string.
  return "string";
}

Json property_schema(const Param& p) {
  Json schema = Json::object();
  if (p.nullable) {
    // A nullable parameter is written as anyOf its own type and null, e.g.
    // {"anyOf":[{"type":"integer"},{"type":"null"}]}.
    schema["anyOf"] = Json::array({Json{{"type", type_name(p.type)}}, Json{{"type", "null"}}});
  } else {
    schema["type"] = type_name(p.type);
  }
  if (p.default_value) schema["default"] = *p.default_value;
  return schema;
}

}  // namespace

Param param(std::string name, ParamType type) {
  return Param{std::move(name), type, false, {}};
}

Param param(std::string name, ParamType type, Json default_value) {
  return Param{std::move(name), type, false, std::move(default_value)};
}

Param nullable_param(std::string name, ParamType type) {
  return Param{std::move(name), type, true, {}};
}

Param nullable_param(std::string name, ParamType type, Json default_value) {
  return Param{std::move(name), type, true, std::move(default_value)};
}

Json FunctionTool::parameters_schema() const {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Param& p : params) {
    properties[p.name] = property_schema(p);
    // Only parameters without a default are required: for city (no default) and unit (default
    // "celsius"), required is ["city"].
    if (!p.default_value) required.push_back(p.name);
  }
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

bool FunctionTool::strict() const {
  // One defaulted parameter is enough to make the tool non-strict, because strict mode needs every
  // property listed as required.
  for (const Param& p : params)
    if (p.default_value) return false;
  return true;
}

Json FunctionTool::to_wire() const {
  return Json{{"type", "function"},
              {"name", name},
              {"description", description},
              {"parameters", parameters_schema()},
              {"strict", strict()}};
}

void FunctionTool::append_wire_text(std::string& out) const {
  // The cached text is used only when it was written from this exact definition; a copy whose
  // name, description or params were changed writes its text again.
  if (written && written->name == name && written->description == description &&
      written->params == params) {
    out += written->text;
    return;
  }
  out += request_text(to_wire());
}

void FunctionTool::write_definition() {
  written = std::make_shared<const WrittenDefinition>(
      WrittenDefinition{name, description, params, request_text(to_wire())});
}

HostedTool web_search_tool() {
  return HostedTool{Json{{"type", "web_search"}}};
}

HostedTool code_interpreter_tool() {
  return HostedTool{Json{{"type", "code_interpreter"}, {"container", Json{{"type", "auto"}}}}};
}

const FunctionTool* Agent::find_function_tool(std::string_view tool_name) const {
  for (const Tool& tool : tools) {
    if (const auto* f = std::get_if<FunctionTool>(&tool); f != nullptr && f->name == tool_name)
      return f;
  }
  return nullptr;
}

AgentPtr make_agent(Agent agent) {
  return std::make_shared<const Agent>(std::move(agent));
}

FunctionTool function_tool(std::string name, std::string description, std::vector<Param> params,
                           ToolBody body, ApprovalPredicate needs_approval) {
  FunctionTool tool;
  tool.name = std::move(name);
  tool.description = std::move(description);
  tool.params = std::move(params);
  tool.invoke = std::move(body);
  tool.needs_approval = std::move(needs_approval);
  // Written here so that every copy of the returned tool shares one text through the shared
  // pointer.
  tool.write_definition();
  return tool;
}

FunctionTool agent_as_tool(AgentPtr agent, std::string name, std::string description,
                           std::optional<int> max_turns) {
  if (!agent) throw std::invalid_argument("agent_as_tool needs an agent");
  // written stays empty for agent tools, so append_wire_text writes their text afresh on every
  // call.
  FunctionTool tool;
  if (name.empty()) {
    name = agent->name;
    // Each character outside [A-Za-z0-9_] becomes an underscore and capitals are lowered, e.g.
    // "Risk Desk-2" becomes "risk_desk_2".
    for (char& c : name) {
      const bool word =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!word) {
        c = '_';
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
  }
  tool.name = std::move(name);
  tool.description = std::move(description);
  tool.params = {param("input", ParamType::string)};
  tool.agent = std::move(agent);
  tool.agent_max_turns = max_turns;
  return tool;
}

AgentPtr find_agent(const AgentPtr& root, std::string_view name) {
  // Breadth first over agent tools; agents may refer to each other in cycles.
  std::deque<AgentPtr> queue{root};
  std::set<const Agent*> seen;
  while (!queue.empty()) {
    AgentPtr agent = queue.front();
    queue.pop_front();
    // Null entries and agents already visited are skipped, which ends the search on cycles and
    // checks each agent once.
    if (!agent || !seen.insert(agent.get()).second) continue;
    // The root is checked first, and breadth-first order returns the match nearest the root.
    if (agent->name == name) return agent;
    for (const Tool& tool : agent->tools) {
      if (const auto* f = std::get_if<FunctionTool>(&tool); f != nullptr && f->agent)
        queue.push_back(f->agent);
    }
  }
  return nullptr;
}

}  // namespace selvarin::agents
