#include "vistrel/core/siphash.hpp"

#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace vistrel::core;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<std::uint8_t> range_bytes(int n) {
  std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

// Expected values made with CPython 3.11 (SipHash-1-3, zero key with hash seed 0), e.g.
//   PYTHONHASHSEED=0 python3 -c 'print(hash(b"hello"))'
//   PYTHONHASHSEED=0 python3 -c 'print(hash(bytes(range(64))))'
struct Vector {
  const char* made_with;
  std::vector<std::uint8_t> input;
  std::int64_t expected;
};

}  // namespace

TEST(SipHash13, MatchesCPythonVectors) {
  const std::vector<Vector> cases = {
      {"hash(b\"a\")", bytes_of("a"), 4644417185603328019LL},
      {"hash(b\"hello\")", bytes_of("hello"), -2096571579003691106LL},
      {"hash(b\"The quick brown fox jumps over the lazy dog\")",
       bytes_of("The quick brown fox jumps over the lazy dog"), -8217249817990249186LL},
      {"hash(bytes(range(7)))", range_bytes(7), 3389392686435873370LL},
      {"hash(bytes(range(8)))", range_bytes(8), -1525574692105212182LL},
      {"hash(bytes(range(15)))", range_bytes(15), -932606700130547222LL},
      {"hash(bytes(range(64)))", range_bytes(64), 8493894268803903686LL},
      {"hash(b\"\\xff\")", {0xff}, 3476900567878811119LL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::int64_t>(siphash13(c.input)), c.expected) << c.made_with;
  }
}

TEST(SipHash13, StreamingEqualsOneShotAtEverySplit) {
  const auto data = range_bytes(64);
  const auto whole = siphash13(data);
  for (std::size_t a = 0; a <= data.size(); a += 3) {
    for (std::size_t b = a; b <= data.size(); b += 5) {
      SipHasher13 h;
      h.write(std::span(data).subspan(0, a));
      h.write(std::span(data).subspan(a, b - a));
      h.write(std::span(data).subspan(b));
      ASSERT_EQ(h.finish(), whole) << a << "," << b;
    }
  }
}

TEST(SipHash13, HashBytesPrefixesTheLength) {
  // PYTHONHASHSEED=0 python3 -c 'print(hash((5).to_bytes(8,"little")+b"hello"))'
  EXPECT_EQ(static_cast<std::int64_t>(hash_bytes(bytes_of("hello"))), -8692740671575011684LL);
}

TEST(SipHash13, HashStrAppendsFF) {
  // PYTHONHASHSEED=0 python3 -c 'print(hash("héllo".encode()+b"\xff"))'
  EXPECT_EQ(hash_str("h\xc3\xa9llo"), -1786214971748403073LL);
  // The empty text hashes the single 0xFF byte.
  EXPECT_EQ(hash_str(""), 3476900567878811119LL);
}

TEST(SipHash13, KeyChangesTheHash) {
  const auto d = bytes_of("hello");
  EXPECT_NE(siphash13(d, 1, 0), siphash13(d));
  EXPECT_NE(siphash13(d, 0, 1), siphash13(d));
}
