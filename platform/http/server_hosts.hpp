// Which names the application answers to in the Host header.
//
// A page on any web site can point its own name at 127.0.0.1 and then read this
// server's answers as its own (the browser sees one origin). The Host header
// still carries the page's name, so answering only the names this server is
// reached by closes that door.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace selvarin::http {

struct HostPolicy {
  // Host names allowed besides loopback addresses, compared without regard to
  // case ("localhost").
  std::vector<std::string> names;

  // Whether a Host value ("localhost:8765", "127.0.0.1", "[::1]:80") names a
  // loopback address or one of `names`, with an optional decimal port.
  bool allows(std::string_view host) const;
};

}  // namespace selvarin::http
