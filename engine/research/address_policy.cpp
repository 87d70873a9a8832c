#include "engine/research/address_policy.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace selvarin::research {
namespace {

namespace asio = boost::asio;

// A block of addresses: the first `bits` bits of `net`.
struct V4Block {
  std::uint32_t net;
  int bits;
  bool contains(std::uint32_t a) const {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  }
};

// The blocks of the IPv4 special-purpose registry marked not globally
// reachable, and multicast.
constexpr std::array<V4Block, 14> kV4NotGlobal{{
    {0x00000000, 8},   // "this network", unspecified
    {0x0A000000, 8},   // private
    {0x64400000, 10},  // shared carrier space
    {0x7F000000, 8},   // loopback
    {0xA9FE0000, 16},  // link-local
    {0xAC100000, 12},  // private
    {0xC0000000, 24},  // IETF protocol assignments
    {0xC0000200, 24},  // documentation (TEST-NET-1)
    {0xC0A80000, 16},  // private
    {0xC6120000, 15},  // benchmarking
    {0xC6336400, 24},  // documentation (TEST-NET-2)
    {0xCB007100, 24},  // documentation (TEST-NET-3)
    {0xE0000000, 4},   // multicast
    {0xF0000000, 4},   // reserved, the limited broadcast address included
}};

bool public_v4(std::uint32_t a) {
  // Anycast services the registry marks reachable inside 192.0.0.0/24.
  if (a == 0xC0000009 || a == 0xC000000A) return true;
  return std::none_of(kV4NotGlobal.begin(), kV4NotGlobal.end(),
                      [a](const V4Block& b) { return b.contains(a); });
}

using V6Bytes = asio::ip::address_v6::bytes_type;

struct V6Block {
  V6Bytes net;
  int bits;
  bool contains(const V6Bytes& a) const {
    for (int i = 0; i < bits / 8; ++i) {
      if (a[i] != net[i]) return false;
    }
    if (bits % 8 == 0) return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - bits % 8));
    return (a[bits / 8] & mask) == (net[bits / 8] & mask);
  }
};

V6Block v6_block(const char* net, int bits) {
  return V6Block{asio::ip::make_address_v6(net).to_bytes(), bits};
}

// The blocks of the IPv6 special-purpose registry marked not globally
// reachable (with the reachable exceptions inside 2001::/23 apart), the old
// site-local block and multicast. Blocks that carry an IPv4 address are judged
// by that address instead.
const std::vector<V6Block>& v6_not_global() {
  static const std::vector<V6Block> blocks = {
      v6_block("::", 128),          // unspecified
      v6_block("::1", 128),         // loopback
      v6_block("64:ff9b:1::", 48),  // local-use IPv4/IPv6 translation
      v6_block("100::", 64),        // discard-only
      v6_block("100:0:0:1::", 64),  // dummy prefix
      v6_block("2001::", 23),       // IETF protocol assignments, Teredo included
      v6_block("2001:db8::", 32),   // documentation
      v6_block("3fff::", 20),       // documentation
      v6_block("5f00::", 16),       // segment routing SIDs
      v6_block("fc00::", 7),        // unique-local
      v6_block("fe80::", 10),       // link-local
      v6_block("fec0::", 10),       // site-local, deprecated
      v6_block("ff00::", 8),        // multicast
  };
  return blocks;
}

const std::vector<V6Block>& v6_global_exceptions() {
  static const std::vector<V6Block> blocks = {
      v6_block("2001:1::1", 128),    // port control protocol anycast
      v6_block("2001:1::2", 128),    // TURN anycast
      v6_block("2001:1::3", 128),    // DNS-SD service registration anycast
      v6_block("2001:3::", 32),      // AMT
      v6_block("2001:4:112::", 48),  // AS112
      v6_block("2001:20::", 28),     // ORCHIDv2
      v6_block("2001:30::", 28),     // drone remote ID
  };
  return blocks;
}

std::uint32_t v4_at(const V6Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

}  // namespace

bool is_public_address(const asio::ip::address& address) {
  if (address.is_v4()) return public_v4(address.to_v4().to_uint());
  const V6Bytes b = address.to_v6().to_bytes();
  // Forms that reach an IPv4 address: mapped (::ffff:a.b.c.d), NAT64
  // (64:ff9b::a.b.c.d) and 6to4 (2002:aabb:ccdd::/48).
  static const V6Block mapped = v6_block("::ffff:0:0", 96);
  static const V6Block nat64 = v6_block("64:ff9b::", 96);
  static const V6Block six_to_four = v6_block("2002::", 16);
  if (mapped.contains(b) || nat64.contains(b)) return public_v4(v4_at(b, 12));
  if (six_to_four.contains(b)) return public_v4(v4_at(b, 2));
  // IPv4-compatible (deprecated) ::a.b.c.d, unspecified and loopback included.
  if (std::all_of(b.begin(), b.begin() + 12, [](unsigned char c) { return c == 0; })) return false;
  const auto in = [&b](const V6Block& block) { return block.contains(b); };
  if (std::any_of(v6_global_exceptions().begin(), v6_global_exceptions().end(), in)) return true;
  return std::none_of(v6_not_global().begin(), v6_not_global().end(), in);
}

asio::awaitable<std::vector<asio::ip::address>> system_resolve(const std::string& host) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  asio::ip::tcp::resolver::results_type results;
  try {
    results = co_await resolver.async_resolve(host, "", asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    throw std::runtime_error("Failed to resolve " + host + ": " + e.code().message());
  }
  std::vector<asio::ip::address> out;
  for (const auto& entry : results) {
    const asio::ip::address a = entry.endpoint().address();
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  co_return out;
}

asio::awaitable<std::vector<asio::ip::address>> checked_addresses(const std::string& host,
                                                                  const AddressResolver& resolve,
                                                                  const AddressPolicy& policy) {
  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(host, ec);
  std::vector<asio::ip::address> addresses;
  if (!ec) {
    addresses.push_back(literal);
  } else {
    addresses = co_await resolve(host);
  }
  if (addresses.empty()) throw std::runtime_error("Failed to resolve " + host);
  for (const auto& a : addresses) {
    if (!policy(a)) throw AddressRefused();
  }
  co_return addresses;
}

asio::awaitable<std::optional<std::string>> check_host(const std::string& host,
                                                       const AddressResolver& resolve,
                                                       const AddressPolicy& policy) {
  std::optional<std::string> refusal;
  try {
    co_await checked_addresses(host, resolve, policy);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    refusal = e.what();
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  co_return refusal;
}

}  // namespace selvarin::research
