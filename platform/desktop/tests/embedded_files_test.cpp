/*
 * Checks the generated file table against the directory it was built from. Every regular file must
 * appear under its slash-rooted relative path with equal bytes. Matching counts show that nothing
 * extra is listed, and lookups give null for unknown paths and a type by extension.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/desktop/assets.hpp"

// Declared at global scope, outside the project namespace, so it must match a definition there.
const selvarin::desktop::AssetTable& standin_files();

namespace selvarin::desktop {
namespace {

namespace fs = std::filesystem;

TEST(EmbeddedFiles, TheTableEqualsTheDirectoryByteForByte) {
  const AssetTable& table = standin_files();
  std::size_t count = 0;
  for (const auto& e : fs::recursive_directory_iterator(SELVARIN_STANDIN_DIR)) {
    if (!e.is_regular_file()) continue;
    ++count;
    std::string path = "/" + fs::relative(e.path(), SELVARIN_STANDIN_DIR).generic_string();
    SCOPED_TRACE(path);
    const EmbeddedFile* f = table.lookup(path);
    ASSERT_NE(f, nullptr);
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::string(f->bytes.begin(), f->bytes.end()), bytes);
  }
  EXPECT_EQ(table.files.size(), count);
  EXPECT_EQ(table.lookup("/missing.js"), nullptr);
  EXPECT_EQ(table.lookup("/index.html")->mime, "text/html");
  EXPECT_EQ(table.lookup("/assets/core.js")->mime, "text/javascript");
}

TEST(EmbeddedFiles, TheSvgIconAndTheMarkShareOneArray) {
  const AssetTable& table = standin_files();
  // The test compares data pointers, not just bytes, so the two identical files must be stored
  // once.
  EXPECT_EQ(table.lookup("/favicon.svg")->bytes.data(),
            table.lookup("/selvarin-mark.svg")->bytes.data());
}

}  // namespace
}  // namespace selvarin::desktop
