// Trade calls paused for the user's approval: what is kept of them and where.
//
// Each paused call is kept three ways: a database row (what the approvals list
// shows and what survives a restart), a run-state file `run_states/<id>.json` in
// the data directory (the paused run as text), and an entry in
// `pending_run_states` (the live run state and the paused call, which only this
// process has). The approval id is a UUID we made; a text of any other form never
// becomes part of a path.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/state/state.hpp"
#include "platform/agents/items.hpp"
#include "platform/agents/run_state.hpp"
#include "platform/agents/runner.hpp"

namespace selvarin::agent {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view REJECTION_MESSAGE = "User rejected this trade action";
inline constexpr std::string_view DATABASE_UNAVAILABLE = "Database unavailable";
inline constexpr std::string_view APPROVAL_NOT_FOUND = "Approval not found";
inline constexpr std::string_view RUN_STATE_UNAVAILABLE =
    "Run state unavailable; restart the agent turn";

inline constexpr std::string_view RUN_STATES_DIR = "run_states";

// One paused call as the user interface sees it.
struct ApprovalEntry {
  std::string id;
  std::string tool_name;
  Json arguments;

  Json to_json() const;
  bool operator==(const ApprovalEntry&) const = default;
};

Json to_json(const std::vector<ApprovalEntry>& entries);

// The paused call's arguments: its own, else its raw item's; a text parsed as
// JSON ({"raw": text} when it does not parse), an object as it is, anything else {}.
Json extract_args(const agents::Interruption& call);

// `run_states/<id>.<ext>` under `data_dir`; nullopt for an id that is not one of ours.
std::optional<std::filesystem::path> run_state_file(const std::filesystem::path& data_dir,
                                                    std::string_view approval_id,
                                                    std::string_view ext = "json");

// Writes the run state's text for the approval, creating the folder when missing;
// failures are std::system_error / filesystem_error.
void write_run_state_file(const std::filesystem::path& data_dir, std::string_view approval_id,
                          const agents::RunState& run_state);

// The run state read back; nullopt when there is no such file or it does not read.
std::optional<agents::RunState> read_run_state_file(const std::filesystem::path& data_dir,
                                                    std::string_view approval_id);

// Removes the approval's `.json` and `.bin` files where present.
void remove_run_state_files(const std::filesystem::path& data_dir, std::string_view approval_id);

// The data directory: the folder of the application database; nullopt without one.
std::optional<std::filesystem::path> data_dir_of(const AppState& app);

// Keeps every paused call of a run as a pending approval, in the order given:
// row (when the database is open), file, memory entry sharing `run_state` and
// the run's `trace`, then the entry in the answer; with `announce`, each is also
// broadcast as `approval_required` and logged.
boost::asio::awaitable<std::vector<ApprovalEntry>> keep_pending_approvals(
    AppState& app, const agents::RunState& run_state,
    const std::vector<agents::Interruption>& calls, const std::string& session_id,
    std::shared_ptr<desk::TurnTrace> trace, bool announce);

// A row that a resume decided besides the one the user decided.
struct SettledApproval {
  std::string id;
  std::string status;  // APPROVAL_APPROVED: its call ran; APPROVAL_FAILED: it never will
  Json tool_result;    // what the call answered, null when it did not run
};

// What became of the calls held on a run state once it was resumed.
struct AfterResume {
  std::vector<ApprovalEntry> pending;  // paused again, in call order
  std::vector<SettledApproval> settled;
};

// After a resume of `resumed_from`, every call still held on it is decided,
// since that run state cannot resume twice. A call the resumed run paused again
// (`result`, when it stopped for approvals) keeps its approval (id, row; its file
// and memory entry move to the new run state), and a new call gets a new one
// (not announced). Any other is taken out of memory and its row decided: approved
// when the resumed run carried it out (its output in `ran`, by call id), else
// failed. A row no longer pending (an order's intent made it executing, say)
// keeps its status. Without `result` (the run failed) nothing pauses again.
AfterResume keep_after_resume(AppState& app, const std::shared_ptr<agents::RunState>& resumed_from,
                              const agents::RunResult* result,
                              const std::map<std::string, std::string>& ran,
                              const std::string& session_id,
                              const std::shared_ptr<desk::TurnTrace>& trace);

// The reply of a turn that stopped for approvals, one line for the user: the
// paused step's assistant text when it has one, else "Waiting for your
// approval: " and each paused call as "tool (summary of its arguments)",
// joined by "; ", with a closing full stop. Never a rendering of the run.
std::string paused_reply(const agents::RunResult& result);

}  // namespace selvarin::agent
