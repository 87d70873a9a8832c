// The test fixture around `RouteHarness`: the engine's application on a
// loopback port with the state start-up would give it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/tests/api/route_harness.hpp"

namespace selvarin::api::testing {

// The keys of an object in their order.
inline std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

class RouteTest : public ::testing::Test, protected RouteHarness {
 protected:
  // Connects the simulated terminal with a demo login through the route.
  void connect_terminal(std::int64_t login = 5001, const std::string& password = "pw") {
    const Reply r =
        post("/mt5/connect",
             Json{{"login", login}, {"password", password}, {"server", "Selvarin-Demo"}}.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    ASSERT_TRUE(r.json()["ok"].get<bool>()) << r.body;
  }
};

}  // namespace selvarin::api::testing
