// A paused run's stored state (the text the approvals keep between a pause and
// its resume) and the token counts a model server reports. A text that is no
// run state is refused with InvalidRunState and nothing else; one that is read
// writes a text that reads back to the same text; counts from a peer of any
// size add up without overflow.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/agents/errors.hpp"
#include "platform/agents/run_state.hpp"
#include "platform/agents/usage.hpp"
#include "platform/pyfmt/json_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace selvarin::agents;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const RunState state = RunState::from_text(text);
    const std::string written = state.to_text();
    if (RunState::from_text(written).to_text() != written) std::abort();
  } catch (const InvalidRunState&) {
  }

  if (auto doc = selvarin::pyfmt::parse_json_bounded<Json>(text)) {
    const Json& usage = doc->is_object() && doc->contains("usage") ? (*doc)["usage"] : *doc;
    Usage sum = Usage::from_response_usage(usage);
    sum.add(Usage::from_json(usage));
    sum.add(sum);
    Usage::from_json(sum.to_json());
  }
  return 0;
}
