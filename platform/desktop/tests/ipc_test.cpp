/*
 * Drives the whole round trip through the synchronous handle_ipc_message with a small dispatcher.
 * It compares exact reply texts for success, command errors, unknown names, bad arguments,
 * malformed or too deeply nested JSON, oversized input and unencodable error bytes.
 */
#include "platform/desktop/ipc.hpp"

#include <gtest/gtest.h>

namespace selvarin::desktop {
namespace {

// A dispatcher with one command of each argument kind.
std::optional<InvokeResult> dispatch(Invocation& inv) {
  // The arguments are read only here, so a missing or mistyped one surfaces as the accessor's
  // InvalidArgument text rather than as a dispatcher result.
  if (inv.cmd == "echo") {
    std::string key = inv.args.string("key");
    bool flag = inv.args.boolean("flag");
    return InvokeResult::success(Json{{"key", key}, {"flag", flag}});
  }
  if (inv.cmd == "fail") return InvokeResult::failure("it failed");
  if (inv.cmd == "nothing") return InvokeResult::success();
  // nullopt turns into the "Command ... not found" reply.
  return std::nullopt;
}

TEST(Ipc, RoundTripsResultsErrorsAndRefusals) {
  StateStore state;
  struct Row {
    std::string message;
    std::string reply;
  } rows[] = {
      {R"({"cmd":"echo","args":{"key":"k","flag":true,"extra":1}})",
       R"({"ok":true,"value":{"key":"k","flag":true}})"},
      {R"({"cmd":"nothing"})", R"({"ok":true,"value":null})"},
      {R"({"cmd":"fail","args":{}})", R"({"ok":false,"error":"it failed"})"},
      {R"({"cmd":"Echo","args":{}})", R"({"ok":false,"error":"Command Echo not found"})"},
      {R"({"cmd":"plugin:shell|spawn","args":{"program":"/bin/sh"}})",
       R"({"ok":false,"error":"Command plugin:shell|spawn not found"})"},
      {R"({"cmd":"echo","args":{"flag":true}})",
       R"({"ok":false,"error":"command echo missing required key key"})"},
      {R"({"cmd":"echo","args":{"key":5,"flag":true}})",
       R"({"ok":false,"error":"invalid args `key` for command `echo`: expected a string"})"},
      {R"({"cmd":"echo","args":{"key":"k","flag":"yes"}})",
       R"({"ok":false,"error":"invalid args `flag` for command `echo`: expected a boolean"})"},
      {R"({"cmd":"echo","args":[1]})",
       R"({"ok":false,"error":"invalid IPC message: args must be an object"})"},
      {R"({"args":{}})", R"({"ok":false,"error":"invalid IPC message"})"},
      {"not json", R"({"ok":false,"error":"invalid IPC message"})"},
      {std::string(300, '[') + std::string(300, ']'),
       R"({"ok":false,"error":"invalid IPC message"})"},
  };
  // Each row shows one rule. Unknown keys are dropped, a missing args object is accepted, and
  // names match case-sensitively. An array for args is refused before dispatch, and 300 nested
  // brackets are refused like unparsable text.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message.substr(0, 80));
    EXPECT_EQ(handle_ipc_message(r.message, dispatch, state), r.reply);
  }
}

TEST(Ipc, RefusesAHugeMessageUnread) {
  StateStore state;
  // The payload alone is a full MAX_IPC_MESSAGE_BYTES, so the framing pushes the message past the
  // limit.
  std::string huge = R"({"cmd":"echo","args":{"key":")" + std::string(MAX_IPC_MESSAGE_BYTES, 'x') +
                     R"(","flag":true}})";
  EXPECT_EQ(handle_ipc_message(huge, dispatch, state),
            R"({"ok":false,"error":"IPC message too large"})");
}

TEST(Ipc, ErrorTextsWithOddBytesStillEncode) {
  // The lone 0xFF byte is invalid in UTF-8, so it comes out as U+FFFD (EF BF BD) instead of making
  // encoding fail.
  EXPECT_EQ(encode_reply(InvokeResult::failure("bad \xff byte")),
            "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
}  // namespace selvarin::desktop
