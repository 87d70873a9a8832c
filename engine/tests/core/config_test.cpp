/*
 * Exercises the environment-driven configuration. read_env_config turns a list of name/value pairs
 * into an EnvConfig with defaults and strict parsing. load_env adds the auth-token rule and
 * creates the data directory. ensure_data_dir builds the data tree and sets its permissions, and
 * process_environment reads the live process variables. Tests that touch the disk each make a
 * TempDir so whatever they create is removed afterwards, while tests that only read configuration
 * pass a fixed HOME so the expected data directory is known. Failures are checked through
 * ConfigError texts, either exactly or by the field name the message contains.
 */
#include "engine/core/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace selvarin {
namespace {

namespace fs = std::filesystem;

// Owns a uniquely named directory under the system temp path for one test. Two random_device draws
// in the name make clashes between concurrent runs unlikely, and the destructor removes the whole
// tree.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("selvarin-config-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload of remove_all reports failure through ec instead of throwing
    // filesystem_error out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns the message of the ConfigError that load_env raised, or an empty string when loading
// succeeded, so a test can compare the exact text. Any other exception type propagates and fails
// the test.
std::string error_of(const EnvVars& vars) {
  try {
    load_env(vars);
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "";
}

// The URL-safe alphabet the generated token may use: ASCII letters, digits, '-' and '_'.
bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// With no token given and auth required by default, load_env draws a new random token on every
// call, so two calls must differ. The second call also shows that loading over an already created
// data tree works.
TEST(AuthTokenRule, DrawsAFresh43CharacterUrlSafeTokenOnEachCall) {
  TempDir tmp;
  const EnvVars vars{{"SELVARIN_DATA_DIR", (tmp.path() / "data").string()}};
  const EnvConfig first = load_env(vars);
  const EnvConfig second = load_env(vars);
  for (const std::string& token : {first.auth_token, second.auth_token}) {
    // ASSERT rather than EXPECT, so a wrong length ends the test before every character of that
    // token is checked.
    ASSERT_EQ(token.size(), 43u);
    for (char c : token) EXPECT_TRUE(is_token_char(c)) << token;
  }
  EXPECT_NE(first.auth_token, second.auth_token);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "data" / "logs"));
}

// The production refusal must come before any directory creation, so a failed start leaves no data
// directory behind.
TEST(AuthTokenRule, ProductionWithoutTokenFailsBeforeAnyDirectoryIsMade) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  EXPECT_EQ(
      error_of({{"SELVARIN_DATA_DIR", data.string()}, {"SELVARIN_ENVIRONMENT", "production"}}),
      "SELVARIN_AUTH_TOKEN is required in production");
  EXPECT_FALSE(fs::exists(data));
}

// Only the exact lowercase text refuses a missing token; a case change, a trailing space or
// another name falls back to generating a token.
TEST(AuthTokenRule, OnlyTheExactWordProductionRefuses) {
  TempDir tmp;
  for (const char* environment : {"Production", "PRODUCTION", "production ", "staging"}) {
    SCOPED_TRACE(environment);
    const EnvConfig config = load_env(
        {{"SELVARIN_DATA_DIR", tmp.path().string()}, {"SELVARIN_ENVIRONMENT", environment}});
    EXPECT_EQ(config.auth_token.size(), 43u);
  }
}

// A given token is kept exactly, surrounding spaces included, whether auth is required or not and
// in any environment; 'no' counts as one of the accepted false words.
TEST(AuthTokenRule, AGivenTokenIsUsedUnchangedWhateverTheOtherSettings) {
  TempDir tmp;
  struct Row {
    const char* environment;
    const char* require_auth;
  };
  for (const Row& row : {Row{"production", "true"}, Row{"production", "false"},
                         Row{"development", "true"}, Row{"development", "no"}}) {
    SCOPED_TRACE(std::string(row.environment) + " " + row.require_auth);
    const EnvConfig config = load_env({{"SELVARIN_DATA_DIR", tmp.path().string()},
                                       {"SELVARIN_AUTH_TOKEN", " given token "},
                                       {"SELVARIN_ENVIRONMENT", row.environment},
                                       {"SELVARIN_REQUIRE_AUTH", row.require_auth}});
    EXPECT_EQ(config.auth_token, " given token ");
  }
}

// With SELVARIN_REQUIRE_AUTH false, even production starts without a token and none is generated.
// The nested path shows the data directory is created along with its parents and both
// subdirectories.
TEST(AuthTokenRule, NoAuthRequiredKeepsAnEmptyTokenEmptyAndStillMakesTheDataDir) {
  TempDir tmp;
  const fs::path data = tmp.path() / "nested" / "data";
  const EnvConfig config = load_env({{"SELVARIN_DATA_DIR", data.string()},
                                     {"SELVARIN_ENVIRONMENT", "production"},
                                     {"SELVARIN_REQUIRE_AUTH", "0"}});
  EXPECT_EQ(config.auth_token, "");
  EXPECT_FALSE(config.require_auth);
  EXPECT_TRUE(fs::is_directory(data / "logs"));
  EXPECT_TRUE(fs::is_directory(data / "run_states"));
}

// Variables the app does not know are ignored. data_dir defaults to .selvarin under HOME, e.g.
// /home/someone gives /home/someone/.selvarin.
TEST(ReadEnvConfig, DefaultsWithoutVariables) {
  const EnvConfig config = read_env_config({{"HOME", "/home/someone"}, {"PATH", "/usr/bin"}});
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.port, 8765);
  EXPECT_EQ(config.auth_token, "");
  EXPECT_TRUE(config.require_auth);
  EXPECT_EQ(config.data_dir, fs::path("/home/someone/.selvarin"));
  EXPECT_EQ(config.openai_api_key, "");
  EXPECT_EQ(config.mt5_password, "");
  EXPECT_EQ(config.log_level, "INFO");
  EXPECT_EQ(config.environment, "development");
  EXPECT_EQ(config.calendar_feed_origin, "");
}

// With no HOME at all the path must still be absolute and end in .selvarin; the parent depends on
// the machine running the test, so it is not compared.
TEST(ReadEnvConfig, WithoutHomeTheUsersPasswdEntryGivesTheDataDir) {
  const EnvConfig config = read_env_config({});
  EXPECT_EQ(config.data_dir.filename(), ".selvarin");
  EXPECT_TRUE(config.data_dir.is_absolute());
}

// Accepted words are compared without case but never trimmed, so ' true' and 'true ' fail, as do
// empty text and near misses like 'yess'. A refused value must raise ConfigError with require_auth
// in its message.
TEST(ReadEnvConfig, BooleansAcceptExactlyTheListedWordsInAnyCase) {
  struct Row {
    const char* text;
    std::optional<bool> expected;  // nullopt: refused
  };
  const Row rows[] = {
      {"1", true},
      {"true", true},
      {"TRUE", true},
      {"Yes", true},
      {"on", true},
      {"t", true},
      {"Y", true},
      {"0", false},
      {"false", false},
      {"No", false},
      {"OFF", false},
      {"f", false},
      {"n", false},
      {"", std::nullopt},
      {" true", std::nullopt},
      {"true ", std::nullopt},
      {"2", std::nullopt},
      {"enabled", std::nullopt},
      {"yess", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("'") + row.text + "'");
    const EnvVars vars{{"HOME", "/h"}, {"SELVARIN_REQUIRE_AUTH", row.text}};
    if (row.expected) {
      EXPECT_EQ(read_env_config(vars).require_auth, *row.expected);
    } else {
      try {
        read_env_config(vars);
        // Reached only if parsing did not throw; a different exception type escapes the catch and
        // fails the test instead.
        ADD_FAILURE() << "accepted";
      } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("require_auth"), std::string::npos) << e.what();
      }
    }
  }
}

// The port must be whole decimal text from 0 to 65535, and a leading '+' is allowed. A minus sign,
// a space, a fraction, letters, 65536 (one past the top) and a value too large for any integer all
// raise ConfigError naming port.
TEST(ReadEnvConfig, PortIsDecimalTextInTheRangeOfAPort) {
  struct Row {
    const char* text;
    std::optional<int> expected;
  };
  const Row rows[] = {{"9000", 9000},
                      {"0", 0},
                      {"65535", 65535},
                      {"+80", 80},
                      {"65536", std::nullopt},
                      {"-1", std::nullopt},
                      {"", std::nullopt},
                      {" 8765", std::nullopt},
                      {"87a", std::nullopt},
                      {"8765.0", std::nullopt},
                      {"99999999999999999999", std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("'") + row.text + "'");
    const EnvVars vars{{"HOME", "/h"}, {"SELVARIN_PORT", row.text}};
    if (row.expected) {
      EXPECT_EQ(read_env_config(vars).port, *row.expected);
    } else {
      try {
        read_env_config(vars);
        ADD_FAILURE() << "accepted";
      } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("port"), std::string::npos) << e.what();
      }
    }
  }
}

// Names match without case, so SELVARIN_PORT and selvarin_port set the same field and the later
// entry wins (9002). Unknown names, the bare prefix and a name with text before the prefix are
// ignored, not rejected. The log level is kept as written ('Warn').
TEST(ReadEnvConfig, NamesMatchWithoutCaseAndTheLaterDuplicateWins) {
  const EnvConfig config = read_env_config({{"HOME", "/h"},
                                            {"SELVARIN_PORT", "9001"},
                                            {"selvarin_port", "9002"},
                                            {"Selvarin_Host", "0.0.0.0"},
                                            {"SELVARIN_LOG_LEVEL", "debug"},
                                            {"SELVARIN_log_level", "Warn"},
                                            {"SELVARIN_UNKNOWN", "x"},
                                            {"SELVARIN_", "x"},
                                            {"XSELVARIN_PORT", "1"}});
  EXPECT_EQ(config.port, 9002);
  EXPECT_EQ(config.host, "0.0.0.0");
  EXPECT_EQ(config.log_level, "Warn");
}

// Strings are neither trimmed nor expanded: spaces stay in the key and password, and an empty
// environment stays empty instead of becoming development.
TEST(ReadEnvConfig, TextIsTakenAsItStands) {
  const EnvConfig config =
      read_env_config({{"HOME", "/h"},
                       {"SELVARIN_OPENAI_API_KEY", " sk-x "},
                       {"SELVARIN_MT5_PASSWORD", "p@ss word"},
                       {"SELVARIN_ENVIRONMENT", ""},
                       {"SELVARIN_DATA_DIR", "~/data"},
                       {"SELVARIN_CALENDAR_FEED_ORIGIN", "http://127.0.0.1:9"}});
  EXPECT_EQ(config.openai_api_key, " sk-x ");
  EXPECT_EQ(config.calendar_feed_origin, "http://127.0.0.1:9");
  EXPECT_EQ(config.mt5_password, "p@ss word");
  EXPECT_EQ(config.environment, "");
  EXPECT_EQ(config.data_dir, fs::path("~/data"));  // no home expansion
}

// An empty SELVARIN_DATA_DIR gives the path '.', not the HOME-based default.
TEST(ReadEnvConfig, AnEmptyDataDirIsTheCurrentDirectory) {
  EXPECT_EQ(read_env_config({{"HOME", "/h"}, {"SELVARIN_DATA_DIR", ""}}).data_dir, fs::path("."));
}

// ensure_data_dir returns the path it was given and creates missing parents plus logs and
// run_states. A second call on an existing tree neither fails nor truncates files already in it.
TEST(EnsureDataDir, CreatesTheSubdirectoriesAndLeavesAnExistingTreeAlone) {
  TempDir tmp;
  const fs::path data = tmp.path() / "a" / "b";
  EXPECT_EQ(ensure_data_dir(data), data);
  EXPECT_TRUE(fs::is_directory(data / "logs"));
  EXPECT_TRUE(fs::is_directory(data / "run_states"));
  { std::ofstream(data / "logs" / "sidecar.log") << "kept\n"; }
  EXPECT_EQ(ensure_data_dir(data), data);
  std::ifstream in(data / "logs" / "sidecar.log");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "kept");
}

// Masks with 07777 to keep the permission bits plus setuid, setgid and sticky, so the comparisons
// are exact. A failed stat is reported, and the zero-filled struct then yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(EnsureDataDir, DirectoriesAreOwnerOnlyAndAnEarlierTreeOfOursIsTightened) {
  TempDir tmp;
  // With the umask cleared, any mode narrower than 0755 must have been set by ensure_data_dir
  // itself.
  const mode_t old_umask = ::umask(0);
  const fs::path data = tmp.path() / "data";
  const fs::path dirs[] = {data, data / "logs", data / "run_states"};
  ensure_data_dir(data);
  for (const auto& d : dirs) EXPECT_EQ(mode_of(d), 0700u) << d;

  // As a version that followed the umask left them.
  for (const auto& d : dirs) fs::permissions(d, fs::perms(0755));
  ensure_data_dir(data);  // nothing of ours in it yet: the user's directory
  EXPECT_EQ(mode_of(data), 0755u);
  { std::ofstream(data / "selvarin.db") << ""; }
  ensure_data_dir(data);
  for (const auto& d : dirs) EXPECT_EQ(mode_of(d), 0700u) << d;
  ::umask(old_umask);
}

// A regular file at the data path makes directory creation throw filesystem_error, not
// ConfigError.
TEST(EnsureDataDir, FailsWhenAFileStandsInTheWay) {
  TempDir tmp;
  { std::ofstream(tmp.path() / "file") << "x"; }
  EXPECT_THROW(ensure_data_dir(tmp.path() / "file"), fs::filesystem_error);
}

// The value contains '=', so process_environment must split each entry at its first '=' for the
// value to come back whole.
TEST(ProcessEnvironment, ReadsTheRealEnvironment) {
  ::setenv("SELVARIN_TEST_PROBE", "a=b", 1);
  bool found = false;
  for (const auto& [name, value] : process_environment()) {
    if (name == "SELVARIN_TEST_PROBE") {
      found = true;
      EXPECT_EQ(value, "a=b");
    }
  }
  ::unsetenv("SELVARIN_TEST_PROBE");
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace selvarin
