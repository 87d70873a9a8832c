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
  std::string out = shell.eval(
      "const {invoke} = await import('/assets/core.js');"
      "for (let i = 0; i < 200; i++) await invoke('get_sidecar_info');"
      "const t = [];"
      "for (let i = 0; i < 2000; i++) {"
      "  const s = performance.now(); await invoke('get_sidecar_info');"
      "  t.push(performance.now() - s); }"
      "t.sort((a, b) => a - b);"
      "return [t[t.length >> 1], t[Math.floor(t.length * 0.9)], t[Math.floor(t.length * 0.99)]];");
  double median = 0, p90 = 0, p99 = 0;
  if (std::sscanf(out.c_str(), "[%lf,%lf,%lf]", &median, &p90, &p99) != 3) {
    std::printf("ipc_round_trip: measurement failed: %s\n", out.c_str());
    return 1;
  }
  std::printf("ipc_round_trip_ms get_sidecar_info n=2000 median=%.3f p90=%.3f p99=%.3f\n", median,
              p90, p99);
  return 0;
}
