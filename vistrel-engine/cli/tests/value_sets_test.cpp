// The value sets, the schedule-rule text, the numeric readers and the default texts.
#include "vistrel/engine/cli/value_sets.hpp"

#include <limits>
#include <set>

#include <gtest/gtest.h>

namespace cli = vistrel::engine::cli;
using vistrel::settings::DeviceTier;

TEST(CliValueSets, MembersNamesAndAliases) {
  using E = cli::CliAudioTranscriptionEngine;
  const std::vector<std::string_view> engines{"deepgram",
                                              "whisper-tiny",
                                              "whisper-tiny-quantized",
                                              "whisper-large",
                                              "whisper-large-quantized",
                                              "whisper-large-v3-turbo",
                                              "whisper-large-v3-turbo-quantized",
                                              "openai-compatible",
                                              "qwen3-asr",
                                              "parakeet",
                                              "disabled"};
  EXPECT_EQ(cli::visible_names<E>(), engines);
  for (E e : cli::value_set_members<E>()) {
    EXPECT_EQ(cli::value_from_text<E>(cli::value_name(e)), e);
    EXPECT_EQ(cli::possible_value(e).help.has_value(), e == E::Disabled);
  }
  EXPECT_EQ(cli::possible_value(E::Disabled).help, "Disable transcription (audio capture only, no speech-to-text)");
  EXPECT_EQ(cli::to_core_engine(E::WhisperLarge), vistrel::core::AudioTranscriptionEngine::WhisperLargeV3);
  EXPECT_EQ(cli::to_core_engine(E::OpenAiCompatible), vistrel::core::AudioTranscriptionEngine::OpenAICompatible);

  using M = cli::TranscriptionMode;
  EXPECT_EQ(cli::visible_names<M>(), (std::vector<std::string_view>{"realtime", "batch"}));
  EXPECT_EQ(cli::value_from_text<M>("smart"), M::Batch);
  EXPECT_EQ(cli::value_from_text<M>("Batch"), std::nullopt);
  EXPECT_EQ(cli::value_name(M::Batch), "batch");  // an alias is never the printed name
  EXPECT_EQ(cli::possible_value(M::Realtime).help, "Transcribe immediately as audio is captured");
  EXPECT_EQ(cli::possible_value(M::Batch).help,
            "Accumulate longer audio batches for better transcription quality (default)");

  EXPECT_EQ(cli::visible_names<cli::RetentionMode>(), (std::vector<std::string_view>{"media", "all"}));
  EXPECT_EQ(cli::visible_names<cli::OutputFormat>(), (std::vector<std::string_view>{"text", "json"}));
  EXPECT_EQ(cli::value_from_text<cli::OutputFormat>("JSON"), std::nullopt);
}

TEST(CliValueSets, LanguagesByNameWithTheirCodes) {
  using L = cli::Language;
  const auto names = cli::visible_names<L>();
  ASSERT_EQ(names.size(), 76u);
  EXPECT_EQ(names.front(), "english");
  EXPECT_EQ(names.back(), "javanese");
  std::set<std::string_view> codes;
  for (L l : cli::value_set_members<L>()) {
    auto code = cli::language_code(l);
    EXPECT_EQ(code.size(), 2u);
    codes.insert(code);
  }
  EXPECT_EQ(codes.size(), 76u);
  EXPECT_EQ(cli::language_code(*cli::value_from_text<L>("javanese")), "jw");
  EXPECT_EQ(cli::language_code(*cli::value_from_text<L>("myanmar")), "my");
  // Only the exact lower-case names: no codes, no other case.
  EXPECT_EQ(cli::value_from_text<L>("English"), std::nullopt);
  EXPECT_EQ(cli::value_from_text<L>("en"), std::nullopt);
}

TEST(CliValueSets, ScheduleRules) {
  struct Case {
    std::string text;
    std::optional<cli::ScheduleRule> rule;
    std::string error;
  };
  const auto rule = [](std::uint8_t d, std::string s, std::string e, std::string m) {
    return cli::ScheduleRule{d, std::move(s), std::move(e), std::move(m)};
  };
  const Case cases[] = {
      {"0,09:00,18:00,all", rule(0, "09:00", "18:00", "all"), ""},
      {" 0 , 9:00 ,18:00,all", rule(0, "09:00", "18:00", "all"), ""},
      {"\u00a06\u3000,9:5,23:59,screen_only\t", rule(6, "09:05", "23:59", "screen_only"), ""},
      {"+3,+7:30,18:00,audio_only", rule(3, "07:30", "18:00", "audio_only"), ""},
      {"2,22:00,06:00,all", rule(2, "22:00", "06:00", "all"), ""},  // start after end is fine
      {"0,09:00,18:00", std::nullopt,
       "expected `day,start,end,mode` (4 comma-separated fields), got 3 in '0,09:00,18:00'"},
      {"0,09:00,18:00,all,", std::nullopt,
       "expected `day,start,end,mode` (4 comma-separated fields), got 5 in '0,09:00,18:00,all,'"},
      {"", std::nullopt, "expected `day,start,end,mode` (4 comma-separated fields), got 1 in ''"},
      {"7,09:00,18:00,all", std::nullopt, "day must be 0-6 (0=Monday), got '7'"},
      {"-1,09:00,18:00,all", std::nullopt, "day must be 0-6 (0=Monday), got '-1'"},
      {"mon,09:00,18:00,all", std::nullopt, "day must be 0-6 (0=Monday), got 'mon'"},
      {"256,09:00,18:00,all", std::nullopt, "day must be 0-6 (0=Monday), got '256'"},
      {",09:00,18:00,all", std::nullopt, "day must be 0-6 (0=Monday), got ''"},
      {"1,0900,18:00,all", std::nullopt, "time must be HH:MM, got '0900'"},
      {"1,:30,18:00,all", std::nullopt, "invalid hour in ':30'"},
      {"1,+:30,18:00,all", std::nullopt, "invalid hour in '+:30'"},
      {"1,09:00:00,18:00,all", std::nullopt, "invalid minute in '09:00:00'"},
      {"1,09:,18:00,all", std::nullopt, "invalid minute in '09:'"},
      {"1,09:00,24:00,all", std::nullopt, "time out of range, got '24:00'"},
      {"1,09:60,18:00,all", std::nullopt, "time out of range, got '09:60'"},
      {"1,300:00,18:00,all", std::nullopt, "invalid hour in '300:00'"},
      {"1,09:00,18:00,ALL", std::nullopt, "mode must be all|audio_only|screen_only, got 'ALL'"},
      {"1,09:00,18:00,audio-only", std::nullopt, "mode must be all|audio_only|screen_only, got 'audio-only'"},
      // The first failing check wins: a bad day hides a bad time and mode.
      {"9,99:99,xx,nope", std::nullopt, "day must be 0-6 (0=Monday), got '9'"},
      {"1,25:00,0900,nope", std::nullopt, "time out of range, got '25:00'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = cli::parse_schedule_rule(c.text);
    if (c.rule) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.rule);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(cli::parse_clock_time("9:5"), "09:05");
  EXPECT_EQ(cli::parse_clock_time("00:00"), "00:00");
  EXPECT_FALSE(cli::parse_schedule_rule("0,09:00,18:00,\xff"));
}

TEST(CliValueSets, NumbersAreDecimalWithOneSign) {
  using K = cli::NumberErrorKind;
  EXPECT_EQ(cli::read_u16("010"), 10);
  EXPECT_EQ(cli::read_u16("+65535"), 65535);
  EXPECT_EQ(cli::read_u16("0"), 0);
  EXPECT_EQ(cli::read_u16("65536").error().kind, K::out_of_range);
  EXPECT_EQ(cli::read_u16("65536").error().message, "65536 is not in 0..=65535");
  EXPECT_EQ(cli::read_u16("-1").error().kind, K::out_of_range);
  EXPECT_EQ(cli::read_u16("-0"), 0);
  for (const char* bad : {"0x10", "0b1", "", "+", "-", "1.0", " 1", "1 ", "++1", "1e3", "١"})
    EXPECT_EQ(cli::read_u16(bad).error().kind, K::invalid) << bad;
  EXPECT_EQ(cli::read_u16("99999999999999999999").error().kind, K::invalid);

  EXPECT_EQ(cli::read_u32("4294967295"), 4294967295u);
  EXPECT_EQ(cli::read_u32("4294967296").error().kind, K::out_of_range);

  EXPECT_EQ(cli::read_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(cli::read_u64("18446744073709551616").error().kind, K::out_of_range);
  EXPECT_EQ(cli::read_u64("+010"), 10u);
  EXPECT_EQ(cli::read_u64("-1").error().kind, K::invalid);

  EXPECT_EQ(cli::read_usize("+12"), 12u);
  EXPECT_EQ(cli::read_usize("18446744073709551616").error().kind, K::invalid);
  EXPECT_EQ(cli::read_usize("-3").error().kind, K::invalid);

  EXPECT_EQ(cli::read_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(cli::read_i64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(cli::read_i64("9223372036854775808").error().kind, K::out_of_range);
  EXPECT_EQ(cli::read_i64("+5"), 5);

  EXPECT_EQ(cli::read_f64("1.5"), 1.5);
  EXPECT_EQ(cli::read_f64("-0.25"), -0.25);
  EXPECT_EQ(cli::read_f64("+2e-1"), 0.2);
  for (const char* bad : {"", "abc", "1.5x", "+-1", "0x1p3", "1,5"}) EXPECT_FALSE(cli::read_f64(bad)) << bad;

  EXPECT_EQ(cli::read_bool("true"), true);
  EXPECT_EQ(cli::read_bool("false"), false);
  for (const char* bad : {"1", "yes", "on", "True", ""}) EXPECT_FALSE(cli::read_bool(bad)) << bad;
}

TEST(CliValueSets, DefaultTextsByTier) {
  EXPECT_EQ(cli::engine_default_for_tier(DeviceTier::High), "parakeet");
  EXPECT_EQ(cli::engine_default_for_tier(DeviceTier::Mid), "parakeet");
  EXPECT_EQ(cli::engine_default_for_tier(DeviceTier::Low), "whisper-tiny");
  const auto t = cli::record_default_texts_for_tier(DeviceTier::Low);
  EXPECT_EQ(t.audio_transcription_engine, "whisper-tiny");
  EXPECT_EQ(t.transcription_mode, "batch");
  EXPECT_EQ(t.retention_mode, "media");
  EXPECT_EQ(t.output_format, "text");
  EXPECT_EQ(t.port, "3030");
  EXPECT_EQ(t.audio_chunk_duration, "30");
  EXPECT_EQ(t.sync_interval_secs, "300");
  EXPECT_EQ(t.retention_days, "14");
  EXPECT_EQ(t.pause_extraction_on_input_ms, "150");
  // The process-wide texts are computed once and then the same object.
  const auto* first = &cli::record_default_texts();
  EXPECT_EQ(first, &cli::record_default_texts());
  EXPECT_TRUE(first->audio_transcription_engine == "parakeet" || first->audio_transcription_engine == "whisper-tiny");
}
