#include "engine/risk/runtime_state.hpp"

#include "engine/core/logging_setup.hpp"

namespace selvarin::risk {

void load_risk_state(RiskGate& gate, Database& db) {
  const auto record = db.load_runtime_state();
  if (record) {
    gate.restore(*record);
    return;
  }
  // The database reads a missing row and an unreadable one alike. A missing one
  // is a first start; an unreadable one may have held an engaged kill switch, so
  // trading stays stopped until the user has looked at the account and resets it.
  if (db.has_runtime_state_row()) {
    gate.engage_kill_switch(kUnreadableStateReason);
    get_logger().warning("runtime_state_unreadable",
                         {{"action", "kill_switch_engaged"}, {"reason", kUnreadableStateReason}});
  }
}

RuntimeStateRecord save_risk_state(const RiskGate& gate, Database& db) {
  return db.merge_runtime_state(gate.snapshot());
}

}  // namespace selvarin::risk
