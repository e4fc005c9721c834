#include <cstdlib>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/settings/device_tier.hpp"
#include "vistrel/settings/recording_settings.hpp"

using namespace vistrel::settings;
using json = nlohmann::ordered_json;

namespace {

std::string_view kind_name(FieldKind k) {
  switch (k) {
    case FieldKind::flag:
      return "flag";
    case FieldKind::optional_flag:
      return "optional_flag";
    case FieldKind::text:
      return "text";
    case FieldKind::optional_text:
      return "optional_text";
    case FieldKind::text_list:
      return "text_list";
    case FieldKind::u16:
      return "u16";
    case FieldKind::u32:
      return "u32";
    case FieldKind::i32:
      return "i32";
    case FieldKind::u64:
      return "u64";
    case FieldKind::optional_u64:
      return "optional_u64";
    case FieldKind::optional_f64:
      return "optional_f64";
    case FieldKind::optional_text_map:
      return "optional_text_map";
    case FieldKind::vocab_list:
      return "vocab_list";
    case FieldKind::schedule_list:
      return "schedule_list";
  }
  return "?";
}

std::filesystem::path source_dir() {
  const char* dir = std::getenv("VISTREL_TEST_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::path(".");
}

}  // namespace

TEST(SettingsRecord, DefaultsAndCounts) {
  const RecordingSettings d = RecordingSettings::defaults();
  EXPECT_EQ(d.port, 3030);
  EXPECT_EQ(d.audio_chunk_duration, 30);
  EXPECT_EQ(d.max_snapshot_width, 1920u);
  EXPECT_EQ(d.hd_recording_interval_ms, 100u);
  EXPECT_EQ(d.pause_extraction_on_input_ms, 150u);
  EXPECT_EQ(d.transcription_mode, "batch");
  EXPECT_EQ(d.meeting_live_transcription_provider, "selected-engine");
  EXPECT_EQ(d.video_quality, "balanced");
  EXPECT_EQ(d.hd_recording_default, "ask");
  EXPECT_EQ(d.extraction_thread_priority, "below_normal");
  EXPECT_EQ(d.pii_backend, "local");
  EXPECT_EQ(d.pii_redaction_labels, std::vector<std::string>{"secret"});
  EXPECT_EQ(d.power_mode, std::nullopt);
  EXPECT_EQ(d.device_tier, std::nullopt);
  EXPECT_TRUE(d.ignored_windows.empty());
  EXPECT_TRUE(d.disable_keyboard_capture && d.disable_clipboard_capture);
  EXPECT_FALSE(d.disable_audio || d.disable_vision);
  EXPECT_EQ(d.capture_on_keystroke, std::nullopt);
  EXPECT_EQ(d.capture_on_clipboard, std::nullopt);
  EXPECT_EQ(d.capture_scroll, std::nullopt);
  // The engine is the one of the tier this machine measures.
  EXPECT_EQ(d.audio_transcription_engine, default_audio_engine_for_tier(detect_device_tier()));

  const auto fields = recording_settings_fields();
  ASSERT_EQ(fields.size(), 69u);
  std::size_t optional = 0, flags = 0, true_flags = 0, optional_flags = 0;
  std::set<std::string> numeric_defaults;
  for (const auto& f : fields) {
    EXPECT_EQ(static_cast<std::size_t>(f.kind), f.member.index()) << f.key;
    optional += f.optional();
    std::visit(
        [&](auto m) {
          using T = std::remove_cvref_t<decltype(d.*m)>;
          if constexpr (std::is_same_v<T, bool>) {
            ++flags;
            true_flags += d.*m;
          } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
            ++optional_flags;
          } else if constexpr (std::is_integral_v<T>) {
            numeric_defaults.insert(std::to_string(d.*m));
          }
        },
        f.member);
  }
  EXPECT_EQ(optional, 15u);
  EXPECT_EQ(flags, 28u);
  EXPECT_EQ(true_flags, 8u);
  EXPECT_EQ(optional_flags, 3u);
  EXPECT_EQ(numeric_defaults, (std::set<std::string>{"30", "1920", "100", "150", "3030"}));
  EXPECT_EQ(std::count_if(fields.begin(), fields.end(), [](const auto& f) { return f.tier_default; }), 1);
}

TEST(SettingsRecord, KeysMatchGoldenList) {
  std::ifstream in(source_dir() / "vistrel-settings/tests/recording_settings_keys.golden");
  ASSERT_TRUE(in) << "golden list not found";
  std::vector<std::string> golden;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) golden.push_back(line);
  std::vector<std::string> actual;
  for (const auto& f : recording_settings_fields()) actual.push_back(fmt::format("{} {}", f.key, kind_name(f.kind)));
  EXPECT_EQ(actual, golden);
  for (const auto& f : recording_settings_fields()) EXPECT_EQ(find_recording_settings_field(f.key), &f);
  EXPECT_EQ(find_recording_settings_field("Port"), nullptr);
}

TEST(SettingsRecord, IntegerRangesFollowTheWidths) {
  EXPECT_EQ(find_recording_settings_field("port")->max, 65535u);
  EXPECT_EQ(find_recording_settings_field("maxSnapshotWidth")->max, 4294967295u);
  EXPECT_EQ(find_recording_settings_field("audioChunkDuration")->min, -2147483648LL);
  EXPECT_EQ(find_recording_settings_field("audioChunkDuration")->max, 2147483647u);
  EXPECT_EQ(find_recording_settings_field("hdRecordingIntervalMs")->min, 0);
}

TEST(SettingsRecord, DebugFormMasksSecrets) {
  RecordingSettings s = RecordingSettings::defaults();
  s.deepgram_api_key = "dg-SECRET-1";
  s.openai_compatible_api_key = "oa-SECRET-2";
  s.api_key = "vl-SECRET-3";
  s.user_id = "user-SECRET-4";
  s.openai_compatible_headers = StringMap{{"Authorization", "Bearer SECRET-5"}};
  s.user_name = "Ann";
  const std::string text = debug_string(s);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("deepgramApiKey: \"***\""), std::string::npos);
  EXPECT_NE(text.find("openaiCompatibleHeaders: Some({\"Authorization\": \"***\"})"), std::string::npos);
  EXPECT_NE(text.find("userName: Some(\"Ann\")"), std::string::npos);
  EXPECT_NE(text.find("port: 3030"), std::string::npos);
  // Every key appears, in declared order.
  std::size_t at = 0;
  for (const auto& f : recording_settings_fields()) {
    const auto p = text.find(std::string(f.key) + ": ", at);
    ASSERT_NE(p, std::string::npos) << f.key;
    at = p;
  }
  EXPECT_EQ(mask_secret(""), "");
  EXPECT_EQ(mask_secret("x"), "***");
}

TEST(SettingsRecord, ElementsFromJson) {
  struct Case {
    const char* json;
    std::optional<ScheduleRule> rule;
    const char* fault;
  };
  const Case rules[] = {
      {R"({"dayOfWeek":1,"startTime":"09:00","endTime":"17:00","recordMode":"all","x":null})",
       ScheduleRule{1, "09:00", "17:00", "all"}, nullptr},
      {R"([2,"a","b","screen_only"])", ScheduleRule{2, "a", "b", "screen_only"}, nullptr},
      {R"({"dayOfWeek":1,"startTime":"09:00","recordMode":"all"})", std::nullopt, "missing field `endTime`"},
      {R"({"startTime":"09:00"})", std::nullopt, "missing field `dayOfWeek`"},
      {R"({"dayOfWeek":256,"startTime":"a","endTime":"b","recordMode":"c"})", std::nullopt,
       "invalid value: integer `256`, expected u8"},
      {R"({"dayOfWeek":1.0,"startTime":"a","endTime":"b","recordMode":"c"})", std::nullopt,
       "invalid type: floating point `1.0`, expected u8"},
      {R"([1,"a","b"])", std::nullopt, "invalid length 3, expected struct ScheduleRule with 4 elements"},
      {R"([1,"a","b","c","d"])", std::nullopt, "invalid length 5, expected fewer elements in array"},
      {R"("x")", std::nullopt, "invalid type: string \"x\", expected struct ScheduleRule"},
  };
  for (const auto& c : rules) {
    SCOPED_TRACE(c.json);
    auto got = schedule_rule_from_json(json::parse(c.json));
    if (c.rule) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.rule);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.fault);
    }
  }

  EXPECT_EQ(vocab_entry_from_json(json::parse(R"({"word":"abc"})")), (VocabEntry{"abc", std::nullopt}));
  EXPECT_EQ(vocab_entry_from_json(json::parse(R"({"word":"abc","replace_with":null})")),
            (VocabEntry{"abc", std::nullopt}));
  EXPECT_EQ(vocab_entry_from_json(json::parse(R"(["abc","ABC"])")), (VocabEntry{"abc", "ABC"}));
  EXPECT_EQ(vocab_entry_from_json(json::parse(R"(["abc"])")), (VocabEntry{"abc", std::nullopt}));
  EXPECT_EQ(vocab_entry_from_json(json::parse(R"({"replace_with":"x"})")).error().message, "missing field `word`");
  EXPECT_EQ(vocab_entry_from_json(json::parse(R"({"word":null})")).error().message,
            "invalid type: null, expected a string");

  EXPECT_EQ(vocab_entry_to_json({"abc", std::nullopt}).dump(), R"({"word":"abc"})");
  EXPECT_EQ(vocab_entry_to_json({"abc", "A"}).dump(), R"({"word":"abc","replace_with":"A"})");
  EXPECT_EQ(schedule_rule_to_json({3, "a", "b", "all"}).dump(),
            R"({"dayOfWeek":3,"startTime":"a","endTime":"b","recordMode":"all"})");
}

TEST(SettingsRecord, FieldsFromJson) {
  RecordingSettings s = RecordingSettings::defaults();
  auto read = [&](std::string_view key, const char* text) {
    return read_field_json(*find_recording_settings_field(key), s, json::parse(text));
  };
  EXPECT_FALSE(read("port", "70000"));
  EXPECT_EQ(read("port", "4040.0").error().message, "invalid type: floating point `4040.0`, expected u16");
  EXPECT_EQ(read("port", "4040.0").error().context, "port");
  EXPECT_TRUE(read("audioChunkDuration", "-5"));
  EXPECT_EQ(s.audio_chunk_duration, -5);
  EXPECT_TRUE(read("userName", "\"Ann\""));
  EXPECT_TRUE(read("userName", "null"));
  EXPECT_EQ(s.user_name, std::nullopt);
  EXPECT_EQ(read("disableAudio", "null").error().message, "invalid type: null, expected a boolean");
  EXPECT_TRUE(read("batchMaxDurationSecs", "18446744073709551615"));
  EXPECT_EQ(s.batch_max_duration_secs, 18446744073709551615ull);
  EXPECT_TRUE(read("visualChangeThreshold", "1"));
  EXPECT_EQ(s.visual_change_threshold, 1.0);
  EXPECT_TRUE(read("vocabularyWords", R"([{"word":"abc"}])"));
  EXPECT_EQ(s.vocabulary_words, (std::vector<VocabEntry>{{"abc", std::nullopt}}));

  // Writing gives back what reading takes.
  s.openai_compatible_headers = StringMap{{"H", "v"}};
  s.schedule_rules = {{1, "a", "b", "all"}};
  for (const auto& f : recording_settings_fields()) {
    RecordingSettings copy = RecordingSettings::defaults();
    ASSERT_TRUE(read_field_json(f, copy, field_to_json(f, s))) << f.key;
    EXPECT_TRUE(std::visit([&](auto m) { return copy.*m == s.*m; }, f.member)) << f.key;
  }
  EXPECT_EQ(field_to_json(*find_recording_settings_field("deviceTier"), s), nullptr);
}

TEST(SettingsRecord, VocabularyTerms) {
  const std::vector<VocabEntry> entries{{"k8s", "Kubernetes"}, {"vistrel", std::nullopt}, {"a", ""}};
  EXPECT_EQ(vocabulary_terms(entries), (std::vector<std::string>{"Kubernetes", "vistrel", ""}));
}
