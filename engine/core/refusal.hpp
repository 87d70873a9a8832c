// The failure kind for refused requests and missing prerequisites: an archived chat,
// a missing OpenAI key, a terminal client that cannot be made. Routes turn it into
// the status they name (403 for a chat, 400 for the terminal routes, "Chat archived"
// in the chat stream); every other failure is an ordinary exception.
#pragma once

#include <stdexcept>
#include <string>

namespace selvarin {

class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace selvarin
