/*
 * Checks a Host header value against loopback addresses and a list of allowed names. `allows`
 * strips a bracketed IPv6 literal or a trailing ":port", then tries `names` case-insensitively.
 * Failing those, it asks `is_loopback`, which parses the name as an IP address with Boost.Asio.
 */
#include "platform/http/server_hosts.hpp"

#include "platform/text/ascii.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace selvarin::http {

namespace {

using text::iequals;

// Accepts one to five decimal digits; an empty port, as in "localhost:", is rejected.
bool is_port(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_loopback(std::string_view name) {
  // What every local client sends, answered without parsing an address.
  if (name == "127.0.0.1") return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(name), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .is_loopback();
  return address.is_loopback();
}

}  // namespace

bool HostPolicy::allows(std::string_view host) const {
  std::string_view name = host;
  if (name.starts_with('[')) {
    // An IPv6 literal: "[::1]" or "[::1]:8765".
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return false;
    return is_loopback(name.substr(1, close - 1));
  }
  // Only the first colon splits off the port, so an unbracketed "::1" leaves ":1" as its port,
  // which fails `is_port` and is rejected.
  if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    if (!is_port(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  if (name.empty()) return false;
  if (std::any_of(names.begin(), names.end(),
                  [&](const std::string& n) { return iequals(n, name); }))
    return true;
  // Only the dotted form: make_address takes no shorthand such as "127.1".
  return is_loopback(name);
}

}  // namespace selvarin::http
