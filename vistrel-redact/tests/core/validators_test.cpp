#include "vistrel/redact/validators.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace vistrel::redact {
namespace {

std::string data_path(std::string_view name) {
  const char* root = std::getenv("VISTREL_TEST_SOURCE_DIR");
  return std::string(root ? root : ".") + "/vistrel-redact/tests/data/" + std::string(name);
}

struct Vector {
  std::string validator;
  bool valid;
  std::string text;
};

std::vector<Vector> read_cases() {
  std::ifstream in(data_path("validator_cases.tsv"));
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    Vector v;
    std::string valid;
    std::getline(row, v.validator, '\t');
    std::getline(row, valid, '\t');
    std::getline(row, v.text);
    v.valid = valid == "1";
    out.push_back(std::move(v));
  }
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

// Every validator has a valid and a corrupted vector in the table, and agrees with each.
TEST(Validators, CaseTable) {
  const auto cases = read_cases();
  ASSERT_FALSE(cases.empty()) << data_path("validator_cases.tsv");
  std::map<std::string, std::pair<int, int>> seen;
  for (const Vector& v : cases) {
    const Validator fn = validator_named(v.validator);
    ASSERT_NE(fn, nullptr) << v.validator;
    EXPECT_EQ(fn(v.text), v.valid) << v.validator << " on \"" << v.text << "\"";
    (v.valid ? seen[v.validator].first : seen[v.validator].second)++;
  }
  ASSERT_EQ(validators().size(), 93u);
  for (const NamedValidator& nv : validators()) {
    EXPECT_GT(seen[std::string(nv.name)].first, 0) << nv.name << " has no valid vector";
    EXPECT_GT(seen[std::string(nv.name)].second, 0) << nv.name << " has no corrupted vector";
  }
}

// Shapes that break naive implementations: nothing here may crash, and every one is false.
TEST(Validators, NeverFailOnMalformedInput) {
  const std::string inputs[] = {"",
                                " ",
                                std::string("\0\0\0", 3),
                                "\xFF\xFE\x80",
                                std::string(1000, '\xFF'),
                                "-",
                                "%/",
                                "x",
                                "bc1",
                                "r",
                                "1",
                                "\xC3",
                                "\xE2\x80\xAF"};
  for (const NamedValidator& v : validators())
    for (const std::string& in : inputs) EXPECT_FALSE(v.fn(in)) << v.name << " on " << testing::PrintToString(in);
}

TEST(Validators, SharedPieces) {
  EXPECT_EQ(hex(keccak256("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(hex(keccak256("abc")), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  // One block exactly (136 bytes) and one past it: the padding lands in a block of its own.
  EXPECT_NE(hex(keccak256(std::string(136, 'a'))), hex(keccak256(std::string(135, 'a'))));
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  EXPECT_FALSE(luhn_valid("7"));
  EXPECT_TRUE(luhn_valid("00"));
  EXPECT_TRUE(luhn_valid("4111-1111 1111-1111"));  // only the digits count
  const std::uint8_t v236[] = {2, 3, 6, 3};
  EXPECT_TRUE(verhoeff_valid(v236));
  const std::uint8_t digits[] = {3, 7, 6, 0, 4, 2, 1, 0, 0, 0};
  EXPECT_LE(mod11_two_stage_check_digit(digits, 10), 9);
  EXPECT_EQ(digits_of("a1-2\xEF\xBC\x93"
                      "3"),
            (std::vector<std::uint8_t>{1, 2, 3}));  // full-width 3 skipped
}

TEST(Validators, EdgeRules) {
  struct Case {
    std::string_view validator, text;
    bool want;
  };
  const Case cases[] = {
      {"validate_netherlands_bsn", "11122233", false},  // eight digits read as nine with a leading 0
      {"validate_netherlands_bsn", "000000000", false},
      {"validate_brazil_cpf", "00000000000", false},
      {"validate_france_nir", "255081416802538", true},
      {"validate_france_nir", "2550827A16802538", false},   // a letter other than the 2A/2B forms
      {"validate_credit_card", "9111111111111111", false},  // Luhn-valid, no brand
      {"validate_vin", "11111111111111111", false},
      {"validate_us_dea", "AB 123456\t3", true},  // tabs and spaces are ignored
      {"validate_us_dea", "AB-1234563", false},
      {"validate_finland_hetu",
       "131052\xE2\x82\xAC"
       "308T",
       true},  // any non-space character as the century sign
      {"validate_ethereum_address", "0x52908400098527886E0F7030069857D2E4169EE7", true},  // all upper case
      {"validate_btc_bech32_address", "BC1QAR0SRRR7XFKVY5L643LYDNW9RE59GTZZWF5MDQ", true},
      {"validate_btc_bech32_address", "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdQ", false},
      {"validate_ipv6", "::", true},
      {"validate_ipv6", "1::2::3", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(validator_named(c.validator)(c.text), c.want) << c.validator << " on " << c.text;

  // Kuwait's check is 11 - r: a weighted sum of 0 mod 11 (2·1 + 1·9) can never pass, whatever the last digit.
  const Validator kuwait = validator_named("validate_kuwait_civil_id");
  for (char last = '0'; last <= '9'; ++last) EXPECT_FALSE(kuwait(std::string("19000000000") + last));
}

}  // namespace
}  // namespace vistrel::redact
