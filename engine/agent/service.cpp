#include "engine/agent/service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "engine/agent/approvals.hpp"
#include "engine/agent/chat_history.hpp"
#include "engine/agent/ids.hpp"
#include "engine/agent/openai_access.hpp"
#include "engine/agent/turn_checks.hpp"
#include "engine/core/logging_setup.hpp"
#include "engine/core/model_names.hpp"
#include "engine/store/db.hpp"
#include "engine/store/reader.hpp"
#include "platform/agents/compaction_session.hpp"
#include "platform/agents/openai_client.hpp"
#include "platform/agents/sqlite_session.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/off_loop.hpp"
#include "platform/pyfmt/json_parse.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace selvarin::agent {

namespace asio = boost::asio;

AgentService agent_service(state);

namespace {

const Logger& agent_log() {
  static const Logger log = get_logger("agent");
  return log;
}

std::string settings_model(const AppState& app) {
  return resolve_api_model(app.settings.openai_model);
}

std::filesystem::path store_file(const AppState& app) {
  return app.db->path().parent_path() / AGENT_SESSIONS_FILE;
}

}  // namespace

std::shared_ptr<agents::SqliteStore> AgentService::store(const std::filesystem::path& path) {
  struct stat seen {};
  const bool exists = ::stat(path.c_str(), &seen) == 0;
  // An open connection keeps its file's inode in use, so the same device and
  // inode under the path means the same file.
  if (store_ && exists && path == store_path_ &&
      static_cast<std::uint64_t>(seen.st_dev) == store_device_ &&
      static_cast<std::uint64_t>(seen.st_ino) == store_inode_)
    return store_;
  store_.reset();
  auto opened = std::make_shared<agents::SqliteStore>(path.string());
  if (::stat(path.c_str(), &seen) != 0) return opened;  // not kept: nothing to know it by
  store_ = opened;
  store_path_ = path;
  store_device_ = static_cast<std::uint64_t>(seen.st_dev);
  store_inode_ = static_cast<std::uint64_t>(seen.st_ino);
  return store_;
}

asio::awaitable<std::shared_ptr<agents::Session>> AgentService::session(std::string chat_id) {
  if (!open_database(*app_)) throw std::runtime_error(std::string(DATABASE_UNAVAILABLE));
  auto store = std::make_shared<agents::SqliteSession>(chat_id, this->store(store_file(*app_)));
  try {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    co_return std::make_shared<agents::CompactionSession>(store, openai_client(executor),
                                                          settings_model(*app_));
  } catch (const std::exception& e) {
    agent_log().warning("compaction_session_unavailable", {{"error", e.what()}});
  }
  co_return store;
}

namespace {

Json page_cursor(const std::optional<std::int64_t>& cursor) {
  return cursor ? Json(*cursor) : Json(nullptr);
}

}  // namespace

asio::awaitable<Json> AgentService::list_sessions(PageRequest page) {
  Json out = Json::object();
  out["sessions"] = Json::array();
  out["total"] = 0;
  out["next_cursor"] = nullptr;
  Database* db = open_database(*app_);
  if (!db) co_return out;
  // Copies only: the work runs on another thread.
  const std::filesystem::path store = store_file(*app_);
  const std::filesystem::path app_file = db->path();
  auto read = [store, app_file, page, out]() mutable {
    const std::unique_ptr<sqlite::Connection> app_db = open_reader(app_file);
    ChatListPage chats = list_session_page(store, page);
    const auto stats = read_chat_session_stats(*app_db);
    Json& sessions = out["sessions"];
    for (const auto& row : chats.rows) {
      const auto it = stats.find(row.session_id);
      const ChatUsageRow* usage = it == stats.end() ? nullptr : &it->second;
      Json item = Json::object();
      item["session_id"] = row.session_id;
      item["created_at"] = row.created_at;
      item["updated_at"] = row.updated_at;
      item["message_count"] = row.message_count;
      item["title"] = row.title;
      item["preview"] = row.preview;
      item["cost_usd"] = usage ? usage->cost_usd : 0.0;
      item["input_tokens"] = usage ? usage->input_tokens : 0;
      item["output_tokens"] = usage ? usage->output_tokens : 0;
      item["total_tokens"] = usage ? usage->total_tokens : 0;
      item["writable"] = usage ? usage->writable : true;
      sessions.push_back(std::move(item));
    }
    out["total"] = chats.total;
    out["next_cursor"] = page_cursor(chats.next_cursor);
    return out;
  };
  std::optional<Json> listed = co_await async::off_loop(std::move(read));
  co_return std::move(*listed);
}

asio::awaitable<Json> AgentService::get_history(std::string chat_id, PageRequest page) {
  Json answer = Json::object();
  answer["ok"] = true;
  answer["session_id"] = chat_id;
  Database* db = open_database(*app_);
  if (!db) {
    answer["messages"] = Json::array();
    answer["writable"] = true;
    answer["usage"] = nullptr;
    answer["total"] = 0;
    answer["next_cursor"] = nullptr;
    co_return answer;
  }
  // The store's own tables, read as its sessions read them (unparsable items
  // passed over), on a connection of the read's own.
  const std::filesystem::path store = store_file(*app_);
  auto read = [store, chat_id, page] { return read_history_page(store, chat_id, page); };
  std::optional<ChatHistoryPage> read_page = co_await async::off_loop(std::move(read));
  ChatHistoryPage history = std::move(*read_page);
  Json messages = Json::array();
  for (const auto& message : history.messages) messages.push_back(message.to_json());
  // The database may have closed while the read ran.
  db = open_database(*app_);
  const auto usage = db ? db->get_chat_session_stats(chat_id) : std::nullopt;
  answer["messages"] = std::move(messages);
  answer["writable"] = usage ? usage->writable : true;
  answer["usage"] = usage ? to_json(*usage) : Json(nullptr);
  answer["total"] = history.total;
  answer["next_cursor"] = page_cursor(history.next_cursor);
  co_return answer;
}

asio::awaitable<Json> AgentService::list_approvals(PageRequest page) {
  Json answer = Json::object();
  answer["ok"] = true;
  answer["approvals"] = Json::array();
  answer["total"] = 0;
  answer["next_cursor"] = nullptr;
  Database* db = open_database(*app_);
  if (!db) co_return answer;
  const std::filesystem::path file = db->path();
  auto read = [file, page, answer]() mutable {
    const std::unique_ptr<sqlite::Connection> conn = open_reader(file);
    PendingApprovalPage pending = read_pending_approvals(*conn, page.cursor, page.limit);
    for (const auto& row : pending.rows) answer["approvals"].push_back(to_json(row));
    answer["total"] = pending.total;
    answer["next_cursor"] = page_cursor(pending.next_cursor);
    return answer;
  };
  std::optional<Json> listed = co_await async::off_loop(std::move(read));
  co_return std::move(*listed);
}

Json AgentService::get_approval(std::string_view approval_id) {
  Database* db = open_database(*app_);
  if (!db) return Json{{"ok", false}, {"error", DATABASE_UNAVAILABLE}};
  const std::optional<ApprovalRecord> row = db->get_approval(approval_id);
  if (!row) return Json{{"ok", false}, {"error", APPROVAL_NOT_FOUND}};
  return Json{{"ok", true}, {"approval", to_json(*row)}};
}

asio::awaitable<Json> AgentService::clear_session(std::string chat_id) {
  Database* db = open_database(*app_);
  if (!db) co_return Json{{"ok", false}, {"error", DATABASE_UNAVAILABLE}};
  const std::shared_ptr<agents::Session> store = co_await session(chat_id);
  co_await store->clear_session();
  db->delete_chat_session_stats(chat_id);
  co_return Json{{"ok", true}, {"session_id", chat_id}};
}

asio::awaitable<Json> AgentService::new_session() {
  const std::string chat_id = new_chat_id();
  if (open_database(*app_)) {
    const std::filesystem::path store = store_file(*app_);
    auto read = [store] { return list_session_ids(store); };
    const std::optional<std::vector<std::string>> listed =
        co_await async::off_loop(std::move(read));
    // A chat that got its first turn while the ids were read has its row by
    // now, and the archiving reaches every row.
    if (Database* db = open_database(*app_)) {
      db->archive_chats(*listed);
      db->ensure_chat_session(chat_id, true, settings_model(*app_));
    }
  }
  co_return Json{{"ok", true}, {"session_id", chat_id}};
}

Json AgentService::record_usage(std::string_view chat_id, const RunUsage& usage) {
  Database* db = open_database(*app_);
  if (!db || is_loop_chat(chat_id)) return nullptr;
  const std::string model = settings_model(*app_);
  if (usage.input_tokens == 0 && usage.output_tokens == 0 && usage.requests == 0) {
    const auto row = db->get_chat_session_stats(chat_id);
    return row ? to_json(*row) : Json(nullptr);
  }
  ChatUsageDelta delta;
  delta.cost_usd =
      estimate_cost_usd(model, usage.input_tokens, usage.output_tokens, usage.cached_input_tokens);
  delta.input_tokens = usage.input_tokens;
  delta.output_tokens = usage.output_tokens;
  delta.total_tokens = usage.total_tokens;
  delta.requests = usage.requests;
  delta.model = model;
  return to_json(db->add_chat_usage(chat_id, delta));
}

namespace {

// A held call once decided in a copy of its run state, ready to resume; the
// entry in memory stays until the resume starts.
struct Decided {
  PendingRunState held;
  std::string chat_id;
  agents::RunState run_state;
};

// Only a row still pending can be decided, so of two resolutions of one id only
// the first goes on, and an id no row has never reaches a path.
std::optional<Json> refuse_unless_pending(AppState& app, const std::string& approval_id) {
  Database* db = open_database(app);
  if (!db) return Json{{"ok", false}, {"error", DATABASE_UNAVAILABLE}};
  if (!db->is_approval_pending(approval_id))
    return Json{{"ok", false}, {"error", APPROVAL_NOT_FOUND}};
  return std::nullopt;
}

// Records the decision as final; false when the row was no longer pending.
bool decide_row(AppState& app, const std::string& approval_id, std::string_view status) {
  Database* db = open_database(app);
  return db && db->resolve_approval(approval_id, status);
}

bool decide_row(AppState& app, const std::string& approval_id, bool approve) {
  return decide_row(app, approval_id, approve ? APPROVAL_APPROVED : APPROVAL_REJECTED);
}

// The held call decided in a copy of its run state. Nothing is taken out of
// memory here: whatever fails before the resume starts leaves the approval as
// it was, to be decided again.
Decided decide_held_call(const PendingRunState& held, bool approve) {
  Decided out{held, held.session_id.empty() ? std::string(MAIN_CHAT_ID) : held.session_id,
              *held.run_state};
  if (approve) {
    out.run_state.approve(held.item);
  } else {
    out.run_state.reject(held.item, std::string(REJECTION_MESSAGE));
  }
  return out;
}

// The calls a resume of the held call's run state may carry out, each with its
// approval: the decided call first, then the others paused with it.
std::vector<AppState::ApprovedCall> calls_of_run(const AppState& app,
                                                 const std::string& approval_id,
                                                 const PendingRunState& held) {
  std::vector<AppState::ApprovedCall> calls{{approval_id, held.item.call_id}};
  for (const auto& [id, other] : app.pending_run_states) {
    if (id != approval_id && other.run_state == held.run_state)
      calls.push_back({id, other.item.call_id});
  }
  return calls;
}

// The calls of the resumed run once carried out: the decided one's output,
// and the outputs of the others it carried out, by call id.
struct CarriedOut {
  std::optional<std::string> output;
  std::map<std::string, std::string> ran;
};

// Each row is decided as soon as its call has been carried out (the order sent,
// or the refusal given to the model), before the run goes on to ask the model.
agents::ResumeOptions resume_options(AppState& app, bool approve,
                                     const std::vector<AppState::ApprovedCall>& calls,
                                     std::shared_ptr<agents::Session> store,
                                     const std::shared_ptr<CarriedOut>& carried) {
  agents::ResumeOptions options;
  options.session = std::move(store);
  options.on_call_output = [&app, approve, calls, carried](const std::string& id,
                                                           const std::string& output) {
    const auto call =
        std::find_if(calls.begin(), calls.end(),
                     [&id](const AppState::ApprovedCall& c) { return c.call_id == id; });
    if (call == calls.end()) return;
    const bool decided = call == calls.begin();
    if (decided) {
      if (carried->output) return;
      carried->output = output;
    } else {
      carried->ran.emplace(id, output);
    }
    try {
      if (decided) {
        decide_row(app, call->approval_id, approve);
      } else {
        decide_row(app, call->approval_id, APPROVAL_APPROVED);
      }
    } catch (const std::exception& e) {
      // The call has run: the run goes on, and the end of the resolution
      // tries the row again.
      agent_log().error("approval_write_failed",
                        {{"approval_id", call->approval_id}, {"error", e.what()}});
    }
  };
  return options;
}

// What the decided call itself answered, apart from the model's reply to it, so
// a client tells a fill from a refusal: the tool's JSON, or its text when that is
// not JSON; null when the call did not run (rejected).
Json call_result(bool approve, const CarriedOut& carried) {
  if (!approve || !carried.output) return nullptr;
  if (std::optional<Json> parsed = pyfmt::parse_json_bounded(*carried.output)) return *parsed;
  return Json(*carried.output);
}

Json success_answer(bool approve, Json output, Json tool_result, Json pending,
                    const std::string& chat_id, Json usage) {
  Json answer = Json::object();
  answer["ok"] = true;
  answer["status"] = approve ? "approved" : "rejected";
  answer["output"] = std::move(output);
  answer["tool_result"] = std::move(tool_result);
  answer["pending_approvals"] = std::move(pending);
  answer["session_id"] = chat_id;
  answer["usage"] = std::move(usage);
  return answer;
}

// How a resolution ended: the answer to the user's decision (none when the
// failure is the answer) and the other rows the resume decided.
struct Resolution {
  std::optional<Json> answer;
  std::vector<SettledApproval> settled;
};

// Once the decided call has run, what it did is the answer: a write after it
// that fails is logged, and the answer says `persisted` false.
template <class Write>
void after_the_call(const std::string& approval_id, bool& persisted, Write&& write) {
  try {
    write();
  } catch (const std::exception& e) {
    persisted = false;
    agent_log().error("approval_write_failed", {{"approval_id", approval_id}, {"error", e.what()}});
  }
}

// Steps after the resumed run, up to the answer.
Resolution finish_resolution(AgentService& service, const std::string& approval_id, bool approve,
                             const Decided& decided, const CarriedOut& carried,
                             const agents::RunResult& result) {
  AppState& app = service.app();
  AfterResume after = keep_after_resume(app, decided.held.run_state, &result, carried.ran,
                                        decided.chat_id, decided.held.trace);
  bool persisted = true;
  after_the_call(approval_id, persisted, [&] { decide_row(app, approval_id, approve); });
  if (auto dir = data_dir_of(app)) remove_run_state_files(*dir, approval_id);
  Json usage = nullptr;
  after_the_call(approval_id, persisted, [&] {
    usage = service.record_usage(decided.chat_id, usage_from_run_result(result));
  });
  Json answer = success_answer(
      approve, result.final_output ? Json(*result.final_output) : Json(nullptr),
      call_result(approve, carried), to_json(after.pending), decided.chat_id, std::move(usage));
  if (!persisted) answer["persisted"] = false;
  return {std::move(answer), std::move(after.settled)};
}

// The decided call was carried out and the run failed after it (the model's
// answer to it, most often, or a cancellation of the request): the decision
// stands with the call's outcome, and a failure is told beside it. The run has
// no reply of its own.
Resolution finish_after_failure(AgentService& service, const std::string& approval_id, bool approve,
                                const Decided& decided, const CarriedOut& carried,
                                const std::exception_ptr& failure) {
  AppState& app = service.app();
  bool persisted = true;
  after_the_call(approval_id, persisted, [&] { decide_row(app, approval_id, approve); });
  // The run state is spent: the calls that shared it can no longer resume.
  AfterResume after = keep_after_resume(app, decided.held.run_state, nullptr, carried.ran,
                                        decided.chat_id, decided.held.trace);
  if (auto dir = data_dir_of(app)) remove_run_state_files(*dir, approval_id);
  Json usage = nullptr;
  after_the_call(approval_id, persisted,
                 [&] { usage = service.record_usage(decided.chat_id, RunUsage{}); });
  Json answer = success_answer(approve, nullptr, call_result(approve, carried), Json::array(),
                               decided.chat_id, std::move(usage));
  if (!async::is_cancellation(failure)) {
    const std::string text = failure_text(failure);
    agent_log().error("approval_follow_up_failed", {{"approval_id", approval_id}, {"error", text}});
    answer["error"] = text;
  }
  if (!persisted) answer["persisted"] = false;
  return {std::move(answer), std::move(after.settled)};
}

// The run state was used up without running the decided call: it never will,
// and neither will the calls that shared it. The failure is the answer.
Resolution give_up(AppState& app, const std::string& approval_id, const Decided& decided,
                   const CarriedOut& carried, const std::exception_ptr& failure) {
  decide_row(app, approval_id, APPROVAL_FAILED);
  AfterResume after = keep_after_resume(app, decided.held.run_state, nullptr, carried.ran,
                                        decided.chat_id, decided.held.trace);
  agent_log().error("approval_resume_failed",
                    {{"approval_id", approval_id}, {"error", failure_text(failure)}});
  return {std::nullopt, std::move(after.settled)};
}

// Tells the approvals list what was decided: the user's decision with its
// answer, and each other row the resume decided, in the same shape.
asio::awaitable<void> announce_resolution(AppState& app, const std::string& approval_id,
                                          bool approve, const Resolution& resolution,
                                          const std::string& chat_id) {
  if (resolution.answer) {
    Json event = Json{{"id", approval_id}, {"approved", approve}};
    for (const auto& [key, value] : resolution.answer->items()) event[key] = value;
    co_await app.broadcast(make_event("approval_resolved", std::move(event)));
    agent_log().info("approval_resolved", {{"approval_id", approval_id}, {"approved", approve}});
  }
  for (const SettledApproval& row : resolution.settled) {
    Json event = Json::object();
    event["id"] = row.id;
    event["approved"] = row.status == APPROVAL_APPROVED;
    event["ok"] = true;
    event["status"] = row.status;
    event["output"] = nullptr;
    event["tool_result"] = row.tool_result;
    event["pending_approvals"] = Json::array();
    event["session_id"] = chat_id;
    event["usage"] = nullptr;
    co_await app.broadcast(make_event("approval_resolved", std::move(event)));
  }
  app.notify_approvals_changed();
}

// Holds the calls of the run being resumed as the ones being carried out while
// it lives.
class CarryingOut {
 public:
  CarryingOut(AppState& app, std::vector<AppState::ApprovedCall> calls) : app_(app) {
    app_.approved_calls = std::move(calls);
  }
  ~CarryingOut() { app_.approved_calls.clear(); }
  CarryingOut(const CarryingOut&) = delete;
  CarryingOut& operator=(const CarryingOut&) = delete;

 private:
  AppState& app_;
};

}  // namespace

// g++ 12 reports asio's frame allocation and release in this coroutine as a
// mismatched pair (they match: both go through asio's recycling allocator).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Json> AgentService::resolve_approval(std::string approval_id, bool approve) {
  ensure_api_key(*app_);
  if (std::optional<Json> refused = refuse_unless_pending(*app_, approval_id)) co_return *refused;
  const async::AsyncMutex::Guard turn = co_await resolving_.lock();
  // The resolution before this one may have decided it meanwhile.
  if (std::optional<Json> refused = refuse_unless_pending(*app_, approval_id)) co_return *refused;
  auto held = app_->pending_run_states.find(approval_id);
  // Only memory holds the paused call: without it the call can never run, so
  // the approval ends here as failed and its trade is never executed. (An engine
  // that restarted has expired every pending row before it serves.)
  if (held == app_->pending_run_states.end() || !held->second.run_state) {
    if (held != app_->pending_run_states.end()) app_->pending_run_states.erase(held);
    decide_row(*app_, approval_id, APPROVAL_FAILED);
    agent_log().error("missing_run_state", {{"approval_id", approval_id}});
    co_return Json{{"ok", false}, {"error", RUN_STATE_UNAVAILABLE}};
  }
  if (!resume_run) throw std::runtime_error(std::string(RESUME_UNAVAILABLE));
  const Decided decided = decide_held_call(held->second, approve);
  std::shared_ptr<agents::Session> store = co_await session(decided.chat_id);
  const std::vector<AppState::ApprovedCall> calls = calls_of_run(*app_, approval_id, decided.held);
  // The resume starts: from here the paused call is decided once, whatever follows.
  app_->pending_run_states.erase(approval_id);
  auto carried = std::make_shared<CarriedOut>();
  agents::ResumeOptions options = resume_options(*app_, approve, calls, std::move(store), carried);
  std::optional<agents::RunResult> result;
  std::exception_ptr failure;
  {
    const CarryingOut carrying(*app_, calls);
    try {
      result = co_await resume_run(decided.run_state, decided.held.trace, std::move(options));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  const bool cancelled = failure && async::is_cancellation(failure);
  Resolution resolution;
  if (failure && !carried->output) {
    resolution = give_up(*app_, approval_id, decided, *carried, failure);
  } else if (failure) {
    resolution = finish_after_failure(*this, approval_id, approve, decided, *carried, failure);
  } else {
    resolution = finish_resolution(*this, approval_id, approve, decided, *carried, *result);
  }
  // Told even when the request was cancelled meanwhile: what was carried out
  // stands, and the screen must learn of it. The cancellation passes on after.
  if (cancelled) co_await asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr untold;
  try {
    co_await async::shielded(
        announce_resolution(*app_, approval_id, approve, resolution, decided.chat_id));
  } catch (...) {
    untold = std::current_exception();
  }
  if (cancelled) co_await asio::this_coro::throw_if_cancelled(true);
  if (failure && (cancelled || !resolution.answer)) std::rethrow_exception(failure);
  if (untold) std::rethrow_exception(untold);
  co_return *resolution.answer;
}
#pragma GCC diagnostic pop

}  // namespace selvarin::agent
