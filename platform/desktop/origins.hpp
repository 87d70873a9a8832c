// The desktop webview's own origins, defined once: the shell serves the page
// from them and the engine's cross-origin policy admits them.
#pragma once

#include <array>
#include <string_view>

namespace selvarin::desktop {

// The page's custom-scheme origin.
inline constexpr std::string_view SCHEME_ORIGIN = "selvarin://localhost";
// The local pseudo-host and its http and https origins.
inline constexpr std::string_view PSEUDO_HOST = "selvarin.localhost";
inline constexpr std::string_view HTTP_ORIGIN = "http://selvarin.localhost";
inline constexpr std::string_view HTTPS_ORIGIN = "https://selvarin.localhost";

inline constexpr std::array<std::string_view, 3> WEBVIEW_ORIGINS = {SCHEME_ORIGIN, HTTP_ORIGIN,
                                                                    HTTPS_ORIGIN};

}  // namespace selvarin::desktop
