// A settings body as PUT /settings receives it, through the engine's whole app
// (see app_world.hpp): the request model, the merge over the held settings,
// their validation and the stored document. Whatever the route kept, the text
// it stored reads back to the same record, and writes out to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/core/settings.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "fuzz/app_world.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  selvarin::fuzzing::app_world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace selvarin;
  auto& world = fuzzing::app_world();
  state.settings = AppSettings{};
  state.db->save_settings(state.settings);
  const std::string body(reinterpret_cast<const char*>(data), size);
  world.serve("PUT /settings HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Selvarin-Token: " +
              std::string(fuzzing::APP_TOKEN) +
              "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  const AppSettings stored = state.db->load_settings();
  if (!(stored == state.settings)) std::abort();
  if (dump_settings(stored) != dump_settings(state.settings)) std::abort();
  return 0;
}
