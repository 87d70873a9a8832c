// A chat's conversation store: where it lives, the compacting wrapper when it
// can be made, the plain store and a warning when not.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "engine/team/conversation.hpp"
#include "platform/agents/compaction_session.hpp"
#include "platform/agents/sqlite_session.hpp"
#include "platform/async/run_until_done.hpp"
#include "platform/log/log.hpp"

namespace selvarin::team {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ChatStore : public ::testing::Test {
 protected:
  ChatStore() {
    char tmpl[] = "/tmp/selvarin-chatstore-XXXXXX";
    dir = ::mkdtemp(tmpl);
    agents::OpenAIConfig config;
    config.base_url = "http://127.0.0.1:9/v1";
    config.api_key = "sk-test";
    client = std::make_shared<agents::OpenAIClient>(io.get_executor(), config);
  }
  ~ChatStore() override {
    st.db.reset();
    fs::remove_all(dir);
  }

  boost::asio::io_context io;
  fs::path dir;
  AppState st;
  std::shared_ptr<agents::OpenAIClient> client;
};

TEST_F(ChatStore, LivesBesideTheDatabaseAndCompactsOnTheSettingsModel) {
  EXPECT_THROW(open_chat_store(st, "main", client), std::runtime_error);
  st.db = std::make_shared<Database>(dir / "selvarin.db");
  st.db->connect();

  std::vector<std::string> lines;
  log::set_stdout_capture([&](std::string_view line) { lines.emplace_back(line); });
  auto store = open_chat_store(st, "chat_0123456789ab", client);
  EXPECT_NE(std::dynamic_pointer_cast<agents::CompactionSession>(store), nullptr);
  EXPECT_EQ(store->session_id(), "chat_0123456789ab");
  async::run_until_done(io, store->add_items(std::vector<agents::Json>{
                                agents::Json{{"content", "hi"}, {"role", "user"}}}));
  EXPECT_TRUE(fs::exists(dir / "agent_sessions.db"));
  // Another store of the same chat reads what was written.
  EXPECT_EQ(async::run_until_done(io, open_chat_store(st, "chat_0123456789ab", client)->get_items())
                .size(),
            1u);
  EXPECT_TRUE(lines.empty());

  // A fine-tuned name the compaction cannot take: the plain store, and a warning.
  st.settings.openai_model = "ft:davinci-002:acme::x1";
  store = open_chat_store(st, "main", client);
  log::set_stdout_capture({});
  EXPECT_NE(std::dynamic_pointer_cast<agents::SqliteSession>(store), nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              HasSubstr(R"("event": "compaction_session_unavailable", "level": "warning")"));
  EXPECT_THAT(lines[0], HasSubstr(R"({"error": ")"));
}

}  // namespace
}  // namespace selvarin::team
