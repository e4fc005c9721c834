// The permission record built from a pipe's front matter, its file and the file's reader.
#include "vistrel/pipes/permissions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace {

using namespace vistrel::pipes;
using vistrel::testing::ScopedLogCapture;
using vistrel::testing::TempDir;

PipePermissions build_word(std::string word) {
  return build_pipe_permissions("p", PipePermissionsConfig::word(std::move(word)), false);
}
PipePermissions build_rules(PermissionRulesConfig rules) {
  return build_pipe_permissions("p", PipePermissionsConfig::rules(std::move(rules)), false);
}

TEST(PipePermissions, WordsGiveTheirRecords) {
  const auto reader = build_word("Reader");
  EXPECT_TRUE(reader.use_default_allowlist);
  EXPECT_TRUE(reader.allow_rules.empty());

  const auto writer = build_word("WRITER");
  EXPECT_TRUE(writer.use_default_allowlist);
  const std::vector<PermissionRule> writes = {ApiRule{"POST", "/meetings/start"}, ApiRule{"POST", "/meetings/stop"},
                                              ApiRule{"PUT", "/meetings/*"},      ApiRule{"POST", "/meetings/merge"},
                                              ApiRule{"POST", "/memories"},       ApiRule{"PUT", "/memories/*"},
                                              ApiRule{"DELETE", "/memories/*"}};
  EXPECT_EQ(writer.allow_rules, writes);

  const auto admin = build_word("admin");
  EXPECT_FALSE(admin.use_default_allowlist);
  EXPECT_EQ(admin.allow_rules, (std::vector<PermissionRule>{ApiRule{"*", "/*"}}));

  for (const char* unrestricted : {"none", "NONE", ""}) {
    const auto none = build_word(unrestricted);
    EXPECT_FALSE(restricts(none)) << unrestricted;
    EXPECT_FALSE(none.time_range || none.days) << unrestricted;
  }
}

TEST(PipePermissions, AMisspeltWordIsReaderWithAWarning) {
  ScopedLogCapture logs;
  const auto p = build_pipe_permissions("digest", PipePermissionsConfig::word("raeder"), false);
  EXPECT_TRUE(p.use_default_allowlist);
  EXPECT_TRUE(restricts(p));
  EXPECT_TRUE(
      logs->has(vistrel::log::Level::warn, "pipe 'digest': unknown permissions preset 'raeder', treated as reader"))
      << logs->dump();
}

TEST(PipePermissions, RuleTexts) {
  struct Case {
    const char* text;
    std::vector<PermissionRule> rules;
  };
  const Case cases[] = {
      {"get /search", {ApiRule{"GET", "/search"}}},
      {"Api(POST /notify)", {ApiRule{"POST", "/notify"}}},
      {"  api( delete  /memories/* )  ", {ApiRule{"DELETE", "/memories/*"}}},
      {"GET", {}},
      {"api(GET)", {}},
      {"App(Slack, Zoom)", {AppRule{"slack"}, AppRule{"zoom"}}},
      {"Content( Audio ,, OCR )", {ContentRule{"audio"}, ContentRule{"ocr"}}},
      {"Window(Inbox – Mail)", {WindowRule{"Inbox – Mail"}}},
      {"window(A, b C)", {WindowRule{"A"}, WindowRule{"b C"}}},
      {"Foo(bar)", {}},
      {"App()", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_permission_rule(c.text), c.rules) << c.text;
}

TEST(PipePermissions, TimesOfDay) {
  using T = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const std::pair<const char*, T> cases[] = {
      {"09:30", T{{9, 30}}}, {"+9:05", T{{9, 5}}},   {"23:59", T{{23, 59}}},
      {"0:0", T{{0, 0}}},    {"24:00", T{}},         {"9", T{}},
      {"09:30:00", T{}},     {"-1:00", T{}},         {"09:3x", T{}},
      {"9:60", T{}},         {":30", T{}},           {"++9:00", T{}},
      {" 9:00", T{}},        {"4294967305:00", T{}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_time_of_day(text), want) << text;
}

TEST(PipePermissions, RulesRecords) {
  struct Case {
    const char* name;
    PermissionRulesConfig config;
    bool default_allowlist;
    std::optional<TimeOfDayRange> time;
    std::optional<std::set<std::uint8_t>> days;
  };
  const Case cases[] = {
      {"app only keeps the allowlist", {{"App(slack)"}, {}, {}, {}}, true, {}, {}},
      {"an api allow drops it", {{"App(slack)", "GET /search"}, {}, {}, {}}, false, {}, {}},
      {"deny api rules keep it", {{}, {"GET /search"}, {}, {}}, true, {}, {}},
      {"time", {{}, {}, "09:00-17:30", {}}, true, TimeOfDayRange{9, 0, 17, 30}, {}},
      {"time spaced", {{}, {}, "9:00 - 17:00", {}}, true, TimeOfDayRange{9, 0, 17, 0}, {}},
      {"overnight", {{}, {}, "22:00-06:00", {}}, true, TimeOfDayRange{22, 0, 6, 0}, {}},
      {"hours only", {{}, {}, "9-17", {}}, true, {}, {}},
      {"out of range", {{}, {}, "25:00-26:00", {}}, true, {}, {}},
      {"three parts", {{}, {}, "9:00-17:00-18:00", {}}, true, {}, {}},
      {"days", {{}, {}, {}, "Mon, FRIDAY, funday"}, true, {}, std::set<std::uint8_t>{0, 4}},
      {"days mixed", {{}, {}, {}, "Mon, wed,Sunday, xyz"}, true, {}, std::set<std::uint8_t>{0, 2, 6}},
      {"no known day", {{}, {}, {}, "xyz"}, true, {}, std::set<std::uint8_t>{}},
      {"empty days", {{}, {}, {}, ""}, true, {}, std::set<std::uint8_t>{}},
  };
  for (const auto& c : cases) {
    const auto p = build_rules(c.config);
    EXPECT_EQ(p.use_default_allowlist, c.default_allowlist) << c.name;
    EXPECT_EQ(p.time_range, c.time) << c.name;
    EXPECT_EQ(p.days, c.days) << c.name;
    EXPECT_TRUE(restricts(p)) << c.name;  // an empty day set still restricts
  }
  const auto rules = build_rules({{"App(Slack)", "bogus"}, {"Content(audio)"}, {}, {}});
  EXPECT_EQ(rules.allow_rules, (std::vector<PermissionRule>{AppRule{"slack"}}));
  EXPECT_EQ(rules.deny_rules, (std::vector<PermissionRule>{ContentRule{"audio"}}));
  // The privacy switch alone is no restriction.
  EXPECT_FALSE(restricts(build_pipe_permissions("p", PipePermissionsConfig::word("none"), true)));
}

TEST(PipePermissions, FileBytes) {
  auto none = build_pipe_permissions("n", PipePermissionsConfig::word("none"), false);
  EXPECT_EQ(pipe_permissions_json(none),
            R"({"pipe_name":"n","allow_rules":[],"deny_rules":[],"use_default_allowlist":false,)"
            R"("time_range":null,"days":null,"privacy_filter":false})");

  auto full = build_pipe_permissions(
      "d",
      PipePermissionsConfig::rules(
          {{"App(Slack)", "Api(GET /search)", "Window(Inbox)"}, {"Content(audio)"}, "9:00-17:30", "fri,mon"}),
      true);
  full.pipe_token = "vl_pipe_00ff";
  full.pipe_dir = "/data/pipes/d";
  EXPECT_EQ(pipe_permissions_json(full),
            R"({"pipe_name":"d","allow_rules":[{"type":"app","value":"slack"},)"
            R"({"type":"api","method":"GET","path":"/search"},{"type":"window","value":"Inbox"}],)"
            R"("deny_rules":[{"type":"content","value":"audio"}],"use_default_allowlist":false,)"
            R"("time_range":[9,0,17,30],"days":[0,4],"pipe_token":"vl_pipe_00ff","pipe_dir":"/data/pipes/d",)"
            R"("privacy_filter":true})");
  EXPECT_EQ(parse_pipe_permissions_json(pipe_permissions_json(full)), full);
  EXPECT_EQ(parse_pipe_permissions_json(pipe_permissions_json(none)), none);
}

TEST(PipePermissions, FileIsOwnerOnlyAndReadsBack) {
  TempDir dir("pipe-perms");
  auto p = build_word("reader");
  p.pipe_token = "vl_pipe_secret";
  const mode_t old = ::umask(022);
  ASSERT_FALSE(write_pipe_permissions_file(dir.path(), p));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / kPermissionsFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_pipe_permissions_file(dir.path()), p);
  EXPECT_EQ(read_pipe_permissions_file(dir.path() / "missing"), std::nullopt);
}

TEST(PipePermissions, ReaderDefaults) {
  // Missing members default; days as an object gives its keys; a broken file reads as none.
  const auto sparse = parse_pipe_permissions_json(R"({"days":{"1":true,"5":false,"x":1},"allow_rules":[)"
                                                  R"({"type":"app","value":"zoom"},{"type":"bogus"},7]})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->pipe_name, "");
  EXPECT_EQ(sparse->allow_rules, (std::vector<PermissionRule>{AppRule{"zoom"}}));
  EXPECT_TRUE(sparse->deny_rules.empty());
  EXPECT_FALSE(sparse->use_default_allowlist);
  EXPECT_FALSE(sparse->time_range);
  EXPECT_EQ(sparse->days, (std::set<std::uint8_t>{1, 5}));
  EXPECT_FALSE(sparse->pipe_token);
  EXPECT_FALSE(sparse->pipe_dir);

  const auto empty = parse_pipe_permissions_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(restricts(*empty));
  for (const char* broken : {"", "null", "[]", "{\"pipe_name\":", "{} x", R"({"a":1,"a":2})"}) {
    EXPECT_EQ(parse_pipe_permissions_json(broken), std::nullopt) << broken;
  }
}

}  // namespace
