/*
 * Keeps trade calls that a run paused for approval, and settles them once the run is resumed. Each
 * paused call gets a fresh UUID, a database row, a run-state file named by that id, and an entry
 * in `app.pending_run_states` that shares one copy of the paused run state with the other calls of
 * that pause. After a resume, `keep_after_resume` matches entries by that shared pointer. It moves
 * calls that paused again onto the new state under their old ids, and marks the rest approved or
 * failed while removing their files. `paused_reply` gives the user a one-line answer for a paused
 * turn.
 */
#include "engine/agent/approvals.hpp"

#include <system_error>
#include <utility>

#include "engine/agent/activity.hpp"
#include "engine/agent/chat_history.hpp"
#include "engine/agent/ids.hpp"
#include "engine/agent/turn_checks.hpp"
#include "engine/core/logging_setup.hpp"
#include "engine/store/db.hpp"
#include "platform/files/private_file.hpp"
#include "platform/pyfmt/json_parse.hpp"

namespace selvarin::agent {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Made once, on the first call.
const Logger& agent_log() {
  static const Logger log = get_logger("agent");
  return log;
}

// Steps of keeping one paused call, up to its entry in the answer.
ApprovalEntry keep_one(AppState& app, const std::shared_ptr<agents::RunState>& shared,
                       const agents::Interruption& call, const std::string& session_id,
                       const std::shared_ptr<desk::TurnTrace>& trace) {
  // The steps run in this order: row, then file, then memory. A failing file write throws out of
  // here before the memory entry is made.
  ApprovalEntry entry;
  entry.id = uuid4();
  entry.arguments = extract_args(call);
  entry.tool_name = call.tool_name.empty() ? "tool" : call.tool_name;
  if (Database* db = open_database(app)) {
    db->save_pending_approval(entry.id, entry.tool_name, entry.arguments, entry.id);
  }
  // `data_dir_of` gives nothing without `app.db`, and no file is written in that case.
  if (auto dir = data_dir_of(app)) write_run_state_file(*dir, entry.id, *shared);
  app.pending_run_states[entry.id] =
      PendingRunState{shared, call, entry.arguments, entry.tool_name, session_id, trace};
  return entry;
}

// What a call answered, as the approval's outcome: its JSON, or its text when
// that is not JSON.
Json call_output(const std::string& output) {
  // A text that parses keeps its JSON type, so "42" gives the number 42. Any other text, such as
  // "ok", is kept as a JSON string.
  if (std::optional<Json> parsed = pyfmt::parse_json_bounded(output)) return *parsed;
  return Json(output);
}

}  // namespace

Json ApprovalEntry::to_json() const {
  return Json{{"id", id}, {"tool_name", tool_name}, {"arguments", arguments}};
}

Json to_json(const std::vector<ApprovalEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(e.to_json());
  return out;
}

Json extract_args(const agents::Interruption& call) {
  // A non-empty `arguments` text on the call comes first. Only when it is absent is the raw item's
  // `arguments` member read.
  Json raw = call.arguments.empty() ? Json() : Json(call.arguments);
  if (raw.is_null() && call.raw_item.is_object()) raw = call.raw_item.value("arguments", Json());
  if (raw.is_string()) {
    const auto& text = raw.get_ref<const std::string&>();
    // A parsed text is returned whatever JSON it holds, so "[1]" gives [1] rather than {}.
    if (auto parsed = pyfmt::parse_json_bounded(text)) return *parsed;
    return Json{{"raw", text}};
  }
  if (raw.is_object()) return raw;
  return Json::object();
}

std::optional<fs::path> run_state_file(const fs::path& data_dir, std::string_view approval_id,
                                       std::string_view ext) {
  // Only a UUID4 id becomes a path component, so a text such as "../x" gives nothing.
  if (!is_uuid4(approval_id)) return std::nullopt;
  return data_dir / RUN_STATES_DIR / (std::string(approval_id) + "." + std::string(ext));
}

void write_run_state_file(const fs::path& data_dir, std::string_view approval_id,
                          const agents::RunState& run_state) {
  const auto file = run_state_file(data_dir, approval_id);
  // Checked before any folder is made, so a bad id leaves the disk untouched.
  if (!file) throw std::invalid_argument("not an approval id");
  files::create_private_directory(file->parent_path());
  files::replace_file(*file, run_state.to_text());
}

std::optional<agents::RunState> read_run_state_file(const fs::path& data_dir,
                                                    std::string_view approval_id) {
  const auto file = run_state_file(data_dir, approval_id);
  std::error_code ec;
  // Filesystem errors land in `ec`, so an unreadable location reads as a missing file.
  if (!file || !fs::is_regular_file(*file, ec)) return std::nullopt;
  try {
    // Any exception from reading or parsing gives nullopt, so the caller sees a broken file as a
    // missing one.
    return agents::RunState::from_text(files::read_file(*file));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void remove_run_state_files(const fs::path& data_dir, std::string_view approval_id) {
  // Both extensions are tried. A missing file or a removal error is ignored through `ec`.
  for (const char* ext : {"json", "bin"}) {
    if (auto file = run_state_file(data_dir, approval_id, ext)) {
      std::error_code ec;
      fs::remove(*file, ec);
    }
  }
}

std::optional<fs::path> data_dir_of(const AppState& app) {
  if (!app.db) return std::nullopt;
  return app.db->path().parent_path();
}

asio::awaitable<std::vector<ApprovalEntry>> keep_pending_approvals(
    AppState& app, const agents::RunState& run_state,
    const std::vector<agents::Interruption>& calls, const std::string& session_id,
    std::shared_ptr<desk::TurnTrace> trace, bool announce) {
  // One copy is shared by every call of this pause. `keep_after_resume` later finds these calls by
  // comparing this pointer.
  const auto shared = std::make_shared<agents::RunState>(run_state);
  std::vector<ApprovalEntry> entries;
  for (const auto& call : calls) {
    entries.push_back(keep_one(app, shared, call, session_id, trace));
    if (!announce) continue;
    const ApprovalEntry& entry = entries.back();
    // Each call is kept before its broadcast is awaited, so the approval exists by the time the
    // user interface hears of it.
    co_await app.broadcast(make_event("approval_required", entry.to_json()));
    agent_log().info("approval_required", {{"approval_id", entry.id}, {"tool", entry.tool_name}});
  }
  co_return entries;
}

AfterResume keep_after_resume(AppState& app, const std::shared_ptr<agents::RunState>& resumed_from,
                              const agents::RunResult* result,
                              const std::map<std::string, std::string>& ran,
                              const std::string& session_id,
                              const std::shared_ptr<desk::TurnTrace>& trace) {
  AfterResume after;
  const auto dir = data_dir_of(app);
  // Without a result, or when the resumed run did not pause, nothing is kept again, and every
  // entry on `resumed_from` is settled below.
  if (result != nullptr && !result->interruptions.empty()) {
    // Calls paused again share one new run state, just as in `keep_pending_approvals`.
    const auto shared = std::make_shared<agents::RunState>(result->state);
    for (const auto& call : result->interruptions) {
      auto waiting = app.pending_run_states.end();
      // Finds the earlier approval for the same call on the state that was resumed. A linear scan
      // over every pending entry is done per call.
      for (auto it = app.pending_run_states.begin(); it != app.pending_run_states.end(); ++it) {
        if (it->second.run_state == resumed_from && it->second.item.call_id == call.call_id) {
          waiting = it;
          break;
        }
      }
      if (waiting == app.pending_run_states.end()) {
        after.pending.push_back(keep_one(app, shared, call, session_id, trace));
        continue;
      }
      // The approval keeps its id, tool name and arguments. Only the held state and call are
      // replaced, and the file is rewritten under the old id.
      PendingRunState& held = waiting->second;
      held.run_state = shared;
      held.item = call;
      if (dir) write_run_state_file(*dir, waiting->first, *shared);
      after.pending.push_back(ApprovalEntry{waiting->first, held.tool_name, held.args});
    }
  }
  // This must run after the first loop. Entries moved onto the new state no longer match
  // `resumed_from` and are not settled.
  for (auto it = app.pending_run_states.begin(); it != app.pending_run_states.end();) {
    if (it->second.run_state != resumed_from) {
      ++it;
      continue;
    }
    const auto output = ran.find(it->second.item.call_id);
    // Failed unless the resumed run produced an output for this call id, in which case it is
    // approved with that output.
    SettledApproval settled{it->first, std::string(APPROVAL_FAILED), nullptr};
    if (output != ran.end()) {
      settled.status = APPROVAL_APPROVED;
      settled.tool_result = call_output(output->second);
    }
    // A database error is logged and not thrown, so the remaining entries still leave memory and
    // lose their files.
    try {
      if (Database* db = open_database(app)) db->resolve_approval(settled.id, settled.status);
    } catch (const std::exception& e) {
      agent_log().error("approval_write_failed",
                        {{"approval_id", settled.id}, {"error", e.what()}});
    }
    if (dir) remove_run_state_files(*dir, settled.id);
    agent_log().info("approval_settled_by_resume",
                     {{"approval_id", settled.id}, {"status", settled.status}});
    after.settled.push_back(std::move(settled));
    // `erase` returns the next entry, which keeps the loop valid while removing.
    it = app.pending_run_states.erase(it);
  }
  return after;
}

std::string paused_reply(const agents::RunResult& result) {
  std::string said;
  // Each message item in the pending output overwrites `said`, so the last one with text wins.
  if (const auto& pending = result.state.data().pending) {
    for (const Json& item : pending->output) {
      if (item.is_object() && item.value("type", "") == "message") {
        said = extract_text(item.value("content", Json()));
      }
    }
  }
  if (!said.empty()) return said;
  // For example: "Waiting for your approval: place_market_order (symbol=EURUSD, side=buy);
  // close_position_tool (ticket=7)."
  std::string text = "Waiting for your approval: ";
  for (std::size_t i = 0; i < result.interruptions.size(); ++i) {
    const agents::Interruption& call = result.interruptions[i];
    if (i > 0) text += "; ";
    text += call.tool_name.empty() ? "tool" : call.tool_name;
    const std::string summary = summarize_args(extract_args(call));
    if (!summary.empty()) text += " (" + summary + ")";
  }
  text += ".";
  return text;
}

}  // namespace selvarin::agent
