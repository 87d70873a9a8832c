// Activity records: labels, the argument and output summaries, the item
// readers, and the records made from a run streamed by the fake OpenAI server.
#include "engine/agent/activity.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/agents/agent.hpp"
#include "platform/agents/openai_client.hpp"
#include "platform/agents/runner.hpp"
#include "platform/async/run_until_done.hpp"
#include "tests/fakes/openai/fake_openai.hpp"

namespace selvarin::agent {
namespace {

namespace asio = boost::asio;

// Pairs one input with its expected result, so each table below is checked by a single loop with
// one EXPECT_EQ.
template <class In, class Out>
struct Case {
  In in;
  Out out;
};

// Names found in TOOL_LABELS take the table's text. Any other name has its underscores turned into
// spaces, is trimmed and lowercased, and gets a capital first letter, so "get_FOO_Bar" becomes
// "Get foo bar". A name with nothing left after trimming, such as "" or "___", becomes "Tool", and
// so does "tool" itself.
TEST(ToolLabel, KnownNamesUseTheTableOthersBecomeWords) {
  const Case<std::string, std::string> cases[] = {
      {"place_market_order", "Preparing market order"},
      {"run_market_hours_researcher", "Researching asset class & market hours"},
      {"tool", "Tool"},
      {"get_FOO_Bar", "Get foo bar"},
      {"  __weird_name_ ", "Weird name"},
      {"", "Tool"},
      {"___", "Tool"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the input to any failure message, so a failing row can be told apart from
    // the other rows of the table.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tool_label(c.in), c.out);
  }
  // No tool is labelled twice, a specialist's tool included.
  std::set<std::string_view> names;
  // std::set::insert returns false in .second when the name is already present, so every repeated
  // key in TOOL_LABELS fails here and is printed.
  for (const auto& entry : TOOL_LABELS)
    EXPECT_TRUE(names.insert(entry.first).second) << entry.first;
}

// What the cases show: known keys such as symbol, side, query and kind come first in a fixed
// order, whatever their order in the input. Null, array and object values are left out, and
// booleans print as "True". Later keys drop out, so "sl" never appears and, in the sixth case, "d"
// is passed over after the array, the boolean and the object. Numbers keep their written form, so
// 1.0 and 2.0 keep ".0". An empty object gives "".
TEST(SummarizeArgs, KnownKeysFirstThenTheFirstThreeScalars) {
  const Case<const char*, std::string> cases[] = {
      {R"({"symbol":"EURUSD","side":"buy","volume":0.1,"sl":1.08})",
       "symbol=EURUSD, side=buy, volume=0.1"},
      {R"({"sl":1.08,"symbol":"EURUSD","kind":"lesson","query":"fx"})",
       "symbol=EURUSD, query=fx, kind=lesson"},
      {R"({"ticket":0})", "ticket=0"},
      {R"({"symbol":""})", "symbol="},
      {R"({"symbol":null,"entry":1.1,"stop_loss":1.0,"take_profit":2})",
       "entry=1.1, stop_loss=1.0"},
      {R"({"a":[1],"b":true,"c":{"x":1},"d":"late"})", "b=True"},
      {R"({"volume":2.0,"url":"https://x.test/a"})", "volume=2.0, url=https://x.test/a"},
      {R"({"input":"Plan the EURUSD session"})", "input=Plan the EURUSD session"},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(summarize_args(Json::parse(c.in)), c.out);
  }
}

TEST(SummarizeOutput, OneLinePythonJsonCutByCodePoints) {
  EXPECT_EQ(summarize_output(nullptr), "");
  EXPECT_EQ(summarize_output(Json::parse(R"({"ok": true, "city": "Zürich", "n": [1, 2.0]})")),
            R"({"ok": true, "city": "Z\u00fcrich", "n": [1, 2.0]})");
  EXPECT_EQ(summarize_output("  line one\n\n\tline two  "), "line one line two");
  EXPECT_EQ(summarize_output(Json(true)), "True");

  // The default limit is 180 code points, so exactly 180 'x' come back whole, with no ellipsis.
  const std::string exact(180, 'x');
  EXPECT_EQ(summarize_output(exact), exact);
  // Here 179 'x' plus "é" is 180 code points in 181 bytes. Only code points count, so the text
  // still fits and is not cut.
  const std::string over = std::string(179, 'x') + "é";  // 180 code points, 181 bytes
  EXPECT_EQ(summarize_output(over), over);
  const std::string long_text = std::string(178, 'x') + "éé";  // 180 + 1
  // 178 'x', two "é" and "y" make 181 code points. The result keeps 179 code points and adds "…",
  // which brings it to 180 again. The cut falls between the two "é", so no multi-byte character is
  // split.
  EXPECT_EQ(summarize_output(long_text + "y"), std::string(178, 'x') + "é…");
  // With a limit of 4, "abcdef" keeps 3 characters plus "…", so the ellipsis counts against the
  // limit.
  EXPECT_EQ(summarize_output("abcdef", 4), "abc…");
}

// Unlike summarize_output, text that parses as JSON is re-indented by two spaces and keeps its
// non-ASCII characters as written. Text that does not parse is returned unchanged. A JSON value is
// indented directly, and nullptr gives "".
TEST(FormatOutputBody, JsonTextIsIndentedWithUnicodeOtherTextStays) {
  EXPECT_EQ(format_output_body(nullptr), "");
  EXPECT_EQ(format_output_body(R"({"ok": true})"), "{\n  \"ok\": true\n}");
  EXPECT_EQ(format_output_body(R"({"city":"Zürich","list":[1,{}]})"),
            "{\n  \"city\": \"Zürich\",\n  \"list\": [\n    1,\n    {}\n  ]\n}");
  EXPECT_EQ(format_output_body("not json {"), "not json {");
  EXPECT_EQ(format_output_body(Json::parse(R"([1, "a"])")), "[\n  1,\n  \"a\"\n]");
  // The same cut rule applies with a limit of 5: four 'z' plus "…".
  EXPECT_EQ(format_output_body(std::string(10, 'z'), 5), "zzzz…");
}

TEST(ItemReaders, NamesArgumentsAndOutputsOfMappings) {
  // An empty "name" inside raw_item gives way to "tool_name". An item with no name at all, such as
  // a hosted web search call, reads as "tool".
  EXPECT_EQ(tool_name_from_item(Json::parse(R"({"raw_item":{"name":"","tool_name":"x"}})")), "x");
  EXPECT_EQ(tool_name_from_item(Json::parse(R"({"type":"web_search_call"})")), "tool");

  // String arguments are parsed and kept only when they give an object. An array string or text
  // that is not JSON becomes {"raw": text}. An object passes through as it is, and any other type,
  // or no arguments at all, gives {}.
  const Case<const char*, const char*> args[] = {
      {R"({"arguments":"{\"a\":1}"})", R"({"a":1})"},
      {R"({"arguments":"[1,2]"})", R"({"raw":"[1,2]"})"},
      {R"({"arguments":"oops"})", R"({"raw":"oops"})"},
      {R"({"arguments":{"b":2}})", R"({"b":2})"},
      {R"({"arguments":5})", "{}"},
      {R"({"raw_item":{}})", "{}"},
  };
  for (const auto& c : args) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tool_args_from_item(Json::parse(c.in)), Json::parse(c.out));
  }

  // The item's own "output" wins over raw_item's. Inside raw_item, a null "output" falls through
  // to "result", and a result of 0 is still returned. Next comes "content", and with none of these
  // present the result is null.
  EXPECT_EQ(tool_output_from_item(Json::parse(R"({"output":"own","raw_item":{"output":"raw"}})")),
            "own");
  EXPECT_EQ(tool_output_from_item(Json::parse(R"({"raw_item":{"output":null,"result":0}})")), 0);
  EXPECT_EQ(tool_output_from_item(Json::parse(R"({"raw_item":{"content":"c"}})")), "c");
  EXPECT_TRUE(tool_output_from_item(Json::parse(R"({"raw_item":{}})")).is_null());
}

// A run on the fake server: a reasoning step, a function tool, a specialist,
// a hosted web search and the final message.
TEST(MapStreamEvent, RecordsOfARealStream) {
  asio::io_context io;
  // The fake server runs on the same io_context as the client, so the run_until_done call below
  // drives both sides of every request.
  fakes::openai::FakeOpenAI fake(io.get_executor());
  fake.start();
  agents::OpenAIConfig config;
  config.base_url = fake.base_url();
  config.api_key = "sk-test";
  auto client = std::make_shared<agents::OpenAIClient>(io.get_executor(), config);

  auto account =
      agents::function_tool("get_account_snapshot", "Account.", {},
                            [](agents::RunContext&, const Json&) -> asio::awaitable<std::string> {
                              co_return R"({"ok": true, "equity": 1000.0})";
                            });
  auto strategist = agents::make_agent({.name = "Strategist", .model = "gpt-4.1"});
  auto orchestrator = agents::make_agent(
      {.name = "Selvarin Orchestrator",
       .model = "gpt-4.1",
       .tools = {account, agents::agent_as_tool(strategist, "run_strategist", "Plan."),
                 agents::web_search_tool()}});

  // Three scripted turns are consumed in order. In the first, the orchestrator reasons and calls
  // two tools. The second is answered by the strategist behind run_strategist, and its "Buy dips."
  // becomes that tool's result. In the third, the orchestrator runs a hosted web search and
  // finishes with "Done.".
  fake.push_turn(Json::parse(R"({"items":[{"reasoning":"Check the account."},
      {"function_call":{"name":"get_account_snapshot","call_id":"c1","arguments":"{}"}},
      {"function_call":{"name":"run_strategist","call_id":"c2",
                        "arguments":"{\"input\":\"Plan EURUSD\"}"}}]})"));
  fake.push_turn(Json::parse(R"({"items":[{"message":"Buy dips."}]})"));
  fake.push_turn(
      Json::parse(R"({"items":[{"web_search_call":{"query":"ECB"}},{"message":"Done."}]})"));

  agents::Runner runner(client);
  int context = 0;
  agents::RunStream stream =
      runner.run_streamed(orchestrator, "Plan", agents::RunContext::of(context));
  // The stream is drained until next() returns empty. Only events that map_stream_event turns into
  // a record are kept; the others yield std::nullopt and are dropped.
  const Json records = async::run_until_done(io, [&]() -> asio::awaitable<Json> {
    Json out = Json::array();
    for (;;) {
      auto event = co_await stream.next();
      if (!event) break;
      if (auto record = map_stream_event(*event)) out.push_back(std::move(*record));
    }
    co_return out;
  }());
  EXPECT_TRUE(fake.failures().empty());

  // Tool calls carry their arguments and an indented body, which is null when the arguments are
  // empty. Results carry a one-line detail and an indented body. The nameless web search is
  // labelled "Tool" and gets no result record. Only one "Writing response" record appears, for the
  // orchestrator's final message.
  const Json expected = Json::parse(R"([
    {"type":"status","kind":"agent","label":"Using Selvarin Orchestrator",
     "detail":"Selvarin Orchestrator"},
    {"type":"status","kind":"reasoning","label":"Reasoning",
     "detail":"Working through the next step…","status":"running"},
    {"type":"tool_call","kind":"tool","tool":"get_account_snapshot",
     "label":"Fetching account snapshot","detail":"","body":null,"arguments":{},
     "status":"running"},
    {"type":"tool_call","kind":"tool","tool":"run_strategist","label":"Delegating to strategist",
     "detail":"input=Plan EURUSD","body":"{\n  \"input\": \"Plan EURUSD\"\n}",
     "arguments":{"input":"Plan EURUSD"},"status":"running"},
    {"type":"tool_result","kind":"tool","tool":"get_account_snapshot",
     "label":"Fetching account snapshot","detail":"{\"ok\": true, \"equity\": 1000.0}",
     "body":"{\n  \"ok\": true,\n  \"equity\": 1000.0\n}","status":"done"},
    {"type":"tool_result","kind":"tool","tool":"run_strategist","label":"Delegating to strategist",
     "detail":"Buy dips.","body":"Buy dips.","status":"done"},
    {"type":"tool_call","kind":"tool","tool":"tool","label":"Tool","detail":"","body":null,
     "arguments":{},"status":"running"},
    {"type":"status","kind":"message","label":"Writing response","status":"running"}
  ])");
  ASSERT_EQ(records.size(), expected.size()) << records.dump(1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // The records are compared as dump() strings rather than as Json values, so a change in key
    // order fails even when the content matches.
    EXPECT_EQ(records[i].dump(), expected[i].dump());  // key order included
  }
}

TEST(MapStreamEvent, NamelessAgentHandoffsAndUnknownEvents) {
  // An empty agent name falls back to "Agent" in both the label and the detail.
  const auto agent_record = map_stream_event(agents::AgentUpdatedEvent{""});
  ASSERT_TRUE(agent_record);
  EXPECT_EQ(agent_record->dump(),
            R"({"type":"status","kind":"agent","label":"Using Agent","detail":"Agent"})");
  // Both handoff event names map to the same running status record.
  for (const char* name : {"handoff_requested", "handoff_occured"}) {
    const auto r = map_stream_event(agents::RunItemEvent{name, {}});
    ASSERT_TRUE(r);
    EXPECT_EQ(
        r->dump(),
        R"({"type":"status","kind":"handoff","label":"Handing off to specialist","status":"running"})");
  }
  // An event name with no mapping gives no record at all, not an empty one.
  EXPECT_FALSE(map_stream_event(agents::RunItemEvent{"mcp_approval_requested", {}}));

  // An output item whose "output" is the empty string takes its label from the table through
  // tool_name. Its detail is "", and its body is null rather than "".
  agents::RunItem empty_output;
  empty_output.type = agents::RunItemType::tool_call_output;
  empty_output.tool_name = "wake_trading_session";
  empty_output.raw_item =
      Json::parse(R"({"type":"function_call_output","call_id":"c","output":""})");
  const auto r = map_stream_event(agents::RunItemEvent{"tool_output", empty_output});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["label"], "Waking trading session");
  EXPECT_EQ((*r)["detail"], "");
  EXPECT_TRUE((*r)["body"].is_null());
}

}  // namespace
}  // namespace selvarin::agent
