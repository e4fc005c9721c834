#pragma once
// Live meeting transcription configuration: provider choice, endpoint, credentials, model,
// language and speaker naming, read from the environment and re-targeted between providers.
// Every environment read goes through an EnvReader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vistrel/core/env_reader.hpp"
#include "vistrel/core/transcription_engine.hpp"

namespace vistrel::core {

enum class MeetingStreamingProvider : std::uint8_t {
  Disabled = 0,
  SelectedEngine = 1,
  VistrelCloud = 2,
  DeepgramLive = 3,
};

// "disabled", "selected-engine", "vistrel-cloud", "deepgram-live".
std::string_view meeting_streaming_provider_label(MeetingStreamingProvider provider) noexcept;

// Trimmed, A-Z lower-cased, then matched against the accepted names; nullopt when unrecognised.
std::optional<MeetingStreamingProvider> parse_meeting_streaming_provider(std::string_view text);

namespace env {
inline constexpr std::string_view kStreamingProvider = "VISTREL_MEETING_STREAMING_PROVIDER";
inline constexpr std::string_view kDeepgramLiveUrl = "VISTREL_MEETING_DEEPGRAM_LIVE_URL";
inline constexpr std::string_view kRealtimeUrl = "VISTREL_MEETING_REALTIME_URL";
inline constexpr std::string_view kMeetingDeepgramApiKey = "VISTREL_MEETING_DEEPGRAM_API_KEY";
inline constexpr std::string_view kDeepgramApiKey = "DEEPGRAM_API_KEY";
inline constexpr std::string_view kCloudToken = "VISTREL_MEETING_CLOUD_TOKEN";
inline constexpr std::string_view kTranscriptionModel = "VISTREL_MEETING_TRANSCRIPTION_MODEL";
inline constexpr std::string_view kTranscriptionLanguage = "VISTREL_MEETING_TRANSCRIPTION_LANGUAGE";
inline constexpr std::string_view kLocalSpeakerName = "VISTREL_MEETING_LOCAL_SPEAKER_NAME";
}  // namespace env

inline constexpr std::string_view kSelectedEngineModel = "selected transcription engine";
inline constexpr std::string_view kDefaultLiveModel = "nova-3";

// Built-in endpoints; their hosts are build settings (VISTREL_DEEPGRAM_REST_HOST,
// VISTREL_DEEPGRAM_LIVE_HOST, VISTREL_CLOUD_LISTEN_HOST, VISTREL_CLOUD_REALTIME_HOST).
std::string deepgram_rest_listen_url();  // https://<host>/v1/listen
std::string deepgram_live_listen_url();  // wss://<host>/v1/listen
std::string cloud_listen_url();          // https://<host>/v1/listen
std::string cloud_realtime_url();        // wss://<host>/v1/realtime

// The text trimmed of Unicode white space, or nullopt when nothing is left.
std::optional<std::string> nonblank_trimmed(std::string_view text);
// The variable trimmed; nullopt when it is blank (unset, not UTF-8, or only white space).
std::optional<std::string> env_nonblank_trimmed(const EnvReader& env, std::string_view name);
// For DeepgramLive: the first non-blank of VISTREL_MEETING_DEEPGRAM_API_KEY and DEEPGRAM_API_KEY,
// trimmed. Other providers read neither variable.
std::optional<std::string> deepgram_live_api_key_from_env(const EnvReader& env, MeetingStreamingProvider provider);

// An absolute ws/wss/http/https URL with a host, http(s) turned into ws(s), an empty or "/"
// path replaced by `default_path`, query and fragment kept; anything else gives `default_url`.
std::string websocket_url_or_default(std::string_view value, std::string_view default_url,
                                     std::string_view default_path);
// The same rule applied to a variable's trimmed value (a blank variable gives `default_url`).
std::string websocket_url_from_env(const EnvReader& env, std::string_view name, std::string_view default_url,
                                   std::string_view default_path);

struct MeetingStreamingConfig {
  std::string url;                              // WebSocket endpoint of the stream
  std::optional<std::string> cloud_token;       // "Bearer" credential of the cloud realtime service
  std::optional<std::string> deepgram_api_key;  // "Token" credential of Deepgram live
  std::optional<std::string> model;
  std::optional<std::string> language;            // absent: automatic
  std::optional<std::string> local_speaker_name;  // name of the user's own voice
  bool enabled = true;
  bool persist_finals = true;
  MeetingStreamingProvider provider = MeetingStreamingProvider::SelectedEngine;

  // Made from the environment alone.
  static MeetingStreamingConfig from_env(const EnvReader& env);
  static MeetingStreamingConfig from_env();

  // Re-targeted to VistrelCloud or DeepgramLive (the only two values callers pass): URL, key
  // and model are read again from the environment; token, language, speaker and flags kept.
  MeetingStreamingConfig with_provider(MeetingStreamingProvider provider, const EnvReader& env) const;

  bool is_available() const;

  friend bool operator==(const MeetingStreamingConfig&, const MeetingStreamingConfig&) = default;
};

// The direct Deepgram batch configuration: REST listen endpoint, the key unchanged, "Token".
DeepgramConfig deepgram_direct_config(std::string api_key);

}  // namespace vistrel::core
