/*
 * Builds the text that ApiError carries and keeps OpenAI's error fields and headers beside it;
 * status 429 with code "rate_limit_exceeded" and message "Slow down" gives "OpenAI API error 429
 * (rate_limit_exceeded): Slow down".
 */
#include "platform/agents/errors.hpp"

namespace selvarin::agents {
namespace {

std::string api_error_text(int status, const std::string& message, const std::string& code) {
  std::string text = "OpenAI API error " + std::to_string(status);
  if (!code.empty()) text += " (" + code + ")";
  text += ": ";
  // An empty message becomes "no message", and an empty code drops the parenthesised part.
  text += message.empty() ? std::string("no message") : message;
  return text;
}

}  // namespace

ApiError::ApiError(int status, std::string message, std::string type, std::string code,
                   std::optional<std::string> request_id, http::HeaderFields headers)
    : AgentsError(api_error_text(status, message, code)),
      status_(status),
      api_message_(std::move(message)),
      type_(std::move(type)),
      code_(std::move(code)),
      request_id_(std::move(request_id)),
      headers_(std::move(headers)) {}

}  // namespace selvarin::agents
