#include "engine/research/address_policy.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace selvarin::research {
namespace {

namespace asio = boost::asio;

bool public_v4(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  return !(in(0x00000000, 8) ||   // "this network", unspecified
           in(0x0A000000, 8) ||   // private
           in(0x64400000, 10) ||  // shared carrier space, not on the internet
           in(0x7F000000, 8) ||   // loopback
           in(0xA9FE0000, 16) ||  // link-local
           in(0xAC100000, 12) ||  // private
           in(0xC0A80000, 16) ||  // private
           in(0xE0000000, 4) ||   // multicast
           a == 0xFFFFFFFF);      // broadcast
}

}  // namespace

bool is_public_address(const asio::ip::address& address) {
  if (address.is_v4()) return public_v4(address.to_v4().to_uint());
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return public_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint());
  }
  const auto b = v6.to_bytes();
  if (v6.is_unspecified() || v6.is_loopback() || v6.is_multicast()) return false;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;  // old site-local
  if ((b[0] & 0xFE) == 0xFC) return false;                  // unique-local
  // NAT64 well-known prefix 64:ff9b::/96 carries an IPv4 address.
  static constexpr std::array<unsigned char, 12> nat64{0x00, 0x64, 0xFF, 0x9B, 0, 0,
                                                       0,    0,    0,    0,    0, 0};
  if (std::equal(nat64.begin(), nat64.end(), b.begin())) {
    const std::uint32_t v4 = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                             (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]};
    return public_v4(v4);
  }
  // IPv4-compatible (deprecated) ::a.b.c.d
  if (std::all_of(b.begin(), b.begin() + 12, [](unsigned char c) { return c == 0; })) return false;
  return true;
}

asio::awaitable<std::optional<std::string>> check_host(const std::string& host,
                                                       const AddressPolicy& policy) {
  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    if (!policy(literal)) co_return std::string(NOT_PUBLIC_ERROR);
    co_return std::nullopt;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  asio::ip::tcp::resolver::results_type results;
  try {
    results = co_await resolver.async_resolve(host, "", asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return "Failed to resolve " + host + ": " + e.code().message();
  }
  if (results.empty()) co_return "Failed to resolve " + host;
  for (const auto& entry : results) {
    if (!policy(entry.endpoint().address())) co_return std::string(NOT_PUBLIC_ERROR);
  }
  co_return std::nullopt;
}

}  // namespace selvarin::research
