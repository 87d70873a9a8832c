// The URL a page reader requests for the one it was given.
//
// People and models write URLs as they read them: with spaces, with letters
// outside ASCII in the path, the query or the host. Only the scheme and the
// host decide whether a URL is acceptable; the rest is made fit to send, as a
// browser's address bar does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace selvarin::research {

// nullopt unless the scheme is http or https (any case) and the host part is
// not empty. Otherwise the URL to request: the host IDNA-encoded (UTS #46,
// non-transitional, as browsers do), bytes the URL syntax does not allow in
// the user part, path and query percent-encoded (what is already encoded
// stays as it is), the fragment left out. A backslash before the query reads
// as a slash, as browsers read it. A host that cannot be encoded or holds a
// colon outside brackets, or a port that is not a number up to 65535, gives
// nullopt too. What it answers, given again, comes back unchanged.
std::optional<std::string> page_request_url(std::string_view url);

}  // namespace selvarin::research
