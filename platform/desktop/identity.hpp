// The application's identity and its one window, fixed at build time.
#pragma once

#include <string_view>

namespace selvarin::desktop {

inline constexpr std::string_view PRODUCT_NAME = "Selvarin";
inline constexpr std::string_view VERSION = "0.1.0";
// Also the credential-store service and the name of the webview's data directory.
inline constexpr std::string_view IDENTIFIER = "com.selvarin.app";
inline constexpr std::string_view PACKAGE_NAME = "selvarin";
inline constexpr std::string_view PACKAGE_AUTHORS = "Selvarin";
inline constexpr std::string_view PACKAGE_DESCRIPTION =
    "Selvarin \u2014 MT5 trading agent desktop app";

// The engine program shipped beside the shell.
inline constexpr std::string_view SIDECAR_NAME = "selvarin-sidecar";

// Debug builds may load the front end from its development server instead of
// the embedded files.
inline constexpr std::string_view DEV_URL = "http://localhost:1420/";

struct WindowConfig {
  std::string_view label;
  std::string_view start_page;
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
};

inline constexpr WindowConfig MAIN_WINDOW{"main", "index.html", "Selvarin", 1280, 800, 960, 640};

}  // namespace selvarin::desktop
