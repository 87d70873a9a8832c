// Against the session's real Secret Service (see session_harness.sh).
#include "shell/src/lib/credential_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/src/lib/token.hpp"

namespace selvarin::shell {
namespace {

TEST(SecretServiceStore, RoundTripsTextsExactlyIncludingTheEmptyOne) {
  SecretServiceStore store;
  // The values include the empty string, tabs and newlines, a NUL inside (the length 10 keeps it),
  // and non-ASCII UTF-8, so each must come back byte for byte.
  for (const std::string& value :
       {std::string("sk-test-1"), std::string(""), std::string(" a\tb\n"),
        std::string("nul\0inside", 10), std::string("\u00fc\u20ac")}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(store.write("openai_api_key", value), std::nullopt);
    StoreRead read = store.read("openai_api_key");
    ASSERT_EQ(read.error, std::nullopt);
    EXPECT_EQ(read.value, value);
  }
  // Writing one entry leaves another entry absent.
  EXPECT_EQ(store.read("mt5_password").value, std::nullopt) << "entries are apart";
  ASSERT_EQ(store.remove("openai_api_key"), std::nullopt);
  EXPECT_EQ(store.read("openai_api_key").value, std::nullopt);
  // Removing an entry that is already gone reports no error.
  EXPECT_EQ(store.remove("openai_api_key"), std::nullopt) << "deleting a missing entry succeeds";
}

TEST(SecretServiceStore, TheTokenSurvivesIntoTheNextRun) {
  SecretServiceStore store;
  std::string first = bootstrap_token(store);
  // A second bootstrap finds the token the first one stored and returns it, and the store holds
  // that same value.
  EXPECT_EQ(bootstrap_token(store), first);
  EXPECT_EQ(store.read("sidecar_auth_token").value, first);
}

TEST(SecretServiceStore, WithoutASessionBusEveryCallSaysThereIsNoService) {
  // Checked in a child so this process's bus connection stays as it is.
  std::string cmd = "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY " +
                    std::string(::testing::internal::GetArgvs()[0]) +
                    " --gtest_filter=SecretServiceStoreNoBus.*";
  // Reruns this test binary with the session bus address and display removed, limited to the NoBus
  // suite. std::system returns 0 only if that child run passes.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(SecretServiceStoreNoBus, ReportsNoService) {
  // In the normal run the bus address is set, so this test skips; only the child started above,
  // which runs without it, performs the check.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "run by the test above";
  SecretServiceStore store;
  StoreRead read = store.read("openai_api_key");
  ASSERT_TRUE(read.error);
  EXPECT_TRUE(read.error->no_service) << read.error->message;
}

}  // namespace
}  // namespace selvarin::shell
