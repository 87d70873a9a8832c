// The credential store: one text per entry of the service "com.selvarin.app",
// stored unchanged (the empty text is a valid value).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace selvarin::shell {

struct StoreError {
  std::string message;  // the store's own text, passed on unchanged
  // No credential service is reachable at all (no session bus, or nothing
  // owns the Secret Service name).
  bool no_service = false;
  // The user dismissed the store's prompt (to create or unlock the keyring).
  bool declined = false;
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

// Asks the store behind it until the user dismisses its prompt once; after
// that every call answers at once, as if there were no credential service, so
// the run goes on with a token of its own and the engine's own secrets.
class AskOnceStore : public CredentialStore {
 public:
  explicit AskOnceStore(std::unique_ptr<CredentialStore> inner) : inner_(std::move(inner)) {}
  StoreRead read(std::string_view entry) override;
  std::optional<StoreError> write(std::string_view entry, std::string_view value) override;
  std::optional<StoreError> remove(std::string_view entry) override;

 private:
  std::optional<StoreError> note(std::optional<StoreError> error);
  StoreError declined() const;
  std::unique_ptr<CredentialStore> inner_;
  std::atomic<bool> declined_{false};
};

// The desktop's Secret Service through libsecret.
class SecretServiceStore : public CredentialStore {
 public:
  StoreRead read(std::string_view entry) override;
  std::optional<StoreError> write(std::string_view entry, std::string_view value) override;
  std::optional<StoreError> remove(std::string_view entry) override;
};

}  // namespace selvarin::shell
