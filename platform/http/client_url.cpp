/*
 * Turns an absolute http or https URL into what the client needs to connect and send, resolves a
 * redirect's Location against the URL it came from, and picks the method for the request that
 * follows a redirect. The three functions share no state. parse_client_target checks each part in
 * turn and throws ClientError (invalid_request) at the first bad one. resolve_redirect
 * percent-encodes stray bytes in Location before parsing it, and throws ClientError (redirect)
 * when parsing or resolution fails.
 */
#include "platform/http/client_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/http/client.hpp"

namespace selvarin::http {

namespace urls = boost::urls;

namespace {

// Servers send raw spaces and UTF-8 in Location; browsers percent-encode them
// rather than give up, and so do we. Everything else is left as sent.
std::string encode_loose(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Control bytes, space, DEL and every byte of a UTF-8 sequence become %XX, so a space gives
    // "%20" and 0xC3 gives "%C3"; '%' passes through, so escapes already present are kept.
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

ClientTarget parse_client_target(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) throw ClientError(ClientErrorKind::invalid_request, "invalid URL");
  const urls::url_view& u = *parsed;

  ClientTarget t;
  if (u.scheme_id() == urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    throw ClientError(ClientErrorKind::invalid_request,
                      "unsupported URL scheme (only http and https)");
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    throw ClientError(ClientErrorKind::invalid_request, "URL has no host");
  }
  if (u.host_type() == urls::host_type::ipvfuture) {
    throw ClientError(ClientErrorKind::invalid_request, "unsupported host address in URL");
  }
  // host_address gives the decoded host with no IPv6 brackets, so a percent-encoded CR or slash in
  // the host is caught by the check below.
  t.host = u.host_address();
  if (t.host.empty() ||
      t.host.find_first_of(std::string_view("\0\r\n /", 5)) != std::string::npos) {
    throw ClientError(ClientErrorKind::invalid_request, "invalid host in URL");
  }
  const std::uint16_t default_port = t.tls ? 443 : 80;
  t.port = default_port;
  if (u.has_port() && !u.port().empty()) {
    // port_number() wraps a port above 65535 round to a small one.
    const std::string_view port = u.port();
    unsigned value = 0;
    for (char c : port) {
      // The length test runs before digits are added, so value never overflows: "99999" gets past
      // it and is refused below, and "080" gives 80.
      if (c < '0' || c > '9' || port.size() > 5) {
        throw ClientError(ClientErrorKind::invalid_request, "invalid port in URL");
      }
      value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > 65535) {
      throw ClientError(ClientErrorKind::invalid_request, "invalid port in URL");
    }
    t.port = static_cast<std::uint16_t>(value);
  }
  // After an authority the path is empty or starts with "/"; anything else would
  // go out as a request target that is not the URL's.
  if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
    throw ClientError(ClientErrorKind::invalid_request, "invalid path in URL");
  }
  t.authority = u.encoded_host();
  if (t.port != default_port) t.authority += ":" + std::to_string(t.port);

  t.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) {
    t.target += '?';
    t.target += u.encoded_query();
  }
  // A mutable copy is needed because a url_view cannot be edited.
  urls::url without_fragment(u);
  without_fragment.remove_fragment();
  t.url = without_fragment.buffer();
  return t;
}

std::string resolve_redirect(std::string_view base, std::string_view location) {
  const std::string loose = encode_loose(location);
  auto base_url = urls::parse_uri(base);
  auto ref = urls::parse_uri_reference(loose);
  if (!base_url || !ref)
    throw ClientError(ClientErrorKind::redirect, "redirect with an invalid Location");
  urls::url dest;
  if (!urls::resolve(*base_url, *ref, dest)) {
    throw ClientError(ClientErrorKind::redirect, "redirect with an invalid Location");
  }
  return std::string(dest.buffer());
}

std::string redirect_method(int status, std::string_view method) {
  // POST with 303 gives GET and HEAD with 303 stays HEAD; PUT with 302 stays PUT; 307 and 308
  // never change the method.
  if (status == 303 && method != "HEAD") return "GET";
  if ((status == 301 || status == 302) && method == "POST") return "GET";
  return std::string(method);
}

}  // namespace selvarin::http
