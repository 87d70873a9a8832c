/*
 * Turns a paused run's RunStateData into versioned JSON text and reads it back. Each member is
 * checked on the way in, and any missing or mistyped one throws InvalidRunState. Helpers in the
 * anonymous namespace fetch required members and map item types to and from their names. Decisions
 * are kept by call id but written grouped by tool name: to_text finds each call's tool among the
 * pending calls and interruptions, and from_text flattens the groups again. decide accepts only a
 * call that matches a stored interruption, and claim_run_state keeps a process-wide record of ids
 * already resumed.
 */
#include "platform/agents/run_state.hpp"

#include <mutex>
#include <set>

#include <openssl/rand.h>

#include "platform/agents/errors.hpp"
#include "platform/pyfmt/json_parse.hpp"

namespace selvarin::agents {
namespace {

// Maps an item type to the name stored in the text. The trailing return covers a value outside the
// four enumerators, which is written as a message output.
const char* type_name(RunItemType type) {
  switch (type) {
    case RunItemType::message_output:
      return "message_output_item";
    case RunItemType::reasoning:
      return "reasoning_item";
    case RunItemType::tool_call:
      return "tool_call_item";
    case RunItemType::tool_call_output:
      return "tool_call_output_item";
  }
  return "message_output_item";
}

// Unlike type_name, an unknown name is never defaulted, so a text with an unrecognised item type
// fails to load.
RunItemType type_from(const std::string& name) {
  if (name == "message_output_item") return RunItemType::message_output;
  if (name == "reasoning_item") return RunItemType::reasoning;
  if (name == "tool_call_item") return RunItemType::tool_call;
  if (name == "tool_call_output_item") return RunItemType::tool_call_output;
  throw InvalidRunState("Invalid run state: unknown item type " + name);
}

// Every validation failure below goes through here, so all messages share one prefix. Being
// noreturn lets callers go on past a check without an else branch.
[[noreturn]] void invalid(const std::string& what) {
  throw InvalidRunState("Invalid run state: " + what);
}

// A present member with a null value passes, so callers that accept null test the type themselves.
// An absent key fails with its name, e.g. "Invalid run state: missing id".
const Json& member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) invalid(std::string("missing ") + key);
  return *it;
}

std::string text(const Json& object, const char* key) {
  const Json& v = member(object, key);
  if (!v.is_string()) invalid(std::string(key) + " is not a text");
  return v.get<std::string>();
}

const Json& array(const Json& object, const char* key) {
  const Json& v = member(object, key);
  if (!v.is_array()) invalid(std::string(key) + " is not a list");
  return v;
}

// Agents are stored by name only, as {"name": ...}; agent_name reads this shape back and rejects
// anything else.
Json agent_ref(const std::string& name) {
  return Json{{"name", name}};
}

std::string agent_name(const Json& object) {
  const Json& agent = member(object, "agent");
  if (!agent.is_object()) invalid("agent is not an object");
  return text(agent, "name");
}

Json interruption_json(const Interruption& i) {
  return Json{{"type", "tool_approval_item"}, {"agent", agent_ref(i.agent_name)},
              {"tool_name", i.tool_name},     {"call_id", i.call_id},
              {"arguments", i.arguments},     {"raw_item", i.raw_item}};
}

// The "type" member that interruption_json writes is not checked on reading.
Interruption interruption_from(const Json& j) {
  return Interruption{agent_name(j), text(j, "tool_name"), text(j, "call_id"), text(j, "arguments"),
                      member(j, "raw_item")};
}

}  // namespace

std::string RunState::to_text() const {
  const RunStateData& d = data_;
  Json generated = Json::array();
  for (const GeneratedItem& g : d.generated) {
    generated.push_back(Json{{"type", type_name(g.type)},
                             {"agent", agent_ref(g.agent_name)},
                             {"tool_name", g.tool_name},
                             {"raw_item", g.raw_item}});
  }
  // Stays null when there is no pending step; from_text treats any non-object here as no pending
  // step.
  Json last = nullptr;
  // Call id to tool name, used only to group the approvals. Pending calls use operator[] and
  // interruptions use emplace, so for a shared id the pending call's name is kept.
  std::map<std::string, std::string> tool_of_call;
  if (d.pending) {
    Json calls = Json::array();
    for (const PendingCall& c : d.pending->calls) {
      tool_of_call[c.call_id] = c.name;
      calls.push_back(Json{{"call_id", c.call_id},
                           {"name", c.name},
                           {"arguments", c.arguments},
                           {"raw_item", c.raw_item},
                           {"output", c.output ? Json(*c.output) : Json(nullptr)}});
    }
    last = Json{{"id", d.pending->response_id},
                {"output", d.pending->output},
                {"usage", d.pending->usage},
                {"tool_calls", std::move(calls)}};
  }
  Json interruptions = Json::array();
  for (const Interruption& i : d.interruptions) {
    interruptions.push_back(interruption_json(i));
    tool_of_call.emplace(i.call_id, i.tool_name);
  }
  // Grouped by tool as approval records usually are: {"approved": [call ids],
  // "rejected": [call ids], "rejection_messages": {call id: text}}.
  Json approvals = Json::object();
  for (const auto& [call_id, decision] : d.decisions) {
    const auto it = tool_of_call.find(call_id);
    // A decision whose call id is in neither list is grouped under the empty tool name.
    const std::string tool = it != tool_of_call.end() ? it->second : std::string();
    if (!approvals.contains(tool))
      approvals[tool] = Json{{"approved", Json::array()},
                             {"rejected", Json::array()},
                             {"rejection_messages", Json::object()}};
    Json& record = approvals[tool];
    if (decision.approved) {
      record["approved"].push_back(call_id);
    } else {
      record["rejected"].push_back(call_id);
      record["rejection_messages"][call_id] = decision.rejection_message;
    }
  }
  const Json out = Json{{"$schemaVersion", kRunStateSchema},
                        {"id", d.id},
                        {"current_agent", agent_ref(d.agent_name)},
                        {"current_turn", d.turn},
                        {"max_turns", d.max_turns ? Json(*d.max_turns) : Json(nullptr)},
                        {"session_id", d.session_id ? Json(*d.session_id) : Json(nullptr)},
                        {"original_input", d.input},
                        {"generated_items", std::move(generated)},
                        {"last_processed_response", std::move(last)},
                        {"interruptions", std::move(interruptions)},
                        {"approvals", std::move(approvals)},
                        {"usage", d.usage.to_json()}};
  // Compact output. Invalid UTF-8 in any string is written as replacement characters instead of
  // making dump throw.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

RunState RunState::from_text(std::string_view text_in) {
  // A failed parse and a top-level value that is not an object are reported the same way.
  const std::optional<Json> parsed = pyfmt::parse_json_bounded(text_in);
  if (!parsed || !parsed->is_object()) invalid("not a JSON object");
  const Json& j = *parsed;
  // A missing version reads as null, fails the comparison, and appears as "null" in the message.
  const Json version = j.value("$schemaVersion", Json());
  if (version != kRunStateSchema)
    throw InvalidRunState("Unsupported run state version " + version.dump() + "; expected " +
                          std::string(kRunStateSchema));
  RunStateData d;
  d.id = text(j, "id");
  const Json& agent = member(j, "current_agent");
  if (!agent.is_object()) invalid("current_agent is not an object");
  d.agent_name = text(agent, "name");
  const Json& turn = member(j, "current_turn");
  if (!turn.is_number_integer()) invalid("current_turn is not an integer");
  d.turn = turn.get<int>();
  // max_turns and session_id must be present, but null or any other type leaves them unset.
  if (const Json& m = member(j, "max_turns"); m.is_number_integer()) d.max_turns = m.get<int>();
  if (const Json& s = member(j, "session_id"); s.is_string()) d.session_id = s.get<std::string>();
  for (const Json& item : array(j, "original_input")) d.input.push_back(item);
  for (const Json& g : array(j, "generated_items")) {
    d.generated.push_back(GeneratedItem{type_from(text(g, "type")), member(g, "raw_item"),
                                        agent_name(g), text(g, "tool_name")});
  }
  // Any non-object, including null, leaves the run without a pending step.
  if (const Json& last = member(j, "last_processed_response"); last.is_object()) {
    PendingStep step;
    step.response_id = text(last, "id");
    step.output = array(last, "output");
    step.usage = member(last, "usage");
    for (const Json& c : array(last, "tool_calls")) {
      PendingCall call{member(c, "raw_item"), text(c, "call_id"), text(c, "name"),
                       text(c, "arguments"), std::nullopt};
      // A non-string output, such as null, means the call had produced nothing before the pause.
      if (const Json& out = member(c, "output"); out.is_string())
        call.output = out.get<std::string>();
      step.calls.push_back(std::move(call));
    }
    d.pending = std::move(step);
  }
  for (const Json& i : array(j, "interruptions")) d.interruptions.push_back(interruption_from(i));
  const Json& approvals = member(j, "approvals");
  if (!approvals.is_object()) invalid("approvals is not an object");
  // The tool key is dropped here, since decisions are looked up by call id alone. Ids that are not
  // text are skipped. Within a record, rejected is read after approved, so an id listed in both
  // ends up rejected.
  for (const auto& [tool, record] : approvals.items()) {
    if (!record.is_object()) invalid("approval record is not an object");
    for (const Json& id : array(record, "approved"))
      if (id.is_string()) d.decisions[id.get<std::string>()] = Decision{true, {}};
    const Json& messages = member(record, "rejection_messages");
    for (const Json& id : array(record, "rejected")) {
      if (!id.is_string()) continue;
      const std::string call_id = id.get<std::string>();
      // Used when the record has no text message for this call.
      std::string message(kDefaultRejectionMessage);
      if (messages.is_object() && messages.contains(call_id) && messages[call_id].is_string())
        message = messages[call_id].get<std::string>();
      d.decisions[call_id] = Decision{false, std::move(message)};
    }
  }
  d.usage = Usage::from_json(member(j, "usage"));
  return RunState(std::move(d));
}

// A decision is for the one paused call with this id and these arguments.
void RunState::decide(const Interruption& call, Decision decision) {
  // Tool name and arguments must match as well as the id, so an Interruption carrying the same
  // call id but other arguments is refused. A second decision for the same call replaces the
  // first.
  for (const Interruption& i : data_.interruptions) {
    if (i.call_id == call.call_id && i.arguments == call.arguments &&
        i.tool_name == call.tool_name) {
      data_.decisions[call.call_id] = std::move(decision);
      return;
    }
  }
  throw BadArguments("Call " + call.call_id + " is not waiting for approval in this run state");
}

void RunState::approve(const Interruption& call) {
  decide(call, Decision{true, {}});
}

void RunState::reject(const Interruption& call, std::string message) {
  decide(call, Decision{false, std::move(message)});
}

// The function-local statics are created once, thread-safely. The set only grows for the life of
// the process. Copies of a state and its text read back share one id, so only the first claim
// returns true.
bool claim_run_state(const std::string& id) {
  static std::mutex mutex;
  static std::set<std::string> resumed;
  const std::lock_guard lock(mutex);
  return resumed.insert(id).second;
}

// Draws 16 bytes from OpenSSL's generator and writes each as two hex digits, high nibble first,
// giving 32 characters. If the generator fails, it throws instead of returning an id.
std::string random_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace selvarin::agents
