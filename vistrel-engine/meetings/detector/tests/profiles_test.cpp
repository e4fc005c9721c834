// The profile table against a file transcribed from the table by hand.
#include "vistrel/engine/meetings/detector/profiles.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/db/text.hpp"

namespace vistrel::engine::meetings::detector {
namespace {

using json = nlohmann::ordered_json;

json to_json(const MeetingAppProfile& p) {
  json rules = json::array();
  for (const auto& r : p.rules) {
    json one = {std::string(rule_kind_name(r.kind)), r.first};
    if (r.kind == RuleKind::role_match) one.push_back(r.second);
    rules.push_back(one);
  }
  return {{"rules", rules},
          {"app_names", p.app_names},
          {"process_names", p.process_names},
          {"url_patterns", p.url_patterns},
          {"title_words", p.title_words},
          {"signal_threshold", p.signal_threshold}};
}

TEST(MeetingProfiles, TableMatchesTheGoldenFile) {
  const char* root = std::getenv("VISTREL_TEST_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::ifstream in(std::string(root) + "/vistrel-engine/meetings/detector/tests/fixtures/profiles.golden.json");
  ASSERT_TRUE(in);
  const json golden = json::parse(in);
  const auto table = meeting_app_profiles();
  ASSERT_EQ(table.size(), kProfileCount);
  ASSERT_EQ(golden.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(to_json(table[i]), golden[i]) << "profile " << i;
  // Profile 11's lists and the three-code-point shortcut, counted rather than compared.
  EXPECT_EQ(table[11].app_names.size(), 26u);
  EXPECT_EQ(table[11].process_names.size(), 5u);
  EXPECT_EQ(table[11].url_patterns.size(), 20u);
  EXPECT_EQ(db::utf8_char_count(table[0].rules[2].first), 3u);
  // Every application name is stored lower case, as discovery compares them.
  for (const auto& p : table)
    for (const auto& n : p.app_names) EXPECT_EQ(n, db::lowercase_full(n));
}

}  // namespace
}  // namespace vistrel::engine::meetings::detector
