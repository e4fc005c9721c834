#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/pipes/pipe_config.hpp"

namespace {

using nlohmann::json;
using vistrel::pipes::parse_pipe_md;
using vistrel::pipes::PermissionRulesConfig;
using vistrel::pipes::PipeConfig;
using vistrel::pipes::PipeMdErrorKind;
using vistrel::pipes::PipePermissionsConfig;
using vistrel::pipes::serialize_pipe_md;
using vistrel::pipes::TriggerConfig;

// The longest body that still fits beside the default front matter.
constexpr std::size_t kMaxBody =
    vistrel::pipes::kMaxPipeMdBytes - std::string_view("---\nschedule: manual\nenabled: true\n---\n\n\n").size();

std::string fm(std::string_view yaml, std::string_view body = "Hi") {
  return "---\n" + std::string(yaml) + "---\n\n" + std::string(body) + "\n";
}

// What reading a written file gives back: no name, a default model as "auto", no reserved keys.
PipeConfig as_read_back(PipeConfig c) {
  c.name.clear();
  if (c.model == "claude-haiku-4-5" || c.model == "claude-haiku-4-5@20251001") c.model = "auto";
  for (auto key : vistrel::pipes::kReservedConfigKeys) c.config.erase(std::string(key));
  return c;
}

void expect_round_trip(const PipeConfig& config, std::string_view body) {
  auto text = serialize_pipe_md(config, body);
  ASSERT_TRUE(text) << text.error().to_string();
  auto again = parse_pipe_md(*text);
  ASSERT_TRUE(again) << again.error().to_string() << "\n" << *text;
  EXPECT_EQ(again->config, as_read_back(config)) << *text;
  EXPECT_EQ(again->body, body) << *text;
}

struct Case {
  std::string label;
  std::string text;
  std::string error;  // a part of the message; empty when the text reads
  std::function<void(const PipeConfig&, const std::string& body)> check = [](const PipeConfig&, const std::string&) {};
};

PipePermissionsConfig word(std::string w) { return PipePermissionsConfig::word(std::move(w)); }

TEST(PipeMdFormat, ReadsTheFileForms) {
  const std::string bomb = [] {
    std::string s = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    const char* names = "abcdefghij";
    for (int i = 1; i < 10; ++i) {
      s += fmt::format("{}: &{} [", names[i], names[i]);
      for (int j = 0; j < 9; ++j) s += fmt::format("{}*{}", j ? ", " : "", names[i - 1]);
      s += "]\n";
    }
    return s;
  }();
  const Case cases[] = {
      {"blank lines and spaces before the dashes", "\n\n   \t---\nschedule: daily\n---\nHi", "",
       [](const PipeConfig& c, const std::string& body) {
         EXPECT_EQ(c.schedule, "daily");
         EXPECT_EQ(body, "Hi");
       }},
      {"byte-order mark", "\xEF\xBB\xBF" + fm("schedule: daily\n"), "pipe.md must start with --- (YAML front-matter)"},
      {"no opening dashes", "schedule: daily\n", "pipe.md must start with --- (YAML front-matter)"},
      {"no closing dashes", "---\nschedule: daily\n", "could not find closing --- in front-matter"},
      {"empty front matter", "---\n---\nHi\n", "no YAML document"},
      {"only a comment", "---\n# nothing\n---\nHi\n", "no YAML document"},
      {"empty flow mapping gives the defaults", fm("{}\n"), "",
       [](const PipeConfig& c, const std::string&) { EXPECT_EQ(c, PipeConfig{}); }},
      {"a fourth dash starts the body", "---\n{}\n----\nbody\n", "",
       [](const PipeConfig&, const std::string& body) { EXPECT_EQ(body, "-\nbody"); }},
      {"dashes inside a block value end the front matter", "---\ndescription: |\n  one\n---x\n  two\n---\n", "",
       [](const PipeConfig& c, const std::string& body) {
         EXPECT_EQ(c.config.at("description"), "one");  // clipped: no line break follows in the front matter
         EXPECT_EQ(body, "x\n  two\n---");
       }},
      {"carriage returns", "---\r\nschedule: daily\r\nenabled: false\r\n---\r\n\r\nHi\r\n", "",
       [](const PipeConfig& c, const std::string& body) {
         EXPECT_EQ(c.schedule, "daily");
         EXPECT_FALSE(c.enabled);
         EXPECT_EQ(body, "Hi");
       }},
      {"preset as one text", fm("preset: fast\n"), "",
       [](const PipeConfig& c, const std::string&) { EXPECT_EQ(c.preset, std::vector<std::string>{"fast"}); }},
      {"preset of blanks", fm("preset: \"   \"\n"), "",
       [](const PipeConfig& c, const std::string&) { EXPECT_TRUE(c.preset.empty()); }},
      {"preset empty", fm("preset:\n"), "",
       [](const PipeConfig& c, const std::string&) { EXPECT_TRUE(c.preset.empty()); }},
      {"preset list drops blanks and trims", fm("preset: [a, \" \", \" b \"]\n"), "",
       [](const PipeConfig& c, const std::string&) {
         EXPECT_EQ(c.preset, (std::vector<std::string>{"a", "b"}));
       }},
      {"preset as a number", fm("preset: 5\n"), "expected a string or array of strings"},
      {"preset as a boolean", fm("preset: true\n"),
       "invalid type: boolean `true`, expected a string or array of strings"},
      {"permissions word", fm("permissions: reader\n"), "",
       [](const PipeConfig& c, const std::string&) { EXPECT_EQ(c.permissions, word("reader")); }},
      {"permissions word kept as written", fm("permissions: \" Reader\"\n"), "",
       [](const PipeConfig& c, const std::string&) { EXPECT_EQ(c.permissions, word(" Reader")); }},
      {"permissions empty", fm("permissions:\n"), "",
       [](const PipeConfig& c, const std::string&) { EXPECT_EQ(c.permissions, word("none")); }},
      {"permissions rules", fm("permissions:\n  allow: [x]\n  other: 1\n"), "",
       [](const PipeConfig& c, const std::string&) {
         EXPECT_EQ(c.permissions, PipePermissionsConfig::rules(PermissionRulesConfig{{"x"}, {}, {}, {}}));
       }},
      {"permissions boolean", fm("permissions: true\n"),
       R"(expected a string preset ("reader") or a map with allow/deny lists)"},
      {"permissions sequence", fm("permissions: [reader]\n"),
       R"(expected a string preset ("reader") or a map with allow/deny lists)"},
      {"enabled absent", fm("schedule: daily\n"), "",
       [](const PipeConfig& c, const std::string&) { EXPECT_TRUE(c.enabled); }},
      {"enabled false", fm("enabled: false\n"), "",
       [](const PipeConfig& c, const std::string&) { EXPECT_FALSE(c.enabled); }},
      {"enabled in the other spellings", fm("enabled: FALSE\nsubagent: True\nprivacy_filter: TRUE\n"), "",
       [](const PipeConfig& c, const std::string&) {
         EXPECT_FALSE(c.enabled);
         EXPECT_TRUE(c.subagent);
         EXPECT_TRUE(c.privacy_filter);
       }},
      {"enabled yes", fm("enabled: yes\n"), "`enabled`: invalid type: string \"yes\", expected a boolean at line 2"},
      {"enabled on", fm("enabled: on\n"), "invalid type: string \"on\", expected a boolean"},
      {"enabled quoted true", fm("enabled: \"true\"\n"), "invalid type: string \"true\", expected a boolean"},
      {"enabled tagged true", fm("enabled: !!bool true\n"), "",
       [](const PipeConfig& c, const std::string&) { EXPECT_TRUE(c.enabled); }},
      {"extra keys typed by the core schema",
       fm("a: yes\nb: on\nc: \"true\"\nd: true\ne: ~\nf: 0x1f\ng: 0o17\nh: 1e3\ni: -5\nj: !!str 5\nk: !!int \"7\"\n"
          "l: .inf\nm: 1_000\nn: 012\no: null\np: 'null'\nq: !custom 5\nr:\n"),
       "",
       [](const PipeConfig& c, const std::string&) {
         const json want = {{"a", "yes"}, {"b", "on"},    {"c", "true"}, {"d", true}, {"e", nullptr}, {"f", 31},
                            {"g", 15},    {"h", 1000.0},  {"i", -5},     {"j", "5"},  {"k", 7},       {"m", "1_000"},
                            {"n", 12},    {"o", nullptr}, {"p", "null"}, {"q", "5"},  {"r", nullptr}};
         for (const auto& [k, v] : want.items()) EXPECT_EQ(c.config.at(k), v) << k;
         EXPECT_TRUE(c.config.at("h").is_number_float());
         EXPECT_TRUE(std::isinf(c.config.at("l").get<double>()));
       }},
      {"bad explicit tag", fm("a: !!int x\n"), "invalid !!int value"},
      {"a config key is an extra key", fm("config:\n  a: 1\n"), "",
       [](const PipeConfig& c, const std::string&) {
         EXPECT_EQ(c.config.at("config"), json({{"a", 1}}));
       }},
      {"haiku model", fm("model: claude-haiku-4-5\n"), "",
       [](const PipeConfig& c, const std::string&) { EXPECT_EQ(c.model, "claude-haiku-4-5"); }},
      {"trigger with an unknown key", fm("trigger:\n  events: [meeting_started]\n  other: x\n"), "",
       [](const PipeConfig& c, const std::string&) {
         EXPECT_EQ(c.trigger, (TriggerConfig{{"meeting_started"}, {}}));
       }},
      {"trigger null", fm("trigger:\n"), "", [](const PipeConfig& c, const std::string&) { EXPECT_FALSE(c.trigger); }},
      {"nullable fields", fm("provider: ~\ntimeout:\nsource_slug: null\ninstalled_version: ~\n"), "",
       [](const PipeConfig& c, const std::string&) { EXPECT_EQ(c, PipeConfig{}); }},
      {"numbers of the fields", fm("timeout: 300\ninstalled_version: -3\n"), "",
       [](const PipeConfig& c, const std::string&) {
         EXPECT_EQ(c.timeout, 300u);
         EXPECT_EQ(c.installed_version, -3);
       }},
      {"negative timeout", fm("timeout: -5\n"), "`timeout`: invalid value: integer `-5`, expected an unsigned integer"},
      {"text timeout", fm("timeout: soon\n"), "`timeout`: invalid type: string \"soon\", expected an unsigned integer"},
      {"sequence schedule", fm("schedule: [daily]\n"), "`schedule`: invalid type: a sequence, expected a string"},
      {"number in connections", fm("connections: [a, 5]\n"), "`connections`: invalid type: integer `5`"},
      {"duplicate top-level key", "---\nschedule: a\nschedule: b\n---\n",
       "duplicate key `schedule` at line 3, column 1"},
      {"duplicate extra key", fm("title: a\ntitle: b\n"), "duplicate key `title` at line 3, column 1"},
      {"duplicate nested key", fm("trigger:\n  events: [a]\n  events: [b]\n"),
       "duplicate key `events` at line 4, column 3"},
      {"duplicate key in a rules record", fm("permissions:\n  deny: [a]\n  deny: [b]\n"), "duplicate key `deny`"},
      {"second document", fm("a: 1\n...\nb: 2\n"), "second YAML document at line 4, column 1"},
      {"endless documents of a malformed text", fm(",\nb: 1\nc\n"), "second YAML document"},
      {"not a mapping", fm("- a\n- b\n"), "must be a YAML mapping, found a sequence"},
      {"a sequence as a key", fm("? [a]\n: b\n"), "mapping keys must be strings"},
      {"YAML syntax", fm("a: [1, 2\n"), "at line"},
      {"aliases expand", fm("schedule: &s daily\nbase: &b {a: 1, l: [x, *s]}\ncopy: *b\nagain: *s\n"), "",
       [](const PipeConfig& c, const std::string&) {
         EXPECT_EQ(c.schedule, "daily");
         EXPECT_EQ(c.config.at("base"), json({{"a", 1}, {"l", {"x", "daily"}}}));
         EXPECT_EQ(c.config.at("copy"), c.config.at("base"));
         EXPECT_EQ(c.config.at("again"), "daily");
       }},
      {"unknown alias", fm("a: *nowhere\n"), "line 2"},
      {"alias bomb", fm(bomb), "aliases"},
      {"alias cycle", fm("a: &x [1, *x]\n"), "nests deeper than"},
      {"deep flow nesting", fm("a: " + std::string(5000, '[') + std::string(5000, ']') + "\n"), "line"},
      {"a stray byte in the front matter", fm("title: caf\xE9\n"),
       "front matter is not valid UTF-8 at line 2, column 11"},
      {"a raw NUL", fm(std::string("a: [in\0_x]\n", 11)), "control character 0x00 at line 2, column 7"},
      {"escaped control characters", fm("a: \"x\\0\\x04\\ty\"\n"), "",
       [](const PipeConfig& c, const std::string&) { EXPECT_EQ(c.config.at("a"), std::string("x\0\x04\ty", 5)); }},
      {"next-line and no-break space escapes", fm("a: \"x\\N\\_y\"\n\"k\\N\": 1\n"), "",
       [](const PipeConfig& c, const std::string&) {
         EXPECT_EQ(c.config.at("a"), "x\xC2\x85\xC2\xA0y");
         EXPECT_EQ(c.config.at("k\xC2\x85"), 1);
       }},
      {"UTF-8 text", fm("title: caf\xC3\xA9 \xE2\x9C\x93\n", "\xE9 body bytes pass"), "",
       [](const PipeConfig& c, const std::string& body) {
         EXPECT_EQ(c.config.at("title"), "caf\xC3\xA9 \xE2\x9C\x93");
         EXPECT_EQ(body, "\xE9 body bytes pass");
       }},
      {"over 1 MiB", fm("title: " + std::string(2 << 20, 'x') + "\n"), "pipe.md is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = parse_pipe_md(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed) << "read as: " << vistrel::pipes::pipe_config_json(parsed->config);
      EXPECT_NE(parsed.error().message.find(c.error), std::string::npos) << parsed.error().message;
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    c.check(parsed->config, parsed->body);
    expect_round_trip(parsed->config, parsed->body);
  }
}

TEST(PipeMdFormat, ErrorKindsAndExactStructuralTexts) {
  auto bom = parse_pipe_md("\xEF\xBB\xBF---\n{}\n---\n");
  ASSERT_FALSE(bom);
  EXPECT_EQ(bom.error().message, "pipe.md must start with --- (YAML front-matter)");
  EXPECT_EQ(bom.error().kind, PipeMdErrorKind::format);
  auto open = parse_pipe_md("---\n{}\n");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, "could not find closing --- in front-matter");
  auto dup = parse_pipe_md("---\nschedule: a\nschedule: b\n---\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate key `schedule` at line 3, column 1");
  EXPECT_EQ(dup.error().kind, PipeMdErrorKind::yaml);
  auto big = parse_pipe_md(std::string(2 << 20, ' '));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, PipeMdErrorKind::too_large);
  EXPECT_EQ(big.error().message, "pipe.md is larger than 1 MiB");
  auto type = parse_pipe_md(fm("enabled: yes\n"));
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().kind, PipeMdErrorKind::type);
  EXPECT_EQ(type.error().message, "`enabled`: invalid type: string \"yes\", expected a boolean at line 2, column 10");
}

TEST(PipeMdFormat, NeverWritesAFileItCannotReadBack) {
  // Aliases read within the node budget, yet expanded they would pass the size limit.
  PipeConfig c;
  c.config["big"] = std::string(600 << 10, 'x');
  c.config["copy"] = c.config["big"];
  auto text = serialize_pipe_md(c, "");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, PipeMdErrorKind::write);
  EXPECT_EQ(text.error().message, "the written pipe.md would be larger than 1 MiB");
  // A small file whose aliases expand to 59,049 strings of 30 bytes.
  std::string yaml = "a: &a [" + std::string(30, 'x');
  for (int i = 1; i < 9; ++i) yaml += ", " + std::string(30, 'x');
  yaml += "]\n";
  for (char level = 'b'; level <= 'e'; ++level) {
    yaml += fmt::format("{}: &{} [*{}", level, level, static_cast<char>(level - 1));
    for (int i = 1; i < 9; ++i) yaml += fmt::format(", *{}", static_cast<char>(level - 1));
    yaml += "]\n";
  }
  auto small = parse_pipe_md(fm(yaml));
  ASSERT_TRUE(small) << small.error().to_string();
  auto expanded = serialize_pipe_md(small->config, small->body);
  ASSERT_FALSE(expanded);
  EXPECT_EQ(expanded.error().kind, PipeMdErrorKind::write);
  auto big = serialize_pipe_md(PipeConfig{}, std::string(kMaxBody, 'b'));
  ASSERT_TRUE(big);
  EXPECT_TRUE(parse_pipe_md(*big));
}

TEST(PipeMdFormat, WriterLeavesOutWhatReadingRestores) {
  auto parsed = parse_pipe_md(fm("name: other\nmodel: claude-haiku-4-5\nenabled: true\nconfig: {a: 1}\ntitle: T\n"));
  ASSERT_TRUE(parsed);
  auto text = serialize_pipe_md(parsed->config, parsed->body);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "---\nschedule: manual\nenabled: true\ntitle: T\n---\n\nHi\n");
  auto back = parse_pipe_md(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->config.model, "auto");
  EXPECT_TRUE(back->config.name.empty());
  EXPECT_FALSE(back->config.config.contains("config"));
}

TEST(PipeMdFormat, DefaultConfigurationIsWrittenByteExact) {
  auto text = serialize_pipe_md(PipeConfig{}, "Hi");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "---\nschedule: manual\nenabled: true\n---\n\nHi\n");
}

PipeConfig full_config() {
  PipeConfig c;
  c.name = "daily-digest";
  c.schedule = "every day at 9am";
  c.enabled = false;
  c.agent = "other";
  c.model = "gpt-5";
  c.provider = "openai";
  c.preset = {"fast"};
  c.connections = {"gmail", "slack"};
  c.permissions = PipePermissionsConfig::rules(
      PermissionRulesConfig{{"GET /search", "App(Slack)"}, {"Content(audio)"}, "09:00-17:00", "mon, fri"});
  c.timeout = 900;
  c.trigger = TriggerConfig{{"meeting_ended"}, {"deploy"}};
  c.source_slug = "digest";
  c.installed_version = 4;
  c.source_hash = "cbf29ce484222325";
  c.subagent = true;
  c.privacy_filter = true;
  c.config["title"] = "Daily: digest";
  c.config["history"] = true;
  c.config["nested"] = json{{"list", json::array({1, -2, 2.5, nullptr, "x"})}, {"empty", json::object()}};
  c.config["schedule"] = "dropped";  // reserved
  return c;
}

TEST(PipeMdFormat, WritesEveryFieldInOrderAndReadsItBack) {
  const PipeConfig c = full_config();
  auto text = serialize_pipe_md(c, "  Summarise my day.\n\n");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "---\n"
            "schedule: every day at 9am\n"
            "enabled: false\n"
            "agent: other\n"
            "model: gpt-5\n"
            "provider: openai\n"
            "preset:\n  - fast\n"
            "connections:\n  - gmail\n  - slack\n"
            "permissions:\n"
            "  allow:\n    - GET /search\n    - App(Slack)\n"
            "  deny:\n    - Content(audio)\n"
            "  time: \"09:00-17:00\"\n"
            "  days: mon, fri\n"
            "timeout: 900\n"
            "trigger:\n  events:\n    - meeting_ended\n  custom:\n    - deploy\n"
            "source_slug: digest\n"
            "installed_version: 4\n"
            "source_hash: cbf29ce484222325\n"
            "subagent: true\n"
            "privacy_filter: true\n"
            "history: true\n"
            "nested:\n  empty: {}\n  list:\n    - 1\n    - -2\n    - 2.5\n    - null\n    - x\n"
            "title: \"Daily: digest\"\n"
            "---\n\n  Summarise my day.\n\n\n");
  auto back = parse_pipe_md(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->config, as_read_back(c));
  EXPECT_EQ(back->body, "Summarise my day.");
}

TEST(PipeMdFormat, WriterQuotesStringsOtherReadersWouldRetype) {
  struct Row {
    std::string value;
    bool quoted;
  };
  const Row rows[] = {
      {"yes", true},
      {"on", true},
      {"No", true},
      {"null", true},
      {"~", true},
      {"1e3", true},
      {"0x1f", true},
      {"0o17", true},
      {"12", true},
      {"-5", true},
      {"1:30", true},
      {"1_000", true},
      {".5", true},
      {".inf", true},
      {"2026-01-01", true},
      {"", true},
      {" lead", true},
      {"trail ", true},
      {"- item", true},
      {"a: b", true},
      {"a #b", true},
      {"ends:", true},
      {"&anchor", true},
      {"*alias", true},
      {"!tag", true},
      {"{x}", true},
      {"[x]", true},
      {"%x", true},
      {"@x", true},
      {"`x", true},
      {"two\nlines", true},
      {"tab\there", true},
      {"reader", false},
      {"every day at 9am", false},
      {"0 9 * * *", false},
      {"... x", true},
      {"GET /search", false},
      {"a#b", false},
      {"Ünïcode text", false},
  };
  for (const auto& r : rows) {
    PipeConfig c;
    c.config["v"] = r.value;
    c.agent = r.value.empty() ? "x" : r.value;
    auto text = serialize_pipe_md(c, "");
    ASSERT_TRUE(text);
    const auto line_start = text->find("\nv: ");
    ASSERT_NE(line_start, std::string::npos) << *text;
    const char first = (*text)[line_start + 4];
    EXPECT_EQ(first == '"' || first == '\'', r.quoted) << "[" << r.value << "] " << *text;
    expect_round_trip(c, "");
  }
}

TEST(PipeMdFormat, LongAndOddKeysReadBack) {
  PipeConfig c;
  c.config[std::string(2000, 'k')] = 1;
  c.config[std::string(400, '\x04')] = json{{std::string(1500, 'n'), "v"}};
  c.config["yes"] = "key that reads as a boolean elsewhere";
  c.config["a: b"] = "key with an indicator";
  c.config["... end"] = "key that would end the document";
  expect_round_trip(c, "x");
}

TEST(PipeMdFormat, FieldKeysInExtrasNeverDuplicateAWrittenField) {
  PipeConfig c;
  c.subagent = true;
  c.config["subagent"] = false;
  c.config["privacy_filter"] = true;  // the field is false: written as an extra key, read back as the field
  auto text = serialize_pipe_md(c, "x");
  ASSERT_TRUE(text);
  auto back = parse_pipe_md(*text);
  ASSERT_TRUE(back) << back.error().to_string() << "\n" << *text;
  EXPECT_TRUE(back->config.subagent);
  EXPECT_TRUE(back->config.privacy_filter);
  EXPECT_TRUE(back->config.config.empty());
  // A value the field cannot take (a configuration patch stores any value) is left out.
  PipeConfig patched;
  patched.config["privacy_filter"] = "yes";
  patched.config["subagent"] = 1;
  auto written = serialize_pipe_md(patched, "x");
  ASSERT_TRUE(written);
  auto reread = parse_pipe_md(*written);
  ASSERT_TRUE(reread) << reread.error().to_string() << "\n" << *written;
  EXPECT_EQ(reread->config, PipeConfig{});
  EXPECT_EQ(vistrel::pipes::pipe_config_json(patched), R"({"schedule":"manual","enabled":true})");
  const auto j = json::parse(vistrel::pipes::pipe_config_json(c));
  EXPECT_EQ(j.at("subagent"), true);
  EXPECT_EQ(j.at("privacy_filter"), true);
}

TEST(PipeMdFormat, JsonFormKeepsDeclaredOrderAndMergesExtras) {
  EXPECT_EQ(vistrel::pipes::pipe_config_json(PipeConfig{}), R"({"schedule":"manual","enabled":true})");
  PipeConfig c;
  c.name = "p";
  c.model = "claude-haiku-4-5@20251001";
  c.permissions = PipePermissionsConfig::word("reader");
  c.trigger = TriggerConfig{};
  c.config["zeta"] = 1;
  c.config["alpha"] = json{{"b", 1}, {"a", 2}};
  c.config["enabled"] = false;  // reserved: left out
  EXPECT_EQ(vistrel::pipes::pipe_config_json(c),
            R"({"name":"p","schedule":"manual","enabled":true,"permissions":"reader","trigger":{},)"
            R"("alpha":{"a":2,"b":1},"zeta":1})");
  const PipeConfig full = full_config();
  EXPECT_EQ(vistrel::pipes::pipe_config_json(full),
            R"j({"name":"daily-digest","schedule":"every day at 9am","enabled":false,"agent":"other",)j"
            R"j("model":"gpt-5","provider":"openai","preset":["fast"],"connections":["gmail","slack"],)j"
            R"j("permissions":{"allow":["GET /search","App(Slack)"],"deny":["Content(audio)"],"time":"09:00-17:00",)j"
            R"j("days":"mon, fri"},"timeout":900,"trigger":{"events":["meeting_ended"],"custom":["deploy"]},)j"
            R"j("source_slug":"digest","installed_version":4,"source_hash":"cbf29ce484222325","subagent":true,)j"
            R"j("privacy_filter":true,"history":true,"nested":{"empty":{},"list":[1,-2,2.5,null,"x"]},)j"
            R"j("title":"Daily: digest"})j");
}

TEST(PipeMdFormat, TriggerFromJson) {
  struct Row {
    std::string json_text;
    std::optional<TriggerConfig> want;  // none: an error
  };
  const Row rows[] = {
      {R"({"events":["meeting_started"],"custom":["x"],"other":1})", TriggerConfig{{"meeting_started"}, {"x"}}},
      {R"({"custom":["x"]})", TriggerConfig{{}, {"x"}}},
      {R"({})", TriggerConfig{}},
      {R"([["a"],["b","c"]])", TriggerConfig{{"a"}, {"b", "c"}}},
      {R"([["a"]])", std::nullopt},
      {R"({"events":"a"})", std::nullopt},
      {R"({"events":[1]})", std::nullopt},
      {R"("meeting_started")", std::nullopt},
  };
  for (const auto& r : rows) {
    const auto value = nlohmann::ordered_json::parse(r.json_text);
    auto got = vistrel::pipes::trigger_config_from_json(value);
    if (!r.want) {
      EXPECT_FALSE(got) << r.json_text;
      continue;
    }
    ASSERT_TRUE(got) << r.json_text << ": " << got.error().to_string();
    EXPECT_EQ(*got, *r.want) << r.json_text;
    auto sorted = vistrel::pipes::trigger_config_from_json(json::parse(r.json_text));
    ASSERT_TRUE(sorted);
    EXPECT_EQ(*sorted, *r.want);
  }
}

}  // namespace
