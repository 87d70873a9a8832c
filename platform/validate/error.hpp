// The validation failure shared by stored models and HTTP request models.
//
// An item names where the offending value sits (`loc`: field names as text, list
// indexes as integers) and what is wrong with it, in the wording the front end
// shows. It never carries the offending input: for a missing field that would be
// the whole body, which may hold a key or a password.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace selvarin::validate {

struct Error {
  std::string type;  // "missing", "int_type", "value_error", ...
  nlohmann::ordered_json loc = nlohmann::ordered_json::array();
  std::string msg;  // "Field required", "Value error, must be positive", ...
};

using Errors = std::vector<Error>;

// Thrown when a record built from data fails validation; nothing was changed.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(Errors errors)
      : std::runtime_error("validation failed"), errors_(std::move(errors)) {}
  const Errors& errors() const { return errors_; }

 private:
  Errors errors_;
};

}  // namespace selvarin::validate
