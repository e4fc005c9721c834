// The enumerations read from JSON: exact, case-sensitive texts compared after unescaping, and
// the messages naming what was found and what is accepted.
#include <functional>

#include <gtest/gtest.h>

#include "vistrel/engine/api/body.hpp"

namespace api = vistrel::engine::api;
using vistrel::core::JsonReader;

namespace {

template <class E>
std::function<std::string(std::string_view)> reading(std::expected<E, api::JsonError> (*read)(JsonReader&)) {
  return [read](std::string_view json) -> std::string {
    JsonReader r(json);
    auto v = read(r);
    if (!v) return "error: " + api::normalize_json_error(v.error()).message;
    return std::string(api::wire_text(*v));
  };
}

}  // namespace

TEST(ApiEnums, Table) {
  struct Row {
    const char* name;
    std::function<std::string(std::string_view)> read;
    std::string_view json;
    std::string want;
  };
  const Row rows[] = {
      {"power battery_saver", reading(api::read_power_mode), R"("battery_saver")", "battery_saver"},
      {"power Auto names the text", reading(api::read_power_mode), R"("Auto")",
       "error: unknown variant `Auto`, expected one of `auto`, `performance`, `battery_saver`"},
      {"power number", reading(api::read_power_mode), "1",
       "error: invalid type: integer `1`, expected variant identifier"},
      {"hd sometimes", reading(api::read_hd_default_mode), R"("sometimes")",
       "error: unknown variant `sometimes`, expected one of `ask`, `always`, `never`"},
      {"hd never", reading(api::read_hd_default_mode), R"("never")", "never"},
      {"retention escaped first letter", reading(api::read_retention_mode), R"("\u0061ll")", "all"},
      {"retention trailing space", reading(api::read_retention_mode), R"("media ")",
       "error: unknown variant `media `, expected `media` or `all`"},
      {"retention Media", reading(api::read_retention_mode), R"("Media")",
       "error: unknown variant `Media`, expected `media` or `all`"},
      {"order", reading(api::read_order), R"("ascending")", "ascending"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.read(row.json), row.want) << row.name;
}

TEST(ApiEnums, LanguageTextsAtBothEnds) {
  const auto all = vistrel::core::all_languages();
  EXPECT_EQ(api::language_text(all.front()), "english");
  EXPECT_EQ(api::language_text(all.back()), "javanese");
  std::string sink = "x:";
  api::language_text(all.back(), sink);
  EXPECT_EQ(sink, "x:javanese");
}
