// libFuzzer target for the compact writer. The input drives the streaming writer (containers,
// keys, integers, 32- and 64-bit floats from raw bits, strings of arbitrary bytes); the text
// written must read back, write again to the same text, and give every float back bit-exact.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/utf8.hpp"

namespace {

using namespace vistrel::core;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "check failed: %s\n%.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  bool empty() const { return n == 0; }
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  template <class T>
  T bits() {
    std::uint8_t raw[sizeof(T)] = {};
    for (auto& b : raw) b = byte();
    T v;
    std::memcpy(&v, raw, sizeof(T));
    return v;
  }
  std::string_view bytes(std::size_t max) {
    const std::size_t len = std::min<std::size_t>(byte() % (max + 1), n);
    std::string_view s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
};

// What a written float must read back as.
struct Expected {
  enum Kind { f64, f32, other } kind = other;
  std::uint64_t bits = 0;
};

// Reads the values back in document order and checks the floats against what was written.
void check_floats(const nlohmann::ordered_json& v, const std::vector<Expected>& expected, std::size_t& at,
                  std::string_view text) {
  if (v.is_object() || v.is_array()) {
    for (const auto& item : v) check_floats(item, expected, at, text);
    return;
  }
  if (at >= expected.size()) fail("more values read than written", text);
  const Expected e = expected[at++];
  if (e.kind == Expected::other) return;
  if (v.is_null()) {
    // Only NaN and the infinities are written as null.
    const bool finite = e.kind == Expected::f64
                            ? std::isfinite(std::bit_cast<double>(e.bits))
                            : std::isfinite(std::bit_cast<float>(static_cast<std::uint32_t>(e.bits)));
    if (finite) fail("finite float written as null", text);
    return;
  }
  if (!v.is_number_float()) fail("float read back as another kind", text);
  const double d = v.get<double>();
  if (e.kind == Expected::f64) {
    if (std::bit_cast<std::uint64_t>(d) != e.bits) fail("double not bit-exact", text);
  } else if (std::bit_cast<std::uint32_t>(static_cast<float>(d)) != static_cast<std::uint32_t>(e.bits)) {
    fail("float not bit-exact", text);
  }
}

void write_value(JsonWriter& w, Input& in, std::vector<Expected>& expected, int depth);

void write_container(JsonWriter& w, Input& in, std::vector<Expected>& expected, int depth, bool object) {
  object ? w.begin_object() : w.begin_array();
  const int count = in.byte() % 5;
  std::set<std::string> keys;  // as written: invalid bytes become U+FFFD, so compare after that
  for (int i = 0; i < count && !in.empty(); ++i) {
    if (object) {
      std::string key(in.bytes(8));
      while (!keys.insert(utf8_lossy(key)).second) key += '_';
      w.key(key);
    }
    write_value(w, in, expected, depth + 1);
  }
  object ? w.end_object() : w.end_array();
}

void write_value(JsonWriter& w, Input& in, std::vector<Expected>& expected, int depth) {
  const std::uint8_t op = in.byte();
  switch (op % 10) {
    case 0:
      w.null();
      break;
    case 1:
      w.boolean(op & 0x10);
      break;
    case 2:
      w.i64(in.bits<std::int64_t>());
      break;
    case 3:
      w.u64(in.bits<std::uint64_t>());
      break;
    case 4: {
      const auto b = in.bits<std::uint64_t>();
      w.f64(std::bit_cast<double>(b));
      expected.push_back({Expected::f64, b});
      return;
    }
    case 5: {
      const auto b = in.bits<std::uint32_t>();
      w.f32(std::bit_cast<float>(b));
      expected.push_back({Expected::f32, b});
      return;
    }
    case 6:
      w.string(in.bytes(24));
      break;
    case 7:
    case 8:
      if (depth < 16) {
        write_container(w, in, expected, depth, op % 10 == 7);
        return;
      }
      w.null();
      break;
    case 9:
      w.datetime(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(in.bits<std::int64_t>())));
      break;
  }
  expected.push_back({});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  std::string text;
  JsonWriter w(text);
  std::vector<Expected> expected;
  write_value(w, in, expected, 0);
  if (!w.complete()) fail("writer left a container open", text);
  if (!is_valid_utf8(text)) fail("written text is not UTF-8", text);

  auto value = parse_json(text);
  if (!value) fail("written text does not read back", text);
  std::size_t at = 0;
  check_floats(*value, expected, at, text);
  if (at != expected.size()) fail("fewer values read than written", text);
  // Read back, a 32-bit float is a double and is written with the 64-bit layout (1e13 becomes
  // 10000000000000.0); that text, and any text without 32-bit floats, is a fixed point.
  const bool has_f32 =
      std::any_of(expected.begin(), expected.end(), [](const Expected& e) { return e.kind == Expected::f32; });
  const std::string again = to_json_text(*value, JsonKeyOrder::as_stored);
  if (!has_f32 && again != text) fail("not a fixed point of read-then-write", text);
  auto reread = parse_json(again);
  if (!reread || to_json_text(*reread, JsonKeyOrder::as_stored) != again)
    fail("rewritten text not a fixed point", again);
  return 0;
}
