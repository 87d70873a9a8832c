#include "engine/risk/runtime_state.hpp"

#include "engine/logging_setup.hpp"

namespace selvarin::risk {

void load_risk_state(RiskGate& gate, Database& db) {
  const auto record = db.load_runtime_state();
  if (record) {
    gate.restore(*record);
    return;
  }
  // The database reads a missing row and an unreadable one alike; only the
  // second is worth a warning, since a kill switch stored there is now lost.
  if (db.fetchone("SELECT 1 FROM runtime_state WHERE id = 1")) {
    get_logger().warning("runtime_state_unreadable");
  }
}

RuntimeStateRecord save_risk_state(const RiskGate& gate, Database& db) {
  return db.merge_runtime_state(gate.snapshot());
}

}  // namespace selvarin::risk
