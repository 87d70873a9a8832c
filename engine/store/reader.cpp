/*
 * Opens a read-only SQLite connection on an existing file, waiting up to kBusyTimeoutMs on other
 * connections' locks.
 */
#include "engine/store/reader.hpp"

namespace selvarin {

std::unique_ptr<sqlite::Connection> open_reader(const std::filesystem::path& file) {
  auto conn = std::make_unique<sqlite::Connection>(file, sqlite::Access::read_only);
  conn->busy_timeout(kBusyTimeoutMs);
  return conn;
}

}  // namespace selvarin
