#include "vistrel/settings/record_config.hpp"

#include <gtest/gtest.h>

#include "vistrel/events/flags.hpp"

using namespace vistrel::settings;
using vistrel::core::Language;
using vistrel::core::map_env_reader;
using P = vistrel::core::MeetingStreamingProvider;

namespace {

RecordingSettings base() {
  RecordingSettings s;  // constant defaults; the engine is set explicitly so the machine does not matter
  s.audio_transcription_engine = "whisper-tiny";
  return s;
}

RecordConfig build(const RecordingSettings& s, std::map<std::string, std::string, std::less<>> env = {}) {
  return build_record_config(s, "/tmp/vistrel-data", map_env_reader(std::move(env)));
}

}  // namespace

TEST(RecordConfig, WindowFilterDefaults) {
  RecordingSettings s = base();
  s.ignored_windows = {"bitwarden"};
  EXPECT_EQ(build(s).ignored_windows, (std::vector<std::string>{"bitwarden", "1Password", "Keychain Access", ".env"}));
  s.ignored_windows = {};
  EXPECT_EQ(build(s).ignored_windows, (std::vector<std::string>{"1Password", "Bitwarden", "Keychain Access", ".env"}));
  s.ignored_windows = {".ENV", "slack", "1PASSWORD"};
  EXPECT_EQ(build(s).ignored_windows,
            (std::vector<std::string>{".ENV", "slack", "1PASSWORD", "Bitwarden", "Keychain Access"}));
}

TEST(RecordConfig, PlainConversions) {
  RecordingSettings s = base();
  s.transcription_mode = "Batch";
  s.audio_chunk_duration = -5;
  s.hd_recording_default = "Always";
  s.listen_on_lan = true;
  s.api_auth = false;
  s.user_id = "";
  RecordConfig c = build(s);
  EXPECT_FALSE(c.batch_mode);
  EXPECT_EQ(c.audio_chunk_duration, 0u);
  EXPECT_EQ(c.hd_default_code, 0);
  EXPECT_TRUE(c.api_auth);
  EXPECT_EQ(c.listen_address, "0.0.0.0");
  EXPECT_EQ(c.user_id, std::nullopt);
  EXPECT_EQ(c.api_key, std::nullopt);
  EXPECT_FALSE(c.encrypt_secrets);
  EXPECT_EQ(c.data_dir, "/tmp/vistrel-data");

  s.transcription_mode = "smart";
  s.hd_recording_default = "never";
  s.listen_on_lan = false;
  s.audio_chunk_duration = 45;
  c = build(s);
  EXPECT_TRUE(c.batch_mode);
  EXPECT_EQ(c.hd_default_code, 2);
  EXPECT_FALSE(c.api_auth);
  EXPECT_EQ(c.listen_address, "127.0.0.1");
  EXPECT_EQ(c.audio_chunk_duration, 45u);
  s.transcription_mode = "realtime";
  s.hd_recording_default = "always";
  c = build(s);
  EXPECT_FALSE(c.batch_mode);
  EXPECT_EQ(c.hd_default_code, 1);
}

TEST(RecordConfig, RecordWhileLockedFlag) {
  RecordingSettings s = base();
  s.record_while_locked = true;
  build(s);
  EXPECT_TRUE(vistrel::events::RECORD_WHILE_LOCKED.load());
  s.record_while_locked = false;
  build(s);
  EXPECT_FALSE(vistrel::events::RECORD_WHILE_LOCKED.load());
}

TEST(RecordConfig, EngineParsing) {
  RecordingSettings s = base();
  s.audio_transcription_engine = "vistrel-cloud";
  EXPECT_EQ(build(s).parsed_engine, vistrel::core::AudioTranscriptionEngine::Deepgram);
  s.audio_transcription_engine = "Parakeet";
  const RecordConfig c = build(s);
  ASSERT_FALSE(c.parsed_engine);
  EXPECT_EQ(c.parsed_engine.error().message, "unknown audio engine: Parakeet");
  EXPECT_EQ(c.audio_transcription_engine, "Parakeet");
}

TEST(RecordConfig, Languages) {
  RecordingSettings s = base();
  s.languages = {"default", "klingon", "de", "English"};
  RecordConfig c = build(s);
  EXPECT_EQ(c.languages, (std::vector<Language>{Language::German, Language::English}));
  EXPECT_EQ(c.meeting_streaming.language, std::nullopt);
  s.languages = {"default", "German"};
  c = build(s, {{"VISTREL_MEETING_TRANSCRIPTION_LANGUAGE", "fr"}});
  EXPECT_EQ(c.meeting_streaming.language, "de");
  s.languages = {"default"};
  EXPECT_EQ(build(s).meeting_streaming.language, std::nullopt);
}

TEST(RecordConfig, TranscriptionEndpoint) {
  RecordingSettings s = base();
  s.audio_transcription_engine = "deepgram";
  s.deepgram_api_key = "default";
  RecordConfig c = build(s);
  EXPECT_EQ(c.transcription_endpoint, std::nullopt);
  EXPECT_EQ(c.deepgram_api_key, std::nullopt);

  s.deepgram_api_key = "dk";
  c = build(s);
  ASSERT_TRUE(c.transcription_endpoint);
  EXPECT_EQ(*c.transcription_endpoint, vistrel::core::deepgram_direct_config("dk"));
  EXPECT_EQ(c.deepgram_api_key, "dk");

  s.audio_transcription_engine = "vistrel-cloud";
  s.user_id = "";
  EXPECT_EQ(build(s).transcription_endpoint, std::nullopt);
  s.user_id = "uid";
  c = build(s);
  ASSERT_TRUE(c.transcription_endpoint);
  EXPECT_EQ(c.transcription_endpoint->endpoint, vistrel::core::cloud_listen_url());
  EXPECT_EQ(c.transcription_endpoint->api_key, "uid");
  EXPECT_EQ(c.transcription_endpoint->auth_scheme, "Bearer");
  EXPECT_EQ(c.deepgram_api_key, "dk");  // carried whatever the engine

  s.audio_transcription_engine = "whisper-tiny";
  EXPECT_EQ(build(s).transcription_endpoint, std::nullopt);
}

TEST(RecordConfig, DeviceTierTuning) {
  struct Case {
    std::optional<std::string> text;
    std::optional<DeviceTier> tier;
    std::uint32_t audio;
  };
  const Case cases[] = {
      {"high", DeviceTier::High, 1000}, {"MEDIUM", DeviceTier::Mid, 500}, {"mid", DeviceTier::Mid, 500},
      {"low", DeviceTier::Low, 100},    {"ultra", std::nullopt, 1000},    {std::nullopt, std::nullopt, 1000},
  };
  for (const auto& c : cases) {
    RecordingSettings s = base();
    s.device_tier = c.text;
    const RecordConfig r = build(s);
    EXPECT_EQ(r.device_tier, c.tier) << c.text.value_or("<unset>");
    EXPECT_EQ(r.tier_audio_value, c.audio);
  }
}

TEST(RecordConfig, LiveProviderChoice) {
  RecordingSettings s = base();
  // Signed-in users go through the cloud.
  s.meeting_live_transcription_provider = "SELECTED-ENGINE";
  s.user_id = " uid ";
  RecordConfig c = build(s);
  EXPECT_EQ(c.meeting_streaming.provider, P::VistrelCloud);
  EXPECT_EQ(c.meeting_streaming.model, "nova-3");
  EXPECT_EQ(c.meeting_streaming.cloud_token, "uid");
  EXPECT_EQ(c.meeting_streaming.url, vistrel::core::cloud_realtime_url());

  // ... unless live transcription is off.
  s.meeting_live_transcription_enabled = false;
  c = build(s);
  EXPECT_EQ(c.meeting_streaming.provider, P::SelectedEngine);
  EXPECT_FALSE(c.meeting_streaming.enabled);
  EXPECT_TRUE(c.meeting_streaming.persist_finals);
  EXPECT_EQ(c.meeting_streaming.model, "selected transcription engine");

  // Unknown provider texts use the selected engine; the environment's URL is kept.
  s = base();
  s.meeting_live_transcription_provider = "carrier-pigeon";
  c = build(s, {{"VISTREL_MEETING_REALTIME_URL", "wss://rt.example.com/x"},
                {"DEEPGRAM_API_KEY", "dk"},
                {"VISTREL_MEETING_STREAMING_PROVIDER", "deepgram"}});
  EXPECT_EQ(c.meeting_streaming.provider, P::SelectedEngine);
  EXPECT_EQ(c.meeting_streaming.deepgram_api_key, std::nullopt);
  EXPECT_EQ(c.meeting_streaming.model, "selected transcription engine");
  EXPECT_EQ(c.meeting_streaming.url, vistrel::core::deepgram_live_listen_url());  // what the environment reading made

  c = build(s, {{"VISTREL_MEETING_REALTIME_URL", "wss://rt.example.com/x"}});
  EXPECT_EQ(c.meeting_streaming.url, "wss://rt.example.com/x");
}

TEST(RecordConfig, LiveDeepgramKeys) {
  RecordingSettings s = base();
  s.meeting_live_transcription_provider = "deepgram-live";
  s.deepgram_api_key = "";
  RecordConfig c = build(s, {{"DEEPGRAM_API_KEY", " env-key "}});
  EXPECT_EQ(c.meeting_streaming.provider, P::DeepgramLive);
  EXPECT_EQ(c.meeting_streaming.deepgram_api_key, "env-key");
  EXPECT_EQ(c.meeting_streaming.url, vistrel::core::deepgram_live_listen_url());
  EXPECT_EQ(c.meeting_streaming.model, "nova-3");

  s.deepgram_api_key = " settings-key ";
  c = build(s, {{"DEEPGRAM_API_KEY", "env-key"},
                {"VISTREL_MEETING_TRANSCRIPTION_MODEL", " nova-2 "},
                {"VISTREL_MEETING_DEEPGRAM_LIVE_URL", "https://dg.example.com"}});
  EXPECT_EQ(c.meeting_streaming.deepgram_api_key, "settings-key");
  EXPECT_EQ(c.meeting_streaming.model, "nova-2");
  EXPECT_EQ(c.meeting_streaming.url, "wss://dg.example.com/v1/listen");

  // Written otherwise, the provider is still Deepgram live but the settings key is not used.
  for (const char* text : {"Deepgram-Live", " deepgram-live ", "deepgram"}) {
    s.meeting_live_transcription_provider = text;
    c = build(s, {{"VISTREL_MEETING_DEEPGRAM_API_KEY", "meeting-key"}, {"DEEPGRAM_API_KEY", "env-key"}});
    EXPECT_EQ(c.meeting_streaming.provider, P::DeepgramLive) << text;
    EXPECT_EQ(c.meeting_streaming.deepgram_api_key, "meeting-key") << text;
    EXPECT_EQ(build(s).meeting_streaming.deepgram_api_key, std::nullopt) << text;
  }
}

TEST(RecordConfig, LiveCloudEndpointOverride) {
  RecordingSettings s = base();
  s.meeting_live_transcription_provider = "cloud";
  struct Case {
    const char* value;
    std::string url;
  };
  const Case cases[] = {
      {"https://rt.example.com", "wss://rt.example.com/v1/realtime"},
      {"https://rt.example.com/own/path?q=1", "wss://rt.example.com/own/path?q=1"},
      {"ftp://rt.example.com", vistrel::core::cloud_realtime_url()},
      {"no address", vistrel::core::cloud_realtime_url()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build(s, {{"VISTREL_MEETING_REALTIME_URL", c.value}}).meeting_streaming.url, c.url) << c.value;
  }
  const RecordConfig c =
      build(s, {{"VISTREL_MEETING_DEEPGRAM_API_KEY", "k"}, {"VISTREL_MEETING_STREAMING_PROVIDER", "deepgram"}});
  EXPECT_EQ(c.meeting_streaming.deepgram_api_key, "k");  // kept from the environment reading
  EXPECT_EQ(c.meeting_streaming.cloud_token, std::nullopt);
}

TEST(RecordConfig, SettingsReplaceEnvironmentIdentity) {
  RecordingSettings s = base();
  s.user_id = "";
  s.user_name = "  ";
  const RecordConfig c = build(s, {{"VISTREL_MEETING_CLOUD_TOKEN", "tok"},
                                   {"VISTREL_MEETING_LOCAL_SPEAKER_NAME", "Bob"},
                                   {"VISTREL_MEETING_TRANSCRIPTION_LANGUAGE", "fr"}});
  EXPECT_EQ(c.meeting_streaming.cloud_token, std::nullopt);
  EXPECT_EQ(c.meeting_streaming.local_speaker_name, std::nullopt);
  EXPECT_EQ(c.meeting_streaming.language, std::nullopt);
  s.user_name = " Ann ";
  EXPECT_EQ(build(s).meeting_streaming.local_speaker_name, "Ann");
}

TEST(RecordConfig, DisabledProviderKeepsTheEnvironmentReading) {
  RecordingSettings s = base();
  s.meeting_live_transcription_provider = "off";
  s.user_id = "uid";
  const RecordConfig c = build(s, {{"VISTREL_MEETING_STREAMING_PROVIDER", "deepgram"},
                                   {"DEEPGRAM_API_KEY", "dk"},
                                   {"VISTREL_MEETING_DEEPGRAM_LIVE_URL", "wss://dg.example.com/live"}});
  EXPECT_EQ(c.meeting_streaming.provider, P::Disabled);
  EXPECT_EQ(c.meeting_streaming.url, "wss://dg.example.com/live");
  EXPECT_EQ(c.meeting_streaming.deepgram_api_key, "dk");
  EXPECT_EQ(c.meeting_streaming.model, "nova-3");
  EXPECT_EQ(c.meeting_streaming.cloud_token, "uid");
}

TEST(RecordConfig, FieldsCarriedAndSettingsUntouched) {
  RecordingSettings s = base();
  s.audio_devices = {"Mic (input)"};
  s.openai_compatible_headers = StringMap{{"H", "v"}};
  s.vocabulary_words = {{"w", "W"}};
  s.schedule_rules = {{1, "09:00", "17:00", "all"}};
  s.capture_scroll = true;
  s.power_mode = "auto";
  s.port = 4040;
  const RecordingSettings before = s;
  const RecordConfig c = build(s);
  EXPECT_EQ(s, before);
  EXPECT_EQ(c.audio_devices, s.audio_devices);
  EXPECT_EQ(c.openai_compatible_headers, s.openai_compatible_headers);
  EXPECT_EQ(c.vocabulary_words, s.vocabulary_words);
  EXPECT_EQ(c.schedule_rules, s.schedule_rules);
  EXPECT_EQ(c.capture_scroll, true);
  EXPECT_EQ(c.power_mode, "auto");
  EXPECT_EQ(c.port, 4040);
  EXPECT_EQ(c.pii_redaction_labels, std::vector<std::string>{"secret"});
}

TEST(RecordConfig, DebugFormMasksCredentials) {
  RecordingSettings s = base();
  s.audio_transcription_engine = "deepgram";
  s.deepgram_api_key = "dg-SECRET";
  s.user_id = "uid-SECRET";
  s.openai_compatible_api_key = "oa-SECRET";
  s.openai_compatible_headers = StringMap{{"Authorization", "Bearer SECRET"}};
  s.meeting_live_transcription_provider = "deepgram-live";
  RecordConfig c = build(s);
  c.api_key = "vl-SECRET";
  const std::string text = debug_string(c);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Authorization\": \"***\""), std::string::npos);
  EXPECT_NE(text.find("parsed_engine: Ok(Deepgram)"), std::string::npos);
}
