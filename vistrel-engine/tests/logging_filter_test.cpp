#include "vistrel/engine/logging_filter.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {
using namespace vistrel::engine;
using vistrel::log::Level;

EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct Built {
  LogFilter filter;
  std::string warnings;
};

Built build(bool debug, std::map<std::string, std::string> vars) {
  Built b;
  b.filter = build_log_filter(debug, env_of(std::move(vars)), [&](std::string_view t) { b.warnings += t; });
  return b;
}

TEST(LogDirective, ParsesLevelsAndTargets) {
  struct Case {
    std::string text;
    std::optional<std::string> target;
    Level level;
  };
  const std::vector<Case> cases = {
      {"info", std::nullopt, Level::info},
      {"TRACE", std::nullopt, Level::trace},
      {"off", std::nullopt, Level::off},
      {"vistrel_db=debug", "vistrel_db", Level::debug},
      {" vistrel_audio::vad = Warn ", "vistrel_audio::vad", Level::warn},
      {"ambrisk=off", "ambrisk", Level::off},
  };
  for (const auto& c : cases) {
    auto d = parse_log_directive(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error();
    EXPECT_EQ(d->target, c.target) << c.text;
    EXPECT_EQ(d->level, c.level) << c.text;
  }
}

TEST(LogDirective, RejectsWhatIsNotADirective) {
  for (const std::string text : {"", "  ", "loud", "vistrel=loud", "=info", "vistrel=", "a b=info", "vistrel=warning",
                                 "vistrel=critical", "x=info=debug"}) {
    EXPECT_FALSE(parse_log_directive(text).has_value()) << "'" << text << "'";
  }
  // spdlog's own spellings only where its variable is read.
  EXPECT_EQ(parse_log_directive("vistrel=warning", true)->level, Level::warn);
  EXPECT_EQ(parse_log_directive("critical", true)->level, Level::error);
  EXPECT_EQ(parse_log_directive("x=err", true)->level, Level::error);
}

TEST(LogFilter, LongestMatchingTargetWinsAndLaterDirectivesReplace) {
  LogFilter f;
  f.add_list("warn,vistrel=info,vistrel_audio=debug,vistrel_audio::vad=error");
  EXPECT_EQ(f.level_for("other::module"), Level::warn);
  EXPECT_EQ(f.level_for("vistrel_db::pool"), Level::info);
  EXPECT_EQ(f.level_for("vistrel_audio::device"), Level::debug);
  EXPECT_EQ(f.level_for("vistrel_audio::vad::silero"), Level::error);
  // Plain text prefix: "vistrel" covers every target that begins with it.
  EXPECT_EQ(f.level_for("vistrelx"), Level::info);

  EXPECT_TRUE(f.enabled(Level::error, "vistrel_audio::vad"));
  EXPECT_FALSE(f.enabled(Level::warn, "vistrel_audio::vad"));
  EXPECT_TRUE(f.enabled(Level::debug, "vistrel_audio::device"));
  EXPECT_FALSE(f.enabled(Level::trace, "vistrel_audio::device"));

  f.add({std::string("vistrel_audio"), Level::off});
  EXPECT_FALSE(f.enabled(Level::error, "vistrel_audio::device"));
  EXPECT_EQ(f.target_directives().size(), 3u);
  f.add({std::nullopt, Level::trace});
  EXPECT_TRUE(f.enabled(Level::trace, "other"));
  EXPECT_EQ(f.to_string(), "trace,vistrel_audio::vad=error,vistrel_audio=off,vistrel=info");
}

TEST(LogFilter, EmptyFilterLetsNothingThrough) {
  LogFilter f;
  EXPECT_FALSE(f.enabled(Level::error, "vistrel"));
  EXPECT_EQ(f.most_verbose(), Level::off);
}

TEST(BuildLogFilter, FixedDefaults) {
  auto b = build(false, {});
  const LogFilter& f = b.filter;
  EXPECT_EQ(f.default_level(), Level::info);
  EXPECT_EQ(f.level_for("vistrel_db::pool"), Level::info);
  EXPECT_EQ(f.level_for("vistrel_runtime::spawn"), Level::debug);
  EXPECT_EQ(f.level_for("runtime::resource"), Level::debug);
  EXPECT_EQ(f.level_for("vistrel_ext::tesseract"), Level::error);
  EXPECT_EQ(f.level_for("vistrel_ext::whisper"), Level::error);
  EXPECT_EQ(f.level_for("vistrel_ext::onnxruntime::session"), Level::warn);
  EXPECT_EQ(f.level_for("ambrisk::parakeet"), Level::warn);
  EXPECT_EQ(f.level_for("vistrel_ext::screen_capture::monitor"), Level::off);
  EXPECT_EQ(f.level_for("vistrel_ext::screen_capture::capture"), Level::info);
  EXPECT_TRUE(b.warnings.empty());
}

TEST(BuildLogFilter, PrecedenceOfTheSources) {
  struct Case {
    std::string name;
    bool debug;
    std::map<std::string, std::string> env;
    std::vector<std::pair<std::string, Level>> expect;
  };
  const std::vector<Case> cases = {
      {"standard variable sets targets the defaults leave alone, silently skips junk",
       false,
       {{"SPDLOG_LEVEL", "vistrel_db=trace,junk=loud,debug"}},
       {{"vistrel_db::pool", Level::trace}, {"other", Level::info}}},
      {"fixed defaults override the standard variable",
       false,
       {{"SPDLOG_LEVEL", "vistrel_ext::whisper=trace"}},
       {{"vistrel_ext::whisper", Level::error}}},
      {"VISTREL_LOG overrides the fixed defaults",
       false,
       {{"VISTREL_LOG", "vistrel_ext::whisper=debug,warn"}},
       {{"vistrel_ext::whisper", Level::debug}, {"other", Level::warn}, {"vistrel_db", Level::warn}}},
      {"--debug raises our own targets",
       true,
       {},
       {{"vistrel_db::pool", Level::debug}, {"other", Level::info}, {"vistrel_ext::onnxruntime", Level::warn}}},
      {"--debug does not lower a more specific VISTREL_LOG target",
       true,
       {{"VISTREL_LOG", "vistrel_db=warn"}},
       {{"vistrel_db::pool", Level::warn}, {"vistrel_audio", Level::debug}}},
      {"--debug replaces a VISTREL_LOG directive for the same target",
       true,
       {{"VISTREL_LOG", "vistrel=error"}},
       {{"vistrel_core", Level::debug}}},
  };
  for (const auto& c : cases) {
    auto b = build(c.debug, c.env);
    for (const auto& [target, level] : c.expect)
      EXPECT_EQ(b.filter.level_for(target), level) << c.name << ": " << target;
    EXPECT_EQ(b.warnings, "") << c.name;
  }
}

TEST(BuildLogFilter, InvalidVistrelLogItemsWarnAndTheRestApplies) {
  auto b = build(false, {{"VISTREL_LOG", "vistrel_audio=loud,,vistrel_audio=trace"}});
  EXPECT_EQ(b.filter.level_for("vistrel_audio::device"), Level::trace);
  EXPECT_EQ(b.warnings,
            "warning: invalid log directive 'vistrel_audio=loud': unknown level \"loud\", expected one of error, warn, "
            "info, debug, trace or off\n");

  auto two = build(false, {{"VISTREL_LOG", "=info, verbose ,vistrel_db=debug"}});
  EXPECT_EQ(two.filter.level_for("vistrel_db"), Level::debug);
  EXPECT_EQ(two.warnings,
            "warning: invalid log directive '=info': missing target before '='\n"
            "warning: invalid log directive ' verbose ': \"verbose\" is not a level; expected a level or "
            "target=level\n");
}

}  // namespace
