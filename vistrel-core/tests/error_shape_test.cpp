// Core's errors in the shared shape: the display text stays what it was, a context added on the
// way up goes in front of it, and the shared formatter prints the same text.
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/core/http_client.hpp"
#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/language.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/core/regex.hpp"
#include "vistrel/core/transcription_engine.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace {

namespace core = vistrel::core;
using vistrel::runtime::with_context;

struct Shown {
  std::string text;        // to_string()
  std::string in_context;  // to_string() after with_context(e, "loading settings")
  std::string formatted;   // fmt::format("{}", e)
  std::string kind;        // kind_name(e.kind)
};

template <class E>
Shown show(const E& e) {
  return {e.to_string(), with_context(e, "loading settings").to_string(), fmt::format("{}", e),
          std::string(kind_name(e.kind))};
}

TEST(ErrorShape, TextsStayAndContextGoesInFront) {
  struct Case {
    const char* name;
    std::function<Shown()> make;
    std::string text;
    std::string kind;
  };
  const Case cases[] = {
      {"json", [] { return show(core::parse_json(R"({"a": })").error()); }, "a: expected value at line 1 column 7",
       "syntax"},
      {"language", [] { return show(core::parse_language("Klingon").error()); }, "unknown language: Klingon",
       "unknown_language"},
      {"engine", [] { return show(core::parse_transcription_engine("nope").error()); }, "unknown audio engine: nope",
       "unknown_engine"},
      {"regex", [] { return show(core::Regex::compile("(").error()); }, "missing closing parenthesis", "compile"},
      {"process", [] { return show(core::run(core::Command("vistrel-no-such-program-here")).error()); },
       "vistrel-no-such-program-here: program not found on PATH", "not_found"},
      {"http", [] { return show(core::HttpClientError{"Couldn't connect to server"}); }, "Couldn't connect to server",
       "transport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shown s = c.make();
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.in_context, "loading settings: " + c.text);
    EXPECT_EQ(s.formatted, c.text);
    EXPECT_EQ(s.kind, c.kind);
  }
}

}  // namespace
