#include "platform/agents/runner.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <set>
#include <string_view>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "platform/agents/errors.hpp"
#include "platform/agents/tool_arguments.hpp"
#include "platform/agents/wire.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/log/log.hpp"

namespace selvarin::agents {
namespace {

std::string text_at(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Call items of tools OpenAI runs itself, inside the response.
bool is_hosted_call(const std::string& type) {
  static constexpr std::array<std::string_view, 5> kHosted = {
      "web_search_call", "code_interpreter_call", "file_search_call", "image_generation_call",
      "mcp_call"};
  return std::find(kHosted.begin(), kHosted.end(), type) != kHosted.end();
}

// Items the client must answer in its next request (a custom tool, a computer,
// a shell, an MCP approval); this runtime answers function calls only.
bool is_client_side_call(const std::string& type) {
  return type != "function_call" && !is_hosted_call(type) &&
         (type.ends_with("_call") || type == "mcp_approval_request");
}

}  // namespace

class RunImpl {
 public:
  RunImpl(std::shared_ptr<OpenAIClient> client, AgentPtr agent, RunContext context,
          std::shared_ptr<Session> session, std::optional<int> max_turns, bool streamed)
      : client_(std::move(client)),
        agent_(std::move(agent)),
        context_(std::move(context)),
        session_(std::move(session)),
        max_turns_(max_turns),
        streamed_(streamed) {}

  void begin_from_input(std::string input) {
    input_text_ = std::move(input);
    phase_ = Phase::start;
  }

  void begin_from_state(const RunStateData& state, ResumeOptions options) {
    on_call_output_ = std::move(options.on_call_output);
    input_ = state.input;
    generated_ = state.generated;
    turn_ = state.turn;
    max_turns_ = state.max_turns;
    session_id_ = state.session_id;
    step_ = state.pending;
    decisions_ = state.decisions;
    prior_usage_ = state.usage;
    // The paused step ends with its outputs, and the model must be able to
    // answer them: a run paused at its limit may make one call more.
    if (max_turns_ && *max_turns_ <= turn_) max_turns_ = turn_ + 1;
    phase_ = Phase::run_calls;
    next_call_ = 0;
  }

  // A plain run emits no events, so one call runs it to its end.
  asio::awaitable<std::optional<StreamEvent>> next() {
    std::exception_ptr failure;
    try {
      while (events_.empty() && phase_ != Phase::done) co_await advance();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      phase_ = Phase::done;
      // Cut off after a call of its step was carried out: the step is stored
      // all the same, so that the next run on the store knows what was done
      // (an order placed is never proposed again for want of its record). The
      // waits this takes must not meet the cancellation that ends the run.
      if (session_ && step_ && ran_in_step_ && async::is_cancellation(failure)) {
        co_await asio::this_coro::throw_if_cancelled(false);
        try {
          co_await async::shielded(store_cut_step());
        } catch (const std::exception& e) {
          log::plain_log(log::Level::error, "agent run: the cut step could not be stored",
                         e.what());
        }
        co_await asio::this_coro::throw_if_cancelled(true);
      }
      std::rethrow_exception(failure);
    }
    if (events_.empty()) co_return std::nullopt;
    StreamEvent event = std::move(events_.front());
    events_.pop_front();
    co_return event;
  }

  asio::awaitable<void> run_to_end() { co_await next(); }

  bool done() const { return phase_ == Phase::done && events_.empty(); }

  RunState state() const {
    RunStateData d;
    d.id = state_id_;
    d.agent_name = agent_->name;
    d.turn = turn_;
    d.max_turns = max_turns_;
    d.session_id = session_ ? std::optional<std::string>(session_->session_id()) : session_id_;
    d.input = input_;
    d.generated = generated_;
    if (!interruptions_.empty()) d.pending = step_;
    d.interruptions = interruptions_;
    d.decisions = decisions_;
    d.usage = prior_usage_;
    d.usage.add(usage_);
    return RunState(std::move(d));
  }

  RunResult result() const {
    return RunResult{final_output_, interruptions_, usage_, new_items_, agent_->name, state()};
  }

  std::optional<std::string> final_output_;
  std::vector<Interruption> interruptions_;
  Usage usage_;
  std::vector<RunItem> new_items_;

 private:
  enum class Phase { start, call_model, run_calls, finish_step, done };

  asio::awaitable<void> advance() {
    switch (phase_) {
      case Phase::start:
        co_await start();
        phase_ = Phase::call_model;
        break;
      case Phase::call_model:
        co_await call_model();
        phase_ = Phase::run_calls;
        next_call_ = 0;
        break;
      case Phase::run_calls:
        if (step_ && next_call_ < step_->calls.size()) {
          PendingCall& call = step_->calls[next_call_++];
          if (!call.output) co_await run_call(call);
        } else {
          phase_ = Phase::finish_step;
        }
        break;
      case Phase::finish_step:
        co_await finish_step();
        break;
      case Phase::done:
        break;
    }
  }

  void emit(StreamEvent event) {
    if (streamed_) events_.push_back(std::move(event));
  }

  void emit_item(const char* name, RunItem item) {
    new_items_.push_back(item);
    emit(RunItemEvent{name, std::move(item)});
  }

  asio::awaitable<void> start() {
    emit(AgentUpdatedEvent{agent_->name});
    if (session_) input_ = co_await session_->model_items();
    Json user = user_input_item(std::move(input_text_));
    input_.push_back(user);
    if (session_) {
      std::vector<Json> items;
      items.push_back(std::move(user));
      co_await session_->add_items(std::move(items));
    }
  }

  asio::awaitable<std::string> instructions() {
    if (const auto* text = std::get_if<std::string>(&agent_->instructions)) co_return *text;
    const auto& fn = std::get<InstructionsFn>(agent_->instructions);
    if (!fn) co_return std::string();
    co_return co_await fn(context_, *agent_);
  }

  // The current agent's tools as the request lists them, written once per run:
  // the agent and its tools do not change while it runs.
  const std::string& tools_text() {
    for (const auto& [agent, text] : tools_text_)
      if (agent == agent_) return text;
    std::string text = "[";
    for (const Tool& tool : agent_->tools) {
      if (text.size() > 1) text += ',';
      if (const auto* f = std::get_if<FunctionTool>(&tool)) {
        f->append_wire_text(text);
      } else {
        text += request_text(std::get<HostedTool>(tool).definition);
      }
    }
    text += ']';
    tools_text_.emplace_back(agent_, std::move(text));
    return tools_text_.back().second;
  }

  asio::awaitable<void> call_model() {
    if (max_turns_ && turn_ >= *max_turns_)
      throw MaxTurnsExceeded("Max turns (" + std::to_string(*max_turns_) + ") exceeded");
    if (agent_->model.empty()) throw BadArguments("Agent " + agent_->name + " has no model");
    ++turn_;
    // Asked again before every call: the instructions carry live context.
    const std::string text = co_await instructions();

    Json input = Json::array();
    for (const Json& item : input_) input.push_back(item);
    for (const GeneratedItem& item : generated_) input.push_back(item.raw_item);
    Json body = Json{{"model", agent_->model}};
    if (!text.empty()) body["instructions"] = text;
    body["input"] = std::move(input);
    ModelResponse response;
    if (agent_->tools.empty()) {
      response = co_await client_->stream_response(std::move(body));
    } else {
      response = co_await client_->stream_response(std::move(body), tools_text());
    }
    usage_.add(Usage::from_response_usage(response.usage));
    std::set<std::string> call_ids;
    for (const Json& item : response.output) {
      const std::string type = text_at(item, "type");
      // The API would refuse the next request without an answer to it.
      if (is_client_side_call(type))
        throw ModelBehaviorError("The model called a tool of type " + type + ", which agent " +
                                 agent_->name + " does not have");
      // A call is answered, approved and rejected by its id: two calls under one
      // id could share one decision, and an answer could reach the wrong call.
      if (type == "function_call" && !call_ids.insert(text_at(item, "call_id")).second)
        throw ModelBehaviorError("The model sent two function calls with the call id \"" +
                                 text_at(item, "call_id") + "\" in one response");
      if (type == "function_call" && text_at(item, "call_id").empty())
        throw ModelBehaviorError("The model sent a function call without a call id");
    }

    PendingStep step;
    step.response_id = response.id;
    step.usage = response.usage;
    for (const Json& item : response.output) {
      const std::string type = text_at(item, "type");
      if (type == "message") {
        emit_item("message_output_created",
                  RunItem{RunItemType::message_output, item, agent_->name, {}, {}});
      } else if (type == "reasoning") {
        emit_item("reasoning_item_created",
                  RunItem{RunItemType::reasoning, item, agent_->name, {}, {}});
      } else if (type == "function_call") {
        step.calls.push_back(PendingCall{item, text_at(item, "call_id"), text_at(item, "name"),
                                         text_at(item, "arguments"), std::nullopt});
        emit_item("tool_called",
                  RunItem{RunItemType::tool_call, item, agent_->name, text_at(item, "name"), {}});
      } else if (is_hosted_call(type)) {
        emit_item("tool_called",
                  RunItem{RunItemType::tool_call, item, agent_->name, text_at(item, "name"), {}});
      } else {
        log::plain_log(log::Level::debug, "agent run: ignoring output item of type " + type);
      }
    }
    step.output = std::move(response.output);
    step_ = std::move(step);
    ran_in_step_ = false;
  }

  bool asks_approval(const FunctionTool& tool, const Json& args, const std::string& call_id) {
    try {
      return tool.needs_approval(context_, args, call_id);
    } catch (const std::exception& e) {
      // Fail closed: a predicate that cannot answer must not let the call run.
      log::plain_log(log::Level::warning,
                     "approval check of tool " + tool.name + " failed; holding the call", e.what());
      return true;
    }
  }

  asio::awaitable<void> run_call(PendingCall& call) {
    const FunctionTool* tool = agent_->find_function_tool(call.name);
    std::string output;
    if (tool == nullptr) {
      output = "Tool " + call.name + " not found in agent " + agent_->name;
      log::plain_log(log::Level::warning, "agent run: " + output);
    } else {
      const CheckedArguments checked = check_arguments(*tool, call.arguments);
      if (!checked.args) {
        output =
            "An error occurred while parsing tool arguments. Please try again with valid JSON. "
            "Error: " +
            checked.error;
      } else if (std::optional<Decision> d = spend_decision(call); d && !d->approved) {
        output = d->rejection_message;
      } else {
        if (!d && tool->needs_approval && asks_approval(*tool, *checked.args, call.call_id)) {
          interruptions_.push_back(
              Interruption{agent_->name, call.name, call.call_id, call.arguments, call.raw_item});
          co_return;
        }
        if (tool->agent) {
          output = co_await run_nested(*tool, *checked.args);
        } else {
          output = co_await run_body(*tool, *checked.args, call.call_id);
        }
      }
    }
    output = cut_tool_output(std::move(output));
    call.output = output;
    ran_in_step_ = true;
    if (on_call_output_) on_call_output_(call.call_id, output);
    emit_item("tool_output", RunItem{RunItemType::tool_call_output,
                                     function_call_output_item(call.call_id, output), agent_->name,
                                     call.name, output});
  }

  // The user's decision on this call, used up by this one use. Decisions belong
  // to the step the run paused in, whose call ids are distinct, so a decision
  // never reaches a call it was not made for.
  std::optional<Decision> spend_decision(const PendingCall& call) {
    const auto it = decisions_.find(call.call_id);
    if (it == decisions_.end()) return std::nullopt;
    Decision decision = std::move(it->second);
    decisions_.erase(it);
    return decision;
  }

  static std::string failure_output(const FunctionTool& tool, const std::string& text) {
    std::string output = "Error running tool " + tool.name + ": " + text;
    log::plain_log(log::Level::warning, output);
    return output;
  }

  // Whatever the body throws is that call's output, its own "operation
  // aborted" (a timer or socket it closed) included: the run's cancellation
  // cannot reach a shielded body, and stops the run at its next wait instead.
  asio::awaitable<std::string> run_body(const FunctionTool& tool, const Json& args,
                                        const std::string& call_id) {
    if (!tool.invoke) co_return failure_output(tool, "the tool has no body");
    std::string failure;
    RunContext context = context_.for_call(call_id);
    try {
      co_return co_await async::shielded(tool.invoke(context, args));
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    co_return failure_output(tool, failure);
  }

  asio::awaitable<std::string> run_nested(const FunctionTool& tool, const Json& args) {
    auto nested = std::make_unique<RunImpl>(client_, tool.agent, context_, nullptr,
                                            tool.agent_max_turns.value_or(kDefaultMaxTurns), false);
    nested->begin_from_input(args.value("input", std::string()));
    std::string failure;
    try {
      co_await nested->run_to_end();
    } catch (const boost::system::system_error& e) {
      usage_.add(nested->usage_);
      if (async::is_cancellation(e)) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      usage_.add(nested->usage_);
      failure = e.what();
    }
    if (!failure.empty()) co_return failure_output(tool, failure);
    usage_.add(nested->usage_);
    if (!nested->interruptions_.empty())
      co_return failure_output(tool, "a call of " + tool.agent->name +
                                         " needs approval, which an agent used as a tool cannot "
                                         "ask for");
    co_return nested->final_output_.value_or(std::string());
  }

  // The step's items as they are stored and replayed: the response's own, then
  // an output for each of its calls, `missing` for a call that has none.
  std::vector<GeneratedItem> step_items(const PendingStep& step, std::string_view missing) const {
    std::vector<GeneratedItem> items;
    for (const Json& item : step.output) {
      const std::string type = text_at(item, "type");
      RunItemType kind;
      if (type == "message") {
        kind = RunItemType::message_output;
      } else if (type == "reasoning") {
        kind = RunItemType::reasoning;
      } else if (type == "function_call" || is_hosted_call(type)) {
        kind = RunItemType::tool_call;
      } else {
        continue;
      }
      items.push_back(GeneratedItem{kind, replay_item(item), agent_->name, text_at(item, "name")});
    }
    for (const PendingCall& call : step.calls) {
      items.push_back(GeneratedItem{
          RunItemType::tool_call_output,
          function_call_output_item(call.call_id, call.output.value_or(std::string(missing))),
          agent_->name, call.name});
    }
    return items;
  }

  // A step cut off by cancellation, stored with what it did: a call that never
  // ran is stored as such, so the store still answers every call it holds.
  asio::awaitable<void> store_cut_step() {
    std::vector<Json> stored;
    for (GeneratedItem& item : step_items(*step_, kCallNotRunOutput))
      stored.push_back(std::move(item.raw_item));
    co_await session_->add_items(std::move(stored));
  }

  asio::awaitable<void> finish_step() {
    if (!interruptions_.empty()) {
      // Stopped for approvals: the step stays out of the store until it is complete.
      state_id_ = random_id();
      phase_ = Phase::done;
      co_return;
    }
    bool has_message = false;
    bool has_hosted = false;
    std::string last_message;
    for (const Json& item : step_->output) {
      const std::string type = text_at(item, "type");
      if (type == "message") {
        has_message = true;
        last_message = message_text(item);
      } else if (is_hosted_call(type)) {
        has_hosted = true;
      }
    }
    std::vector<Json> stored;
    for (GeneratedItem& item : step_items(*step_, "")) {
      stored.push_back(item.raw_item);
      generated_.push_back(std::move(item));
    }
    const bool had_calls = !step_->calls.empty();
    step_.reset();
    ran_in_step_ = false;
    // A later response that reuses a decided id is a new call and asks anew.
    decisions_.clear();
    if (session_) {
      co_await session_->add_items(std::move(stored));
      usage_.add(co_await session_->after_step(had_calls));
    }
    // NOLINTNEXTLINE(bugprone-branch-clone): two reasons to ask again, apart on purpose
    if (had_calls) {
      phase_ = Phase::call_model;
    } else if (has_message) {
      final_output_ = std::move(last_message);
      phase_ = Phase::done;
    } else if (has_hosted) {
      // The server ran its tools but said nothing yet: ask again.
      phase_ = Phase::call_model;
    } else {
      final_output_ = std::string();
      phase_ = Phase::done;
    }
  }

  std::shared_ptr<OpenAIClient> client_;
  AgentPtr agent_;
  RunContext context_;
  std::shared_ptr<Session> session_;
  std::optional<int> max_turns_;
  bool streamed_;
  std::function<void(const std::string&, const std::string&)> on_call_output_;

  Phase phase_ = Phase::done;
  std::string input_text_;
  std::optional<std::string> session_id_;
  int turn_ = 0;
  std::vector<Json> input_;
  std::vector<GeneratedItem> generated_;
  std::optional<PendingStep> step_;
  std::size_t next_call_ = 0;
  // A call of the current step has been carried out in this run.
  bool ran_in_step_ = false;
  std::map<std::string, Decision> decisions_;
  Usage prior_usage_;
  std::string state_id_;
  std::deque<StreamEvent> events_;
  // Held with their agents, so an address is never reused while cached.
  std::vector<std::pair<AgentPtr, std::string>> tools_text_;
};

std::string result_text(const RunResult& result) {
  if (result.final_output) return *result.final_output;
  if (result.interruptions.empty()) return std::string();
  const auto& pending = result.state.data().pending;
  std::string said;
  if (pending) {
    for (const Json& item : pending->output)
      if (text_at(item, "type") == "message") said = message_text(item);
  }
  if (!said.empty()) return said;
  std::string text = "Waiting for approval: ";
  for (std::size_t i = 0; i < result.interruptions.size(); ++i) {
    if (i > 0) text += ", ";
    text += result.interruptions[i].tool_name;
  }
  return text + ".";
}

RunStream::RunStream(std::unique_ptr<RunImpl> impl) : impl_(std::move(impl)) {}
RunStream::RunStream(RunStream&&) noexcept = default;
RunStream& RunStream::operator=(RunStream&&) noexcept = default;
RunStream::~RunStream() = default;

asio::awaitable<std::optional<StreamEvent>> RunStream::next() {
  return impl_->next();
}
bool RunStream::done() const {
  return impl_->done();
}
const std::optional<std::string>& RunStream::final_output() const {
  return impl_->final_output_;
}
const std::vector<Interruption>& RunStream::interruptions() const {
  return impl_->interruptions_;
}
const Usage& RunStream::usage() const {
  return impl_->usage_;
}
const std::vector<RunItem>& RunStream::new_items() const {
  return impl_->new_items_;
}
RunState RunStream::state() const {
  return impl_->state();
}
RunResult RunStream::result() const {
  return impl_->result();
}

Runner::Runner(std::shared_ptr<OpenAIClient> client) : client_(std::move(client)) {
  if (!client_) throw std::invalid_argument("Runner needs an OpenAI client");
}

RunStream Runner::run_streamed(AgentPtr agent, std::string input, RunContext context,
                               std::shared_ptr<Session> session, RunOptions options) const {
  if (!agent) throw std::invalid_argument("run_streamed needs an agent");
  auto impl = std::make_unique<RunImpl>(client_, std::move(agent), std::move(context),
                                        std::move(session), options.max_turns, true);
  impl->begin_from_input(std::move(input));
  return RunStream(std::move(impl));
}

asio::awaitable<RunResult> Runner::run(AgentPtr agent, std::string input, RunContext context,
                                       std::shared_ptr<Session> session, RunOptions options) const {
  if (!agent) throw std::invalid_argument("run needs an agent");
  auto impl = std::make_unique<RunImpl>(client_, std::move(agent), context, std::move(session),
                                        options.max_turns, false);
  impl->begin_from_input(std::move(input));
  co_await impl->run_to_end();
  co_return impl->result();
}

namespace {

// The agent to resume in; claims the state, so that nothing resumes it again.
AgentPtr prepare_resume(const AgentPtr& agent, const RunStateData& d) {
  if (!d.pending || d.interruptions.empty())
    throw InvalidRunState("This run state has no paused step to resume");
  AgentPtr current = find_agent(agent, d.agent_name);
  if (!current)
    throw BadArguments("Agent " + d.agent_name + " of the run state is not among the given agents");
  if (!claim_run_state(d.id))
    throw RunStateAlreadyResumed(
        "This run state was already resumed; a run state can be resumed once only");
  return current;
}

}  // namespace

asio::awaitable<RunResult> Runner::resume(AgentPtr agent, std::shared_ptr<const RunState> state,
                                          RunContext context, ResumeOptions options) const {
  const RunStateData& d = state->data();
  auto impl = std::make_unique<RunImpl>(client_, prepare_resume(agent, d), context,
                                        std::move(options.session), d.max_turns, false);
  impl->begin_from_state(d, std::move(options));
  co_await impl->run_to_end();
  co_return impl->result();
}

asio::awaitable<RunResult> Runner::run(AgentPtr agent, RunState state, RunContext context,
                                       ResumeOptions options) const {
  return resume(std::move(agent), std::make_shared<const RunState>(std::move(state)),
                std::move(context), std::move(options));
}

}  // namespace selvarin::agents
