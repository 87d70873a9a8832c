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

// The turn routes' check before anything else (`agent::holds_openai_key`):
// throws HttpError 400 agent::NO_KEY_DETAIL.
void require_held_openai_key();

}  // namespace selvarin::api
