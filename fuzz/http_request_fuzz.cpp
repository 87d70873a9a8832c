// Raw bytes from a local client on one connection, through the engine's whole
// app: the HTTP parser, keep-alive, the host and token checks, cross-origin
// headers, routing, request models and every handler, with the state start-up
// gives it (see app_world.hpp).
#include <cstdint>
#include <string>

#include "fuzz/app_world.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  selvarin::fuzzing::app_world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  selvarin::fuzzing::app_world().serve(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
