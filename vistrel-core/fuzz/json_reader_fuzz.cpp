// libFuzzer target: the reader never crashes, and whatever it accepts the writer writes in a
// form that reads back to the same canonical text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/json_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vistrel::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = parse_json(text);
  if (value) {
    const std::string written = to_json_text(*value);
    auto again = parse_json(written);
    if (!again || to_json_text(*again) != written) __builtin_trap();
  }

  JsonReader skipper(text, {.max_depth = 127});
  if (skipper.skip_value()) (void)skipper.finish();
  return 0;
}
