/*
 * Parses a page message into a command name and an argument object, dispatches it to the
 * InvokeHandler, and encodes the outcome as JSON with ok plus either value or error. A Reply
 * closure shares an answered flag, so done runs at most once whether the handler answers at once,
 * answers later, or throws InvalidArgument. The string overload collects an answer given before it
 * returns.
 */
#include "platform/desktop/ipc.hpp"

#include <memory>

#include "platform/pyfmt/json_parse.hpp"

namespace selvarin::desktop {

// A missing key and a wrong type give different messages. For example, a number under path for
// command open gives "invalid args `path` for command `open`: expected a string".
const Json& Args::field(std::string_view key, bool (Json::*is)() const noexcept,
                        std::string_view expected) const {
  auto it = object_.find(key);
  if (it == object_.end()) {
    throw InvalidArgument("command " + cmd_ + " missing required key " + std::string(key));
  }
  if (!((*it).*is)()) {
    throw InvalidArgument("invalid args `" + std::string(key) + "` for command `" + cmd_ +
                          "`: expected " + std::string(expected));
  }
  return *it;
}

std::string Args::string(std::string_view key) const {
  return field(key, &Json::is_string, "a string").get<std::string>();
}

bool Args::boolean(std::string_view key) const {
  return field(key, &Json::is_boolean, "a boolean").get<bool>();
}

std::variant<IpcCall, std::string> parse_ipc_message(std::string_view text) {
  // The size limit is checked before parsing, so oversized text is never parsed.
  if (text.size() > MAX_IPC_MESSAGE_BYTES) return std::string("IPC message too large");
  auto parsed = pyfmt::parse_json_bounded(text);
  if (!parsed || !parsed->is_object()) return std::string("invalid IPC message");
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return std::string("invalid IPC message");
  Json args = Json::object();
  // A missing or null args becomes an empty object; any other non-object is refused.
  if (auto a = parsed->find("args"); a != parsed->end() && !a->is_null()) {
    if (!a->is_object()) return std::string("invalid IPC message: args must be an object");
    args = *a;
  }
  return IpcCall{cmd->get<std::string>(), std::move(args)};
}

std::string encode_reply(const InvokeResult& result) {
  Json reply = Json::object();
  reply["ok"] = result.ok;
  if (result.ok) {
    reply["value"] = result.value;
  } else {
    reply["error"] = result.error;
  }
  // Compact output that keeps non-ASCII as-is and replaces invalid UTF-8 rather than throwing.
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void handle_ipc_message(std::string_view text, const InvokeHandler& handler, StateStore& state,
                        std::function<void(std::string)> done) {
  auto parsed = parse_ipc_message(text);
  if (auto* refusal = std::get_if<std::string>(&parsed)) {
    return done(encode_reply(InvokeResult::failure(*refusal)));
  }
  auto& call = std::get<IpcCall>(parsed);
  auto answered = std::make_shared<bool>(false);
  Reply reply = [done = std::move(done), answered](const InvokeResult& result) {
    // Results marked later are ignored, so a handler defers by returning a later result and then
    // calls the reply itself.
    if (*answered || result.later) return;
    *answered = true;
    done(encode_reply(result));
  };
  Invocation inv{call.cmd, Args(call.cmd, std::move(call.args)), state, reply};
  std::optional<InvokeResult> result;
  try {
    result = handler(inv);
  } catch (const InvalidArgument& e) {
    return reply(InvokeResult::failure(e.what()));
  }
  // A handler returning nullopt means it knows no such command.
  if (!result) return reply(InvokeResult::failure("Command " + call.cmd + " not found"));
  if (!result->later) reply(std::move(*result));
}

std::string handle_ipc_message(std::string_view text, const InvokeHandler& handler,
                               StateStore& state) {
  // Shared, since a deferred answer arrives after this returns.
  auto out = std::make_shared<std::optional<std::string>>();
  handle_ipc_message(text, handler, state, [out](std::string reply) { *out = std::move(reply); });
  // A deferred answer would later be written into out, which the closure keeps alive; the caller
  // has already received the failure text.
  return *out ? **out : encode_reply(InvokeResult::failure("the command answers later"));
}

}  // namespace selvarin::desktop
