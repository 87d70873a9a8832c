// Random identifiers the agent hands out: approval ids and new chat ids.
#pragma once

#include <string>
#include <string_view>

namespace selvarin::agent {

// A random version-4 UUID in its 36-character lower-case form.
std::string uuid4();

// Whether `text` has exactly the form `uuid4` gives. Only such a text may name a
// file of ours, so nothing a client sends can point a path elsewhere.
bool is_uuid4(std::string_view text);

// "chat_" and the first 12 hex digits of a new UUID.
std::string new_chat_id();

}  // namespace selvarin::agent
