#include "engine/research/page_url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <memory>

#include "platform/http/client.hpp"
#include "platform/http/client_url.hpp"
#include "platform/text/ascii.hpp"

namespace selvarin::research {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Percent-encodes every byte the path, query and user part may not hold as
// written; a "%" that starts an escape is kept, a stray one is encoded.
std::string encode_component(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view not_allowed = "\"<>\\^`{|}[]";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool escape_start =
        c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
    const bool keep = c > 0x20 && c < 0x7F &&
                      not_allowed.find(static_cast<char>(c)) == std::string_view::npos &&
                      (c != '%' || escape_start);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The host in ASCII: as written when it is ASCII already, else its UTS #46
// ToASCII form. The hyphen and length rules are not applied, as in browsers:
// real hosts such as "r3---sn-abc.example" break them.
std::optional<std::string> ascii_host(std::string_view host) {
  if (std::all_of(host.begin(), host.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(host);
  }
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? made : nullptr);
  }();
  if (!idna) return std::nullopt;
  std::string out(host.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n =
        uidna_nameToASCII_UTF8(idna.get(), host.data(), static_cast<int32_t>(host.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    constexpr uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                 UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                 UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    if ((info.errors & ~ignored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> page_request_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = text::ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // Browsers read a backslash before the query as a slash in http(s) URLs, so
  // "http://127.0.0.1\@example.com/" is a page on 127.0.0.1 to them; reading
  // it the same way keeps the page fetched the page the link names.
  std::string slashed(url.substr(colon + 1));
  std::replace(
      slashed.begin(),
      slashed.begin() + std::ptrdiff_t(std::min(slashed.find_first_of("?#"), slashed.size())), '\\',
      '/');
  std::string_view rest = slashed;
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);

  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (const std::size_t hash = tail.find('#'); hash != std::string_view::npos) {
    tail = tail.substr(0, hash);
  }

  std::string_view userinfo;
  bool has_userinfo = false;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    has_userinfo = true;
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  // A colon left in a host that is not bracketed is a second port separator
  // ("a:1b:"), which the client would read as another host and port.
  if (host.empty() || (!host.starts_with('[') && host.find(':') != std::string_view::npos)) {
    return std::nullopt;
  }
  if (port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    return std::nullopt;
  }
  std::optional<std::string> encoded_host =
      host.starts_with('[') ? std::optional<std::string>(host) : ascii_host(host);
  if (!encoded_host || encoded_host->empty()) return std::nullopt;

  std::string out = scheme + "://";
  if (has_userinfo) out += encode_component(userinfo) + "@";
  out += *encoded_host;
  if (!port.empty()) out += ":" + std::string(port);
  out += encode_component(tail);
  // What is left to judge (the host's characters, the port's range) is the
  // HTTP client's own URL rule, so a URL passed here is one it will send.
  try {
    if (http::parse_client_target(out).host.empty()) return std::nullopt;
  } catch (const http::ClientError&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace selvarin::research
