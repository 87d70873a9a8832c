// The credential store: one text per entry of the service "com.selvarin.app",
// stored unchanged (the empty text is a valid value).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace selvarin::shell {

struct StoreError {
  std::string message;  // the store's own text, passed on unchanged
  // No credential service is reachable at all (no session bus, or nothing
  // owns the Secret Service name).
  bool no_service = false;
};

struct StoreRead {
  std::optional<std::string> value;  // nullopt: the entry is missing
  std::optional<StoreError> error;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual StoreRead read(std::string_view entry) = 0;
  virtual std::optional<StoreError> write(std::string_view entry, std::string_view value) = 0;
  // Deleting a missing entry succeeds.
  virtual std::optional<StoreError> remove(std::string_view entry) = 0;
};

// The desktop's Secret Service through libsecret.
class SecretServiceStore : public CredentialStore {
 public:
  StoreRead read(std::string_view entry) override;
  std::optional<StoreError> write(std::string_view entry, std::string_view value) override;
  std::optional<StoreError> remove(std::string_view entry) override;
};

}  // namespace selvarin::shell
