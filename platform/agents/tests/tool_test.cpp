// Declared tool schemas as the model sees them, and the checking of the
// arguments it sends back before a body may run.
#include <gtest/gtest.h>

#include "platform/agents/agent.hpp"
#include "platform/agents/tool_arguments.hpp"

namespace selvarin::agents {
namespace {

// The body yields an empty string. No test here runs a body, because only the schema and the
// argument checks are looked at.
ToolBody no_body() {
  return [](RunContext&, const Json&) -> asio::awaitable<std::string> { co_return ""; };
}

// The five parameters cover every ParamType. hours, impact and live have defaults, and currency is
// nullable with a null default. volume alone has no default, which makes it the only required
// parameter and makes the tool not strict.
FunctionTool upcoming_events() {
  return function_tool(
      "get_upcoming_events", "Upcoming economic events.",
      {param("hours", ParamType::integer, 48), param("impact", ParamType::string, "high"),
       nullable_param("currency", ParamType::string, nullptr), param("volume", ParamType::number),
       param("live", ParamType::boolean, false)},
      no_body());
}

TEST(FunctionToolSchema, ListsPropertiesInOrderWithDefaultsAndRequiredOnlyWithoutDefault) {
  const FunctionTool tool = upcoming_events();
  // Properties keep the declared order, a nullable parameter becomes an anyOf with null, and
  // "strict" is false because some properties have defaults.
  EXPECT_EQ(
      tool.to_wire().dump(),
      R"({"type":"function","name":"get_upcoming_events","description":"Upcoming economic events.",)"
      R"("parameters":{"type":"object","properties":{"hours":{"type":"integer","default":48},)"
      R"("impact":{"type":"string","default":"high"},)"
      R"("currency":{"anyOf":[{"type":"string"},{"type":"null"}],"default":null},)"
      R"("volume":{"type":"number"},"live":{"type":"boolean","default":false}},)"
      R"("required":["volume"],"additionalProperties":false},"strict":false})");
  // Without defaults every property is required, which is what strict mode needs.
  const FunctionTool all_required =
      function_tool("t", "d", {param("a", ParamType::string)}, no_body());
  EXPECT_TRUE(all_required.strict());
  // An empty parameter list still writes empty properties and required, plus additionalProperties
  // false.
  EXPECT_EQ(function_tool("t", "d", {}, no_body()).parameters_schema().dump(),
            R"({"type":"object","properties":{},"required":[],"additionalProperties":false})");
}

TEST(FunctionToolSchema, CopiesShareTheWrittenTextUntilTheirDefinitionChanges) {
  const FunctionTool tool = upcoming_events();
  const FunctionTool copy = tool;  // what every new team holds
  ASSERT_NE(copy.written, nullptr);
  // Equal pointers show that a copy reuses the same written text rather than writing its own.
  EXPECT_EQ(copy.written, tool.written);
  const auto text_of = [](const FunctionTool& t) {
    std::string out;
    t.append_wire_text(out);
    return out;
  };
  EXPECT_EQ(text_of(copy), tool.to_wire().dump());

  // A copy made into another tool must not send the original's schema.
  FunctionTool renamed = tool;
  renamed.description = "Upcoming events, high impact only.";
  FunctionTool narrowed = tool;
  narrowed.params.pop_back();
  FunctionTool redefaulted = tool;
  redefaulted.params[0].default_value = 24;
  // Each copy changes a different part: the description, the parameter list or a default. The loop
  // checks that the text follows each change instead of the shared original.
  for (const FunctionTool* changed : {&renamed, &narrowed, &redefaulted}) {
    EXPECT_EQ(text_of(*changed), changed->to_wire().dump());
    EXPECT_NE(text_of(*changed), text_of(tool));
  }
}

TEST(CheckArguments, FillsDefaultsCoercesLooselyAndRefusesWrongTypes) {
  const FunctionTool tool = upcoming_events();
  struct Case {
    const char* arguments;
    const char* args;   // the checked object, or empty
    const char* error;  // or the error text
  };
  // In the second case 12.0 becomes 12, the integer 1 becomes 1.0 and "extra" is dropped. In the
  // fifth case the three problems appear in declared order.
  const std::vector<Case> cases = {
      {R"({"volume":0.1})",
       R"({"hours":48,"impact":"high","currency":null,"volume":0.1,"live":false})", ""},
      {R"({"volume":1,"hours":12.0,"currency":"USD","extra":1})",
       R"({"hours":12,"impact":"high","currency":"USD","volume":1.0,"live":false})", ""},
      {R"({"volume":"0.5","hours":"24","live":"true"})",
       R"({"hours":24,"impact":"high","currency":null,"volume":0.5,"live":true})", ""},
      // null where a default exists means the default.
      {R"({"volume":2,"hours":null})",
       R"({"hours":48,"impact":"high","currency":null,"volume":2.0,"live":false})", ""},
      {R"({"hours":1.5,"impact":3})", "",
       "Invalid arguments for tool get_upcoming_events: hours: expected an integer; impact: "
       "expected a string; volume: field required"},
      {R"({"volume":true,"currency":5})", "",
       "Invalid arguments for tool get_upcoming_events: currency: expected a string or null; "
       "volume: expected a number"},
      {R"([1,2])", "", "Invalid JSON input for tool get_upcoming_events: expected a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const CheckedArguments out = check_arguments(tool, c.arguments);
    // An empty expected object marks a case that must fail.
    if (*c.args != '\0') {
      ASSERT_TRUE(out.args.has_value()) << out.error;
      EXPECT_EQ(out.args->dump(), c.args);
    } else {
      EXPECT_FALSE(out.args.has_value());
      EXPECT_EQ(out.error, c.error);
    }
  }
  const CheckedArguments bad = check_arguments(tool, R"({"volume":)");
  // Only the prefix is checked, because the detail after it is the parser's own text.
  EXPECT_EQ(bad.error.rfind("Invalid JSON input for tool get_upcoming_events: parse error", 0), 0u)
      << bad.error;
  // Every way the text fails to be JSON is the model's to mend, a number
  // beyond a double and nesting too deep included.
  for (const std::string& text :
       {std::string(R"({"volume":1e999})"), std::string(R"({"volume":-1e400})"),
        std::string(R"({"volume":Infinity})"), std::string(300, '[') + std::string(300, ']')}) {
    SCOPED_TRACE(text.substr(0, 20));
    CheckedArguments refused;
    // Overflowing numbers, Infinity and 300-deep nesting must each come back as an error value
    // rather than a thrown exception.
    EXPECT_NO_THROW(refused = check_arguments(tool, text));
    EXPECT_FALSE(refused.args.has_value());
    EXPECT_EQ(refused.error.rfind("Invalid JSON input for tool get_upcoming_events: ", 0), 0u)
        << refused.error;
  }
  EXPECT_EQ(check_arguments(tool, R"({"volume":1e999})").error,
            "Invalid JSON input for tool get_upcoming_events: number overflow parsing '1e999'");
  // A tool without parameters takes an empty argument text.
  EXPECT_EQ(check_arguments(function_tool("t", "d", {}, no_body()), "").args->dump(), "{}");
}

TEST(AgentAsTool, NamesTheToolAfterTheAgentAndFindsNestedAgentsByName) {
  auto inner = make_agent({.name = "Market Hours-Researcher", .model = "gpt-4.1"});
  const FunctionTool tool = agent_as_tool(inner);
  // The tool name is the agent name lowercased, with spaces and hyphens turned into underscores.
  EXPECT_EQ(tool.name, "market_hours_researcher");
  EXPECT_EQ(tool.parameters_schema()["required"], Json::array({"input"}));
  EXPECT_TRUE(tool.strict());
  auto outer = make_agent({.name = "Boss",
                           .model = "gpt-4.1",
                           .tools = {web_search_tool(), agent_as_tool(inner, "run_x", "X")}});
  // The lookup goes by agent name, so inner is found inside outer's tools even though its tool
  // there is named run_x.
  EXPECT_EQ(find_agent(outer, "Market Hours-Researcher"), inner);
  EXPECT_EQ(find_agent(outer, "Boss"), outer);
  EXPECT_EQ(find_agent(outer, "nobody"), nullptr);
}

}  // namespace
}  // namespace selvarin::agents
