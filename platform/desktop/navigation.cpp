/*
 * Judges URLs by plain text comparison. The origin is everything before the first slash, query or
 * hash after "://", lower-cased, and it must equal the app origin exactly, or the development URL
 * when that is allowed. A link click is checked before the origin, and a new-window request can
 * only ever reach the opener.
 */
#include "platform/desktop/navigation.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/desktop/identity.hpp"
#include "platform/desktop/origins.hpp"
#include "platform/text/ascii.hpp"

namespace selvarin::desktop {
namespace {

// "scheme://host[:port]" of an absolute hierarchical URI, lower-cased; empty
// when `uri` has no authority.
std::string origin_of(std::string_view uri) {
  auto sep = uri.find("://");
  if (sep == std::string_view::npos) return {};
  auto end = uri.find_first_of("/?#", sep + 3);
  return text::ascii_lower(uri.substr(0, end == std::string_view::npos ? uri.size() : end));
}

// The text before the first colon; it is empty when there is none, and no allowed scheme equals
// that.
std::string_view scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  return uri.substr(0, colon);
}

}  // namespace

bool is_app_document(std::string_view uri, bool allow_dev) {
  std::string origin = origin_of(uri);
  if (origin == SCHEME_ORIGIN) return true;
  if (allow_dev) {
    std::string_view dev = DEV_URL;
    dev.remove_suffix(1);  // the trailing slash
    return origin == dev;
  }
  return false;
}

bool opener_allows(std::string_view uri) {
  static constexpr std::array<std::string_view, 4> allowed = {"http", "https", "mailto", "tel"};
  std::string scheme = text::ascii_lower(scheme_of(uri));
  return std::find(allowed.begin(), allowed.end(), scheme) != allowed.end();
}

// The opener takes only a primary-button click with neither Meta nor Alt held. The click must ask
// for somewhere new (a "_blank" target, Ctrl or Shift), and its scheme must be allowed.
static bool opener_takes(std::string_view uri, const LinkClick& click) {
  return click.mouse_button == 1 && !click.meta && !click.alt &&
         (click.new_window || click.ctrl || click.shift) && opener_allows(uri);
}

NavigationVerdict decide_navigation(std::string_view uri, const std::optional<LinkClick>& click,
                                    bool allow_dev) {
  if (click && opener_takes(uri, *click)) return NavigationVerdict::open_externally;
  if (is_app_document(uri, allow_dev)) return NavigationVerdict::allow;
  return NavigationVerdict::refuse;
}

NavigationVerdict decide_new_window(std::string_view uri, const LinkClick& click) {
  // The request is treated as a new-window click, so only the button, the modifiers and the scheme
  // decide; an app document is refused here too.
  LinkClick as_new = click;
  as_new.new_window = true;
  return opener_takes(uri, as_new) ? NavigationVerdict::open_externally : NavigationVerdict::refuse;
}

std::optional<std::string> scheme_request_path(std::string_view uri) {
  if (origin_of(uri) != SCHEME_ORIGIN) return std::nullopt;
  std::string_view rest = uri.substr(SCHEME_ORIGIN.size());
  // With neither '?' nor '#', both finds give npos and the whole rest is kept;
  // "/assets/a.js?v=1#x" is cut at 12 to "/assets/a.js".
  rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
  if (rest.empty() || rest == "/") return std::string("/index.html");
  return std::string(rest);
}

}  // namespace selvarin::desktop
