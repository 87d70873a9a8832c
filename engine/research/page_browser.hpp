// `browse_page`: a page's visible text as headless Chromium renders it.
//
// Each call starts its own Chromium with a throw-away profile, drives it over
// the DevTools protocol on a pipe (no debugging port is opened), and closes it
// on every path. A page must not make the browser read the engine or the local
// network, so two lines hold: every request the page makes, the first one
// included, passes the public-address rule before it is sent (a refused one
// fails), and the browser reaches the network only through a checking proxy
// of this call's own on loopback, which resolves each host once and connects
// to exactly the addresses that passed, so a name that answers differently
// the second time (DNS rebinding) gains nothing. The browser's environment
// holds no secret of the engine's. Chromium keeps its sandbox except when the
// engine runs as root, where Chromium refuses to start with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/research/address_policy.hpp"

namespace selvarin::research {

struct PageBrowserOptions {
  std::string chromium = "/usr/bin/chromium";
  AddressPolicy allow = is_public_address;
  AddressResolver resolve = system_resolve;
  std::chrono::milliseconds navigation_timeout{45'000};
  std::chrono::milliseconds max_wait{8'000};
  // Bounds the start of the browser and each protocol command outside the
  // navigation.
  std::chrono::milliseconds command_timeout{15'000};
};

class PageBrowser {
 public:
  PageBrowser() = default;
  explicit PageBrowser(PageBrowserOptions options) : options_(std::move(options)) {}

  // {"ok": true, "url": after navigation, "title", "text"} or {"ok": false,
  // "error"}; never throws but for cancellation of the caller.
  boost::asio::awaitable<nlohmann::ordered_json> browse_page(std::string url,
                                                             std::int64_t max_chars = 12000,
                                                             std::int64_t wait_ms = 1500);

  const PageBrowserOptions& options() const { return options_; }

 private:
  PageBrowserOptions options_;
};

}  // namespace selvarin::research
