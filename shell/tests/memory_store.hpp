// A credential store in memory whose failures a test can switch on.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "shell/src/lib/credential_store.hpp"

namespace selvarin::shell {

// A map-backed CredentialStore: read_error, when set, fails every read, and write_error fails both
// write and remove before the map is touched.
class MemoryStore : public CredentialStore {
 public:
  std::map<std::string, std::string, std::less<>> entries;
  std::optional<StoreError> read_error, write_error;

  StoreRead read(std::string_view entry) override {
    if (read_error) return {std::nullopt, read_error};
    auto it = entries.find(entry);
    // A missing entry yields no value and no error, unlike a read failure.
    if (it == entries.end()) return {};
    return {it->second, std::nullopt};
  }
  std::optional<StoreError> write(std::string_view entry, std::string_view value) override {
    if (write_error) return write_error;
    entries[std::string(entry)] = std::string(value);
    return std::nullopt;
  }
  std::optional<StoreError> remove(std::string_view entry) override {
    if (write_error) return write_error;
    // Removing an absent entry still succeeds.
    if (auto it = entries.find(entry); it != entries.end()) entries.erase(it);
    return std::nullopt;
  }
};

}  // namespace selvarin::shell
