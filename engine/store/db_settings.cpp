// The settings document: row 1 of `settings`, in the settings model's compact form.
#include "engine/store/db.hpp"

#include "platform/pyfmt/json_parse.hpp"

namespace selvarin {

AppSettings Database::load_settings() {
  auto st = conn().prepare("SELECT payload FROM settings WHERE id = 1");
  if (!st->step()) return AppSettings{};
  std::optional<nlohmann::ordered_json> parsed =
      pyfmt::parse_json_bounded<nlohmann::ordered_json>(st->column_text(0));
  // Never quote the row: a hand-edited or damaged document may hold anything.
  if (!parsed) throw StoredDataError(path_.string() + ": the stored settings are not valid JSON");
  nlohmann::ordered_json doc = std::move(*parsed);
  // A key of an earlier version; dropping it here makes the next save forget it.
  if (doc.is_object()) doc.erase("use_mock_mt5");
  return AppSettings::from_json(doc);
}

void Database::write_settings(sqlite::Connection& conn, const AppSettings& settings) {
  conn.execute(
      "INSERT INTO settings (id, payload) VALUES (1, ?) "
      "ON CONFLICT (id) DO UPDATE SET payload = excluded.payload",
      {dump_settings(settings)});
}

void Database::save_settings(const AppSettings& settings) {
  write_settings(conn(), settings);
}

void Database::write_default_settings_if_missing() {
  bool present = false;
  {
    auto st = conn().prepare("SELECT 1 FROM settings WHERE id = 1");
    present = st->step();
  }
  if (!present) save_settings(AppSettings{});
}

}  // namespace selvarin
