// Running agents: the loop of model calls and tool calls.
//
// One iteration: ask the agent's instructions, send the input so far with the
// agent's tools, take the completed response, run its function calls in call
// order one at a time, append their outputs, and go again until a response has
// no function call. The final output is the text of that response's last
// message.
//
// A streamed run is a pull-based sequence: nothing happens before the first
// `next()`, and each `next()` does only the work up to the next event, so a
// consumer that stops pulling ends the run at that point, and the run never
// stops inside a tool body (a body is not cancelled with its awaiting caller
// either: the run ends after it). A plain run drives the same loop without
// events; it is how a run state resumes.
//
//   Runner runner(client);
//   RunStream stream = runner.run_streamed(agent, "Weather in Paris?", RunContext::of(state),
//   session); while (auto event = co_await stream.next()) { ... } if
//   (!stream.interruptions().empty()) { RunState paused = stream.state(); ... }
//
// A conversation store receives the new input before the first model call and
// then each step once it is complete: the response's items with the outputs of
// all its calls. A step that stopped for approvals is never stored, so the store
// never holds a call without its output. A plain run cancelled after a call of
// its step ran stores that step before the cancellation passes on, each call
// that did not run with kCallNotRunOutput as its output. (A streamed run stops
// between events, where its consumer's cancellation does not reach it.)
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/agents/agent.hpp"
#include "platform/agents/items.hpp"
#include "platform/agents/openai_client.hpp"
#include "platform/agents/run_state.hpp"
#include "platform/agents/session.hpp"
#include "platform/agents/usage.hpp"

namespace selvarin::agents {

inline constexpr int kDefaultMaxTurns = 10;

// What the store holds as the output of a call that never ran because its run
// was cancelled after an earlier call of the same step had run.
inline constexpr std::string_view kCallNotRunOutput =
    "This call did not run: the run was stopped before it.";

struct RunOptions {
  // Model calls a run may make; nullopt: no limit.
  std::optional<int> max_turns = kDefaultMaxTurns;
};

// What a resumed run is given besides its state.
struct ResumeOptions {
  // Receives the resumed run's steps, each once it is complete (the paused one
  // first, with the outputs of all its calls); none: nothing is stored.
  std::shared_ptr<Session> session;
  // Told of each call's output as soon as the call has been carried out (or
  // refused), before the run goes on; what it throws fails the run.
  std::function<void(const std::string& call_id, const std::string& output)> on_call_output;
};

struct RunResult {
  std::optional<std::string> final_output;  // absent when the run stopped for approvals
  std::vector<Interruption> interruptions;
  Usage usage;  // of this run only (a resumed run does not count what came before)
  std::vector<RunItem> new_items;
  std::string last_agent;
  RunState state;  // resumable when there are interruptions
};

// The run's outcome as one line for a person: the final output; for a run that
// stopped for approvals, the text of the paused step's last message, or else
// "Waiting for approval: <tool>, <tool>." (never a dump of the run).
std::string result_text(const RunResult& result);

class RunImpl;

class RunStream {
 public:
  RunStream(RunStream&&) noexcept;
  RunStream& operator=(RunStream&&) noexcept;
  ~RunStream();

  // The next event; nullopt once the run has ended. A run failure is thrown
  // here (AgentsError and its kinds), once.
  asio::awaitable<std::optional<StreamEvent>> next();
  bool done() const;

  // Meaningful once `next()` gave nullopt.
  const std::optional<std::string>& final_output() const;
  const std::vector<Interruption>& interruptions() const;
  const Usage& usage() const;
  const std::vector<RunItem>& new_items() const;
  RunState state() const;
  RunResult result() const;

 private:
  friend class Runner;
  explicit RunStream(std::unique_ptr<RunImpl> impl);
  std::unique_ptr<RunImpl> impl_;
};

class Runner {
 public:
  explicit Runner(std::shared_ptr<OpenAIClient> client);

  RunStream run_streamed(AgentPtr agent, std::string input, RunContext context,
                         std::shared_ptr<Session> session = nullptr, RunOptions options = {}) const;

  asio::awaitable<RunResult> run(AgentPtr agent, std::string input, RunContext context,
                                 std::shared_ptr<Session> session = nullptr,
                                 RunOptions options = {}) const;

  // Resumes a run state with `agent` (built afresh; the state's agent is found
  // by name among it and its agent tools). Approved calls run, rejected ones
  // send their message as the call's output, undecided ones are asked again
  // and may stop the run anew. The steps go to `options.session` when one is
  // given (the store's new input and history are not written again). Throws
  // UserError when the state was resumed before or has nothing to resume.
  asio::awaitable<RunResult> run(AgentPtr agent, RunState state, RunContext context,
                                 ResumeOptions options = {}) const;

 private:
  asio::awaitable<RunResult> resume(AgentPtr agent, std::shared_ptr<const RunState> state,
                                    RunContext context, ResumeOptions options) const;

  std::shared_ptr<OpenAIClient> client_;
};

}  // namespace selvarin::agents
