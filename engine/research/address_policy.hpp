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
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace selvarin::research {

// True when the readers may connect to the address.
using AddressPolicy = std::function<bool(const boost::asio::ip::address&)>;

// False for every block the IANA special-purpose registries (IPv4 and IPv6)
// mark not globally reachable: loopback, private, shared carrier, link-local,
// unique-local, documentation, benchmarking, reserved, broadcast, unspecified
// and the like; for multicast; and for IPv4-mapped, NAT64 and 6to4 forms of a
// refused IPv4 address.
bool is_public_address(const boost::asio::ip::address& address);

inline constexpr const char* NOT_PUBLIC_ERROR = "Only public http/https URLs are allowed";

// The addresses a host name stands for, as the system's resolver answers.
// Throws std::runtime_error ("Failed to resolve <host>: ...") when it cannot.
using AddressResolver = std::function<boost::asio::awaitable<std::vector<boost::asio::ip::address>>(
    const std::string& host)>;
boost::asio::awaitable<std::vector<boost::asio::ip::address>> system_resolve(
    const std::string& host);

// A host whose addresses the policy refused; the text is NOT_PUBLIC_ERROR.
class AddressRefused : public std::runtime_error {
 public:
  AddressRefused() : std::runtime_error(NOT_PUBLIC_ERROR) {}
};

// The addresses of `host` (an address literal stands for itself; a name is
// resolved once with `resolve`) when the policy allows every one of them.
// Connecting to exactly these, rather than resolving again, is what keeps a
// name that answers differently the next time (DNS rebinding) from slipping a
// refused address in. Throws AddressRefused, or the resolver's failure. The
// arguments must outlive the call (named objects, not temporaries: g++ 12
// destroys a coroutine call's argument temporaries twice when it throws).
boost::asio::awaitable<std::vector<boost::asio::ip::address>> checked_addresses(
    const std::string& host, const AddressResolver& resolve, const AddressPolicy& policy);

// checked_addresses, with the refusal or the failure as its text: nullopt when
// all pass.
boost::asio::awaitable<std::optional<std::string>> check_host(const std::string& host,
                                                              const AddressResolver& resolve,
                                                              const AddressPolicy& policy);

}  // namespace selvarin::research
