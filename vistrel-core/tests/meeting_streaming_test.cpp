#include "vistrel/core/meeting_streaming.hpp"

#include <gtest/gtest.h>

using namespace vistrel::core;
using P = MeetingStreamingProvider;

namespace {
EnvReader env_of(std::map<std::string, std::string, std::less<>> values) { return map_env_reader(std::move(values)); }
}  // namespace

TEST(MeetingStreaming, ProviderNames) {
  const std::pair<const char*, std::optional<P>> cases[] = {
      {"  DeepGram_Live \t", P::DeepgramLive},
      {"LOCAL", P::SelectedEngine},
      {"vistrel-cloud", P::VistrelCloud},
      {"vistrel_cloud", P::VistrelCloud},
      {"cloud", P::VistrelCloud},
      {"off", P::Disabled},
      {"None", P::Disabled},
      {"transcription_engine", P::SelectedEngine},
      {"deepgram", P::DeepgramLive},
      {"", std::nullopt},
      {"whisper", std::nullopt},
      {"deepgram live", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_meeting_streaming_provider(text), expected) << text;
  EXPECT_EQ(meeting_streaming_provider_label(P::Disabled), "disabled");
  EXPECT_EQ(meeting_streaming_provider_label(P::SelectedEngine), "selected-engine");
  EXPECT_EQ(meeting_streaming_provider_label(P::VistrelCloud), "vistrel-cloud");
  EXPECT_EQ(meeting_streaming_provider_label(P::DeepgramLive), "deepgram-live");
}

TEST(MeetingStreaming, WebsocketUrlRule) {
  const std::string def = "wss://default.invalid/v1/realtime";
  struct Case {
    const char* value;
    std::string expected;
  };
  const Case cases[] = {
      {"https://rt.example.com", "wss://rt.example.com/v1/realtime"},
      {"https://rt.example.com/", "wss://rt.example.com/v1/realtime"},
      {"HTTP://rt.example.com:8080", "ws://rt.example.com:8080/v1/realtime"},
      {"ws://rt.example.com/custom?x=1", "ws://rt.example.com/custom?x=1"},
      {"wss://rt.example.com/?token=a", "wss://rt.example.com/v1/realtime?token=a"},
      {"ftp://rt.example.com/x", def},
      {"file:///etc/passwd", def},
      {"not a url", def},
      {"rt.example.com/v1", def},
      {"https://", def},
  };
  for (const auto& c : cases) EXPECT_EQ(websocket_url_or_default(c.value, def, "/v1/realtime"), c.expected) << c.value;

  EXPECT_EQ(websocket_url_from_env(env_of({{"U", "  https://a.example.com  "}}), "U", def, "/v1/realtime"),
            "wss://a.example.com/v1/realtime");
  EXPECT_EQ(websocket_url_from_env(env_of({{"U", "   "}}), "U", def, "/p"), def);
  EXPECT_EQ(websocket_url_from_env(env_of({{"U", "https://a\xff.com"}}), "U", def, "/p"), def);
  EXPECT_EQ(websocket_url_from_env(env_of({}), "U", def, "/p"), def);
}

TEST(MeetingStreaming, BlankEnvironmentValues) {
  const auto env = env_of({{"A", " x "}, {"B", " \t"}, {"C", "\xc3\x28"}, {"D", ""}});
  EXPECT_EQ(env_nonblank_trimmed(env, "A"), "x");
  EXPECT_EQ(env_nonblank_trimmed(env, "B"), std::nullopt);
  EXPECT_EQ(env_nonblank_trimmed(env, "C"), std::nullopt);
  EXPECT_EQ(env_nonblank_trimmed(env, "D"), std::nullopt);
  EXPECT_EQ(env_nonblank_trimmed(env, "E"), std::nullopt);
  EXPECT_EQ(nonblank_trimmed("\u3000 y\u00a0"), "y");
}

TEST(MeetingStreaming, DeepgramKeyOrder) {
  EXPECT_EQ(deepgram_live_api_key_from_env(
                env_of({{"VISTREL_MEETING_DEEPGRAM_API_KEY", " "}, {"DEEPGRAM_API_KEY", "k2 "}}), P::DeepgramLive),
            "k2");
  EXPECT_EQ(deepgram_live_api_key_from_env(
                env_of({{"VISTREL_MEETING_DEEPGRAM_API_KEY", "k1"}, {"DEEPGRAM_API_KEY", "k2"}}), P::DeepgramLive),
            "k1");
  int reads = 0;
  EnvReader counting = [&](std::string_view) -> std::optional<std::string> {
    ++reads;
    return "k";
  };
  EXPECT_EQ(deepgram_live_api_key_from_env(counting, P::VistrelCloud), std::nullopt);
  EXPECT_EQ(reads, 0);
}

TEST(MeetingStreaming, FromEnv) {
  auto none = MeetingStreamingConfig::from_env(env_of({}));
  EXPECT_EQ(none.provider, P::SelectedEngine);
  EXPECT_EQ(none.model, "selected transcription engine");
  EXPECT_EQ(none.url, cloud_realtime_url());
  EXPECT_TRUE(none.enabled);
  EXPECT_TRUE(none.persist_finals);
  EXPECT_EQ(none.deepgram_api_key, std::nullopt);

  auto off = MeetingStreamingConfig::from_env(env_of(
      {{"VISTREL_MEETING_STREAMING_PROVIDER", "off"}, {"VISTREL_MEETING_REALTIME_URL", "https://rt.example.com"}}));
  EXPECT_EQ(off.provider, P::Disabled);
  EXPECT_EQ(off.model, "nova-3");
  EXPECT_EQ(off.url, "wss://rt.example.com/v1/realtime");

  auto dg = MeetingStreamingConfig::from_env(env_of({{"VISTREL_MEETING_STREAMING_PROVIDER", "deepgram"},
                                                     {"DEEPGRAM_API_KEY", "dk"},
                                                     {"VISTREL_MEETING_DEEPGRAM_LIVE_URL", "wss://dg.example.com"},
                                                     {"VISTREL_MEETING_CLOUD_TOKEN", " tok "},
                                                     {"VISTREL_MEETING_TRANSCRIPTION_LANGUAGE", " de"},
                                                     {"VISTREL_MEETING_LOCAL_SPEAKER_NAME", " Ann "},
                                                     {"VISTREL_MEETING_TRANSCRIPTION_MODEL", " nova-2 "}}));
  EXPECT_EQ(dg.provider, P::DeepgramLive);
  EXPECT_EQ(dg.deepgram_api_key, "dk");
  EXPECT_EQ(dg.url, "wss://dg.example.com/v1/listen");
  EXPECT_EQ(dg.cloud_token, " tok ");  // kept untrimmed
  EXPECT_EQ(dg.language, " de");
  EXPECT_EQ(dg.local_speaker_name, "Ann");
  EXPECT_EQ(dg.model, "nova-2");

  auto unknown = MeetingStreamingConfig::from_env(env_of({{"VISTREL_MEETING_STREAMING_PROVIDER", "carrier-pigeon"}}));
  EXPECT_EQ(unknown.provider, P::SelectedEngine);
}

TEST(MeetingStreaming, WithProviderAndAvailability) {
  MeetingStreamingConfig base;
  base.cloud_token = "tok";
  base.language = "en";
  base.deepgram_api_key = "old";
  base.model = "selected transcription engine";

  const auto env = env_of({{"DEEPGRAM_API_KEY", "dk"}});
  auto cloud = base.with_provider(P::VistrelCloud, env);
  EXPECT_EQ(cloud.provider, P::VistrelCloud);
  EXPECT_EQ(cloud.deepgram_api_key, std::nullopt);
  EXPECT_EQ(cloud.url, cloud_realtime_url());
  EXPECT_EQ(cloud.model, "nova-3");
  EXPECT_EQ(cloud.cloud_token, "tok");
  EXPECT_EQ(cloud.language, "en");
  EXPECT_TRUE(cloud.is_available());

  auto live = base.with_provider(P::DeepgramLive, env_of({}));
  EXPECT_EQ(live.deepgram_api_key, std::nullopt);  // the old key is replaced, not kept
  EXPECT_EQ(live.url, deepgram_live_listen_url());
  EXPECT_FALSE(live.is_available());
  EXPECT_TRUE(base.with_provider(P::DeepgramLive, env).is_available());

  MeetingStreamingConfig c;
  c.provider = P::Disabled;
  EXPECT_FALSE(c.is_available());
  c.provider = P::SelectedEngine;
  EXPECT_TRUE(c.is_available());
  c.provider = P::VistrelCloud;
  c.cloud_token = "  ";
  EXPECT_FALSE(c.is_available());
}

TEST(MeetingStreaming, DeepgramDirectConfig) {
  const auto c = deepgram_direct_config(" key ");
  EXPECT_EQ(c.api_key, " key ");
  EXPECT_EQ(c.auth_scheme, "Token");
  EXPECT_TRUE(c.endpoint.starts_with("https://"));
  EXPECT_TRUE(c.endpoint.ends_with("/v1/listen"));
}
