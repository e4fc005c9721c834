#include "vistrel/core/cloud_api.hpp"

#include <gtest/gtest.h>

#include "vistrel/testing/scoped_env.hpp"

namespace vistrel::core {
namespace {

TEST(CloudApiBaseUrl, VariableAsSetElseTheBuiltInAddress) {
  struct Case {
    const char* what;
    std::optional<std::string> value;
    std::string expected;
  };
  const std::string builtin(builtin_cloud_api_base_url());
  const Case cases[] = {
      {"unset", std::nullopt, builtin},
      {"empty stays empty", "", ""},
      {"kept exactly, trailing slash and blanks too", " http://127.0.0.1:4010/ ", " http://127.0.0.1:4010/ "},
      {"not UTF-8", std::string("http://h\xff"), builtin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string, std::less<>> env;
    if (c.value) env["VISTREL_API_BASE_URL"] = *c.value;
    EXPECT_EQ(resolve_api_base_url(map_env_reader(env)), c.expected);
  }
  EXPECT_TRUE(builtin.starts_with("https://")) << builtin;
}

TEST(CloudApiBaseUrl, ReadsTheEnvironmentOnEveryCall) {
  {
    vistrel::testing::ScopedEnv first("VISTREL_API_BASE_URL", "http://127.0.0.1:1");
    EXPECT_EQ(resolve_api_base_url(), "http://127.0.0.1:1");
    vistrel::testing::ScopedEnv second("VISTREL_API_BASE_URL", "http://127.0.0.1:2");
    EXPECT_EQ(resolve_api_base_url(), "http://127.0.0.1:2");
  }
  vistrel::testing::ScopedEnv gone("VISTREL_API_BASE_URL", std::nullopt);
  EXPECT_EQ(resolve_api_base_url(), builtin_cloud_api_base_url());
}

}  // namespace
}  // namespace vistrel::core
