#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "vistrel/pipes/pipe_name.hpp"

namespace {

TEST(PipeName, OnlyOneFolderNameIsValid) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"daily-summary", true}, {"a", true},    {"..hidden", true}, {"with space", true},
      {"", false},             {".", false},   {"..", false},      {"a/b", false},
      {"/abs", false},         {"a\\b", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(vistrel::pipes::is_valid_pipe_name(c.name), c.valid) << c.name;
}

}  // namespace
