// The page-to-shell command channel, apart from the webview.
//
// The page posts one object {cmd: name, args: {...}} and receives one object
// back: {ok: true, value: result} or {ok: false, error: text}. The webview
// layer turns both into JSON text, which is what this channel reads and
// writes. The page-side module turns the second reply into a rejection with
// the bare text, so the page sees exactly the command's error string.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/desktop/state_store.hpp"

namespace selvarin::desktop {

using Json = nlohmann::ordered_json;

// A larger message is refused unread: no command takes more than two short texts.
inline constexpr std::size_t MAX_IPC_MESSAGE_BYTES = 1 << 20;

// What a command answers: a JSON value, or an error text; or word that the
// answer comes later, through the call's `reply`.
struct InvokeResult {
  bool ok = true;
  Json value;
  std::string error;
  bool later = false;

  static InvokeResult success(Json v = nullptr) { return {true, std::move(v), {}}; }
  static InvokeResult failure(std::string text) { return {false, nullptr, std::move(text)}; }
  static InvokeResult deferred() { return {true, nullptr, {}, true}; }
};

// The answer of a command that returned InvokeResult::deferred(), given once,
// on the thread that runs the window's event loop.
using Reply = std::function<void(InvokeResult)>;

// Thrown by the accessors below for a missing or mistyped argument; the
// framework answers its text before the command runs.
class InvalidArgument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The named arguments of one call.
class Args {
 public:
  Args(std::string cmd, Json object) : cmd_(std::move(cmd)), object_(std::move(object)) {}
  std::string string(std::string_view key) const;
  bool boolean(std::string_view key) const;

 private:
  const Json& field(std::string_view key, bool (Json::*is)() const noexcept,
                    std::string_view expected) const;
  std::string cmd_;
  Json object_;
};

struct Invocation {
  std::string cmd;
  Args args;
  StateStore& state;
  Reply reply;
};

// A command dispatcher: nullopt means the name is not one of its commands.
// Commands may read arguments lazily; an InvalidArgument they throw is answered
// as the call's error.
using InvokeHandler = std::function<std::optional<InvokeResult>(Invocation&)>;

struct IpcCall {
  std::string cmd;
  Json args;
};

// The call in one message text, or the text of why it was refused.
std::variant<IpcCall, std::string> parse_ipc_message(std::string_view text);

// The reply text for a result.
std::string encode_reply(const InvokeResult& result);

// Parses, dispatches and encodes one message: the whole round trip apart from
// the webview. `done` gets the reply text, at once or, for a deferred
// command, when it answers.
void handle_ipc_message(std::string_view text, const InvokeHandler& handler, StateStore& state,
                        std::function<void(std::string)> done);

// The same for a caller that needs the reply text at once; a deferred
// command's answer is then an error.
std::string handle_ipc_message(std::string_view text, const InvokeHandler& handler,
                               StateStore& state);

}  // namespace selvarin::desktop
