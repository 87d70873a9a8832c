// Runs against the fake OpenAI server over loopback: the loop of model and
// tool calls, what goes on the wire, usage, nested agents, failures, and where
// a run stops when its consumer does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/agents/errors.hpp"
#include "platform/agents/tests/support.hpp"

namespace selvarin::agents {
namespace {

using testing::AgentsTest;
using testing::describe;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct ToolLog {
  std::vector<std::string> calls;  // "<name> <args JSON>"
};

FunctionTool logged_tool(std::string name, std::vector<Param> params, const std::string& output,
                         ToolLog& log, ApprovalPredicate needs_approval = {}) {
  // The name is copied before it is moved into the call, because the order in which the arguments
  // are built is unspecified and the description and the lambda still need the name after
  // std::move(name).
  const std::string tool_name = name;
  return function_tool(
      std::move(name), "Tool " + tool_name + ".", std::move(params),
      [&log, tool_name, output](RunContext&, const Json& args) -> asio::awaitable<std::string> {
        // The arguments are logged as the body receives them, after the runner has checked them
        // and filled in defaults, so the first test sees "unit":"celsius" although the model sent
        // only the city.
        log.calls.push_back(tool_name + " " + args.dump());
        co_return output;
      },
      std::move(needs_approval));
}

class AgentRunner : public AgentsTest {
 protected:
  // Builds a fresh agent with two logged tools: get_weather, which takes a required city and a
  // unit that defaults to "celsius", and get_time, which takes no parameters. If an instructions
  // function is given, it replaces the fixed instructions text.
  AgentPtr weather_agent(ToolLog& log, InstructionsFn instructions = {}) {
    Agent a{.name = "Weather",
            .model = "gpt-4.1",
            .instructions = std::string("You answer weather questions."),
            .tools = {logged_tool("get_weather",
                                  {param("city", ParamType::string),
                                   param("unit", ParamType::string, "celsius")},
                                  "18 C, sunny", log),
                      logged_tool("get_time", {}, "12:00", log)}};
    if (instructions) a.instructions = std::move(instructions);
    return make_agent(std::move(a));
  }
};

TEST_F(AgentRunner, TwoToolRunSendsOutputsInCallOrderAndSumsUsage) {
  // The first response holds a reasoning item and two function calls. Its usage also reports
  // cached and reasoning tokens, so the test can check that every field is summed.
  fake.push_turn(turn(R"({"items":[{"reasoning":"Need tools."},
      {"function_call":{"name":"get_weather","call_id":"call_A","arguments":"{\"city\":\"Paris\"}"}},
      {"function_call":{"name":"get_time","call_id":"call_B","arguments":"{}"}}],
      "usage":{"input_tokens":80,"output_tokens":20,"cached_tokens":64,"reasoning_tokens":7}})"));
  fake.push_turn(turn(R"({"items":[{"message":"It is 18 C and sunny at noon."}],
      "usage":{"input_tokens":120,"output_tokens":15,"cached_tokens":100}})"));
  ToolLog log;
  RunStream stream = runner.run_streamed(weather_agent(log), "Weather in Paris?", RunContext{});
  // Both tool_called events come before either tool_output event, and the outputs follow in the
  // order the model made the calls. The reasoning item is surfaced as an event of its own.
  EXPECT_THAT(drain(stream), ElementsAre("agent:Weather", "reasoning_item_created:reasoning",
                                         "tool_called:get_weather", "tool_called:get_time",
                                         "tool_output:get_weather", "tool_output:get_time",
                                         "message_output_created:message"));
  EXPECT_THAT(log.calls,
              ElementsAre(R"(get_weather {"city":"Paris","unit":"celsius"})", "get_time {}"));
  EXPECT_EQ(stream.final_output(), "It is 18 C and sunny at noon.");
  EXPECT_TRUE(stream.interruptions().empty());
  // The usage is summed over both model calls. Input is 80+120=200 and output is 20+15=35, so the
  // total is 235. Cached input is 64+100=164. Reasoning stays at 7, because only the first turn
  // reports it. requests counts the model calls.
  EXPECT_EQ(stream.usage(), (Usage{.requests = 2,
                                   .input_tokens = 200,
                                   .output_tokens = 35,
                                   .total_tokens = 235,
                                   .cached_input_tokens = 164,
                                   .reasoning_tokens = 7}));

  const auto sent = response_requests();
  ASSERT_EQ(sent.size(), 2u);
  const Json& first = sent[0].json;
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(first["model"], "gpt-4.1");
  EXPECT_EQ(first["stream"], true);
  EXPECT_EQ(first["input"].dump(), R"([{"content":"Weather in Paris?","role":"user"}])");
  // In the sent schema, "unit" carries its default and is left out of "required". Extra properties
  // are refused, and strict mode is off.
  EXPECT_EQ(first["tools"][0].dump(),
            R"({"type":"function","name":"get_weather","description":"Tool get_weather.",)"
            R"("parameters":{"type":"object","properties":{"city":{"type":"string"},)"
            R"("unit":{"type":"string","default":"celsius"}},"required":["city"],)"
            R"("additionalProperties":false},"strict":false})");
  // The second call replays the whole first step, then our outputs in call order.
  const Json& input = sent[1].json["input"];
  std::vector<std::string> shape;
  // Items without a "type" field are plain role messages, so they are labelled "user" here.
  for (const Json& item : input) shape.push_back(item.value("type", "user"));
  EXPECT_THAT(shape, ElementsAre("user", "reasoning", "function_call", "function_call",
                                 "function_call_output", "function_call_output"));
  EXPECT_EQ(input[4].dump(),
            R"({"call_id":"call_A","output":"18 C, sunny","type":"function_call_output"})");
  EXPECT_EQ(input[5]["call_id"], "call_B");
  // The instructions are sent again on the second call, not only on the first.
  EXPECT_EQ(sent[1].json["instructions"], "You answer weather questions.");
  // One compact text, the fields in this order, the same tools on every call.
  for (const auto& request : sent) {
    // The sent body must match the compact dump of its own parsed form, and the keys must come in
    // a fixed order that is not alphabetical.
    EXPECT_EQ(request.body, request.json.dump());
    std::vector<std::string> keys;
    for (const auto& [key, value] : request.json.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("model", "instructions", "input", "tools", "stream"));
  }
  // Within one run, every request carries the same tools.
  EXPECT_EQ(sent[1].json["tools"], first["tools"]);

  // The next run sends its own agent's tools, not the last run's.
  fake.push_turn(turn(R"({"items":[{"message":"Noon."}]})"));
  // This agent has the same name as the last one but a different tool list. A tool list looked up
  // by agent name would fail this check.
  auto clock_only = make_agent({.name = "Weather",
                                .model = "gpt-4.1",
                                .tools = {logged_tool("get_time", {}, "12:00", log)}});
  RunStream next = runner.run_streamed(clock_only, "Time?", RunContext{});
  drain(next);
  // Index 2 is used because the fake keeps the two requests of the earlier run.
  const Json tools = response_requests().at(2).json["tools"];
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["name"], "get_time");
}

TEST_F(AgentRunner, InstructionsAreAskedAgainBeforeEveryModelCall) {
  // Each queued turn names the instructions its request should carry, "#1" and then "#2". An
  // instructions text computed once and reused would not match the second turn. The empty
  // arguments string is accepted for a tool that takes no parameters.
  fake.push_turn(
      turn(R"({"items":[{"function_call":{"name":"get_time","call_id":"c1","arguments":""}}],
                          "expect":{"instructions":"context #1"}})"));
  fake.push_turn(turn(R"({"items":[{"message":"done"}],"expect":{"instructions":"context #2"}})"));
  ToolLog log;
  int asked = 0;
  // The function is handed the run's context and the asking agent. It returns a new text on each
  // call, so the test can count how often it is asked.
  InstructionsFn instructions = [&asked](RunContext& ctx,
                                         const Agent& agent) -> asio::awaitable<std::string> {
    EXPECT_EQ(agent.name, "Weather");
    // RunContext::of(app_state) makes the int reachable through get_if<int>.
    EXPECT_EQ(*ctx.get_if<int>(), 42);
    co_return "context #" + std::to_string(++asked);
  };
  int app_state = 42;
  const RunResult result = run(
      runner.run(weather_agent(log, instructions), "What time is it?", RunContext::of(app_state)));
  // Two model calls mean the instructions are asked for exactly twice.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(result.final_output, "done");
}

TEST_F(AgentRunner, AgentAsToolRunsNestedWithTheCallersInputAndAddsItsUsage) {
  ToolLog log;
  auto specialist = make_agent({.name = "technical_analyst",
                                .model = "gpt-4.1-mini",
                                .instructions = std::string("You analyse charts."),
                                .tools = {logged_tool("get_time", {}, "12:00", log)}});
  auto boss =
      make_agent({.name = "Selvarin Orchestrator",
                  .model = "gpt-4.1",
                  .instructions = std::string("You lead."),
                  .tools = {agent_as_tool(specialist, "run_technical_analyst", "Delegate.")}});
  // The fake serves turns from one shared queue, in order. The boss's call comes first, the nested
  // run takes the next two, and the boss's final answer comes last.
  fake.push_turn(turn(R"({"items":[{"function_call":{"name":"run_technical_analyst","call_id":"o1",
      "arguments":"{\"input\":\"EURUSD bias?\"}"}}],"usage":{"input_tokens":10,"output_tokens":1}})"));
  fake.push_turn(
      turn(R"({"items":[{"function_call":{"name":"get_time","call_id":"n1","arguments":"{}"}}],
      "usage":{"input_tokens":20,"output_tokens":2}})"));
  fake.push_turn(turn(
      R"({"items":[{"message":"Bullish above 1.08."}],"usage":{"input_tokens":30,"output_tokens":3}})"));
  fake.push_turn(turn(
      R"({"items":[{"message":"The analyst says bullish."}],"usage":{"input_tokens":40,"output_tokens":4}})"));

  RunStream stream = runner.run_streamed(boss, "Plan?", RunContext{});
  // The nested run is not streamed to the outer consumer.
  EXPECT_THAT(drain(stream),
              ElementsAre("agent:Selvarin Orchestrator", "tool_called:run_technical_analyst",
                          "tool_output:run_technical_analyst", "message_output_created:message"));
  EXPECT_EQ(stream.final_output(), "The analyst says bullish.");
  // The usage includes the nested run: 4 requests, input 10+20+30+40=100, output 1+2+3+4=10, total
  // 110.
  EXPECT_EQ(stream.usage().requests, 4);
  EXPECT_EQ(stream.usage().input_tokens, 100);
  EXPECT_EQ(stream.usage().output_tokens, 10);
  EXPECT_EQ(stream.usage().total_tokens, 110);

  const auto sent = response_requests();
  ASSERT_EQ(sent.size(), 4u);
  // Request 1 is the nested run's first call. It uses the specialist's model and instructions, and
  // its only input is the "input" argument the boss passed.
  EXPECT_EQ(sent[1].json["model"], "gpt-4.1-mini");
  EXPECT_EQ(sent[1].json["instructions"], "You analyse charts.");
  EXPECT_EQ(sent[1].json["input"].dump(), R"([{"content":"EURUSD bias?","role":"user"}])");
  // The nested run's final message comes back to the boss as the output of call o1.
  EXPECT_EQ(sent[3].json["input"].back()["output"], "Bullish above 1.08.");
  EXPECT_THAT(log.calls, ElementsAre("get_time {}"));
}

TEST_F(AgentRunner, NestedFailureBecomesTheCallsErrorOutput) {
  // agent_as_tool is given no name here, and the model calls the tool "strategist", the agent's
  // name.
  auto specialist = make_agent({.name = "strategist", .model = "gpt-4.1"});
  auto boss =
      make_agent({.name = "Boss", .model = "gpt-4.1", .tools = {agent_as_tool(specialist)}});
  fake.push_turn(turn(R"({"items":[{"function_call":{"name":"strategist","call_id":"o1",
      "arguments":"{\"input\":\"plan\"}"}}]})"));
  // This failed turn is consumed by the nested run, not by the boss.
  fake.push_turn(turn(R"({"failed":{"code":"server_error","message":"The model failed."}})"));
  fake.push_turn(turn(R"({"items":[{"message":"Without the strategist, then."}]})"));
  const RunResult result = run(runner.run(boss, "Go", RunContext{}));
  EXPECT_EQ(result.final_output, "Without the strategist, then.");
  // The nested failure is not thrown out of the boss's run. It becomes the call's output: the
  // prefix "Error running tool <name>: " followed by the failure's own message. The boss then
  // answers on the next turn.
  EXPECT_EQ(
      response_requests()[2].json["input"].back()["output"],
      "Error running tool strategist: OpenAI response failed (server_error): The model failed.");
}

TEST_F(AgentRunner, BadCallsGoBackToTheModelWithoutRunningTheBody) {
  struct Case {
    const char* call;
    const char* output;
  };
  // The three cases are an unknown tool name, arguments that are not valid JSON, and valid JSON in
  // which city has the wrong type. Each comes back to the model as text.
  const std::vector<Case> cases = {
      {R"({"name":"get_forecast","call_id":"x","arguments":"{}"})",
       "Tool get_forecast not found in agent Weather"},
      {R"({"name":"get_weather","call_id":"x","arguments":"{\"city\":"})",
       "An error occurred while parsing tool arguments. Please try again with valid JSON. Error: "
       "Invalid JSON input for tool get_weather: parse error at line 1, column 9: syntax error "
       "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {R"({"name":"get_weather","call_id":"x","arguments":"{\"city\":3}"})",
       "An error occurred while parsing tool arguments. Please try again with valid JSON. Error: "
       "Invalid arguments for tool get_weather: city: expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // The fake is reset for each case, so that request index 1 below refers to this case's second
    // request.
    fake.reset();
    fake.push_turn(Json{{"items", Json::array({Json{{"function_call", Json::parse(c.call)}}})}});
    fake.push_turn(turn(R"({"items":[{"message":"sorry"}]})"));
    ToolLog log;
    EXPECT_EQ(run(runner.run(weather_agent(log), "Hi", RunContext{})).final_output, "sorry");
    // An empty log shows the body never ran for any of the bad calls.
    EXPECT_TRUE(log.calls.empty());
    EXPECT_EQ(response_requests()[1].json["input"].back()["output"], c.output);
  }
}

TEST_F(AgentRunner, AFailureEscapingABodyIsReportedToTheModel) {
  auto agent = make_agent(
      {.name = "A",
       .model = "gpt-4.1",
       .tools = {function_tool("fetch_url_text", "Fetch.", {},
                               [](RunContext&, const Json&) -> asio::awaitable<std::string> {
                                 // The co_return below is never reached, but a lambda needs some
                                 // co_ statement to be a coroutine that can return an awaitable.
                                 throw std::runtime_error("connection refused");
                                 co_return "";
                               })}});
  fake.push_turn(turn(
      R"({"items":[{"function_call":{"name":"fetch_url_text","call_id":"x","arguments":"{}"}}]})"));
  fake.push_turn(turn(R"({"items":[{"message":"The page is down."}]})"));
  EXPECT_EQ(run(runner.run(agent, "Read it", RunContext{})).final_output, "The page is down.");
  // For a std::exception, the output is the prefix followed by what().
  EXPECT_EQ(response_requests()[1].json["input"].back()["output"],
            "Error running tool fetch_url_text: connection refused");
}

TEST_F(AgentRunner, EveryFailureOfABodyIsItsCallsOutputItsOwnAbortIncluded) {
  auto agent = make_agent(
      {.name = "A",
       .model = "gpt-4.1",
       .tools = {function_tool("browse_with_headless_browser", "Browse.", {},
                               [](RunContext&, const Json&) -> asio::awaitable<std::string> {
                                 // The body gives up on its own page load.
                                 throw boost::system::system_error(asio::error::operation_aborted);
                                 // The co_return is unreachable, as above; it only makes the body
                                 // a coroutine.
                                 co_return "";
                               }),
                 function_tool("calculate", "Calc.", {},
                               [](RunContext&, const Json&) -> asio::awaitable<std::string> {
                                 // A thrown value that is not an exception object is still caught
                                 // and reported as "unknown failure".
                                 throw 42;
                                 co_return "";
                               })}});
  fake.push_turn(turn(R"({"items":[
      {"function_call":{"name":"browse_with_headless_browser","call_id":"x","arguments":"{}"}},
      {"function_call":{"name":"calculate","call_id":"y","arguments":"{}"}}]})"));
  fake.push_turn(turn(R"({"items":[{"message":"The browser gave up."}]})"));
  EXPECT_EQ(run(runner.run(agent, "Read it", RunContext{})).final_output, "The browser gave up.");
  const Json input = response_requests()[1].json["input"];
  // The second-to-last input item is the browser call's output. An operation_aborted thrown by a
  // body itself does not cancel the run. It is reported like any other failure, and only a
  // substring is checked, since the error's text may carry more.
  EXPECT_THAT(input[input.size() - 2]["output"].get<std::string>(),
              HasSubstr("Error running tool browse_with_headless_browser: Operation canceled"));
  EXPECT_EQ(input.back()["output"], "Error running tool calculate: unknown failure");
}

TEST_F(AgentRunner, LongToolOutputsAreCutBeforeTheyAreSentOrStored) {
  auto agent = make_agent(
      {.name = "A",
       .model = "gpt-4.1",
       .tools = {function_tool("fetch_url_text", "Fetch.", {},
                               [](RunContext&, const Json&) -> asio::awaitable<std::string> {
                                 // The body returns 600 KiB of text, which the test expects to be
                                 // cut.
                                 co_return std::string(600 * 1024, 'p');
                               })}});
  fake.push_turn(turn(
      R"({"items":[{"function_call":{"name":"fetch_url_text","call_id":"x","arguments":"{}"}}]})"));
  fake.push_turn(turn(R"({"items":[{"message":"Long page."}]})"));
  const RunResult result = run(runner.run(agent, "Read it", RunContext{}));
  const std::string sent = response_requests()[1].json["input"].back()["output"];
  // The cut output fits within kMaxToolOutputBytes but comes within 32 bytes of it, so only the
  // marker's room is given up. The text ends with the marker that reports how much was cut.
  EXPECT_LE(sent.size(), kMaxToolOutputBytes);
  EXPECT_GT(sent.size(), kMaxToolOutputBytes - 32);
  EXPECT_TRUE(sent.ends_with(" characters cut]")) << sent.substr(sent.size() - 40);
  // new_items[0] is the call and new_items[1] its output. The stored output is the same cut text
  // that was sent.
  EXPECT_EQ(result.new_items[1].output, sent);
}

TEST_F(AgentRunner, ClientSideCallsOtherThanFunctionsFailTheRunHostedOnesDoNot) {
  auto agent = make_agent({.name = "Research", .model = "gpt-4.1", .tools = {web_search_tool()}});
  // Hosted calls such as file search and image generation may appear in a response without failing
  // the run.
  fake.push_turn(turn(R"({"items":[
      {"item":{"id":"fs_1","type":"file_search_call","status":"completed","queries":["q"]}},
      {"item":{"id":"ig_1","type":"image_generation_call","status":"completed"}},
      {"message":"Found it."}]})"));
  EXPECT_EQ(run(runner.run(agent, "Find", RunContext{})).final_output, "Found it.");
  // The same agent is reused for each type, and each pass queues one turn. Every one of these
  // client-side call types ends the run with a ModelBehaviorError whose text names the type.
  for (const char* type : {"custom_tool_call", "computer_call", "shell_call", "apply_patch_call",
                           "local_shell_call", "mcp_approval_request"}) {
    SCOPED_TRACE(type);
    fake.push_turn(Json{{"items", Json::array({Json{{"item", Json{{"id", "c_1"},
                                                                  {"type", type},
                                                                  {"call_id", "call_1"},
                                                                  {"status", "completed"}}}}})}});
    try {
      run(runner.run(agent, "Do it", RunContext{}));
      // ADD_FAILURE is used rather than FAIL, so the remaining types are still tried.
      ADD_FAILURE() << "no failure";
    } catch (const ModelBehaviorError& e) {
      EXPECT_THAT(e.what(), HasSubstr(type));
    }
  }
}

TEST_F(AgentRunner, HostedToolsAreSentAsTheyAreAndTheirCallsHaveNoName) {
  auto agent = make_agent({.name = "Research",
                           .model = "gpt-4.1",
                           .tools = {web_search_tool(), code_interpreter_tool()}});
  fake.push_turn(turn(
      R"({"items":[{"web_search_call":{"query":"ECB rate"}},{"code_interpreter_call":{"code":"1+1"}}]})"));
  fake.push_turn(
      turn(R"({"items":[{"web_search_call":{"query":"ECB rate"}},{"message":"Rates held."}]})"));
  RunStream stream = runner.run_streamed(agent, "ECB?", RunContext{});
  // Hosted calls have no name, so their events are labelled by item type.
  EXPECT_THAT(drain(stream),
              ElementsAre("agent:Research", "tool_called:web_search_call",
                          "tool_called:code_interpreter_call", "tool_called:web_search_call",
                          "message_output_created:message"));
  EXPECT_EQ(stream.final_output(), "Rates held.");
  const auto sent = response_requests();
  ASSERT_EQ(sent.size(), 2u);  // hosted calls alone: the model is asked again
  // Hosted tools are sent as their type alone. The code interpreter also gets an automatic
  // container.
  EXPECT_EQ(sent[0].json["tools"].dump(),
            R"([{"type":"web_search"},{"type":"code_interpreter","container":{"type":"auto"}}])");
  // The three input items are the user message and the two hosted calls.
  EXPECT_EQ(sent[1].json["input"].size(), 3u);  // no function_call_output for hosted calls
}

TEST_F(AgentRunner, TurnLimitEndsARunawayLoop) {
  // The fallback turn is served whenever the queue is empty, so the model asks for get_time again
  // and again, and the run never reaches a message.
  fake.set_fallback_turn(
      turn(R"({"items":[{"function_call":{"name":"get_time","arguments":"{}"}}]})"));
  ToolLog log;
  try {
    // There is no session here (nullptr), and the limit is three turns.
    run(runner.run(weather_agent(log), "loop", RunContext{}, nullptr, RunOptions{.max_turns = 3}));
    FAIL() << "no failure";
  } catch (const MaxTurnsExceeded& e) {
    EXPECT_STREQ(e.what(), "Max turns (3) exceeded");
  }
  // Exactly three requests are sent: the limit counts model calls, and the run fails before a
  // fourth is made.
  EXPECT_EQ(response_requests().size(), 3u);
}

TEST_F(AgentRunner, FailuresCarryOpenAIsOwnMessage) {
  struct Case {
    const char* name;
    const char* turn;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"429",
       R"({"http":{"status":429,"headers":{"retry-after":"20"},"error":{"message":"Rate limit reached for gpt-4.1 on tokens per min (TPM): Limit 30000. Please try again in 6.5s.","type":"tokens","code":"rate_limit_exceeded"}}})",
       "OpenAI API error 429 (rate_limit_exceeded): Rate limit reached for gpt-4.1 on tokens per "
       "min (TPM): Limit 30000. Please try again in 6.5s."},
      {"500", R"({"http":{"status":500,"error":{"message":"The server had an error."}}})",
       "OpenAI API error 500: The server had an error."},
      {"failed",
       R"({"failed":{"code":"rate_limit_exceeded","message":"Rate limit reached. Please try again in 2s."}})",
       "OpenAI response failed (rate_limit_exceeded): Rate limit reached. Please try again in 2s."},
      {"error event", R"({"error_event":{"code":"server_error","message":"Something went wrong"}})",
       "OpenAI stream error (server_error): Something went wrong"},
      {"cut", R"({"items":[{"message":"partial answer"}],"chunk":2,"truncate_after":6})",
       "OpenAI stream broke off"},
  };
  ToolLog log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json t = turn(c.turn);
    // HTTP failures are retried twice, so three copies are queued. Stream-level failures are not
    // retried and need one copy.
    for (int i = 0; i < (t.contains("http") ? 3 : 1); ++i) fake.push_turn(t);  // retried twice
    RunStream stream = runner.run_streamed(weather_agent(log), "Hi", RunContext{});
    try {
      drain(stream);
      ADD_FAILURE() << "no failure";
    } catch (const AgentsError& e) {
      // Only a substring is checked, since the thrown text may carry more than the API's own
      // message.
      EXPECT_THAT(e.what(), HasSubstr(c.text));
    }
    // After the failure is thrown once, the next pull ends the stream with no event.
    EXPECT_EQ(run(stream.next()), std::nullopt);  // the failure is thrown once
  }
  // A plain, non-streamed run surfaces the same 429 as an ApiError carrying the status, the code
  // and a request id.
  for (int i = 0; i < 3; ++i)
    fake.push_turn(turn(
        R"({"http":{"status":429,"error":{"message":"slow down","code":"rate_limit_exceeded"}}})"));
  EXPECT_THROW(
      {
        try {
          run(runner.run(weather_agent(log), "Hi", RunContext{}));
        } catch (const ApiError& e) {
          EXPECT_EQ(e.status(), 429);
          EXPECT_EQ(e.code(), "rate_limit_exceeded");
          EXPECT_TRUE(e.request_id().has_value());
          // The error is rethrown so that EXPECT_THROW sees its type.
          throw;
        }
      },
      ApiError);
}

TEST_F(AgentRunner, AConsumerThatStopsPullingEndsTheRunThere) {
  ToolLog log;
  fake.push_turn(
      turn(R"({"items":[{"function_call":{"name":"get_time","call_id":"c1","arguments":"{}"}}]})"));
  {
    // This stream is destroyed after a single pull.
    RunStream stream = runner.run_streamed(weather_agent(log), "Hi", RunContext{});
    EXPECT_EQ(describe(*run(stream.next())), "agent:Weather");
  }
  // No request at all is recorded, so the agent event is yielded before any model call is made.
  EXPECT_TRUE(fake.requests().empty());  // nothing before the first pull but the event itself
  {
    // This stream pulls twice, reaching the tool_called event, and is then destroyed.
    RunStream stream = runner.run_streamed(weather_agent(log), "Hi", RunContext{});
    run(stream.next());
    EXPECT_EQ(describe(*run(stream.next())), "tool_called:get_time");
  }
  // The one request comes from the second stream.
  EXPECT_EQ(response_requests().size(), 1u);
  EXPECT_TRUE(log.calls.empty());  // the tool never ran: its call was the last event pulled
}

// A streamed run whose consumer is cancelled mid-body: the body finishes, and
// the consumer meets the cancellation at its next wait.
TEST_F(AgentRunner, CancellingTheConsumerLetsARunningToolBodyFinish) {
  bool finished = false;
  auto slow = function_tool("place_market_order", "Order.", {},
                            [&finished](RunContext&, const Json&) -> asio::awaitable<std::string> {
                              // The body waits 50 ms, which outlasts the 10 ms timer that cancels
                              // the consumer.
                              asio::steady_timer t(co_await asio::this_coro::executor,
                                                   std::chrono::milliseconds(50));
                              co_await t.async_wait(asio::use_awaitable);
                              finished = true;
                              co_return "filled";
                            });
  auto agent = make_agent({.name = "A", .model = "gpt-4.1", .tools = {slow}});
  fake.push_turn(turn(
      R"({"items":[{"function_call":{"name":"place_market_order","call_id":"c","arguments":"{}"}}]})"));
  RunStream stream = runner.run_streamed(agent, "Buy", RunContext{});
  run(stream.next());
  run(stream.next());  // tool_called; the body runs on the next pull

  // The consumer goes on pulling until it is cancelled, mid-body.
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool done = false;
  // The completion handler keeps the consumer's exception. The cancellation slot lets the signal
  // reach the drain loop.
  asio::co_spawn(io, drain_events(stream),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) {
                   failure = e;
                   done = true;
                 }));
  // Terminal cancellation is emitted 10 ms in, while the body is still waiting.
  asio::steady_timer soon(io, std::chrono::milliseconds(10));
  soon.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  while (!done) io.run_one();
  // The body reaches its end even though the consumer was cancelled.
  EXPECT_TRUE(finished);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    // The consumer sees the cancellation as operation_aborted.
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // No second model call is made after the tool.
  EXPECT_EQ(response_requests().size(), 1u);
}

// A store in memory, as the runtime writes it.
class MemoryStore final : public Session {
 public:
  const std::string& session_id() const override { return id_; }
  // The limit argument is ignored, and every stored item is returned.
  asio::awaitable<std::vector<Json>> get_items(std::optional<std::size_t>) override {
    co_return items;
  }
  asio::awaitable<void> add_items(std::vector<Json> added) override {
    for (Json& item : added) items.push_back(std::move(item));
    co_return;
  }
  // Popping always reports an empty store.
  asio::awaitable<std::optional<Json>> pop_item() override { co_return std::nullopt; }
  asio::awaitable<void> clear_session() override {
    items.clear();
    co_return;
  }
  // The items are public so that the test can read back what the run stored.
  std::vector<Json> items;

 private:
  std::string id_ = "chat";
};

// A plain run (how a decided run state resumes) cancelled while the body of an
// order runs: the body finishes, the run ends with the cancellation, and the
// step is stored with the order's output, the call it never reached answered as
// not run, so the store tells the next run what was done.
TEST_F(AgentRunner, APlainRunCancelledMidBodyStoresTheStepItCarriedOut) {
  bool started = false;
  bool finished = false;
  auto slow = function_tool("place_market_order", "Order.", {},
                            [&](RunContext&, const Json&) -> asio::awaitable<std::string> {
                              started = true;
                              asio::steady_timer t(co_await asio::this_coro::executor,
                                                   std::chrono::milliseconds(20));
                              co_await t.async_wait(asio::use_awaitable);
                              finished = true;
                              co_return "filled";
                            });
  ToolLog log;
  auto agent = make_agent({.name = "A",
                           .model = "gpt-4.1",
                           .tools = {slow, logged_tool("get_time", {}, "12:00", log)}});
  fake.push_turn(turn(R"({"items":[
      {"function_call":{"name":"place_market_order","call_id":"c","arguments":"{}"}},
      {"function_call":{"name":"get_time","call_id":"t","arguments":"{}"}}]})"));
  // The store is passed as the run's session and receives the step when the run ends.
  auto store = std::make_shared<MemoryStore>();

  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, runner.run(agent, "Buy", RunContext{}, store),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) {
                   failure = e;
                   done = true;
                 }));
  while (!started && !done) io.run_one();
  // The cancellation arrives while the body waits on its 20 ms timer.
  cancel.emit(asio::cancellation_type::terminal);
  while (!done) io.run_one();
  EXPECT_TRUE(finished);
  // get_time was queued after the order and never ran.
  EXPECT_TRUE(log.calls.empty());
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(response_requests().size(), 1u);
  // Each stored item is flattened to "type-or-role call_id output". The user message has no type,
  // call_id or output, so it reads "user" followed by two spaces.
  std::vector<std::string> stored;
  for (const Json& item : store->items) {
    stored.push_back(item.value("type", item.value("role", "")) + " " + item.value("call_id", "") +
                     " " + item.value("output", ""));
  }
  // The step is stored in full: the user message, both calls, the order's real output, and the
  // unreached call answered with kCallNotRunOutput.
  EXPECT_THAT(stored, ElementsAre("user  ", "function_call c ", "function_call t ",
                                  "function_call_output c filled",
                                  "function_call_output t " + std::string(kCallNotRunOutput)));
}

// Whatever a run was given as its scope is what each of its calls sees, in
// nested runs too: two runs side by side never see each other's.
TEST_F(AgentRunner, EachCallSeesTheScopeOfItsOwnRun) {
  std::vector<std::string> seen;
  auto noting = function_tool(
      "note", "Note.", {}, [&seen](RunContext& ctx, const Json&) -> asio::awaitable<std::string> {
        // scope<std::string>() gives a null pointer when the run has no scope or its scope is of
        // another type.
        const auto scope = ctx.scope<std::string>();
        seen.push_back(scope ? *scope : "none");
        co_return "noted";
      });
  auto specialist = make_agent({.name = "helper", .model = "gpt-4.1-mini", .tools = {noting}});
  auto boss = make_agent({.name = "boss",
                          .model = "gpt-4.1",
                          .tools = {noting, agent_as_tool(specialist, "run_helper", "Help.")}});
  // The turns are used in this order. Run one: the boss's note and run_helper calls, then the
  // helper's note, the helper's message, and the boss's final message. Run two: the boss's note,
  // then its final message.
  fake.push_turn(turn(R"({"items":[{"function_call":{"name":"note","call_id":"a","arguments":"{}"}},
      {"function_call":{"name":"run_helper","call_id":"b","arguments":"{\"input\":\"go\"}"}}]})"));
  fake.push_turn(
      turn(R"({"items":[{"function_call":{"name":"note","call_id":"n","arguments":"{}"}}]})"));
  fake.push_turn(turn(R"({"items":[{"message":"helped"}]})"));
  fake.push_turn(turn(R"({"items":[{"message":"done"}]})"));
  fake.push_turn(
      turn(R"({"items":[{"function_call":{"name":"note","call_id":"c","arguments":"{}"}}]})"));
  fake.push_turn(turn(R"({"items":[{"message":"done"}]})"));
  // Each run gets its own scope through with_scope.
  run(runner.run(boss, "one", RunContext{}.with_scope(std::make_shared<std::string>("first"))));
  run(runner.run(boss, "two", RunContext{}.with_scope(std::make_shared<std::string>("second"))));
  // Calls a and n belong to run one, including the nested helper's call, and see "first". Call c
  // belongs to run two and sees "second".
  EXPECT_THAT(seen, ElementsAre("first", "first", "second"));
  // A scope holding an int is not returned when a string is asked for.
  EXPECT_EQ(RunContext{}.with_scope(std::make_shared<int>(1)).scope<std::string>(), nullptr);
}

}  // namespace
}  // namespace selvarin::agents
