// The front end's files, embedded when the program is built.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace selvarin::desktop {

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  std::span<const unsigned char> bytes;
};

// A constant table from path to bytes; a generator writes one per program.
struct AssetTable {
  std::span<const EmbeddedFile> files;

  const EmbeddedFile* lookup(std::string_view path) const {
    for (const auto& f : files) {
      if (f.path == path) return &f;
    }
    return nullptr;
  }
};

}  // namespace selvarin::desktop
