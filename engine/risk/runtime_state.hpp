// The risk gate's state in the runtime-state record, so that the kill switch and
// the day's starting equity survive a restart.
//
// The gate itself never writes: every writer of the record (the order tool, the
// kill-switch routes, the manual-order route, the session worker) merges the
// snapshot after its change, and start-up restores the gate once, before any
// order can be made.
#pragma once

#include "engine/risk/gate.hpp"
#include "engine/store/db.hpp"

namespace selvarin::risk {

inline constexpr const char* kUnreadableStateReason =
    "Runtime state unreadable \u2014 reset the kill switch after checking the account";

// Restores `gate` from the stored record; with no record the gate keeps its
// initial state. A record that is stored but cannot be read (not a JSON object)
// engages the kill switch with `kUnreadableStateReason` and is logged as the
// warning "runtime_state_unreadable"; the record itself is left as it is until
// the next write replaces it. Failures of the database itself pass to the caller.
void load_risk_state(RiskGate& gate, Database& db);

// Merges the gate's snapshot into the stored record (the other keys stay) and
// returns the merged record.
RuntimeStateRecord save_risk_state(const RiskGate& gate, Database& db);

}  // namespace selvarin::risk
