// The settings routes over real sockets: presence-tracked updates, custom
// strategies, the secrets intake and onboarding.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <tuple>

#include "engine/agent/models.hpp"
#include "engine/store/secrets_store.hpp"
#include "engine/strategies/catalogue.hpp"
#include "engine/tests/api/route_fixture.hpp"
#include "tests/fakes/openai/fake_openai.hpp"

namespace selvarin::api::testing {
namespace {

using SettingsTest = RouteTest;
using Strings = std::vector<std::string>;

// A custom strategy body with the id "mine", posted by two tests; in the failing-write test it
// puts a stored strategy in place for the DELETE case to remove.
const std::string kTrend = R"({"id":"mine","name":"Mine","description":"d","rules":"r"})";

TEST_F(SettingsTest, ReadShowsOnlyWhetherSecretsAreHeld) {
  // The key is set straight in shared state, not through the secrets route, so the read alone
  // decides what is shown of it.
  on_io([] { state.secrets.openai_api_key = "sk-secret"; });
  const Reply r = get("/settings");
  const Json body = r.json();
  // The reply holds exactly these three keys in this order, and because nothing else was changed
  // the settings object equals a default AppSettings.
  EXPECT_EQ(keys(body), (Strings{"settings", "has_openai_key", "has_mt5_password"}));
  EXPECT_EQ(body["settings"], AppSettings{}.to_json());
  EXPECT_EQ(body["has_openai_key"], true);
  EXPECT_EQ(body["has_mt5_password"], false);
  // The raw text is searched rather than the parsed fields, so the key may not appear anywhere in
  // the reply, under any name.
  EXPECT_EQ(r.body.find("sk-secret"), std::string::npos);
}

// The answer is kept as text between reads; whatever changes the settings or
// the held secrets, through a route or straight in memory, the next read
// tells the new state.
TEST_F(SettingsTest, TheKeptAnswerFollowsEveryChange) {
  // Each call goes through the route again and parses a new reply, so every check sees what the
  // server answers at that moment.
  const auto read = [this] { return get("/settings").json(); };
  EXPECT_EQ(read()["settings"]["allowed_symbols"], Json::array());
  ASSERT_EQ(put("/settings", R"({"allowed_symbols":["XAUUSD"]})").status, 200u);
  EXPECT_EQ(read()["settings"]["allowed_symbols"], Json::array({"XAUUSD"}));
  ASSERT_EQ(put("/settings/secrets", R"({"mt5_password":"pw"})").status, 200u);
  EXPECT_EQ(read()["has_mt5_password"], true);
  // These changes are made in memory, outside any route; the next read must still show them, so an
  // answer kept from an earlier read cannot be served.
  on_io([] {
    state.settings.risk.max_lot = 0.25;
    state.secrets.openai_api_key = "sk-set-in-memory";
  });
  const Json body = read();
  EXPECT_EQ(body["settings"]["risk"]["max_lot"], 0.25);
  EXPECT_EQ(body["has_openai_key"], true);
  // Clearing the key to an empty string is enough to turn has_openai_key false: an empty key
  // counts as not held.
  on_io([] { state.secrets.openai_api_key.clear(); });
  EXPECT_EQ(read()["has_openai_key"], false);
}

TEST_F(SettingsTest, UpdateMergesGivenFieldsOnly) {
  // Stored values are set first so the test can tell a merge, which keeps them, from a
  // replacement, which drops them.
  on_io([] {
    state.settings.risk.max_open_positions = 9;
    state.settings.allowed_symbols = {"EURUSD"};
    // A stored strategy "old", used by the case showing that an active id is checked against the
    // body's own custom_strategies and not against the stored list.
    state.settings.custom_strategies = {{"old", "Old", "d", "r", false}};
  });
  // The status picks which other field is checked: detail for 400, loc for 422, and check only for
  // 200.
  struct Case {
    std::string body;
    unsigned status;
    std::string detail;  // for 400
    Json loc;            // first error's loc, for 422
    std::function<void(const AppSettings&)> check;
  };
  // The cases run in order against the same server, so each success changes what the later ones
  // start from; for instance, the custom_strategies case replaces the stored "old" with "mine".
  const Case cases[] = {
      {R"({"approval_mode":null})", 400, "approval_mode must be autonomous or confirm", {}, {}},
      {R"({"approval_mode":"auto"})", 400, "approval_mode must be autonomous or confirm", {}, {}},
      {R"({"approval_mode":3})", 422, "", Json::array({"body", "approval_mode"}), {}},
      {R"({"active_strategy_id":"nope"})", 400, "Unknown strategy id", {}, {}},
      // The body's own strategies are looked in, not the stored ones.
      {R"({"active_strategy_id":"old","custom_strategies":[]})",
       400,
       "Unknown strategy id",
       {},
       {}},
      // The merged settings are judged as a whole: nothing changes on failure.
      {R"({"onboarded":null,"allowed_symbols":["XAUUSD"]})",
       422,
       "",
       Json::array({"body", "onboarded"}),
       {}},
      {R"({"risk":{"max_lot":-1}})", 422, "", Json::array({"body", "risk", "max_lot"}), {}},
      {R"({"custom_strategies":[{"id":"x"}]})",
       422,
       "",
       Json::array({"body", "custom_strategies", 0, "name"}),
       {}},
      {R"({"approval_mode":"autonomous","risk":{"max_lot":2}})",
       200,
       "",
       {},
       [](const AppSettings& s) {
         EXPECT_EQ(s.approval_mode, ApprovalMode::autonomous);
         RiskLimits expected;
         // risk is taken as a whole object: max_open_positions goes back to its default instead of
         // keeping the stored 9.
         expected.max_lot = 2;  // the rest back to their defaults, not the stored 9
         EXPECT_EQ(s.risk, expected);
         // allowed_symbols is absent from the body, so the stored EURUSD is kept.
         EXPECT_EQ(s.allowed_symbols, Strings{"EURUSD"});
       }},
      {R"({"custom_strategies":[{"id":"mine","name":"Mine","description":"d","rules":"r"}],)"
       R"("active_strategy_id":"mine"})",
       200,
       "",
       {},
       [](const AppSettings& s) {
         EXPECT_EQ(s.active_strategy_id, "mine");
         // Only one strategy remains because the given list replaced the stored one; it was not
         // appended to it.
         ASSERT_EQ(s.custom_strategies.size(), 1u);
       }},
      {R"({"active_strategy_id":null,"mt5_login":null})",
       200,
       "",
       {},
       [](const AppSettings& s) {
         // null clears these optional fields, while null for approval_mode is refused with 400; in
         // the next case an empty string is kept as given, not cleared.
         EXPECT_EQ(s.active_strategy_id, std::nullopt);
         EXPECT_EQ(s.mt5_login, std::nullopt);
       }},
      {R"({"active_strategy_id":""})",
       200,
       "",
       {},
       [](const AppSettings& s) { EXPECT_EQ(s.active_strategy_id, ""); }},
      {R"({"openai_model":"GPT_4o_Mini"})",
       200,
       "",
       {},
       [](const AppSettings& s) { EXPECT_EQ(s.openai_model, "gpt-4o-mini"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A snapshot taken before each request, so a refused update can be shown to leave the held
    // settings exactly as they were.
    const AppSettings before = on_io([] { return state.settings; });
    const Reply r = put("/settings", c.body);
    // ASSERT ends the whole test on a wrong status, because the later checks would only report
    // failures that follow from it.
    ASSERT_EQ(r.status, c.status) << r.body;
    const Json body = r.json();
    const AppSettings after = on_io([] { return state.settings; });
    if (c.status == 400) {
      EXPECT_EQ(body["detail"], c.detail);
    }
    if (c.status == 422) {
      EXPECT_EQ(body["detail"][0]["loc"], c.loc) << r.body;
    }
    // Every refusal, whether 400 or 422, must leave the held settings equal to the snapshot;
    // continue then skips the checks that only apply to a success.
    if (c.status != 200) {
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_EQ(keys(body), (Strings{"ok", "settings"}));
    EXPECT_EQ(body["settings"], after.to_json());
    // A success is stored as well as held: the database gives back the same settings the reply and
    // memory show.
    EXPECT_EQ(on_io([] { return state.db->load_settings(); }), after);
    // check is set only for the 200 cases; calling an empty std::function throws
    // std::bad_function_call, so any new 200 case needs one.
    c.check(after);
  }
  // None of these updates may add an event to the count the fixture keeps.
  EXPECT_EQ(event_count(), 0u);
}

TEST_F(SettingsTest, CustomStrategiesAreDerivedReplacedAtTheEndAndDeleted) {
  Json r = post("/settings/strategies",
                R"({"name":"Trend Rider 2!","description":"  rides  ","rules":" r "})")
               .json();
  EXPECT_EQ(keys(r), (Strings{"ok", "strategy", "settings"}));
  // The id is derived from the name: "Trend Rider 2!" is lowercased, its spaces become underscores
  // and the "!" is dropped, giving "trend_rider_2"; the description and rules lose their outer
  // spaces.
  EXPECT_EQ(r["strategy"].dump(),
            R"({"id":"trend_rider_2","name":"Trend Rider 2!","description":"rides",)"
            R"("rules":"r","builtin":false})");
  // An empty id and a name made only of punctuation leave nothing to derive an id from, so the
  // fallback form is used.
  const Json punct = post("/settings/strategies", R"({"id":"","name":"?!","description":"",)"
                                                  R"("rules":""})")
                         .json();
  const std::string made = punct["strategy"]["id"];
  EXPECT_EQ(made.substr(0, 7), "custom_") << made;
  // The fallback is "custom_" (7 characters) followed by 8 lowercase hex digits, 15 characters in
  // all.
  EXPECT_EQ(made.size(), 15u) << made;
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef", 7), std::string::npos) << made;
  // The same id again: one strategy, the later one, now last.
  r = post("/settings/strategies", R"({"id":"trend_rider_2","name":"B","description":"",)"
                                   R"("rules":""})")
          .json();
  // Two entries: the punctuation-named strategy first, then the re-posted trend_rider_2, which
  // moved to the end and now carries name B.
  const Json& list = r["settings"]["custom_strategies"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["id"], "trend_rider_2");
  EXPECT_EQ(list[1]["name"], "B");
  // A body missing description and rules fails validation with 422.
  EXPECT_EQ(post("/settings/strategies", R"({"name":"x"})").status, 422u);

  // The strategy about to be deleted is made active, to show that deleting it clears the active
  // id.
  on_io([] { state.settings.active_strategy_id = "trend_rider_2"; });
  const Reply del = call(bhttp::verb::delete_, "/settings/strategies/trend_rider_2");
  ASSERT_EQ(del.status, 200u);
  EXPECT_EQ(keys(del.json()), (Strings{"ok", "settings"}));
  // The active id becomes null instead of being left pointing at a strategy that no longer exists.
  EXPECT_EQ(del.json()["settings"]["active_strategy_id"], nullptr);
  EXPECT_EQ(del.json()["settings"]["custom_strategies"].size(), 1u);
  // A second delete finds nothing and returns 404 with this exact body.
  const Reply again = call(bhttp::verb::delete_, "/settings/strategies/trend_rider_2");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, R"({"detail":"Custom strategy not found"})");
  // The deletion is stored as well as held: the database keeps the one remaining strategy.
  EXPECT_EQ(on_io([] { return state.db->load_settings().custom_strategies.size(); }), 1u);
}

TEST_F(SettingsTest, StrategyListAndLookupIncludeTheBuiltInOnes) {
  const std::string builtin = strategies::BUILTIN_STRATEGIES[0].id;
  Json r = get("/settings/strategies").json();
  EXPECT_EQ(keys(r), (Strings{"ok", "active_strategy_id", "strategies"}));
  EXPECT_EQ(r["active_strategy_id"], nullptr);
  // With no custom strategies stored, the list holds six entries, starting with the first built-in
  // one.
  ASSERT_EQ(r["strategies"].size(), 6u);
  EXPECT_EQ(r["strategies"][0]["id"], builtin);
  EXPECT_EQ(r["strategies"][0]["builtin"], true);

  // A built-in id is known to the update; a custom one of that id replaces it.
  ASSERT_EQ(put("/settings", Json{{"active_strategy_id", builtin}}.dump()).status, 200u);
  // A custom strategy with a built-in id takes that built-in's place at index 0; kTrend is new and
  // is appended last, giving 6 + 1 = 7 entries.
  post("/settings/strategies",
       Json{{"id", builtin}, {"name", "Mine"}, {"description", ""}, {"rules", ""}}.dump());
  post("/settings/strategies", kTrend);
  r = get("/settings/strategies").json();
  // The active id set to the built-in one survives being overridden by the custom strategy of the
  // same id.
  EXPECT_EQ(r["active_strategy_id"], builtin);
  ASSERT_EQ(r["strategies"].size(), 7u);
  EXPECT_EQ(r["strategies"][0]["name"], "Mine");
  EXPECT_EQ(r["strategies"][0]["builtin"], false);
  EXPECT_EQ(r["strategies"][6]["id"], "mine");
  // Deleting the custom one brings the built-in one back; the built-in one
  // itself cannot be deleted.
  EXPECT_EQ(call(bhttp::verb::delete_, "/settings/strategies/" + builtin).status, 200u);
  EXPECT_EQ(get("/settings/strategies").json()["strategies"][0]["builtin"], true);
  // Once the override is gone only the built-in remains, and deleting a built-in returns 404.
  EXPECT_EQ(call(bhttp::verb::delete_, "/settings/strategies/" + builtin).status, 404u);
}

TEST_F(SettingsTest, ModelListUsesTheHeldKey) {
  // The fake API runs on the server's own executor and is started and stopped through on_io.
  fakes::openai::FakeOpenAI fake{server_.io().get_executor()};
  on_io([&] { fake.start(); });
  ::setenv("OPENAI_BASE_URL", fake.base_url().c_str(), 1);
  const char* env_key = std::getenv("OPENAI_API_KEY");
  // The environment key is saved and unset so that only the key held in state can reach the
  // request; it is restored at the end.
  const std::string saved = env_key ? env_key : "";
  ::unsetenv("OPENAI_API_KEY");

  // With no key held and none in the environment, the route answers with the fallback list and the
  // no-key error instead of calling the API.
  const Json fallback = get("/settings/models").json();
  EXPECT_EQ(fallback["source"], "fallback");
  EXPECT_EQ(fallback["error"], agent::NO_KEY_ERROR);

  on_io([&] {
    state.secrets.openai_api_key = "sk-held";
    fake.set_models(Json::parse(R"([{"id":"gpt-4.1","owned_by":"openai"}])"));
  });
  const Json listed = get("/settings/models").json();
  EXPECT_EQ(listed["source"], "openai") << listed.dump();
  const auto sent = on_io([&] { return fake.requests_to("/v1/models"); });
  ASSERT_EQ(sent.size(), 1u);
  // Exactly one models request was sent, and its bearer token is the key held in memory.
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-held");

  on_io([&] { fake.stop(); });
  ::unsetenv("OPENAI_BASE_URL");
  // The key is restored only if it was non-empty, so an originally empty value is left unset.
  if (!saved.empty()) ::setenv("OPENAI_API_KEY", saved.c_str(), 1);
}

// Python's cryptography reads the secrets file the route wrote.
std::string decrypt_with_python(const fs::path& dir) {
  // The directory is passed to the Python command as argv[1], inside single quotes; the Fernet key
  // in .secrets.key decrypts secrets.enc and the plaintext is printed, with stderr merged in so
  // any Python error appears in the failure message.
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys; from cryptography.fernet import Fernet; "
      "d = sys.argv[1]; "
      "print(Fernet(open(d + '/.secrets.key','rb').read()).decrypt("
      "open(d + '/secrets.enc','rb').read()).decode())\" '" +
      dir.string() + "' 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  // The command must exit with status 0; a failed popen gives -1, which fails the check.
  EXPECT_EQ(p ? ::pclose(p) : -1, 0) << out;
  // print adds a trailing newline, which the caller's expected text includes.
  return out;
}

TEST_F(SettingsTest, SecretsAreTakenTrimmedNeverClearedAndWrittenToTheFile) {
  const char* env_before = std::getenv("OPENAI_API_KEY");
  // "<unset>" stands for an absent variable, so the later comparison can tell an unset variable
  // from one set to an empty string.
  const std::string env_text = env_before ? env_before : "<unset>";
  struct Case {
    std::string body;
    unsigned status;
    std::string key, password;  // held afterwards
  };
  // Applied in order to the same state: the key is trimmed ("  sk-1 \n" becomes "sk-1") but the
  // password keeps its spaces; a blank key, a null password and an empty body leave the held
  // values alone, and a 422 changes nothing.
  const Case cases[] = {
      {R"({"openai_api_key":"  sk-1 \n","mt5_password":" p w "})", 200, "sk-1", " p w "},
      {R"({"openai_api_key":"   ","mt5_password":null})", 200, "sk-1", " p w "},
      {R"({})", 200, "sk-1", " p w "},
      {R"({"openai_api_key":"sk-2"})", 200, "sk-2", " p w "},
      {R"({"openai_api_key":["sk-3"],"mt5_password":7})", 422, "sk-2", " p w "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = put("/settings/secrets", c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    // No reply, success or 422, contains any text beginning with "sk-".
    EXPECT_EQ(r.body.find("sk-"), std::string::npos);
    if (c.status == 200) {
      // Every accepted write reports both secrets as held, even when it changed neither of them.
      EXPECT_EQ(r.body, R"({"ok":true,"has_openai_key":true,"has_mt5_password":true})");
    }
    on_io([&] {
      EXPECT_EQ(state.secrets.openai_api_key, c.key);
      EXPECT_EQ(state.secrets.mt5_password, c.password);
    });
  }
  // The file holds the last accepted values and a "v": 1 field; the blank, null and refused writes
  // left no trace in it.
  EXPECT_EQ(decrypt_with_python(dir_),
            R"({"openai_api_key": "sk-2", "mt5_password": " p w ", "v": 1})"
            "\n");
  const char* env_after = std::getenv("OPENAI_API_KEY");
  // Storing a key does not export it into the process environment.
  EXPECT_EQ(env_after ? env_after : "<unset>", env_text);

  // A file that cannot be written: 500 with a reason, the old file intact.
  const fs::path tmp = dir_ / "secrets.tmp";
  // A non-empty directory at secrets.tmp makes writing that path fail, which makes the route fail.
  fs::create_directories(tmp / "blocker");
  const Reply failed = put("/settings/secrets", R"({"openai_api_key":"sk-9"})");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_NE(failed.json()["detail"].get<std::string>().find("Could not write the secrets file"),
            std::string::npos);
  EXPECT_EQ(failed.body.find("sk-"), std::string::npos);
  // The file still holds sk-2, the value from before the failed write.
  EXPECT_EQ(load_persisted_secrets(dir_).openai_api_key, "sk-2");
  fs::remove_all(tmp);
}

TEST_F(SettingsTest, OnboardingReplacesTheSettingsAndConnects) {
  on_io([] {
    state.settings.custom_strategies = {{"old", "Old", "d", "r", false}};
    state.settings.active_strategy_id = "old";
    // These stored values are not in the wizard body; the checks after the successful onboarding
    // show them dropped, not kept.
    state.settings.loop_interval_seconds = 600;
  });
  // A complete wizard body; each refusal case overrides some of its top-level keys, and the
  // mixed-case model name is checked to come back in lower case.
  Json wizard = {{"openai_api_key", "sk-onboard"}, {"mt5_login", 7001},
                 {"mt5_password", "s3cret-pw"},    {"mt5_server", "Selvarin-Demo"},
                 {"allowed_symbols", {"EURUSD"}},  {"approval_mode", "autonomous"},
                 {"risk", {{"max_lot", 0.5}}},     {"live_trading_acknowledged", true},
                 {"openai_model", "GPT_4o_Mini"}};
  struct Refusal {
    Json changes;
    unsigned status;
    std::string detail;
  };
  const Refusal refusals[] = {
      {{{"approval_mode", "yolo"}}, 400, "approval_mode must be autonomous or confirm"},
      {{{"allowed_symbols", Json::array()}}, 400, "Select at least one market symbol"},
      {{{"live_trading_acknowledged", false}}, 400, "Live trading acknowledgement is required"},
      {{{"mt5_login", "seven"}}, 422, ""},
      {{{"risk", {{"max_open_positions", -1}}}}, 422, ""},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.changes.dump());
    Json body = wizard;
    // update replaces whole top-level values, so the risk object here contains only the field
    // being tested.
    body.update(c.changes);
    const Reply r = post("/settings/onboarding", body.dump());
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.json()["detail"], c.detail);
    }
    // Neither the key nor the password comes back, not even in a 422.
    EXPECT_EQ(r.body.find("sk-onboard"), std::string::npos);
    EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
    // No refused onboarding may mark the settings as onboarded.
    EXPECT_EQ(on_io([] { return state.settings.onboarded; }), false);
  }
  Json missing = wizard;
  missing.erase("openai_api_key");
  const Reply m = post("/settings/onboarding", missing.dump());
  EXPECT_EQ(m.status, 422u);
  // A missing key is a 422 whose first error points at body.openai_api_key, and even then the
  // password is not echoed.
  EXPECT_EQ(m.json()["detail"][0]["loc"], Json::array({"body", "openai_api_key"}));
  EXPECT_EQ(m.body.find("s3cret"), std::string::npos);

  const Reply r = post("/settings/onboarding", wizard.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  const Json body = r.json();
  EXPECT_EQ(keys(body), (Strings{"ok", "connect", "settings"}));
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["connect"]["ok"], true);
  EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
  const AppSettings s = on_io([] { return state.settings; });
  EXPECT_TRUE(s.onboarded);
  EXPECT_EQ(s.approval_mode, ApprovalMode::autonomous);
  EXPECT_EQ(s.mt5_login, 7001);
  EXPECT_EQ(s.openai_model, "gpt-4o-mini");
  EXPECT_EQ(s.risk.max_lot, 0.5);
  // The wizard gave risk only max_lot, so the other risk fields take their defaults;
  // max_open_positions comes back as 5.
  EXPECT_EQ(s.risk.max_open_positions, 5);
  EXPECT_TRUE(s.custom_strategies.empty());
  EXPECT_EQ(s.active_strategy_id, std::nullopt);
  // The interval goes from the stored 600 back to 180, and the custom strategies and active id are
  // cleared: onboarding replaces the settings instead of merging into them.
  EXPECT_EQ(s.loop_interval_seconds, 180);
  EXPECT_EQ(on_io([] { return state.db->load_settings(); }), s);
  EXPECT_EQ(load_persisted_secrets(dir_).openai_api_key, "sk-onboard");
  // A successful onboarding leaves the terminal connected, as /health reports.
  EXPECT_EQ(get("/health").json()["mt5_connected"], true);

  // Onboarding again with another password for that account: saved, not connected.
  wizard["mt5_password"] = "another";
  // The reply's ok follows the connect result: both are false, yet the new password is saved and
  // held.
  const Json failed = post("/settings/onboarding", wizard.dump()).json();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["connect"]["ok"], false);
  EXPECT_EQ(on_io([] { return state.secrets.mt5_password; }), "another");
  // Onboarding, successful or not, adds no counted event.
  EXPECT_EQ(event_count(), 0u);
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the file as raw bytes; a missing or unreadable file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A disk that refuses writes (the database, or the secrets file): every write
// answers its failure and changes nothing, in memory or on disk, so a later
// unrelated save cannot store what was refused.
TEST_F(SettingsTest, AWriteThatCannotBeStoredChangesNothing) {
  // A held key, password and custom strategy are set up first, so each failing case has held
  // values it could wrongly change.
  ASSERT_EQ(
      put("/settings/secrets", R"({"openai_api_key":"sk-held","mt5_password":"pw-held"})").status,
      200u);
  ASSERT_EQ(post("/settings/strategies", kTrend).status, 200u);
  const Json wizard = {{"openai_api_key", "sk-onboard"}, {"mt5_login", 7001},
                       {"mt5_password", "pw-onboard"},   {"mt5_server", "Selvarin-Demo"},
                       {"allowed_symbols", {"EURUSD"}},  {"live_trading_acknowledged", true}};
  enum class Fails { database, secrets_file };
  struct Case {
    bhttp::verb method;
    std::string target, body;
    Fails fails;
    std::string detail;  // how the answer's detail begins
  };
  // Each case is run once with the database refusing writes or once with the secrets file blocked,
  // never with both.
  const Case cases[] = {
      {bhttp::verb::put, "/settings", R"({"risk":{"max_lot":0.5},"allowed_symbols":["XAUUSD"]})",
       Fails::database, "Could not save the settings: "},
      {bhttp::verb::post, "/settings/strategies",
       R"({"id":"new","name":"N","description":"d","rules":"r"})", Fails::database,
       "Could not save the settings: "},
      {bhttp::verb::delete_, "/settings/strategies/mine", "", Fails::database,
       "Could not save the settings: "},
      {bhttp::verb::put, "/settings/secrets", R"({"mt5_password":"pw-new"})", Fails::secrets_file,
       "Could not write the secrets file: "},
      // The secrets file is written first, and put back when the settings fail.
      {bhttp::verb::post, "/settings/onboarding", wizard.dump(), Fails::database,
       "Could not save the settings: "},
      {bhttp::verb::post, "/settings/onboarding", wizard.dump(), Fails::secrets_file,
       "Could not write the secrets file: "},
  };
  const fs::path secrets_file = dir_ / "secrets.enc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const std::string read_before = get("/settings").body;
    // Snapshots of the held settings, the held secrets and the stored settings; with the read text
    // and the file bytes, these are what each failure must leave unchanged.
    const auto [held_before, secrets_before, stored_before] = on_io(
        [] { return std::make_tuple(state.settings, state.secrets, state.db->load_settings()); });
    const std::string file_before = file_text(secrets_file);

    if (c.fails == Fails::database) {
      on_io([] { state.db->execute("PRAGMA query_only = 1"); });
    } else {
      fs::create_directories(dir_ / "secrets.tmp" / "blocker");
    }
    const Reply r = call(c.method, c.target, c.body);
    // Both blocks are undone after every call whichever one was set, so no case carries a block
    // into the next one.
    on_io([] { state.db->execute("PRAGMA query_only = 0"); });
    fs::remove_all(dir_ / "secrets.tmp");

    EXPECT_EQ(r.status, 500u) << r.body;
    EXPECT_TRUE(r.json()["detail"].get<std::string>().starts_with(c.detail)) << r.body;
    EXPECT_EQ(r.body.find("pw-"), std::string::npos);
    // The kept read answer must be byte-for-byte the same, so a refused write cannot have changed
    // what the next read shows.
    EXPECT_EQ(get("/settings").body, read_before);
    // Named again for the lambda: clang before 16, which clang-tidy parses with,
    // cannot capture a structured binding.
    on_io([&held = held_before, &secrets = secrets_before, &stored = stored_before] {
      EXPECT_EQ(state.settings, held);
      EXPECT_EQ(state.secrets, secrets);
      EXPECT_EQ(state.db->load_settings(), stored);
    });
    EXPECT_EQ(file_text(secrets_file), file_before);
    // No .undo copy of the secrets file may be left behind after the restore.
    EXPECT_FALSE(fs::exists(dir_ / "secrets.enc.undo"));
  }

  // The next save of something else stores what was held, not what was refused.
  ASSERT_EQ(put("/settings", R"({"openai_model":"gpt-4o"})").status, 200u);
  const AppSettings stored = on_io([] { return state.db->load_settings(); });
  // The refused max_lot of 0.5 and the refused XAUUSD were never stored, so this unrelated save
  // writes the default 1.0 and an empty symbol list.
  EXPECT_EQ(stored.risk.max_lot, 1.0);
  EXPECT_TRUE(stored.allowed_symbols.empty());
  EXPECT_EQ(stored.custom_strategies.size(), 1u);
  // The file equals the held secrets with auth_token cleared, because that token is not written to
  // the file.
  EXPECT_EQ(load_persisted_secrets(dir_), (on_io([] {
              RuntimeSecrets held = state.secrets;
              held.auth_token.clear();
              return held;
            })));
}

// Secrets that could not be read at start-up are told by /health until the
// user stores them anew.
TEST_F(SettingsTest, HealthTellsOfUnreadableStoredSecretsUntilTheyAreStoredAgain) {
  // The field is left out of /health entirely while the flag is false.
  EXPECT_FALSE(get("/health").json().contains("secrets_unreadable"));
  on_io([] { state.secrets_unreadable = true; });
  EXPECT_EQ(get("/health").json()["secrets_unreadable"], true);
  fs::create_directories(dir_ / "secrets.tmp" / "blocker");
  EXPECT_EQ(put("/settings/secrets", R"({"openai_api_key":"sk-1"})").status, 500u);
  // A write that fails leaves the flag set.
  EXPECT_EQ(get("/health").json()["secrets_unreadable"], true);
  fs::remove_all(dir_ / "secrets.tmp");
  EXPECT_EQ(put("/settings/secrets", R"({"openai_api_key":"sk-1"})").status, 200u);
  // Only a successful store clears the flag, and the field then disappears from /health again.
  EXPECT_FALSE(get("/health").json().contains("secrets_unreadable"));
}

}  // namespace
}  // namespace selvarin::api::testing
