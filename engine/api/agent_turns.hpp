// Wires the agent's chat turn into what runs it without a request: the resume
// step of decided approvals and the trading-session loop's ticks.
#pragma once

namespace selvarin::loop {
class TradingSessionWorker;
}

namespace selvarin::api {

void install_agent_turns(loop::TradingSessionWorker& worker);

}  // namespace selvarin::api
