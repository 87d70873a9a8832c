// The failures a run ends in. Every one is an `AgentsError`, so a caller that
// only reports the text catches that; callers that react to a kind (the trading
// loop backs off on a rate limit, the approval path answers a run state used
// up) catch the kind. Cancellation is never one of these: it stays a
// boost::system::system_error with operation_aborted.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/http/client.hpp"

namespace selvarin::agents {

class AgentsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// OpenAI answered a request with an error status (after the client's own
// retries). The text carries OpenAI's own message ("OpenAI API error 429
// (rate_limit_exceeded): Rate limit reached ... Please try again in 20s."),
// because callers read the wait from it.
class ApiError : public AgentsError {
 public:
  ApiError(int status, std::string message, std::string type, std::string code,
           std::optional<std::string> request_id, http::HeaderFields headers = {});
  int status() const { return status_; }
  // OpenAI's `error.message`, `error.type` and `error.code` (empty when absent).
  const std::string& api_message() const { return api_message_; }
  const std::string& type() const { return type_; }
  const std::string& code() const { return code_; }
  const std::optional<std::string>& request_id() const { return request_id_; }
  // The answer's headers as received (retry-after, x-ratelimit-*, ...).
  const http::HeaderFields& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view name) const {
    return http::find_header(headers_, name);
  }

 private:
  int status_;
  std::string api_message_;
  std::string type_;
  std::string code_;
  std::optional<std::string> request_id_;
  http::HeaderFields headers_;
};

// A response that did not complete: `response.failed`, `response.incomplete`,
// an `error` event or answer, or a stream that ended early. The text carries
// OpenAI's message where there is one.
class ResponseError : public AgentsError {
 public:
  ResponseError(const std::string& message, std::string code)
      : AgentsError(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// The request never got an answer (name resolution, connect, TLS, time-out),
// after the client's own retries.
class ConnectionError : public AgentsError {
 public:
  using AgentsError::AgentsError;
};

// The run made more model calls than its turn limit allows.
class MaxTurnsExceeded : public AgentsError {
 public:
  using AgentsError::AgentsError;
};

// The model answered with something the run cannot go on from: an output item
// that calls a client-side tool this runtime does not have (a custom tool, a
// computer, a shell), which the API would want answered in the next request.
class ModelBehaviorError : public AgentsError {
 public:
  using AgentsError::AgentsError;
};

// The runtime was used in a way it cannot honour. Each case has its own kind
// below; catch UserError for all of them.
class UserError : public AgentsError {
 public:
  using AgentsError::AgentsError;
};

// What MissingApiKey says; the engine refuses a turn without a key in the same
// words, before the runtime is reached.
inline constexpr std::string_view MISSING_API_KEY_MESSAGE = "OpenAI API key is not configured";

// No OpenAI key is held; nothing was sent.
class MissingApiKey : public UserError {
 public:
  using UserError::UserError;
};

// The run state was resumed before (it, a copy of it or its text read back):
// a paused call runs at most once.
class RunStateAlreadyResumed : public UserError {
 public:
  using UserError::UserError;
};

// Text that is not a run state of a known version, or a run state with no
// paused step to resume.
class InvalidRunState : public UserError {
 public:
  using UserError::UserError;
};

// Arguments that do not fit: an agent of a run state that is not among the
// given agents, a decision for a call that is not paused in the state, an agent
// without a model.
class BadArguments : public UserError {
 public:
  using UserError::UserError;
};

}  // namespace selvarin::agents
