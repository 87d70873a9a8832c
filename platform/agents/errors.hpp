// The failures a run ends in. Every one is an `AgentsError`, so a caller that
// only reports the text catches that; callers that react to a kind (the trading
// loop backs off on a rate limit) catch the kind. Cancellation is never one of
// these: it stays a boost::system::system_error with operation_aborted.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace selvarin::agents {

class AgentsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// OpenAI answered a request with an error status. The text carries OpenAI's own
// message ("OpenAI API error 429 (rate_limit_exceeded): Rate limit reached ...
// Please try again in 20s."), because callers read the wait from it.
class ApiError : public AgentsError {
 public:
  ApiError(int status, std::string message, std::string type, std::string code,
           std::optional<std::string> request_id);
  int status() const { return status_; }
  // OpenAI's `error.message`, `error.type` and `error.code` (empty when absent).
  const std::string& api_message() const { return api_message_; }
  const std::string& type() const { return type_; }
  const std::string& code() const { return code_; }
  const std::optional<std::string>& request_id() const { return request_id_; }

 private:
  int status_;
  std::string api_message_;
  std::string type_;
  std::string code_;
  std::optional<std::string> request_id_;
};

// A streamed response that did not complete: `response.failed`,
// `response.incomplete`, an `error` event, or a stream that ended early. The
// text carries OpenAI's message where there is one.
class ResponseError : public AgentsError {
 public:
  ResponseError(std::string message, std::string code)
      : AgentsError(std::move(message)), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// The request never got an answer (name resolution, connect, TLS, time-out).
class ConnectionError : public AgentsError {
 public:
  using AgentsError::AgentsError;
};

// The run made more model calls than its turn limit allows.
class MaxTurnsExceeded : public AgentsError {
 public:
  using AgentsError::AgentsError;
};

// The runtime was used in a way it cannot honour: a run state resumed twice, an
// agent of a run state that is not among the given agents, no API key.
class UserError : public AgentsError {
 public:
  using AgentsError::AgentsError;
};

}  // namespace selvarin::agents
