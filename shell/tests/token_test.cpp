/*
 * Checks token handling from the outside. new_uuid_v4 must give distinct lower-case version-4
 * texts. bootstrap_token must keep any stored text, store a fresh UUID when the entry is missing
 * or empty, and fall back to an unstored one when the store fails. AskOnceStore must stop
 * consulting its inner store after one failure flagged as a dismissed prompt, yet pass other
 * failures through; CountingStore counts the calls that get past it.
 */
#include "shell/src/lib/token.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "shell/tests/memory_store.hpp"

namespace selvarin::shell {
namespace {

// The 36-character text of a random version-4 UUID in lower case.
bool is_uuid_v4(std::string_view u) {
  // Each 'x' allows any lower-case hex digit and the 'y' only 8, 9, a or b; every other position
  // must equal the shape's own character, so the '4' and the hyphens are fixed.
  constexpr std::string_view shape = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  if (u.size() != shape.size()) return false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const std::string_view allowed = shape[i] == 'x'   ? "0123456789abcdef"
                                     : shape[i] == 'y' ? "89ab"
                                                       : shape.substr(i, 1);
    if (allowed.find(u[i]) == std::string_view::npos) return false;
  }
  return true;
}

TEST(Uuid, IsARandomVersion4InLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = new_uuid_v4();
    ASSERT_TRUE(is_uuid_v4(u)) << u;
    seen.insert(u);
  }
  // The set keeps 200 entries only if none of the 200 UUIDs repeated.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(TokenBootstrap, AStoredTextIsTheTokenWhateverItsForm) {
  MemoryStore store;
  // The surrounding spaces show that the stored text comes back as it is, neither trimmed nor
  // checked against the UUID shape.
  store.entries["sidecar_auth_token"] = " not a uuid ";
  EXPECT_EQ(bootstrap_token(store), " not a uuid ");
}

TEST(TokenBootstrap, AMissingOrEmptyEntryGetsANewStoredUuid) {
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty);
    MemoryStore store;
    if (empty) store.entries["sidecar_auth_token"] = "";
    std::string token = bootstrap_token(store);
    EXPECT_TRUE(is_uuid_v4(token));
    EXPECT_EQ(store.entries["sidecar_auth_token"], token);
    // The second call must read the stored text back rather than make another UUID.
    EXPECT_EQ(bootstrap_token(store), token) << "the next run finds it";
  }
}

TEST(TokenBootstrap, ARefusedWriteOrAFailedReadGivesATokenForThisRunOnly) {
  MemoryStore refusing;
  refusing.write_error = StoreError{"refused", false};
  std::string first = bootstrap_token(refusing);
  EXPECT_TRUE(is_uuid_v4(first));
  // Two calls giving different tokens, with nothing in the entries, shows the first token was
  // never kept.
  EXPECT_NE(bootstrap_token(refusing), first) << "the next run makes a new one";
  EXPECT_TRUE(refusing.entries.empty());

  MemoryStore failing;
  failing.read_error = StoreError{"locked", false};
  EXPECT_TRUE(is_uuid_v4(bootstrap_token(failing)));
  EXPECT_TRUE(failing.entries.empty()) << "nothing is written after a read error";
}

// Counts what reaches the store behind AskOnceStore.
struct CountingStore : MemoryStore {
  int calls = 0;
  StoreRead read(std::string_view entry) override {
    ++calls;
    return MemoryStore::read(entry);
  }
  std::optional<StoreError> write(std::string_view entry, std::string_view value) override {
    ++calls;
    return MemoryStore::write(entry, value);
  }
  std::optional<StoreError> remove(std::string_view entry) override {
    ++calls;
    return MemoryStore::remove(entry);
  }
};

TEST(AskOnceStore, AfterOneDismissedPromptTheStoreIsNotAskedAgainThisRun) {
  auto inner = std::make_unique<CountingStore>();
  CountingStore& counted = *inner;
  // This failure sets the third flag, which marks it as the dismissed-prompt case; the failure in
  // the next test leaves it unset.
  counted.write_error = StoreError{"the credential store refused the write", false, true};
  AskOnceStore store(std::move(inner));
  // The keyring was never set up: reading finds nothing, writing asks the user.
  std::string token = bootstrap_token(store);
  EXPECT_TRUE(is_uuid_v4(token));
  // Two calls reached the inner store: the read that found nothing and the refused write.
  EXPECT_EQ(counted.calls, 2);
  EXPECT_TRUE(counted.entries.empty());
  // From here on every call answers as if there were no credential service.
  for (int i = 0; i < 3; ++i) {
    // The calls from here on go to AskOnceStore only; the count still being 2 afterwards shows
    // that none of them reached the inner store.
    auto written = store.write("openai_api_key", "sk-1");
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->no_service);
    StoreRead read = store.read("mt5_password");
    ASSERT_TRUE(read.error);
    EXPECT_TRUE(read.error->no_service);
    // remove gives an optional error, so true here means it failed.
    EXPECT_TRUE(store.remove("openai_api_key"));
  }
  EXPECT_NE(bootstrap_token(store), token) << "a token for this run only";
  EXPECT_EQ(counted.calls, 2);
}

TEST(AskOnceStore, OtherFailuresKeepAsking) {
  auto inner = std::make_unique<CountingStore>();
  CountingStore& counted = *inner;
  // With only two fields the flag stays unset, so AskOnceStore keeps passing writes through.
  counted.write_error = StoreError{"Cannot create an item in a locked collection", false};
  AskOnceStore store(std::move(inner));
  EXPECT_EQ(store.write("openai_api_key", "a")->message,
            "Cannot create an item in a locked collection");
  counted.write_error.reset();
  // Once the inner error is cleared, the next write goes through and lands in the inner store.
  EXPECT_EQ(store.write("openai_api_key", "b"), std::nullopt);
  EXPECT_EQ(counted.entries["openai_api_key"], "b");
}

}  // namespace
}  // namespace selvarin::shell
