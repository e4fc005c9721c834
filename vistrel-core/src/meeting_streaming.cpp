#include "vistrel/core/meeting_streaming.hpp"

#include <array>
#include <memory>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "vistrel/core/utf8.hpp"
#include "vistrel/core/window_pattern.hpp"

// Hosts of the built-in endpoints. Placeholders: a build sets the real ones.
#ifndef VISTREL_DEEPGRAM_REST_HOST
#define VISTREL_DEEPGRAM_REST_HOST "deepgram-rest.invalid"
#endif
#ifndef VISTREL_DEEPGRAM_LIVE_HOST
#define VISTREL_DEEPGRAM_LIVE_HOST "deepgram-live.invalid"
#endif
#ifndef VISTREL_CLOUD_LISTEN_HOST
#define VISTREL_CLOUD_LISTEN_HOST "cloud-listen.invalid"
#endif
#ifndef VISTREL_CLOUD_REALTIME_HOST
#define VISTREL_CLOUD_REALTIME_HOST "cloud-realtime.invalid"
#endif

namespace vistrel::core {
namespace {

using P = MeetingStreamingProvider;

constexpr std::array<std::pair<std::string_view, P>, 21> kProviderNames{{
    {"off", P::Disabled},
    {"none", P::Disabled},
    {"disabled", P::Disabled},
    {"local", P::SelectedEngine},
    {"current", P::SelectedEngine},
    {"selected", P::SelectedEngine},
    {"local-engine", P::SelectedEngine},
    {"local_engine", P::SelectedEngine},
    {"current-engine", P::SelectedEngine},
    {"current_engine", P::SelectedEngine},
    {"selected-engine", P::SelectedEngine},
    {"selected_engine", P::SelectedEngine},
    {"transcription-engine", P::SelectedEngine},
    {"transcription_engine", P::SelectedEngine},
    {"cloud", P::VistrelCloud},
    {"vistrel", P::VistrelCloud},
    {"vistrel-cloud", P::VistrelCloud},
    {"vistrel_cloud", P::VistrelCloud},
    {"deepgram", P::DeepgramLive},
    {"deepgram-live", P::DeepgramLive},
    {"deepgram_live", P::DeepgramLive},
}};

// The variable's value when it is set, valid UTF-8 and not blank; untrimmed.
std::optional<std::string> env_nonblank_raw(const EnvReader& env, std::string_view name) {
  auto value = env(name);
  if (!value || !is_valid_utf8(*value) || trim_unicode_whitespace(*value).empty()) return std::nullopt;
  return value;
}

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(url, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

std::string live_url_for(P provider, const EnvReader& env) {
  if (provider == P::DeepgramLive) {
    return websocket_url_from_env(env, env::kDeepgramLiveUrl, deepgram_live_listen_url(), "/v1/listen");
  }
  return websocket_url_from_env(env, env::kRealtimeUrl, cloud_realtime_url(), "/v1/realtime");
}

}  // namespace

std::string_view meeting_streaming_provider_label(MeetingStreamingProvider provider) noexcept {
  switch (provider) {
    case P::Disabled:
      return "disabled";
    case P::SelectedEngine:
      return "selected-engine";
    case P::VistrelCloud:
      return "vistrel-cloud";
    case P::DeepgramLive:
      return "deepgram-live";
  }
  return "selected-engine";
}

std::optional<MeetingStreamingProvider> parse_meeting_streaming_provider(std::string_view text) {
  std::string key(trim_unicode_whitespace(text));
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [name, provider] : kProviderNames) {
    if (key == name) return provider;
  }
  return std::nullopt;
}

std::string deepgram_rest_listen_url() { return fmt::format("https://{}/v1/listen", VISTREL_DEEPGRAM_REST_HOST); }
std::string deepgram_live_listen_url() { return fmt::format("wss://{}/v1/listen", VISTREL_DEEPGRAM_LIVE_HOST); }
std::string cloud_listen_url() { return fmt::format("https://{}/v1/listen", VISTREL_CLOUD_LISTEN_HOST); }
std::string cloud_realtime_url() { return fmt::format("wss://{}/v1/realtime", VISTREL_CLOUD_REALTIME_HOST); }

std::optional<std::string> nonblank_trimmed(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> env_nonblank_trimmed(const EnvReader& env, std::string_view name) {
  auto value = env_nonblank_raw(env, name);
  if (!value) return std::nullopt;
  return nonblank_trimmed(*value);
}

std::optional<std::string> deepgram_live_api_key_from_env(const EnvReader& env, MeetingStreamingProvider provider) {
  if (provider != P::DeepgramLive) return std::nullopt;
  if (auto key = env_nonblank_trimmed(env, env::kMeetingDeepgramApiKey)) return key;
  return env_nonblank_trimmed(env, env::kDeepgramApiKey);
}

std::string websocket_url_or_default(std::string_view value, std::string_view default_url,
                                     std::string_view default_path) {
  const std::string fallback(default_url);
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return fallback;
  // curl here may lack WebSocket support, so "ws" counts as an unknown scheme to it.
  const std::string text(value);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return fallback;
  const auto host = url_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return fallback;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (!scheme) return fallback;
  for (char& c : *scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string target;
  if (*scheme == "ws" || *scheme == "http") {
    target = "ws";
  } else if (*scheme == "wss" || *scheme == "https") {
    target = "wss";
  } else {
    return fallback;
  }
  if (curl_url_set(url.get(), CURLUPART_SCHEME, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return fallback;
  }
  const auto path = url_part(url.get(), CURLUPART_PATH);
  if (!path || path->empty() || *path == "/") {
    const std::string p(default_path);
    if (curl_url_set(url.get(), CURLUPART_PATH, p.c_str(), 0) != CURLUE_OK) return fallback;
  }
  auto out = url_part(url.get(), CURLUPART_URL);
  return out ? std::move(*out) : fallback;
}

std::string websocket_url_from_env(const EnvReader& env, std::string_view name, std::string_view default_url,
                                   std::string_view default_path) {
  const auto value = env_nonblank_trimmed(env, name);
  if (!value) return std::string(default_url);
  return websocket_url_or_default(*value, default_url, default_path);
}

MeetingStreamingConfig MeetingStreamingConfig::from_env(const EnvReader& env) {
  MeetingStreamingConfig c;
  const auto provider_text = env_nonblank_raw(env, env::kStreamingProvider);
  c.provider =
      provider_text ? parse_meeting_streaming_provider(*provider_text).value_or(P::SelectedEngine) : P::SelectedEngine;
  c.deepgram_api_key = deepgram_live_api_key_from_env(env, c.provider);
  c.url = live_url_for(c.provider, env);
  c.cloud_token = env_nonblank_raw(env, env::kCloudToken);
  c.model = env_nonblank_trimmed(env, env::kTranscriptionModel);
  if (!c.model) {
    c.model = std::string(c.provider == P::SelectedEngine ? kSelectedEngineModel : kDefaultLiveModel);
  }
  c.language = env_nonblank_raw(env, env::kTranscriptionLanguage);
  c.local_speaker_name = env_nonblank_trimmed(env, env::kLocalSpeakerName);
  c.enabled = true;
  c.persist_finals = true;
  return c;
}

MeetingStreamingConfig MeetingStreamingConfig::from_env() { return from_env(process_env_reader()); }

MeetingStreamingConfig MeetingStreamingConfig::with_provider(MeetingStreamingProvider target,
                                                             const EnvReader& env) const {
  MeetingStreamingConfig c = *this;
  c.provider = target;
  if (target == P::DeepgramLive) {
    c.deepgram_api_key = deepgram_live_api_key_from_env(env, P::DeepgramLive);
  } else {
    c.deepgram_api_key.reset();
  }
  c.url = live_url_for(target, env);
  c.model = env_nonblank_trimmed(env, env::kTranscriptionModel).value_or(std::string(kDefaultLiveModel));
  return c;
}

bool MeetingStreamingConfig::is_available() const {
  auto present = [](const std::optional<std::string>& v) { return v && !trim_unicode_whitespace(*v).empty(); };
  switch (provider) {
    case P::Disabled:
      return false;
    case P::SelectedEngine:
      return true;
    case P::VistrelCloud:
      return present(cloud_token);
    case P::DeepgramLive:
      return present(deepgram_api_key);
  }
  return false;
}

DeepgramConfig deepgram_direct_config(std::string api_key) {
  return DeepgramConfig{deepgram_rest_listen_url(), std::move(api_key), "Token"};
}

}  // namespace vistrel::core
