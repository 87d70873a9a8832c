// The resumable state of a run that stopped for approvals.
//
// It holds what the next model call needs without asking the model again: the
// input sent so far, the completed steps, the interrupted step (the response's
// items, its calls with the outputs already produced), the decisions, the turn
// count and the usage before the pause. It never holds instructions, keys or
// the run context: agents and tools are named, and a resume binds them to the
// agents it is given, built afresh.
//
//   RunState state = result.state;
//   state.approve(result.interruptions[0]);
//   state.reject(result.interruptions[1], "User rejected this trade action");
//   RunResult resumed = co_await runner.run(build_orchestrator(), state, context);
//
// A run state resumes once only: a second resume of it, or of a copy or of its
// text read back, fails, so an approved call cannot run twice.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/agents/items.hpp"
#include "platform/agents/usage.hpp"

namespace selvarin::agents {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kRunStateSchema = "selvarin-agents/1";
inline constexpr std::string_view kDefaultRejectionMessage = "Tool execution was not approved.";

// An item of a completed step, as it is replayed to the model.
struct GeneratedItem {
  RunItemType type = RunItemType::message_output;
  Json raw_item;
  std::string agent_name;
  std::string tool_name;
};

struct PendingCall {
  Json raw_item;  // the function_call item
  std::string call_id;
  std::string name;
  std::string arguments;
  std::optional<std::string> output;  // produced before the pause
};

// The step the run stopped in.
struct PendingStep {
  std::string response_id;
  Json output = Json::array();  // the response's items as received
  Json usage;                   // as received
  std::vector<PendingCall> calls;
};

struct Decision {
  bool approved = false;
  std::string rejection_message;  // when rejected
};

// Everything a run state holds.
struct RunStateData {
  std::string id;          // identifies the paused run; resumes are counted against it
  std::string agent_name;  // the agent the run was in
  int turn = 0;            // model calls made
  std::optional<int> max_turns;
  std::optional<std::string> session_id;
  std::vector<Json> input;  // stored history and the new input, as first sent
  std::vector<GeneratedItem> generated;
  std::optional<PendingStep> pending;
  std::vector<Interruption> interruptions;
  std::map<std::string, Decision> decisions;  // by call id
  Usage usage;                                // of the run up to the pause, for reference only
};

class RunState {
 public:
  RunState() = default;
  explicit RunState(RunStateData data) : data_(std::move(data)) {}

  // Our own versioned JSON ("$schemaVersion": "selvarin-agents/1").
  std::string to_text() const;
  // Throws InvalidRunState for text that is not a run state of a known version.
  static RunState from_text(std::string_view text);

  // The paused calls, in call order.
  const std::vector<Interruption>& interruptions() const { return data_.interruptions; }

  // Decides a paused call (its id, tool and arguments as paused); throws
  // BadArguments when it is not one of this state's. The decision holds for that
  // call of the paused step only, and is used up when the call runs.
  void approve(const Interruption& call);
  void reject(const Interruption& call,
              std::string message = std::string(kDefaultRejectionMessage));

  const std::string& id() const { return data_.id; }
  const RunStateData& data() const { return data_; }

 private:
  void decide(const Interruption& call, Decision decision);

  RunStateData data_;
};

// Marks a run state as resumed; false when it already was.
bool claim_run_state(const std::string& id);

// A fresh random id (32 lower-case hex digits).
std::string random_id();

}  // namespace selvarin::agents
