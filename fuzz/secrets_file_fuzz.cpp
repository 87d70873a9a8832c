// The secrets files under the data directory, as whatever bytes a disk, another
// program or an older version left there. The first byte picks which file the
// rest becomes:
//   0  secrets.enc itself (beside a valid key)
//   1  the plaintext inside secrets.enc, encrypted under that key
//   2  the older plain secrets.json (no secrets.enc), which is moved over
//   3  .secrets.key (beside a secrets.enc made under another key), then a save
// Loading never fails and never throws; the Fernet reader refuses bad tokens
// with InvalidToken only.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/core/settings.hpp"
#include "engine/store/secrets_store.hpp"
#include "fuzz/scratch_dir.hpp"
#include "platform/log/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace selvarin;

// The published Fernet test vectors' key.
constexpr std::string_view kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

fs::path data_dir() {
  return fuzzing::scratch_dir();
}

void write(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void fresh_dir() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir(), ec)) fs::remove_all(e.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_stdout_capture([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Fernet cipher(kKey);
  try {
    cipher.decrypt_at_time(rest, 60, 499'162'801);
  } catch (const InvalidToken&) {
  }

  fresh_dir();
  const fs::path dir = data_dir();
  switch (data[0] % 4) {
    case 0:
      write(key_path(dir), kKey);
      write(secrets_path(dir), rest);
      break;
    case 1:
      write(key_path(dir), kKey);
      write(secrets_path(dir), cipher.encrypt(rest));
      break;
    case 2:
      write(legacy_secrets_path(dir), rest);
      break;
    default:
      write(key_path(dir), rest);
      write(secrets_path(dir), Fernet(Fernet::generate_key()).encrypt("{}"));
      break;
  }
  const RuntimeSecrets loaded = load_persisted_secrets(dir);
  if (data[0] % 4 == 3) {
    save_persisted_secrets(dir, loaded);
    if (!(load_persisted_secrets(dir) == loaded)) std::abort();
  }
  return 0;
}
