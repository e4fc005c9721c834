// content_hash and simhash of walk texts.
#include <gtest/gtest.h>

#include <bit>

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

}  // namespace
}  // namespace vistrel::a11y
