#include "vistrel/redact/detectors.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace vistrel::redact {
namespace {

std::string data_path(std::string_view name) {
  const char* root = std::getenv("VISTREL_TEST_SOURCE_DIR");
  return std::string(root ? root : ".") + "/vistrel-redact/tests/data/" + std::string(name);
}

// "{piece*count}" stands for piece repeated count times: token-shaped values are built here.
std::string expand(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t open = text.find('{', i);
    const std::size_t star = open == std::string_view::npos ? open : text.find('*', open);
    const std::size_t close = star == std::string_view::npos ? star : text.find('}', star);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    const std::string piece(text.substr(open + 1, star - open - 1));
    const int n = std::atoi(std::string(text.substr(star + 1, close - star - 1)).c_str());
    for (int k = 0; k < n; ++k) out += piece;
    i = close + 1;
  }
  return out;
}

TEST(DetectorTableShape, CountsOfTheTable) {
  const auto table = detectors();
  ASSERT_EQ(table.size(), 202u);
  std::map<RedactionCategory, int> by_category;
  int with_keywords = 0, with_validator = 0;
  int neither = 0, validator_only = 0, keywords_only = 0, both = 0;
  std::set<std::string_view> validator_names, subtypes;
  std::map<std::string_view, int> patterns;
  for (const Detector& d : table) {
    ++by_category[d.category];
    with_keywords += !d.keywords.empty();
    with_validator += d.validator != nullptr;
    if (d.validator) validator_names.insert(d.validator_name);
    if (d.subtype) {
      EXPECT_TRUE(subtypes.insert(*d.subtype).second) << "duplicate sub-type " << *d.subtype;
    }
    for (std::string_view kw : d.keywords) {
      EXPECT_FALSE(kw.empty()) << d.id;
      if (kw == "ՀԾՀ") continue;  // the one keyword in Armenian capitals
      for (char c : kw) EXPECT_FALSE(c >= 'A' && c <= 'Z') << "keyword not in lower case: " << kw;
    }
    ++patterns[d.pattern];
    if (d.category == RedactionCategory::Id) {
      const bool k = !d.keywords.empty(), v = d.validator != nullptr;
      neither += !k && !v;
      validator_only += !k && v;
      keywords_only += k && !v;
      both += k && v;
    }
    // Generic rows carry nothing else; every other row has a sub-type.
    EXPECT_EQ(d.subtype.has_value(), d.id >= 16) << d.id;
    if (d.id < 16) {
      EXPECT_TRUE(d.keywords.empty() && !d.validator) << d.id;
    }
  }
  EXPECT_EQ(with_keywords, 126);
  EXPECT_EQ(202 - with_keywords, 76);
  EXPECT_EQ(with_validator, 97);
  EXPECT_EQ(validator_names.size(), 93u);
  EXPECT_EQ(by_category[RedactionCategory::Id], 154);
  EXPECT_EQ(by_category[RedactionCategory::Secret], 43);
  EXPECT_EQ(by_category[RedactionCategory::Url], 3);
  EXPECT_EQ(by_category[RedactionCategory::Email], 1);
  EXPECT_EQ(by_category[RedactionCategory::Phone], 1);
  EXPECT_EQ(neither, 5);
  EXPECT_EQ(validator_only, 23);
  EXPECT_EQ(keywords_only, 52);
  EXPECT_EQ(both, 74);

  // Rows sharing one pattern, and only these.
  const std::map<std::string_view, int> shared = {{R"(\b\d{11}\b)", 13},
                                                  {R"(\b\d{10}\b)", 13},
                                                  {R"(\b\d{9}\b)", 9},
                                                  {R"(\b\d{8}\b)", 9},
                                                  {R"(\b\d{12}\b)", 5},
                                                  {R"(\b\d{13}\b)", 4},
                                                  {R"(\b\d{4} ?\d{4} ?\d{4}\b)", 2},
                                                  {R"(\b[12]\d{9}\b)", 2},
                                                  {R"(\b\d{8,9}\b)", 2},
                                                  {R"(\b\d{15}\b)", 2},
                                                  {R"(\b\d{16}\b)", 2}};
  std::map<std::string_view, int> found;
  for (const auto& [p, n] : patterns)
    if (n > 1) found[p] = n;
  EXPECT_EQ(found, shared);
  for (const Detector& d : table)
    if (patterns[d.pattern] > 1) {
      EXPECT_FALSE(d.keywords.empty()) << "shared pattern on a keyword-free row " << d.id;
    }

  // Secret rows come first in the stage; among the sub-typed rows they are 167 to 198.
  for (std::size_t id = 167; id <= 198; ++id) EXPECT_EQ(table[id].category, RedactionCategory::Secret) << id;
  EXPECT_EQ(table[18].subtype, "iban");
  EXPECT_EQ(table[166].subtype, "xrp_address");
  EXPECT_EQ(table[201].subtype, "icd10");
}

TEST(DetectorTableShape, TheIndex) {
  const DetectorSet& set = detector_set();
  EXPECT_EQ(set.regex_detector_ids.size(), 76u);
  EXPECT_EQ(set.keyword_detector_ids.size(), 126u);
  EXPECT_EQ(set.keyword_count, 256u);
  EXPECT_EQ(set.keyword_matcher->size(), 256u);
  EXPECT_TRUE(std::is_sorted(set.regex_detector_ids.begin(), set.regex_detector_ids.end()));
  EXPECT_TRUE(std::is_sorted(set.keyword_detector_ids.begin(), set.keyword_detector_ids.end()));
  // Keyword numbers follow first appearance; a shared keyword is one number.
  const auto table = detectors();
  for (std::size_t i = 0; i < set.keyword_detector_ids.size(); ++i) {
    const Detector& d = table[set.keyword_detector_ids[i]];
    ASSERT_EQ(set.keyword_ids[i].size(), d.keywords.size());
    for (std::size_t k = 0; k < d.keywords.size(); ++k)
      EXPECT_EQ(set.distinct_keywords[set.keyword_ids[i][k]], d.keywords[k]);
  }
  const std::set<std::string_view> distinct(set.distinct_keywords.begin(), set.distinct_keywords.end());
  EXPECT_EQ(distinct.size(), 256u);
}

// Every occurrence, overlapping ones included (standard semantics, not leftmost-first).
TEST(DetectorTableShape, AhoCorasickReportsOverlaps) {
  const std::vector<std::string_view> kws = {"he", "she", "his", "hers", "s"};
  const AhoCorasick ac(kws);
  const auto found = ac.find_all("ushers");
  const std::vector<std::pair<std::size_t, std::size_t>> want = {{4, 2}, {1, 4}, {0, 4}, {4, 6}, {3, 6}};
  std::multiset<std::pair<std::size_t, std::size_t>> got(found.begin(), found.end()), exp(want.begin(), want.end());
  EXPECT_EQ(got, exp);
  std::vector<bool> hit;
  ac.mark("xhisx", hit);
  EXPECT_EQ(hit, (std::vector<bool>{false, false, true, false, true}));
}

// The compiled form of every row finds exactly the matches of its written pattern.
TEST(DetectorTableShape, CompiledFormsMatchAsWritten) {
  std::vector<std::string> texts = {"4111 1111 1111 1111, 12345678901 and 123-45-6789", "\xEF\xBC\x91\xEF\xBC\x92 34",
                                    "a1 22 333 4444 55555 666666 7777777 88888888 999999999 0000000000",
                                    std::string(3000, '7'), "x9y8z7 1.2.3 12/34 12-3456789 +1 415 555 0132"};
  for (const Detector& d : detectors()) {
    if (compiled_form(d.pattern) == d.pattern) continue;
    auto plain = core::Regex::compile(d.pattern);
    ASSERT_TRUE(plain) << d.pattern;
    for (const std::string& t : texts) {
      auto a = plain->find_all(t);
      auto b = d.regex.find_all(t);
      ASSERT_TRUE(a && b);
      ASSERT_EQ(a->size(), b->size()) << d.id << " on " << t.substr(0, 40);
      for (std::size_t i = 0; i < a->size(); ++i) {
        EXPECT_EQ((*a)[i].start(), (*b)[i].start()) << d.id;
        EXPECT_EQ((*a)[i].end(), (*b)[i].end()) << d.id;
      }
    }
  }
}

struct RowCase {
  std::size_t row;
  std::string subtype, positive, near_miss;
};

std::vector<RowCase> read_row_cases() {
  std::ifstream in(data_path("detector_cases.tsv"));
  std::vector<RowCase> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    RowCase c;
    std::string id;
    std::getline(row, id, '\t');
    std::getline(row, c.subtype, '\t');
    std::getline(row, c.positive, '\t');
    std::getline(row, c.near_miss);
    c.row = std::stoul(id);
    c.positive = expand(c.positive);
    c.near_miss = expand(c.near_miss);
    out.push_back(std::move(c));
  }
  return out;
}

// Per row, alone: the positive gives that row's span, the near miss none.
TEST(DetectorRowCases, EveryRowHasAPositiveAndANearMiss) {
  const auto cases = read_row_cases();
  std::set<std::size_t> covered;
  const auto table = detectors();
  for (const RowCase& c : cases) {
    SCOPED_TRACE("row " + std::to_string(c.row) + " " + c.subtype);
    ASSERT_LT(c.row, table.size());
    const Detector& d = table[c.row];
    EXPECT_EQ(d.subtype.value_or("-"), c.subtype);
    covered.insert(c.row);
    const auto hits = detector_matches(c.row, c.positive);
    ASSERT_FALSE(hits.empty()) << c.positive;
    EXPECT_EQ(hits[0].category, d.category);
    EXPECT_EQ(hits[0].subtype, d.subtype ? std::optional<std::string>(std::string(*d.subtype)) : std::nullopt);
    EXPECT_EQ(hits[0].text, c.positive.substr(hits[0].start, hits[0].end - hits[0].start));
    EXPECT_TRUE(detector_matches(c.row, c.near_miss).empty()) << c.near_miss;
    // Through the whole stage too, so the row's prefilter lets its positive through (an earlier
    // row may claim the text, but something does).
    EXPECT_FALSE(regex_redact(c.positive).spans.empty()) << "the stage skips row " << c.row << " on " << c.positive;
  }
  for (std::size_t id = 0; id < table.size(); ++id) EXPECT_TRUE(covered.count(id)) << "row " << id << " has no case";
}

}  // namespace
}  // namespace vistrel::redact
