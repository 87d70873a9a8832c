/*
 * Table tests for the URL rules: which documents count as the app's, when a link goes to the
 * system opener, that new-window requests never stay in the app, and how app-scheme URLs map to
 * embedded paths.
 */
#include "platform/desktop/navigation.hpp"

#include <gtest/gtest.h>

namespace selvarin::desktop {
namespace {

TEST(AppDocument, OnlyTheAppOriginAndInDebugTheDevServer) {
  struct Row {
    const char* uri;
    bool allow_dev;
    bool expected;
  } rows[] = {
      {"selvarin://localhost/index.html", false, true},
      {"SELVARIN://LOCALHOST/", false, true},
      {"selvarin://localhost", false, true},
      {"selvarin://localhost.evil.example/index.html", false, false},
      {"selvarin://localhostx/", false, false},
      {"http://localhost:1420/", false, false},
      {"http://localhost:1420/", true, true},
      {"http://localhost:14200/", true, false},
      {"file:///etc/passwd", true, false},
      {"about:blank", false, false},
      {"", false, false},
  };
  // The rows show that case is ignored, a missing path still matches, and a host that merely
  // starts with localhost fails. The dev server counts only with allow_dev and only on its exact
  // port.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.uri);
    EXPECT_EQ(is_app_document(r.uri, r.allow_dev), r.expected);
  }
}

TEST(Navigation, LinksLeaveOnlyThroughTheOpenerForItsFourSchemes) {
  // blank is a primary click on a "_blank" link; middle asks for a new window but with the wrong
  // button.
  LinkClick blank{.mouse_button = 1, .new_window = true};
  LinkClick plain{.mouse_button = 1};
  LinkClick ctrl{.mouse_button = 1, .ctrl = true};
  LinkClick shift_alt{.mouse_button = 1, .shift = true, .alt = true};
  LinkClick middle{.mouse_button = 2, .new_window = true};
  using V = NavigationVerdict;
  struct Row {
    const char* uri;
    std::optional<LinkClick> click;
    V expected;
  } rows[] = {
      {"https://example.com/", blank, V::open_externally},
      {"http://example.com/", ctrl, V::open_externally},
      {"mailto:a@b.c", blank, V::open_externally},
      {"tel:+123", blank, V::open_externally},
      {"https://example.com/", plain, V::refuse},
      {"https://example.com/", shift_alt, V::refuse},
      {"https://example.com/", middle, V::refuse},
      {"file:///etc/passwd", blank, V::refuse},
      {"file:///home/u/dropped.txt", std::nullopt, V::refuse},
      {"javascript:alert(1)", blank, V::refuse},
      {"https://example.com/", std::nullopt, V::refuse},
      {"selvarin://localhost/index.html", plain, V::allow},
      {"selvarin://localhost/index.html", std::nullopt, V::allow},
  };
  // An outside https link is refused after a plain click or with no click at all, since only the
  // opener can leave the app. Alt cancels Shift, and file and javascript URLs never reach the
  // opener.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.uri);
    EXPECT_EQ(decide_navigation(r.uri, r.click, false), r.expected);
  }
}

TEST(Navigation, NewWindowsNeverOpenAndTheOpenerStillTakesItsSchemes) {
  EXPECT_EQ(decide_new_window("https://example.com/", LinkClick{.mouse_button = 1}),
            NavigationVerdict::open_externally);
  // Even the app's own document does not open a window.
  EXPECT_EQ(decide_new_window("selvarin://localhost/index.html", LinkClick{.mouse_button = 1}),
            NavigationVerdict::refuse);
  EXPECT_EQ(decide_new_window("file:///tmp/x", LinkClick{.mouse_button = 1}),
            NavigationVerdict::refuse);
}

TEST(SchemePath, MapsRequestsOntoTheEmbeddedPaths) {
  EXPECT_EQ(scheme_request_path("selvarin://localhost/"), "/index.html");
  EXPECT_EQ(scheme_request_path("selvarin://localhost"), "/index.html");
  // The query and fragment are cut off; another host gets nullopt rather than a path.
  EXPECT_EQ(scheme_request_path("selvarin://localhost/assets/a.js?v=1#x"), "/assets/a.js");
  EXPECT_EQ(scheme_request_path("selvarin://other/index.html"), std::nullopt);
}

}  // namespace
}  // namespace selvarin::desktop
