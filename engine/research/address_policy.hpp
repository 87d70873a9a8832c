// Which hosts the page readers may reach: public addresses only.
//
// A page the agent reads is outside input; without this rule a link or a
// redirect could make the engine read itself (its /health needs no token) or
// the user's local network. The rule is checked after name resolution, on
// every address a name resolves to, before every request and every redirect
// hop. Tests hand the readers their own policy; nothing turns the rule off.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace selvarin::research {

// True when the readers may connect to the address.
using AddressPolicy = std::function<bool(const boost::asio::ip::address&)>;

// False for loopback, private (including the shared carrier range), link-local,
// unique-local, multicast, broadcast and unspecified addresses, and for
// IPv4-mapped and NAT64 forms of those.
bool is_public_address(const boost::asio::ip::address& address);

inline constexpr const char* NOT_PUBLIC_ERROR = "Only public http/https URLs are allowed";

// Resolves `host` (a name or an address literal) and tests every address.
// nullopt when all pass; otherwise the refusal or the resolution failure text.
boost::asio::awaitable<std::optional<std::string>> check_host(const std::string& host,
                                                              const AddressPolicy& policy);

}  // namespace selvarin::research
