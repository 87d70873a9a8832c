// The page-to-shell round trip of `get_sidecar_info`, measured in the page
// with nothing listening on the engine's port (so the probe costs no network
// wait). Run under shell/tests/session_harness.sh; prints figures only.
#include <algorithm>
#include <cstdio>

#include "shell/tests/gui_fixture.hpp"

int main() {
  using namespace selvarin::shell;
  ::setenv("FAKE_SIDECAR_MODE", "healthy", 1);
  testing::Record record;
  testing::ShellApp shell(testing::free_port());
  shell.start();
  testing::pump_until(
      [&] { return record.requests().find("GET /health?visits=") != std::string::npos; });
  shell.app().state<Supervisor>().stop_sidecar();
  // The page's clock ticks in whole milliseconds, so calls are timed in
  // batches of 100 and each batch gives its mean.
  std::string out = shell.eval(
      "const {invoke} = await import('/assets/core.js');"
      "for (let i = 0; i < 200; i++) await invoke('get_sidecar_info');"
      "const t = [];"
      "for (let b = 0; b < 60; b++) {"
      "  const s = performance.now();"
      "  for (let i = 0; i < 100; i++) await invoke('get_sidecar_info');"
      "  t.push((performance.now() - s) / 100); }"
      "t.sort((a, b) => a - b);"
      "return [t[t.length >> 1], t[Math.floor(t.length * 0.9)], t[t.length - 1]];");
  double median = 0, p90 = 0, worst = 0;
  if (std::sscanf(out.c_str(), "[%lf,%lf,%lf]", &median, &p90, &worst) != 3) {
    std::printf("ipc_round_trip: measurement failed: %s\n", out.c_str());
    return 1;
  }
  std::printf(
      "ipc_round_trip_ms get_sidecar_info batches=60x100 median_of_batch_means=%.3f p90=%.3f "
      "worst=%.3f\n",
      median, p90, worst);
  return 0;
}
