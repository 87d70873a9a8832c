// The wire format read from a Responses stream: SSE framing, the accumulated
// response, and the failures that must carry OpenAI's own message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/agents/errors.hpp"
#include "platform/agents/usage.hpp"
#include "platform/agents/wire.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::agents {
namespace {

using ::testing::HasSubstr;

std::vector<SseEvent> parse_lines(const std::vector<std::string>& lines) {
  SseParser parser;
  std::vector<SseEvent> out;
  for (const auto& line : lines)
    if (auto ev = parser.feed(line)) out.push_back(*ev);
  // finish() returns an event whose closing blank line never arrived.
  if (auto ev = parser.finish()) out.push_back(*ev);
  return out;
}

TEST(SseParser, FramesEventsAsTheOfficialClientsDo) {
  const auto events = parse_lines({
      ": keep-alive comment", "event: response.created", "data: {\"a\":1}", "",
      "",  // a second blank line dispatches nothing
      "data:first", "data: second", "id: 7", "",
      "event: x",  // an event line alone dispatches nothing
      "",
      "data: [DONE]",  // a last event without its blank line still counts
  });
  // The comment line and the id line add no data. "data:first" with no space and "data: second"
  // join with a newline. An event line with no data and a repeated blank line dispatch nothing.
  // That leaves three events.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "response.created");
  EXPECT_EQ(events[0].data, "{\"a\":1}");
  // The event name does not carry over, because the second event had no event line of its own.
  EXPECT_EQ(events[1].event, "");
  EXPECT_EQ(events[1].data, "first\nsecond");
  EXPECT_EQ(events[2].data, "[DONE]");
}

// A stream that never ends its event must not grow it without bound: past
// the cap the stream fails as a bad event does.
TEST(SseParser, AnEventWhoseDataPassesTheCapFailsTheStream) {
  const std::string mib = "data: " + std::string(1024 * 1024, 'x');
  SseParser parser;
  std::size_t fed = 0;
  try {
    for (; fed < 40; ++fed) ASSERT_FALSE(parser.feed(mib).has_value());
    ADD_FAILURE() << "40 MiB of data were taken into one event";
  } catch (const ResponseError& e) {
    EXPECT_EQ(e.code(), "invalid_event");
    EXPECT_EQ(std::string(e.what()), "OpenAI stream sent an event that is too large");
  }
  // The 32nd feed throws before fed is incremented, so fed stops at 31. At that point 31 MiB plus
  // 30 newlines had been taken.
  EXPECT_EQ(fed, 31u);  // 32 lines and their line ends pass 32 MiB

  // Up to the cap, lines and the newlines between them included, is one event.
  SseParser small(9);
  // With a cap of 9, "abcd\nefgh" is exactly 9 bytes, newline included, so it still dispatches.
  EXPECT_FALSE(small.feed("data: abcd").has_value());
  EXPECT_FALSE(small.feed("data: efgh").has_value());
  const std::optional<SseEvent> whole = small.feed("");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->data, "abcd\nefgh");
  EXPECT_FALSE(small.feed("data: abcd").has_value());
  // The count starts over after a dispatch. Here "abcd\nefghi" is 10 bytes, one past the cap.
  EXPECT_THROW(small.feed("data: efghi"), ResponseError);
}

SseEvent ev(std::string type, std::string data) {
  return SseEvent{std::move(type), std::move(data)};
}

TEST(ResponseAccumulator, TakesOutputAndUsageFromTheCompletedEvent) {
  ResponseAccumulator acc;
  // add returns false for a non-terminal event and true for response.completed.
  EXPECT_FALSE(
      acc.add(ev("response.created",
                 R"({"type":"response.created","response":{"id":"resp_1","output":[]}})")));
  acc.add(
      ev("response.output_text.delta", R"({"type":"response.output_text.delta","delta":"Hi"})"));
  EXPECT_TRUE(acc.add(ev("response.completed", R"({"type":"response.completed","response":{
      "id":"resp_1","output":[{"id":"msg_1","type":"message","content":[{"type":"output_text","text":"Hi"}]}],
      "usage":{"input_tokens":37,"input_tokens_details":{"cached_tokens":5},"output_tokens":11,
               "output_tokens_details":{"reasoning_tokens":2},"total_tokens":48}}})")));
  const ModelResponse r = acc.take();
  EXPECT_EQ(r.id, "resp_1");
  ASSERT_EQ(r.output.size(), 1u);
  EXPECT_EQ(message_text(r.output[0]), "Hi");
  const Usage u = Usage::from_response_usage(r.usage);
  // The fields are, in order: requests, input, output, total, cached input and reasoning.
  EXPECT_EQ(u, (Usage{1, 37, 11, 48, 5, 2}));
}

TEST(ResponseAccumulator, FallsBackToDoneItemsInOutputOrderWhenCompletedListsNone) {
  ResponseAccumulator acc;
  // The done items arrive with index 1 before index 0. Because the completed output is empty, take
  // orders them by output_index.
  acc.add(ev("", R"({"type":"response.output_item.done","output_index":1,"item":{"id":"b"}})"));
  acc.add(ev("", R"({"type":"response.output_item.done","output_index":0,"item":{"id":"a"}})"));
  acc.add(
      ev("", R"({"type":"response.completed","response":{"id":"r","output":[],"usage":null}})"));
  const ModelResponse r = acc.take();
  ASSERT_EQ(r.output.size(), 2u);
  EXPECT_EQ(r.output[0]["id"], "a");
  EXPECT_EQ(r.output[1]["id"], "b");
  EXPECT_EQ(Usage::from_response_usage(r.usage), Usage{});  // no usage: not even a request
}

// An output_index that is not a whole number in range names no place: the
// event is passed over like one without an item, and the turn goes on.
TEST(ResponseAccumulator, DoneItemsAtNoValidIndexArePassedOver) {
  ResponseAccumulator acc;
  // The values are non-numbers, floats out of range, a fraction, a negative number, a large whole
  // number and both 64-bit extremes. None of them may throw.
  for (const char* index : {R"("1")", R"({"a":1})", "[0]", "null", "true", "1e300", "-1e300", "1.5",
                            "-1", "100001", "18446744073709551615", "-9223372036854775808"}) {
    SCOPED_TRACE(index);
    EXPECT_NO_THROW(
        acc.add(ev("", std::string(R"({"type":"response.output_item.done","output_index":)") +
                           index + R"(,"item":{"id":"bad"}})")));
  }
  // Index 2 still gives a single item, because the unfilled places before it leave no entries.
  acc.add(ev("", R"({"type":"response.output_item.done","output_index":2,"item":{"id":"c"}})"));
  // An event with no output_index is passed over as well.
  acc.add(ev("", R"({"type":"response.output_item.done","item":{"id":"none"}})"));
  acc.add(
      ev("", R"({"type":"response.completed","response":{"id":"r","output":[],"usage":null}})"));
  const ModelResponse r = acc.take();
  ASSERT_EQ(r.output.size(), 1u);
  EXPECT_EQ(r.output[0]["id"], "c");
}

TEST(ResponseAccumulator, TerminalFailuresCarryOpenAIsMessage) {
  struct Case {
    const char* name;
    SseEvent event;
    const char* text;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"failed",
       ev("response.failed",
          R"({"type":"response.failed","response":{"status":"failed","error":{"code":"rate_limit_exceeded","message":"Rate limit reached for gpt-4.1. Please try again in 1.5s."}}})"),
       "OpenAI response failed (rate_limit_exceeded): Rate limit reached for gpt-4.1. Please try "
       "again in 1.5s.",
       "rate_limit_exceeded"},
      {"incomplete",
       ev("response.incomplete",
          R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})"),
       "OpenAI response incomplete: max_output_tokens", "max_output_tokens"},
      {"error event",
       ev("error",
          R"({"type":"error","code":"server_error","message":"Something went wrong","param":null})"),
       "OpenAI stream error (server_error): Something went wrong", "server_error"},
      // Both official clients raise any event whose top-level `error` is truthy,
      // whatever its name says.
      {"nested error",
       ev("response.output_text.delta",
          R"({"type":"response.output_text.delta","error":{"code":"x","message":"nested"}})"),
       "OpenAI stream error (x): nested", "x"},
      // Every response object carries `"error":null`; a truthy one after it
      // still counts.
      {"error after a null one",
       ev("response.in_progress",
          R"({"type":"response.in_progress","response":{"error":null},"error" : {"code":"y","message":"late"}})"),
       "OpenAI stream error (y): late", "y"},
  };
  // A fresh accumulator for each case keeps one case from affecting the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseAccumulator acc;
    try {
      acc.add(c.event);
      ADD_FAILURE() << "no failure";
    } catch (const ResponseError& e) {
      // The incomplete case uses its reason both as the message and as the code.
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_EQ(e.code(), c.code);
    }
  }
}

TEST(ResponseAccumulator, AStreamWithoutCompletedEventIsAFailure) {
  ResponseAccumulator acc;
  acc.add(ev("response.created", R"({"type":"response.created","response":{"id":"r"}})"));
  acc.add(ev("", "[DONE]"));
  // [DONE] ends the stream, but without a completed event there is no response, so take throws.
  EXPECT_TRUE(acc.ended());
  EXPECT_THROW(acc.take(), ResponseError);
  ResponseAccumulator broken;
  // Data that is not JSON surfaces as ResponseError, not as a parser exception.
  EXPECT_THROW(broken.add(ev("response.completed", "{not json")), ResponseError);
}

// The echo of the request in the response object is dropped while it is read;
// what the run needs of the response, at any depth, must come through whole.
TEST(ResponseAccumulator, TheRequestEchoIsSkippedButEverythingReadSurvives) {
  const std::string echo =
      R"("instructions":"You trade.","tools":[{"type":"function","name":"t","parameters":{"type":"object","properties":{"id":{"type":"string"}}}}],"metadata":{"output":"not this"})";
  ResponseAccumulator acc;
  acc.add(ev("response.created",
             R"({"type":"response.created","response":{"id":"resp_early",)" + echo + "}}"));
  acc.add(ev("response.completed", R"({"type":"response.completed","response":{)" + echo + R"(,
      "status":"completed","output":[{"type":"function_call","id":"fc_1","call_id":"call_1",
      "name":"t","arguments":"{\"id\":\"x\"}","tools":["kept"],"instructions":"kept too"}],
      "usage":{"input_tokens":3,"output_tokens":1,"total_tokens":4}}})"));
  const ModelResponse r = acc.take();
  // The id from the created event is kept because the completed event carries none.
  EXPECT_EQ(r.id, "resp_early");  // the completed event named none
  // Keys named tools and instructions inside an output item come through, so only the response's
  // own echo is skipped.
  EXPECT_EQ(r.output, Json::parse(R"([{"type":"function_call","id":"fc_1","call_id":"call_1",
      "name":"t","arguments":"{\"id\":\"x\"}","tools":["kept"],"instructions":"kept too"}])"));
  // The cached and reasoning counts are 0 because no details objects were sent.
  EXPECT_EQ(Usage::from_response_usage(r.usage), (Usage{1, 3, 1, 4, 0, 0}));

  // A completed event whose response failed still carries OpenAI's message.
  ResponseAccumulator failed;
  try {
    failed.add(ev("response.completed", R"({"type":"response.completed","response":{)" + echo +
                                            R"(,"status":"failed","error":{"code":"server_error",
        "message":"The model failed."}}})"));
    ADD_FAILURE() << "no failure";
  } catch (const ResponseError& e) {
    EXPECT_EQ(std::string(e.what()), "OpenAI response failed (server_error): The model failed.");
  }
  // Broken JSON inside the skipped part is still refused.
  ResponseAccumulator broken;
  // The malformed value sits inside the skipped tools array and must still be refused.
  EXPECT_THROW(
      broken.add(ev("response.completed",
                    R"({"type":"response.completed","response":{"tools":[{"a":}],"output":[]}})")),
      ResponseError);
}

// The skipped echo is checked by a scanner of its own; on every case it must
// judge the event as nlohmann's parser judges the whole text.
TEST(ResponseAccumulator, TheSkippedEchoIsJudgedAsTheParserJudgesIt) {
  // The first four echoes must be accepted and the rest refused. They cover escapes, byte
  // sequences, number grammar and structure.
  const std::vector<std::string> echoes = {
      // accepted
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
      R"("\ud83d\ude00 \u00e9 \" \\ \/ \b\f\n\r\t")",
      R"([1,-0.5e+3,0,-0,2E-7,true,false,null,{},[],{"a":[{"b":"c"}]}])", " { \"a\" : 1 } ",
      // refused
      R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", "\"\xc3\"", "\"\xed\xa0\x80\"",
      "\"\xc0\xaf\"", "\"\xf4\x90\x80\x80\"", "\"\xff\"", "\"a\x01\"", "\"\\x\"", R"("\u12")", "01",
      "1.", "-", ".5", "1e", "tru", "nul", "[1,]", "[1 2]", "{\"a\"}", "{\"a\":1,}", "{a:1}",
      "\"open", "[", ""};
  for (const std::string& echo : echoes) {
    SCOPED_TRACE(echo);
    for (const char* key : {"instructions", "tools"}) {
      // Each echo is placed under both skipped keys, ahead of the fields that are read.
      const std::string text = std::string(R"({"type":"response.completed","response":{")") + key +
                               "\":" + echo +
                               R"(,"id":"r","status":"completed","output":[{"type":"message"}]}})";
      ResponseAccumulator acc;
      bool accepted = true;
      try {
        acc.add(ev("response.completed", text));
      } catch (const ResponseError&) {
        accepted = false;
      }
      // The expected verdict is nlohmann's judgment of the whole text, so the two checkers must
      // agree on every case.
      EXPECT_EQ(accepted, Json::accept(text)) << key;
      if (accepted) {
        // When an echo is accepted, the output after it must still be read whole.
        EXPECT_EQ(acc.take().output, Json::parse(R"([{"type":"message"}])"));
      }
    }
  }
}

TEST(ResponseAccumulator, AnEventNestedTooDeeplyIsAFailureNotACrash) {
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  ResponseAccumulator acc;
  // 200,000 levels of nesting must give ResponseError rather than crash the process.
  EXPECT_THROW(acc.add(ev("response.completed",
                          R"({"type":"response.completed","response":{"output":[)" + deep + "]}}")),
               ResponseError);
  // response_from_object requires an object, so a top-level array throws.
  EXPECT_THROW(response_from_object(Json::parse("[1]")), ResponseError);
}

// Counts are the model server's word; one that is negative, fractional or
// beyond 2^53 counts 0, and no sum of them wraps.
TEST(Usage, CountsOutsideWholeNumbersUpTo2To53CountZeroAndSumsHold) {
  struct Case {
    const char* usage;
    Usage want;
  };
  // Case 1: int64 max is past 2^53 and counts 0, and the missing total becomes 0 + 5. Case 3: 2^53
  // is kept, while 2^53 + 1 counts 0. Case 5: 2^52 + (2^52 + 1) goes past 2^53, so the total is
  // held at kMaxTokenCount.
  const std::vector<Case> cases = {
      {R"({"input_tokens":9223372036854775807,"output_tokens":5})", {1, 0, 5, 5, 0, 0}},
      {R"({"input_tokens":1e300,"output_tokens":-3,"total_tokens":2.5})", {1, 0, 0, 0, 0, 0}},
      {R"({"input_tokens":9007199254740992,"output_tokens":9007199254740993})",
       {1, kMaxTokenCount, 0, kMaxTokenCount, 0, 0}},
      {R"({"input_tokens":18446744073709551615,"output_tokens":7.0,"total_tokens":-1e300,
           "input_tokens_details":{"cached_tokens":"3"},
           "output_tokens_details":{"reasoning_tokens":-9223372036854775808}})",
       {1, 0, 7, 0, 0, 0}},
      {R"({"input_tokens":4503599627370496,"output_tokens":4503599627370497})",
       {1, 4503599627370496, 4503599627370497, kMaxTokenCount, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    EXPECT_EQ(Usage::from_response_usage(Json::parse(c.usage)), c.want);
  }
  Usage sum{1, kMaxTokenCount, 1, kMaxTokenCount, 0, 0};
  // Adding the value to itself gives requests 2 and output 2, while the two counts already at the
  // maximum stay there.
  sum.add(sum);
  EXPECT_EQ(sum, (Usage{2, kMaxTokenCount, 2, kMaxTokenCount, 0, 0}));
  // Stored rows pass the same gate, so 1e300 and -5 count 0.
  Usage stored = Usage::from_json(Json::parse(R"({"requests":1e300,"input_tokens":-5})"));
  EXPECT_EQ(stored, Usage{});
}

TEST(ToolOutput, LongOutputsAreCutBetweenCharactersWithACountOfWhatWasCut) {
  EXPECT_EQ(cut_tool_output(std::string(100, 'x'), 100), std::string(100, 'x'));
  std::string text;
  for (int i = 0; i < 100; ++i) text += "\u00e9";  // two bytes each
  // The 200-byte text must fit in 120 bytes with its tail. The result keeps 49 whole two-byte
  // characters and reports the other 51 as cut.
  const std::string out = cut_tool_output(text, 120);
  EXPECT_LE(out.size(), 120u);
  const std::string tail = "\n[51 characters cut]";
  ASSERT_TRUE(out.ends_with(tail)) << out;
  EXPECT_EQ(out.substr(0, out.size() - tail.size()), text.substr(0, 98));
}

TEST(ApiError, TextNamesStatusCodeAndOpenAIsMessage) {
  const ApiError e(
      429, "Rate limit reached for gpt-4.1 on tokens per min (TPM). Please try again in 6.5s.",
      "tokens", "rate_limit_exceeded", "req_1");
  EXPECT_EQ(std::string(e.what()),
            "OpenAI API error 429 (rate_limit_exceeded): Rate limit reached for gpt-4.1 on tokens "
            "per min (TPM). Please try again in 6.5s.");
  // An empty message is replaced by "no message" after the status.
  EXPECT_THAT(ApiError(500, "", "", "", std::nullopt).what(), HasSubstr("500: no message"));
}

TEST(InputItems, ReplayAndMessageText) {
  // replay_item drops a null status and keeps a non-null one.
  EXPECT_EQ(replay_item(Json{{"id", "x"}, {"status", nullptr}, {"type", "reasoning"}}).dump(),
            R"({"id":"x","type":"reasoning"})");
  EXPECT_EQ(replay_item(Json{{"id", "x"}, {"status", "completed"}}).dump(),
            R"({"id":"x","status":"completed"})");
  const Json two_parts = Json::parse(
      R"({"type":"message","content":[{"type":"output_text","text":"a"},{"type":"output_text","text":"b"}]})");
  EXPECT_EQ(message_text(two_parts), "ab");
  // A refusal part gives its refusal text as the message text.
  EXPECT_EQ(message_text(Json::parse(R"({"content":[{"type":"refusal","refusal":"no"}]})")), "no");
  EXPECT_EQ(user_input_item("hi").dump(), R"({"content":"hi","role":"user"})");
}

}  // namespace
}  // namespace selvarin::agents
