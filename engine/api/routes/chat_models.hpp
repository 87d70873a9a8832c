// The chat router's request models and its one check of its own.
#pragma once

#include <string>
#include <string_view>

#include "platform/validate/schema.hpp"

namespace selvarin::api {

// POST /chat and POST /chat/stream.
struct ChatRequest {
  std::string message;
  std::string session_id = "main";
  static const validate::Schema<ChatRequest>& schema();
};

// POST /chat/approvals.
struct ApprovalRequest {
  std::string approval_id;
  bool approve = false;
  static const validate::Schema<ApprovalRequest>& schema();
};

inline constexpr std::string_view NO_KEY_DETAIL = "OpenAI API key not configured";

// The turn routes' check before anything else: only the key held in the secrets
// counts. Throws HttpError 400 NO_KEY_DETAIL.
void require_held_openai_key();

}  // namespace selvarin::api
