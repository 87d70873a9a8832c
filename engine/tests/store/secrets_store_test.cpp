/*
 * Tests the encrypted secrets store: Fernet tokens checked against published vector files, files
 * exchanged with Python's cryptography package, file modes and replacement by rename, how odd
 * plaintexts load, lost or unusable keys, moving a legacy plain file, the undo helper, and the
 * environment setter. The SecretsTest fixture gives each test its own scratch directory under a
 * 022 umask and captures every structured log line. Tests save or load through the store, then
 * inspect the directory's bytes, modes and inodes and the "event" fields of the captured lines.
 */
#include "engine/store/secrets_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/logging_setup.hpp"
#include "platform/log/log.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The directory holds generate.json, verify.json and invalid.json, each a JSON array of case
// objects read by the first test.
const fs::path kVectors = "/usr/lib/python3/dist-packages/cryptography_vectors/fernet";

// Reads the whole file in binary mode, so bytes such as a trailing newline or 0xff reach the
// comparison unchanged.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates before writing, so the file holds exactly `bytes` afterwards.
void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Uses lstat, so a symlink's own mode is reported rather than its target's; the mask drops the
// file-type bits, turning 0100600 into 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A changed inode after a save shows the file was renamed into place rather than rewritten in the
// same file.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Turns a vector's ISO timestamp into the whole seconds since the epoch that the *_at_time calls
// take.
std::int64_t unix_seconds(const std::string& iso) {
  auto t = pyfmt::parse_isoformat(iso);
  EXPECT_TRUE(t) << iso;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

// The data directory is one level below the scratch directory and does not exist
// yet, so each test also shows who creates it. Structured log lines are captured.
class SecretsTest : public ::testing::Test {
 protected:
  // Two random_device draws name the scratch directory, so runs in parallel do not share one.
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() /
            ("selvarin-secrets-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(root_);
    data_ = root_ / "data";
    // With 022 a newly created file would be 0644, so any 0600 seen later comes from the store,
    // not the environment.
    old_umask_ = ::umask(022);  // the usual umask: a plain create would give 0644
    // Every line the logger sends to stdout lands in lines_, in order; tests clear it to look at
    // one step alone.
    log::set_stdout_capture([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // Capture is switched off first so nothing logged during cleanup reaches a finished fixture.
  void TearDown() override {
    log::set_stdout_capture({});
    ::umask(old_umask_);
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    // Each captured line must be JSON (parse throws otherwise); a line without an "event" member
    // yields an empty string.
    for (const auto& l : lines_) out.push_back(Json::parse(l).value("event", ""));
    return out;
  }

  // Runs /usr/bin/python3 on `script`; returns its standard output, failing the
  // test when it exits non-zero.
  std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
    fs::path py = root_ / "check.py";
    spit(py, script);
    std::string cmd = "/usr/bin/python3 '" + py.string() + "'";
    // Each argument is wrapped in single quotes for the shell, so an argument must not itself
    // contain a single quote.
    for (const auto& a : args) cmd += " '" + a + "'";
    // Standard error is merged in, so a Python traceback appears in the failure message.
    cmd += " 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    // pclose gives the wait status, which is zero only when the script exited with code 0.
    int rc = p ? ::pclose(p) : -1;
    EXPECT_EQ(rc, 0) << out;
    return out;
  }

  fs::path root_;
  // Always root_/"data"; tests decide whether to create it or leave that to the store.
  fs::path data_;
  mode_t old_umask_ = 022;
  std::vector<std::string> lines_;
};

// The files in `dir` whose names start with `prefix`.
std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  // The listing is not recursive and its order is unspecified, so callers check counts and a
  // single match.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  }
  return out;
}

// Only the two named members are set; the rest keep their defaults, so the result can be compared
// whole with operator== against a loaded value.
RuntimeSecrets secrets(std::string key, std::string password) {
  RuntimeSecrets s;
  s.openai_api_key = std::move(key);
  s.mt5_password = std::move(password);
  return s;
}

// ---- Fernet against the published vectors --------------------------------------------

TEST(FernetVectors, GenerateAndVerifyVectorsMatchAndEveryInvalidTokenIsRefused) {
  // A fixed IV and time make encryption deterministic, so each token must match the vector byte
  // for byte.
  for (const auto& v : Json::parse(slurp(kVectors / "generate.json"))) {
    SCOPED_TRACE(v.dump());
    Fernet::Iv iv{};
    // The vector gives the IV as an array of integers, copied one by one into the fixed-size Iv.
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = v["iv"][i].get<unsigned char>();
    Fernet f(v["secret"].get<std::string>());
    EXPECT_EQ(f.encrypt_at_time(v["src"].get<std::string>(),
                                unix_seconds(v["now"].get<std::string>()), iv),
              v["token"].get<std::string>());
  }
  // Verify cases decrypt with the vector's ttl and "now", so age checks run against the recorded
  // time, not the clock.
  for (const auto& v : Json::parse(slurp(kVectors / "verify.json"))) {
    SCOPED_TRACE(v.dump());
    Fernet f(v["secret"].get<std::string>());
    EXPECT_EQ(f.decrypt_at_time(v["token"].get<std::string>(), v["ttl_sec"].get<std::int64_t>(),
                                unix_seconds(v["now"].get<std::string>())),
              v["src"].get<std::string>());
  }
  const Json invalid = Json::parse(slurp(kVectors / "invalid.json"));
  // Guards against the loop passing with no cases at all.
  ASSERT_FALSE(invalid.empty());
  for (const auto& v : invalid) {
    SCOPED_TRACE(v["desc"].get<std::string>());
    Fernet f(v["secret"].get<std::string>());
    EXPECT_THROW(f.decrypt_at_time(v["token"].get<std::string>(), v["ttl_sec"].get<std::int64_t>(),
                                   unix_seconds(v["now"].get<std::string>())),
                 InvalidToken);
    // Without an age limit only the two time-based cases become readable.
    const std::string desc = v["desc"].get<std::string>();
    if (desc == "expired TTL" || desc.starts_with("far-future")) {
      EXPECT_NO_THROW(f.decrypt(v["token"].get<std::string>()));
    } else {
      EXPECT_THROW(f.decrypt(v["token"].get<std::string>()), InvalidToken);
    }
  }
}

TEST(FernetVectors, KeysMustBe32BytesOfUrlSafeBase64AndTokensNeedTheirKey) {
  // Each string differs from a valid 44-character key in length, and every one must be refused at
  // construction.
  for (const char* bad : {"", "short", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4",
                          "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4e4e4="}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Fernet{bad}, std::invalid_argument);
  }
  const std::string key = Fernet::generate_key();
  // 32 key bytes in base64 with padding take 4 × ceil(32 / 3) = 44 characters.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_NE(key, Fernet::generate_key());
  Fernet a(key), b(Fernet::generate_key());
  const std::string token = a.encrypt("payload");
  EXPECT_NE(token, a.encrypt("payload"));  // fresh IV and stamp each time
  EXPECT_EQ(a.decrypt(token), "payload");
  EXPECT_THROW(b.decrypt(token), InvalidToken);
  // One flipped bit anywhere is caught by the MAC before decryption.
  std::string raw = *pyfmt::b64url_decode(token);
  // Flips the low bit of bytes 0, 7, 14 and so on; every altered token must fail to decrypt.
  for (std::size_t i = 0; i < raw.size(); i += 7) {
    std::string t = raw;
    t[i] = static_cast<char>(t[i] ^ 0x01);
    EXPECT_THROW(a.decrypt(pyfmt::b64url_encode(t, true)), InvalidToken) << "byte " << i;
  }
}

// ---- interoperability with Python's cryptography -----------------------------------

TEST_F(SecretsTest, PythonDecryptsOurFileToExactlyTheDumpsPlaintext) {
  // The cases cover non-ASCII text, empty strings, JSON escapes (quote, backslash, newline, slash,
  // 0x7f) and characters outside the Basic Multilingual Plane.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sk-proj-abc123", "p\u00e4ss w\u00f6rd"},
      {"", ""},
      {"quote\" back\\slash\nline/\x7f", "\U0001F511\u20ac"},
  };
  // The script compares the decrypted bytes with json.dumps output under its defaults, so the
  // store must emit the same member order, separators, ASCII escaping and "v": 1.
  const std::string script = R"py(
import json, sys
from cryptography.fernet import Fernet
d = sys.argv[1]
key = open(d + '/.secrets.key', 'rb').read()
assert len(key) == 44 and key.strip() == key, key
plain = Fernet(key).decrypt(open(d + '/secrets.enc', 'rb').read())
k, p = json.loads(sys.argv[2])
expected = json.dumps({"openai_api_key": k, "mt5_password": p, "v": 1}).encode()
assert plain == expected, (plain, expected)
print("ok")
)py";
  for (const auto& [k, p] : cases) {
    SCOPED_TRACE(k);
    save_persisted_secrets(data_, secrets(k, p));
    // The pair goes over as one JSON array, so Python gets the exact strings whatever their
    // characters.
    EXPECT_EQ(python(script, {data_.string(), Json::array({k, p}).dump()}), "ok\n");
  }
}

TEST_F(SecretsTest, OurLoaderReadsAFileWrittenByPython) {
  // The Python side adds a newline after the key, stores the password as an integer and adds an
  // extra member; the loader must cope with all three.
  const std::string script = R"py(
import json, os, sys
from cryptography.fernet import Fernet
d = sys.argv[1]
os.makedirs(d)
key = Fernet.generate_key()
open(d + '/.secrets.key', 'wb').write(key + b'\n')  # a line end after the key
doc = {"openai_api_key": "sk-py-\u00fc\U0001F600", "mt5_password": 12345, "v": 1, "extra": True}
open(d + '/secrets.enc', 'wb').write(Fernet(key).encrypt(json.dumps(doc).encode()))
print("ok")
)py";
  ASSERT_EQ(python(script, {data_.string()}), "ok\n");
  RuntimeSecrets s = load_persisted_secrets(data_);
  EXPECT_EQ(s.openai_api_key, "sk-py-\u00fc\U0001F600");
  EXPECT_EQ(s.mt5_password, "12345");
  // A member absent from the file loads as an empty string.
  EXPECT_EQ(s.auth_token, "");
  // Python wrote the key under the umask (0644); it is made owner-only.
  EXPECT_THAT(events(), ElementsAre("secrets_key_permissions_tightened"));
}

// ---- files and modes ---------------------------------------------------------------

TEST_F(SecretsTest, FilesAreOwnerOnlyFromCreationAndASecondSaveReplacesTheFileWhole) {
  // The first save also creates data_, which does not exist yet.
  save_persisted_secrets(data_, secrets("sk-1", "pw-1"));
  EXPECT_EQ(mode_of(key_path(data_)), 0600u);
  EXPECT_EQ(mode_of(secrets_path(data_)), 0600u);
  const std::string key = slurp(key_path(data_));
  const std::string first = slurp(secrets_path(data_));
  const ino_t first_inode = inode_of(secrets_path(data_));
  EXPECT_EQ(key.size(), 44u);
  // The token is written without a line end.
  EXPECT_EQ(first.find('\n'), std::string::npos);

  save_persisted_secrets(data_, secrets("sk-1", "pw-1"));
  const std::string second = slurp(secrets_path(data_));
  EXPECT_NE(second, first);                               // new IV and stamp
  // A different inode shows the new content was written elsewhere and renamed over the old file.
  EXPECT_NE(inode_of(secrets_path(data_)), first_inode);  // renamed into place
  EXPECT_EQ(mode_of(secrets_path(data_)), 0600u);
  EXPECT_EQ(slurp(key_path(data_)), key);  // the key is kept

  // Exactly the two files remain, so no temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre(".secrets.key", "secrets.enc"));
}

TEST_F(SecretsTest, AStaleTemporaryFileIsReplacedNeverWrittenThrough) {
  fs::create_directories(data_);
  const fs::path victim = root_ / "victim";
  spit(victim, "precious");
  // Symlinks sit at both temporary names and point outside data_; the save must replace them, not
  // write through them.
  fs::create_symlink(victim, data_ / "secrets.tmp");
  fs::create_symlink(victim, data_ / ".secrets.key.tmp");

  save_persisted_secrets(data_, secrets("sk-2", "pw-2"));
  EXPECT_EQ(slurp(victim), "precious");
  // symlink_status does not follow links, so a symlink renamed into place would fail this check.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(secrets_path(data_))));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(key_path(data_))));
  EXPECT_EQ(load_persisted_secrets(data_).mt5_password, "pw-2");
}

TEST_F(SecretsTest, AFailedSaveLeavesTheStoredFileAsItWas) {
  save_persisted_secrets(data_, secrets("sk-keep", "pw-keep"));

  // A rename that fails (here a directory is in the way): the failure reaches the
  // caller and no temporary file is left behind.
  const fs::path other = root_ / "other";
  // A separate directory, so the failure below cannot touch data_.
  save_persisted_secrets(other, secrets("a", "b"));
  fs::remove(secrets_path(other));
  // A non-empty directory now stands at the secrets path, and renaming a regular file over it
  // fails.
  fs::create_directories(secrets_path(other) / "inside");
  EXPECT_THROW(save_persisted_secrets(other, secrets("c", "d")), std::system_error);
  EXPECT_TRUE(fs::is_directory(secrets_path(other) / "inside"));
  // The failed save removed its own temporary file.
  EXPECT_FALSE(fs::exists(other / "secrets.tmp"));

  EXPECT_EQ(load_persisted_secrets(data_).openai_api_key, "sk-keep");
}

// ---- loading -----------------------------------------------------------------------

TEST_F(SecretsTest, WithNoFilesLoadingGivesEmptySecretsAndCreatesNothing) {
  // The directory exists but is empty; loading must not create a key in it.
  fs::create_directories(data_);
  RuntimeSecrets s = load_persisted_secrets(data_);
  EXPECT_EQ(s, RuntimeSecrets{});
  EXPECT_TRUE(fs::is_empty(data_));
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(SecretsTest, SaveThenLoadGivesBothSecretsBackAndAnEmptyOneReplacesAStoredOne) {
  save_persisted_secrets(data_, secrets("sk-\u00e9t\u00e9", "\U0001F600 pw"));
  RuntimeSecrets s = load_persisted_secrets(data_);
  EXPECT_EQ(s.openai_api_key, "sk-\u00e9t\u00e9");
  EXPECT_EQ(s.mt5_password, "\U0001F600 pw");

  // An empty key is stored as empty, replacing the old value instead of being skipped.
  save_persisted_secrets(data_, secrets("", "\U0001F600 pw"));
  EXPECT_EQ(load_persisted_secrets(data_).openai_api_key, "");
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(SecretsTest, PlaintextMembersLoadAsTheirTextForms) {
  // 100,000 nested arrays, far past any sensible parser depth, must be refused as a failed decrypt
  // rather than parsed.
  const std::string deep = R"({"openai_api_key": "k", "x": )" + std::string(100'000, '[') +
                           std::string(100'000, ']') + "}";
  struct Case {
    const char* plaintext;
    const char* key;
    const char* password;
    bool warns;
  };
  // Expected forms: null gives "", 5 gives "5", true gives "True", 1.5 gives "1.5", an empty list
  // gives "", and an object gives its Python-style text; a non-object top level, non-JSON text and
  // the invalid byte 0xff each warn and load empty.
  const Case cases[] = {
      {R"({"openai_api_key": null, "v": 1})", "", "", false},
      {R"({"openai_api_key": 5, "mt5_password": true})", "5", "True", false},
      {R"({"openai_api_key": 1.5, "mt5_password": []})", "1.5", "", false},
      {R"({"mt5_password": {"a": 1}})", "", "{'a': 1}", false},
      {"[1, 2]", "", "", true},
      {"not json sk-secret-value", "", "", true},
      {"{\"openai_api_key\": \"\xff\"}", "", "", true},
      // Nested deeper than any outside JSON may be.
      {deep.c_str(), "", "", true},
  };
  // Saving first creates the key that fernet(data_) then reads.
  save_persisted_secrets(data_, secrets("x", "y"));  // makes the key
  const Fernet f = fernet(data_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plaintext);
    lines_.clear();
    // Each plaintext is encrypted under the stored key and written straight over secrets.enc,
    // bypassing the save path.
    spit(secrets_path(data_), f.encrypt(c.plaintext));
    RuntimeSecrets s = load_persisted_secrets(data_);
    EXPECT_EQ(s.openai_api_key, c.key);
    EXPECT_EQ(s.mt5_password, c.password);
    if (c.warns) {
      EXPECT_THAT(events(), ElementsAre("secrets_decrypt_failed"));
    } else {
      EXPECT_THAT(lines_, IsEmpty());
    }
    // No log line may carry the plaintext's secret-looking text.
    for (const auto& l : lines_) EXPECT_EQ(l.find("sk-secret"), std::string::npos) << l;
  }
}

TEST_F(SecretsTest, AKeyReadableByOthersIsTightenedWithAWarning) {
  save_persisted_secrets(data_, secrets("sk-one", "pw"));
  // Loosens the key file to 0644 so the next load must tighten it.
  fs::permissions(key_path(data_), fs::perms(0644));
  lines_.clear();
  EXPECT_EQ(load_persisted_secrets(data_).openai_api_key, "sk-one");
  EXPECT_EQ(mode_of(key_path(data_)), 0600u);
  EXPECT_THAT(events(), ElementsAre("secrets_key_permissions_tightened"));
  lines_.clear();
  // A second load finds 0600 already and logs nothing.
  load_persisted_secrets(data_);
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(SecretsTest, ALostKeyIsMadeAnewAndTheOldFileCannotBeRead) {
  save_persisted_secrets(data_, secrets("sk-old", "pw-old"));
  const std::string stored = slurp(secrets_path(data_));
  // With the key gone, loading must make a new one.
  fs::remove(key_path(data_));
  // A legacy file beside secrets.enc is not looked at.
  spit(legacy_secrets_path(data_), R"({"openai_api_key": "sk-legacy"})");

  // The old token cannot be read by the new key, so loading reports failure and returns empty
  // secrets.
  EXPECT_EQ(load_persisted_secrets(data_), RuntimeSecrets{});
  EXPECT_THAT(events(), ElementsAre("secrets_decrypt_failed"));
  EXPECT_TRUE(fs::exists(key_path(data_)));
  EXPECT_EQ(mode_of(key_path(data_)), 0600u);
  // The unreadable file is left byte for byte as it was.
  EXPECT_EQ(slurp(secrets_path(data_)), stored);
  EXPECT_TRUE(fs::exists(legacy_secrets_path(data_)));

  // The next save writes under the new key, and keeps the old file aside.
  save_persisted_secrets(data_, secrets("sk-new", ""));
  // The save wrote under the new key, and the old token was renamed with an unreadable- suffix
  // rather than lost.
  EXPECT_EQ(load_persisted_secrets(data_).openai_api_key, "sk-new");
  const auto kept = files_starting(data_, "secrets.enc.unreadable-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(slurp(kept[0]), stored);
}

TEST_F(SecretsTest, AnUnusableKeyIsSetAsideAndTheNextSaveMakesANewOne) {
  save_persisted_secrets(data_, secrets("sk-old", "pw-old"));
  // Bad content under the key's name makes decryption impossible.
  spit(key_path(data_), "not a key");
  lines_.clear();
  EXPECT_EQ(load_persisted_secrets(data_), RuntimeSecrets{});
  EXPECT_THAT(events(), ElementsAre("secrets_decrypt_failed"));
  // Loading only reports; the unusable key stays in place until a save.
  EXPECT_EQ(slurp(key_path(data_)), "not a key");  // loading alone moves nothing

  lines_.clear();
  save_persisted_secrets(data_, secrets("sk-new", "pw-new"));
  // The old file cannot be opened by the new key either: it is kept too.
  EXPECT_THAT(events(), ElementsAre("secrets_key_set_aside", "secrets_unreadable_kept"));
  // The unusable key moved to a name beginning .secrets.key.unusable-, and a fresh 0600 key
  // replaced it.
  const auto aside = files_starting(data_, ".secrets.key.unusable-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), "not a key");
  EXPECT_EQ(mode_of(key_path(data_)), 0600u);
  lines_.clear();
  EXPECT_EQ(load_persisted_secrets(data_), secrets("sk-new", "pw-new"));
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(SecretsTest, ALegacyPlainFileIsMovedIntoTheEncryptedFileOnce) {
  fs::create_directories(data_);
  spit(legacy_secrets_path(data_),
       "{\"openai_api_key\": \"sk-legacy-\u00fc\", \"mt5_password\": \"pw-legacy\"}");
  RuntimeSecrets s = load_persisted_secrets(data_);
  EXPECT_EQ(s.openai_api_key, "sk-legacy-\u00fc");
  EXPECT_EQ(s.mt5_password, "pw-legacy");
  // The plain file is removed once its values are in the encrypted file.
  EXPECT_FALSE(fs::exists(legacy_secrets_path(data_)));
  EXPECT_EQ(mode_of(secrets_path(data_)), 0600u);
  EXPECT_EQ(mode_of(key_path(data_)), 0600u);
  EXPECT_THAT(events(), ElementsAre("secrets_migrated_to_encrypted"));
  // The migration log line must not carry the legacy password.
  for (const auto& l : lines_) EXPECT_EQ(l.find("pw-legacy"), std::string::npos) << l;

  lines_.clear();
  EXPECT_EQ(load_persisted_secrets(data_), s);
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(SecretsTest, AnUnreadableLegacyFileStaysAndItsTextIsNeverLogged) {
  fs::create_directories(data_);
  // The JSON is cut off mid-member, so the legacy file cannot be parsed.
  const std::string broken = R"({"openai_api_key": "sk-leak-me", "mt5_password": )";
  spit(legacy_secrets_path(data_), broken);
  EXPECT_EQ(load_persisted_secrets(data_), RuntimeSecrets{});
  EXPECT_THAT(events(), ElementsAre("secrets_legacy_load_failed"));
  for (const auto& l : lines_) EXPECT_EQ(l.find("sk-leak"), std::string::npos) << l;
  EXPECT_EQ(slurp(legacy_secrets_path(data_)), broken);
  // A failed legacy read does not create an encrypted file.
  EXPECT_FALSE(fs::exists(secrets_path(data_)));

  // A save does not delete what it could not read: the file is kept aside.
  save_persisted_secrets(data_, secrets("sk-new", "pw-new"));
  // The save moves the unparsed legacy file aside as secrets.json.unreadable-*, keeping its bytes.
  EXPECT_FALSE(fs::exists(legacy_secrets_path(data_)));
  const auto kept = files_starting(data_, "secrets.json.unreadable-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(slurp(kept[0]), broken);
}

// Whatever the key cannot open (bytes that are no token, a token cut short, a
// token of another key) is told once at loading, stays in place, and is kept
// aside by the save that replaces it: the password in it may yet be recovered.
TEST_F(SecretsTest, AnUnreadableFileIsToldAndKeptAsideBeforeASaveReplacesIt) {
  save_persisted_secrets(data_, secrets("sk-old", "pw-old"));
  const std::string token = slurp(secrets_path(data_));
  const std::string other_key =
      Fernet(Fernet::generate_key()).encrypt(R"({"openai_api_key": "x", "mt5_password": "y"})");
  // Encrypted with the real key, so it decrypts but fails as JSON, and is treated like the other
  // unreadable forms.
  const std::string not_json = Fernet(slurp(key_path(data_))).encrypt("not json");
  for (const std::string& stored : {std::string("garbage, not a token"),
                                    token.substr(0, token.size() / 2), other_key, not_json}) {
    SCOPED_TRACE(stored);
    // Earlier rounds' kept files are removed so each round finds exactly one.
    for (const auto& p : files_starting(data_, "secrets.enc.unreadable-")) fs::remove(p);
    spit(secrets_path(data_), stored);
    lines_.clear();
    bool unreadable = false;
    // The optional flag reports that a stored file existed but could not be read.
    EXPECT_EQ(load_persisted_secrets(data_, &unreadable), RuntimeSecrets{});
    EXPECT_TRUE(unreadable);
    EXPECT_THAT(events(), ElementsAre("secrets_decrypt_failed"));
    // The failure line names the file through its "path" member.
    EXPECT_EQ(Json::parse(lines_[0])["path"], secrets_path(data_).string());
    EXPECT_EQ(slurp(secrets_path(data_)), stored);

    lines_.clear();
    save_persisted_secrets(data_, secrets("sk-new", ""));
    EXPECT_THAT(events(), ElementsAre("secrets_unreadable_kept"));
    const auto kept = files_starting(data_, "secrets.enc.unreadable-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(kept[0]), stored);
    // The "kept_as" member names the renamed copy, matching the path found on disk.
    EXPECT_EQ(Json::parse(lines_[0])["kept_as"], kept[0].string());
    EXPECT_EQ(load_persisted_secrets(data_, &unreadable), secrets("sk-new", ""));
    EXPECT_FALSE(unreadable);
  }
  // A readable file is replaced as ever, with nothing kept.
  for (const auto& p : files_starting(data_, "secrets.enc.unreadable-")) fs::remove(p);
  // Starts from a readable file, so this save must keep no copy.
  save_persisted_secrets(data_, secrets("sk-3", ""));
  EXPECT_THAT(files_starting(data_, "secrets.enc.unreadable-"), IsEmpty());
}

// A change that spans the secrets file and the database puts the file back
// when the second write fails.
TEST_F(SecretsTest, AnUndoPutsBackTheFileAsItWasOrRemovesANewOne) {
  {
    // Taken before any file exists, so restore removes the file the save created.
    SecretsFileUndo undo(data_);  // nothing there yet
    save_persisted_secrets(data_, secrets("sk-first", ""));
    undo.restore();
    EXPECT_FALSE(fs::exists(secrets_path(data_)));
  }
  save_persisted_secrets(data_, secrets("sk-kept", "pw-kept"));
  const std::string before = slurp(secrets_path(data_));
  {
    // Taken while a file exists, so restore writes its earlier bytes back.
    SecretsFileUndo undo(data_);
    save_persisted_secrets(data_, secrets("sk-changed", ""));
    undo.restore();
  }
  EXPECT_EQ(slurp(secrets_path(data_)), before);
  {
    // Goes out of scope without restore, so the saved change stays.
    SecretsFileUndo kept(data_);  // a change that went through keeps nothing behind
    save_persisted_secrets(data_, secrets("sk-changed", ""));
  }
  EXPECT_EQ(load_persisted_secrets(data_).openai_api_key, "sk-changed");
  // No undo copy is left beside secrets.enc once the undo is gone.
  EXPECT_FALSE(fs::exists(data_ / "secrets.enc.undo"));
}

TEST_F(SecretsTest, ALegacyFileThatCannotBeDeletedIsReportedWithoutItsValues) {
  // A non-empty directory under the legacy name cannot be removed.
  fs::create_directories(legacy_secrets_path(data_) / "x");
  // The save still succeeds; only the removal of the legacy path fails.
  save_persisted_secrets(data_, secrets("sk-value", "pw-value"));
  ASSERT_THAT(events(), ElementsAre("secrets_legacy_delete_failed"));
  EXPECT_EQ(lines_[0].find("-value"), std::string::npos) << lines_[0];
  // A failed legacy removal is logged at warning level.
  EXPECT_EQ(Json::parse(lines_[0])["level"], "warning");
  EXPECT_EQ(load_persisted_secrets(data_).openai_api_key, "sk-value");
}

// ---- environment -------------------------------------------------------------------

TEST(SecretsEnv, ANonEmptyKeyIsSetUnderBothNamesAndAnEmptyOneChangesNothing) {
  ::setenv("OPENAI_API_KEY", "sk-before", 1);
  ::unsetenv("SELVARIN_OPENAI_API_KEY");
  // An empty key leaves both variables as they were.
  apply_openai_env("");
  EXPECT_STREQ(std::getenv("OPENAI_API_KEY"), "sk-before");
  EXPECT_EQ(std::getenv("SELVARIN_OPENAI_API_KEY"), nullptr);
  // A non-empty key is set under both names, overwriting the old value.
  apply_openai_env("sk-after");
  EXPECT_STREQ(std::getenv("OPENAI_API_KEY"), "sk-after");
  EXPECT_STREQ(std::getenv("SELVARIN_OPENAI_API_KEY"), "sk-after");
  // A value present though empty is the engine's key too once it has one.
  ::setenv("OPENAI_API_KEY", "", 1);
  // A variable that is set but empty is overwritten as well.
  apply_openai_env("sk-stored");
  EXPECT_STREQ(std::getenv("OPENAI_API_KEY"), "sk-stored");
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("SELVARIN_OPENAI_API_KEY");
}

}  // namespace
}  // namespace selvarin
