// content_hash and simhash of walk texts.
#include <array>
#include <bit>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/a11y/tree/walk.hpp"
#include "vistrel/core/siphash.hpp"

namespace vistrel::a11y {
namespace {

std::uint64_t run_hash(std::initializer_list<std::string_view> words) {
  core::SipHasher13 h;
  for (auto w : words) {
    h.write(w);
    h.write_u8(0xFF);
  }
  return h.finish();
}

TEST(A11yHashes, ContentHashIsTheTextHashAsUnsigned) {
  EXPECT_EQ(content_hash("hello"), static_cast<std::uint64_t>(core::hash_str("hello")));
  EXPECT_NE(content_hash("hello"), content_hash("hello "));
}

TEST(A11yHashes, SimhashOverZeroOneTwoAndManyWords) {
  EXPECT_EQ(simhash(""), 0u);
  EXPECT_EQ(simhash(" \n\t "), 0u);
  EXPECT_EQ(simhash("alpha"), run_hash({"alpha"}));
  EXPECT_EQ(simhash("  alpha \n beta "), run_hash({"alpha", "beta"}));
  EXPECT_EQ(simhash("one two three"), run_hash({"one", "two", "three"}));
  // Many words: runs of three vote per bit; white space runs do not matter.
  const std::string many = "the quick brown fox jumps over the lazy dog";
  EXPECT_EQ(simhash(many), simhash("the  quick\nbrown\tfox jumps over the lazy\u3000dog"));
  const std::uint64_t a = simhash(many), b = simhash("the quick brown fox jumps over the lazy cat");
  EXPECT_LT(std::popcount(a ^ b), 32);  // similar texts, similar hashes
  // Majority vote of the windows, ties to 0.
  const std::uint64_t h1 = run_hash({"a", "b", "c"}), h2 = run_hash({"b", "c", "d"});
  EXPECT_EQ(simhash("a b c d"), h1 & h2);
}

// Long texts: every run of three words votes once per bit; counts past a few hundred windows
// must not wrap.
TEST(A11yHashes, SimhashIsTheMajorityOverLongTexts) {
  for (const std::size_t n : {254u, 257u, 258u, 600u, 2000u}) {
    std::vector<std::string> words;
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
      // Few distinct words, so that many windows repeat and push counts high.
      words.push_back(i % 7 == 0 ? "\u00e9t\u00e9" : "w" + std::to_string(i % 3));
      text += words.back();
      text += i % 5 == 0 ? "\n" : " ";
    }
    std::array<std::int64_t, 64> votes{};
    for (std::size_t s = 0; s + 3 <= n; ++s) {
      const std::uint64_t v = run_hash({words[s], words[s + 1], words[s + 2]});
      for (int b = 0; b < 64; ++b) votes[b] += (v >> b) & 1 ? 1 : -1;
    }
    std::uint64_t expected = 0;
    for (int b = 0; b < 64; ++b) {
      if (votes[b] > 0) expected |= std::uint64_t{1} << b;
    }
    EXPECT_EQ(simhash(text), expected) << n << " words";
  }
}

}  // namespace
}  // namespace vistrel::a11y
