// What the window lets a page do with a URL: which documents count as the
// app's own, which links the system's default application opens, and where a
// request on the app's scheme leads in the embedded files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace selvarin::desktop {

// True when `uri` is a document of the app origin, or (when `allow_dev`) of the
// development server.
bool is_app_document(std::string_view uri, bool allow_dev);

// The schemes the opener hands to the system: http, https, mailto and tel.
bool opener_allows(std::string_view uri);

struct LinkClick {
  unsigned mouse_button = 0;  // 1 = primary
  bool ctrl = false;
  bool shift = false;
  bool meta = false;
  bool alt = false;
  bool new_window = false;  // the link's target is "_blank"
};

enum class NavigationVerdict { allow, open_externally, refuse };

// A navigation of the view (`click` is set for a link click): the app's own
// documents load; a link the opener takes goes to the default application;
// everything else is refused, so the view never leaves the app origin.
NavigationVerdict decide_navigation(std::string_view uri, const std::optional<LinkClick>& click,
                                    bool allow_dev);

// A request for a new window never opens one; the opener may still take it.
NavigationVerdict decide_new_window(std::string_view uri, const LinkClick& click);

// The path in the embedded files that a request on the app scheme names
// ("selvarin://localhost/x?y" -> "/x", "/" -> "/index.html"), or nullopt for
// another host.
std::optional<std::string> scheme_request_path(std::string_view uri);

}  // namespace selvarin::desktop
