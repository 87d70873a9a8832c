// The agent service: the engine's one `AgentService`, `agent_service`, bound to
// the shared state. It owns nothing but the turn of resolutions and the open
// connection to the conversation store; chats live in that store, usage and approvals in the
// database, paused runs in the state.
//
// Here: the chat list and history, clearing and opening chats, a chat's
// conversation store, usage recording, and listing and resolving approvals.
// The streamed turn builds on these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/agent/chat_history.hpp"
#include "engine/agent/openai_access.hpp"
#include "engine/agent/pricing.hpp"
#include "engine/state/state.hpp"
#include "platform/agents/run_state.hpp"
#include "platform/agents/runner.hpp"
#include "platform/agents/session.hpp"
#include "platform/agents/sqlite_session.hpp"

namespace selvarin::agent {

using Json = nlohmann::ordered_json;

// Runs a decided run state to its end: the agents built with the model the
// settings name now, a plain run with the state as context and the paused run's
// trace as the run's own (so its calls are judged on what that run consulted),
// no events; its steps go to the chat's store and each call it carries out is
// reported as the options say. The orchestrator installs it; until then
// resolving a held approval fails with RESUME_UNAVAILABLE.
using ResumeRun = std::function<boost::asio::awaitable<agents::RunResult>(
    agents::RunState, std::shared_ptr<desk::TurnTrace>, agents::ResumeOptions)>;

inline constexpr std::string_view RESUME_UNAVAILABLE = "The agent cannot resume paused runs";

class AgentService {
 public:
  explicit AgentService(AppState& app) : app_(&app) {}

  AppState& app() const { return *app_; }

  // The chat's conversation store: `agent_sessions.db` in the data directory,
  // compacting with the model of the settings (the plain store when that cannot
  // be made). Throws std::runtime_error "Database unavailable" without a database.
  boost::asio::awaitable<std::shared_ptr<agents::Session>> session(std::string chat_id);

  // The reads below that grow with the user's history (the store's chats and
  // items, every usage row, the pending approvals) run off the loop on
  // connections of their own (async::off_loop), so a long history never keeps
  // the engine from its other work.

  // One page of the listed chats with their usage: {sessions, total,
  // next_cursor}; no chats without an open database.
  boost::asio::awaitable<Json> list_sessions(PageRequest page = {});
  // The history answer; the page's messages (the latest ones by default), with
  // `total` and `next_cursor` after the answer's own keys.
  boost::asio::awaitable<Json> get_history(std::string chat_id = "main", PageRequest page = {});
  // One page of the pending approvals, oldest first: {ok, approvals, total,
  // next_cursor}, a row's cursor being its place in the order of saving; none
  // without an open database.
  boost::asio::awaitable<Json> list_approvals(PageRequest page = {});
  // One approval whatever its status, with what its call did: {ok, approval: {id,
  // created_at, tool_name, arguments, status, outcome}}, `outcome` being the
  // journal payload of the order, close or modification the call made (null
  // when none); {ok: false, error: "Approval not found"} for an id no row has.
  Json get_approval(std::string_view approval_id);
  boost::asio::awaitable<Json> clear_session(std::string chat_id);
  // Archives every chat and opens a new writable one: the store's chats are
  // read off the loop, the archiving is one transaction on it.
  boost::asio::awaitable<Json> new_session();

  // Adds a run's usage to the chat's row and answers the row (null without a
  // database, for "loop-" chats, or when a run with no usage meets no row).
  Json record_usage(std::string_view chat_id, const RunUsage& usage);

  // Decides a pending approval and resumes its paused run: {ok, status, output
  // (the resumed run's reply, or null), tool_result (the decided call's own
  // result, or null when it did not run), pending_approvals, session_id, usage},
  // or {ok: false, error}. Refusal without an OpenAI key. The resumed run's steps
  // (the call's output, the reply) are written to the chat's store. A row whose
  // paused call is no longer held is decided "failed" and answered
  // RUN_STATE_UNAVAILABLE: the call can never run.
  //
  // The row stays pending until the decided call has been carried out (the
  // order sent, or the refusal given to the model), and is decided then, before
  // the model is asked again: after a crash at any point an approved call has
  // either run once or still waits. An approved order is marked executing with
  // its intent before the terminal is called, so that start-up settles it from
  // what the terminal shows. A failure after the call ran is reported beside the
  // outcome ({ok: true, ..., output: null, tool_result, error}), never as a
  // failed decision; a failure before it passes to the caller. Until the resume
  // starts nothing is taken: a failure before then leaves the approval pending;
  // one after it, before the call ran, decides the row "failed" (the run state
  // is used up, so the call can never run).
  //
  // Every other call held on the resumed run state is decided with it: one the
  // resumed run carried out too (as it does once the approval mode is
  // autonomous) is "approved" as soon as it has run, and its order is tied to
  // its row like the decided one's; one the run paused again keeps its approval
  // on the new run state; any other is "failed". Each such row is announced as
  // `approval_resolved` beside the decision's own. A request cancelled after the
  // decided call ran still decides, stores and announces all of this before the
  // cancellation passes on.
  //
  // Resolutions run one at a time. Calls of one turn share a run state, and a
  // resumed run moves the calls it pauses again to its new state: a decision
  // that came in meanwhile then finds its call there, instead of resuming the
  // spent state.
  boost::asio::awaitable<Json> resolve_approval(std::string approval_id, bool approve);

  ResumeRun resume_run;

  // The engine's one OpenAI client (see SharedOpenAIClient), with the key to send now.
  std::shared_ptr<agents::OpenAIClient> openai_client(
      const boost::asio::any_io_executor& executor) const {
    return SharedOpenAIClient::of(executor, turn_openai_key(*app_));
  }

 private:
  // The connection to the store file at `path`, kept open across turns (a turn
  // that opened it anew paid for the schema, and its close checkpointed the
  // file); opened again when the data directory or the file itself changed.
  std::shared_ptr<agents::SqliteStore> store(const std::filesystem::path& path);

  AppState* app_;
  async::AsyncMutex resolving_;
  std::shared_ptr<agents::SqliteStore> store_;
  std::filesystem::path store_path_;
  std::uint64_t store_device_ = 0;
  std::uint64_t store_inode_ = 0;
};

extern AgentService agent_service;

}  // namespace selvarin::agent
