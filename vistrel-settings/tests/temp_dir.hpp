#pragma once
// A fresh folder under the system temp folder, removed with everything in it.
#include <filesystem>
#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::settings::testing {

class TempDir : public vistrel::testing::TempDir {
 public:
  TempDir() : vistrel::testing::TempDir("vistrel-settings", Env::untouched) {}

  // Writes `content` to `relative` (parent folders made as needed) and returns the full path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const {
    const auto p = path() / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }
};

}  // namespace vistrel::settings::testing
