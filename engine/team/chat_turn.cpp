/*
 * Runs one chat turn with the agent team as a pull-driven stream: each next() advances a phase
 * machine (fresh, running, then done, or failed and then done) and yields one JSON event,
 * broadcasting activity and desk state to the app as it goes. begin() runs the refusal checks,
 * then picks the model, builds the orchestrator, sets app.pending_chat_query and puts undelivered
 * notes ahead of the message. step() starts the streamed run on first use and forwards mapped
 * activity one record per call. finish() keeps pending approvals, marks notes delivered and
 * records usage. run_chat drains the stream into one answer, and install_chat_turns gives the
 * service its resume hook.
 */
#include "engine/team/chat_turn.hpp"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "engine/agent/activity.hpp"
#include "engine/agent/approvals.hpp"
#include "engine/agent/openai_access.hpp"
#include "engine/agent/pricing.hpp"
#include "engine/agent/turn_checks.hpp"
#include "engine/core/logging_setup.hpp"
#include "engine/core/model_names.hpp"
#include "engine/desk/floor.hpp"
#include "engine/risk/reconcile.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "engine/tools/frame.hpp"
#include "platform/agents/openai_client.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::team {

namespace asio = boost::asio;

namespace {

Json start_event() {
  return Json{{"type", "status"},
              {"kind", "start"},
              {"label", "Starting Selvarin agent"},
              {"detail", "Loading context, strategy, and tools…"},
              {"status", "running"}};
}

Json error_event(const std::string& detail) {
  return agent::turn_error_event(agent::AGENT_FAILED, detail);
}

// The trace that changed last is the desk the state shows.
asio::awaitable<void> show_desk(AppState& app, const std::shared_ptr<desk::TurnTrace>& trace) {
  app.desk = trace;
  // The snapshot is taken before broadcasting, so the event carries the desk as it is at this
  // moment.
  BusEvent event = make_event("desk_status", trace->snapshot());
  co_await app.broadcast(std::move(event));
}

// A chat's store that, once a step's call outputs are stored, counts the notes
// kept for those calls (against a turn cut short before this) as told: the
// chat now holds the outputs themselves.
class TellingSession final : public agents::Session {
 public:
  TellingSession(AppState& app, std::shared_ptr<agents::Session> inner)
      : app_(app), inner_(std::move(inner)) {}

  const std::string& session_id() const override { return inner_->session_id(); }
  asio::awaitable<std::vector<Json>> get_items(std::optional<std::size_t> limit) override {
    co_return co_await inner_->get_items(limit);
  }
  asio::awaitable<void> add_items(std::vector<Json> items) override {
    // The call ids are gathered before `items` is moved into the inner store, since the moved-from
    // vector can no longer be read.
    std::vector<std::string> calls;
    for (const Json& item : items) {
      if (item.is_object() && item.value("type", std::string()) == "function_call_output")
        calls.push_back(item.value("call_id", std::string()));
    }
    co_await inner_->add_items(std::move(items));
    // Notes are marked only after the inner store accepted the items; if add_items throws, nothing
    // is marked and the exception propagates.
    if (calls.empty()) co_return;
    // With no database open, nothing is marked. A failure to mark is logged and swallowed, so it
    // never fails the step that stored the outputs.
    try {
      if (Database* db = agent::open_database(app_))
        db->mark_answered_notes_delivered(session_id(), calls);
    } catch (const std::exception& e) {
      // Told once more with the next turn rather than never.
      get_logger("agent").error("conversation_notes_not_marked",
                                {{"session_id", session_id()}, {"error", e.what()}});
    }
  }
  asio::awaitable<std::optional<Json>> pop_item() override {
    co_return co_await inner_->pop_item();
  }
  asio::awaitable<void> clear_session() override { co_await inner_->clear_session(); }
  asio::awaitable<std::vector<Json>> model_items() override {
    co_return co_await inner_->model_items();
  }
  asio::awaitable<agents::StoredItems> read_for_compaction() override {
    co_return co_await inner_->read_for_compaction();
  }
  asio::awaitable<bool> compact_items(std::vector<Json> items, std::string mark) override {
    co_return co_await inner_->compact_items(std::move(items), std::move(mark));
  }
  asio::awaitable<agents::Usage> after_step(bool step_had_tool_outputs) override {
    co_return co_await inner_->after_step(step_had_tool_outputs);
  }

 private:
  // Held by reference, so a TellingSession must not outlive the AppState it was made with.
  AppState& app_;
  std::shared_ptr<agents::Session> inner_;
};

}  // namespace

TeamOptions& turn_team_options() {
  // One instance is shared by every turn and every resume, and it is read each time an
  // orchestrator is built. A change therefore affects only orchestrators built after it.
  static TeamOptions options;
  return options;
}

// The service is held by pointer and must outlive the stream. A null trace is allowed: begin()
// makes one.
ChatTurnStream::ChatTurnStream(agent::AgentService& service, std::string message,
                               std::string chat_id, std::shared_ptr<desk::TurnTrace> trace)
    : service_(&service),
      message_(std::move(message)),
      chat_id_(std::move(chat_id)),
      trace_(std::move(trace)) {}

ChatTurnStream::~ChatTurnStream() {
  // Clears the pending query when a stream is dropped before it finished, so an abandoned turn
  // does not leave app.pending_chat_query set.
  end_query();
}

void ChatTurnStream::mark_notes_delivered() {
  std::vector<std::int64_t> ids;
  // Every note collected in begin() is marked in a single call. notes_ is cleared whether or not
  // marking succeeded, so a second call does nothing.
  for (const ConversationNote& n : notes_) ids.push_back(n.id);
  try {
    if (Database* db = agent::open_database(service_->app())) db->mark_notes_delivered(ids);
  } catch (const std::exception& e) {
    // Told again with the next turn rather than never.
    get_logger("agent").error("conversation_notes_not_marked",
                              {{"session_id", chat_id_}, {"error", e.what()}});
  }
  notes_.clear();
}

void ChatTurnStream::end_query() {
  // query_set_ makes this idempotent: the end of step(), the failure path and the destructor may
  // each call it.
  if (!query_set_) return;
  query_set_ = false;
  service_->app().pending_chat_query.clear();
}

asio::awaitable<std::optional<Json>> ChatTurnStream::next() {
  switch (phase_) {
    case Phase::fresh: {
      std::optional<Json> first = co_await begin();
      co_return first;
    }
    case Phase::running: {
      std::optional<Json> event = co_await step();
      co_return event;
    }
    case Phase::failed: {
      phase_ = Phase::done;
      // The stored failure is rethrown exactly once, one call after its error event was returned;
      // the call after that returns nullopt. On error the caller sees the error event, then the
      // exception, then nullopt.
      std::rethrow_exception(std::exchange(failure_, nullptr));
    }
    case Phase::done:
      break;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<Json>> ChatTurnStream::begin() {
  AppState& app = service_->app();
  // If ensure_api_key or assert_writable throws, the exception leaves next() with no error event,
  // and a later next() returns nullopt rather than running begin() again.
  phase_ = Phase::done;  // a refusal ends the turn before it starts
  agent::ensure_api_key(app);
  agent::assert_writable(app, chat_id_);

  model_ = resolve_api_model(app.settings.openai_model);
  orchestrator_ = build_orchestrator(model_, turn_team_options());
  // The trimmed text is both the pending query and the message the model receives (after any notes
  // are put ahead of it).
  const std::string input(pyfmt::strip(message_));
  app.pending_chat_query = input;
  query_set_ = true;
  message_ = input;

  if (!trace_) trace_ = std::make_shared<desk::TurnTrace>();
  co_await show_desk(app, trace_);

  // Loop chats get no session row here, but the notes lookup below still runs for them.
  if (Database* db = agent::open_database(app); db && !agent::is_loop_chat(chat_id_)) {
    db->ensure_chat_session(chat_id_, true, model_);
  }
  // What became of this chat's trade calls that an earlier turn could not see
  // through goes ahead of the message, so the model never asks for them again.
  if (Database* db = agent::open_database(app)) {
    // The notes are kept so finish() can mark them delivered. A turn that fails or is dropped
    // never reaches finish(), so its notes stay undelivered and come back with the next turn.
    notes_ = db->undelivered_notes(chat_id_);
    message_ = risk::message_with_notes(notes_, message_);
  }
  phase_ = Phase::running;
  co_return start_event();
}

asio::awaitable<std::optional<Json>> ChatTurnStream::step() {
  AppState& app = service_->app();
  std::exception_ptr failure;
  try {
    // The run is created on the first step() only. It is kept in run_ so each later call resumes
    // the same stream, and its store is wrapped so answered notes are marked as call outputs
    // arrive.
    if (!run_) {
      std::shared_ptr<agents::Session> store =
          std::make_shared<TellingSession>(app, co_await service_->session(chat_id_));
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      client_ = service_->openai_client(executor);
      run_.emplace(agents::Runner(client_).run_streamed(
          orchestrator_, message_, tools::run_context(app, trace_).in_conversation(chat_id_),
          store));
    }
    while (true) {
      std::optional<agents::StreamEvent> event = co_await run_->next();
      if (!event) break;
      std::optional<agent::ActivityRecord> record = agent::map_stream_event(*event);
      // Events that map to no record are skipped within the same call, so each call returns one
      // visible record or the final event.
      if (!record) continue;
      const std::string tool = record->value("tool", std::string());
      // For a specialist tool, the desk update is broadcast before the activity record that
      // mentions the tool.
      if (is_specialist_tool(tool)) {
        trace_->mark(tool);
        co_await show_desk(app, trace_);
      }
      BusEvent activity = make_event("agent_activity", *record);
      co_await app.broadcast(std::move(activity));
      co_return std::move(*record);
    }
    Json final_event = co_await finish();
    phase_ = Phase::done;
    end_query();
    co_return final_event;
  } catch (...) {
    // Only the exception is captured here, because co_await may not appear inside a catch handler;
    // the broadcast happens after the handler.
    failure = std::current_exception();
  }
  end_query();
  phase_ = Phase::done;
  // A cancellation leaves with phase done and no error event or broadcast. Any other failure is
  // broadcast and returned as an error event, then rethrown by the next call.
  if (async::is_cancellation(failure)) std::rethrow_exception(failure);
  Json error = error_event(agent::failure_text(failure));
  BusEvent failed = make_event("agent_activity", error);
  co_await app.broadcast(std::move(failed));
  failure_ = failure;
  phase_ = Phase::failed;
  co_return error;
}

asio::awaitable<Json> ChatTurnStream::finish() {
  AppState& app = service_->app();
  std::vector<agent::ApprovalEntry> pending;
  const agents::RunResult result = run_->result();
  // A run paused for approvals has its state and interruptions stored, and they are announced to
  // the app.
  if (!result.interruptions.empty()) {
    pending = co_await agent::keep_pending_approvals(app, result.state, result.interruptions,
                                                     chat_id_, trace_, /*announce=*/true);
  }
  mark_notes_delivered();
  Json usage = service_->record_usage(chat_id_, agent::usage_from_run_result(*run_));
  // A paused run has no final output, so the reply describes the pause instead.
  const std::string output =
      result.final_output ? *result.final_output : agent::paused_reply(result);
  BusEvent ready = make_event(
      "agent_activity",
      Json{{"type", "status"}, {"kind", "done"}, {"label", "Response ready"}, {"status", "done"}});
  co_await app.broadcast(std::move(ready));
  Json final_event;
  final_event["type"] = "final";
  final_event["ok"] = true;
  final_event["output"] = output;
  final_event["pending_approvals"] = agent::to_json(pending);
  final_event["session_id"] = chat_id_;
  final_event["usage"] = std::move(usage);
  co_return final_event;
}

ChatTurnStream run_chat_streamed(agent::AgentService& service, std::string message,
                                 std::string chat_id, std::shared_ptr<desk::TurnTrace> trace) {
  return ChatTurnStream(service, std::move(message), std::move(chat_id), std::move(trace));
}

asio::awaitable<Json> run_chat(agent::AgentService& service, std::string message,
                               std::string chat_id, std::shared_ptr<desk::TurnTrace> trace) {
  // chat_id is copied rather than moved, since the answer still needs it.
  ChatTurnStream turn = run_chat_streamed(service, std::move(message), chat_id, std::move(trace));
  std::optional<Json> final_event;
  while (true) {
    std::optional<Json> event = co_await turn.next();
    if (!event) break;
    // Only the final event is kept; activity and status events are dropped. Failures still escape
    // as exceptions, because next() rethrows them.
    if (event->value("type", std::string()) == "final") final_event = std::move(event);
  }
  Json answer;
  // Reached when the stream ended without yielding a final event.
  if (!final_event) {
    answer["ok"] = false;
    answer["error"] = std::string(NO_RESULT_ERROR);
    answer["session_id"] = chat_id;
    co_return answer;
  }
  answer["ok"] = true;
  answer["output"] = (*final_event)["output"];
  // A final event without approvals gives an empty array.
  answer["pending_approvals"] = final_event->value("pending_approvals", Json::array());
  answer["session_id"] = chat_id;
  answer["usage"] = (*final_event)["usage"];
  co_return answer;
}

void install_chat_turns(agent::AgentService& service) {
  // The hook captures the service by reference, so the service must outlive it. Each resume builds
  // a fresh orchestrator from the current model setting and shared team options.
  service.resume_run = [&service](
                           agents::RunState decided, std::shared_ptr<desk::TurnTrace> trace,
                           agents::ResumeOptions options) -> asio::awaitable<agents::RunResult> {
    AppState& app = service.app();
    agents::AgentPtr orchestrator =
        build_orchestrator(resolve_api_model(app.settings.openai_model), turn_team_options());
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The paused run's own trace when it left one; else the run has consulted nothing.
    if (!trace) trace = std::make_shared<desk::TurnTrace>();
    // The resumed run carries on the chat whose store it writes to.
    agents::RunContext context = tools::run_context(app, std::move(trace));
    // Only a resume that carries a session is tied to that conversation and has its store wrapped,
    // so notes answered during the resumed run are marked too.
    if (options.session) {
      context = context.in_conversation(options.session->session_id());
      options.session = std::make_shared<TellingSession>(app, std::move(options.session));
    }
    agents::RunResult result = co_await agents::Runner(service.openai_client(executor))
                                   .run(std::move(orchestrator), std::move(decided),
                                        std::move(context), std::move(options));
    co_return result;
  };
}

}  // namespace selvarin::team
