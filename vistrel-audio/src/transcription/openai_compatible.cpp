#include "vistrel/audio/transcription/openai_compatible.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/audio/transcription/audio_encoding.hpp"
#include "vistrel/audio/transcription/endpoint.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::audio::transcription {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "vistrel_audio::transcription::openai_compatible::batch";
constexpr std::string_view kEngineTarget = "vistrel_audio::transcription::engine";
constexpr std::chrono::milliseconds kRequestTimeout{30'000};

AudioError api_error(std::string text) { return audio_error(AudioErrorKind::transcription, std::move(text)); }

// RFC 9110 token characters.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Visible characters, spaces, tabs and bytes from 0x80; no CR, LF or other control bytes.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

std::string joined_words(std::span<const core::VocabEntry> vocabulary) {
  std::string out;
  for (std::size_t i = 0; i < vocabulary.size(); ++i) {
    if (i) out += ", ";
    out += vocabulary[i].word;
  }
  return out;
}

}  // namespace

OpenAICompatibleConfig default_openai_compatible_config() { return {}; }

std::expected<std::shared_ptr<core::HttpClient>, AudioError> openai_compatible_client(OpenAICompatibleConfig& config) {
  if (config.api_key && !config.api_key->empty() && sends_in_clear(config.endpoint)) {
    log::warn(kEngineTarget,
              "OpenAI-compatible API key is sent unencrypted over plain HTTP to endpoint_host={}; use https",
              endpoint_host(config.endpoint));
  }
  if (!config.client)
    config.client = core::curl_http_client(core::HttpClientOptions{.resolve = {}, .timeout = kRequestTimeout});
  return config.client;
}

boost::asio::awaitable<std::expected<std::string, AudioError>> openai_compatible_transcribe(
    std::string endpoint, std::optional<std::string> api_key, std::string model,
    std::optional<std::map<std::string, std::string>> headers, bool raw_audio, std::shared_ptr<core::HttpClient> client,
    std::vector<core::Language> languages, std::span<const core::VocabEntry> vocabulary, std::span<const float> samples,
    std::uint32_t sample_rate, std::string device) {
  // The endpoint may carry a user name and password: only its host goes to the log.
  log::debug(kTarget, "starting openai compatible transcription to {} with model {} (raw_audio={})",
             endpoint_host(endpoint), model, raw_audio);
  auto encode = [&]() -> std::expected<EncodedAudio, AudioError> {
    if (raw_audio) return EncodedAudio{encode_wav_pcm16(samples, sample_rate), "audio/wav"};
    return openai_compatible_encode_mp3(samples, sample_rate);
  };
  auto encoded = co_await runtime::spawn_blocking(encode);
  if (!encoded) co_return std::unexpected(std::move(encoded).error());

  if (!client) client = core::curl_http_client(core::HttpClientOptions{.resolve = {}, .timeout = kRequestTimeout});

  core::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/v1/audio/transcriptions", endpoint);
  request.form.push_back({"model", model, std::nullopt, std::nullopt});
  request.form.push_back({"response_format", "json", std::nullopt, std::nullopt});
  request.form.push_back({"file", std::move(encoded->bytes), std::string(raw_audio ? "audio.wav" : "audio.mp3"),
                          std::string(encoded->mime_type)});
  if (!languages.empty())
    request.form.push_back({"language", std::string(core::language_code(languages.front())), {}, {}});
  if (!vocabulary.empty()) {
    const std::string words = joined_words(vocabulary);
    log::debug(kTarget, "passing vocabulary as prompt + context: {}", words);
    request.form.push_back({"prompt", words, std::nullopt, std::nullopt});
    request.form.push_back({"context", words, std::nullopt, std::nullopt});
  }
  if (api_key && !api_key->empty()) request.headers.emplace_back("Authorization", "Bearer " + *api_key);
  if (headers) {
    for (const auto& [name, value] : *headers) {
      if (valid_header_name(name) && valid_header_value(value)) request.headers.emplace_back(name, value);
    }
  }

  long status = 0;
  std::string reason;
  std::string raw;
  core::HttpBodySink sink;
  sink.on_head = [&](const core::HttpResponseHead& head) {
    status = head.status;
    reason = head.reason;
    return true;
  };
  sink.on_body = [&](std::string_view chunk) {
    raw.append(chunk);
    return true;
  };
  auto send = [&] { return client->send_streamed(request, sink); };
  auto sent = co_await runtime::spawn_blocking(send);
  const bool failed_status = status != 0 && (status < 200 || status > 299);
  // A transport error before any head, or while reading a success body, is the client's error.
  if (!sent && !failed_status) co_return std::unexpected(api_error(sent.error().diagnostic()));
  if (failed_status) {
    const std::string shown = reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
    const std::string text = sent ? core::utf8_lossy(raw) : std::string("Unknown error");
    log::error(kTarget, "OpenAI compatible API error (status {}): {}", shown, text);
    co_return std::unexpected(api_error(fmt::format("API error (status {}): {}", shown, text)));
  }
  const std::string body = core::utf8_lossy(raw);
  Json json;
  try {
    json = Json::parse(body);
  } catch (const Json::exception& e) {
    const std::string text = fmt::format("Failed to parse JSON response: {}", e.what());
    log::error(kTarget, "{}", text);
    co_return std::unexpected(api_error(text));
  }
  if (json.is_object()) {
    if (auto it = json.find("error"); it != json.end()) {
      const std::string err = it->dump(-1, ' ', false, Json::error_handler_t::replace);
      log::error(kTarget, "OpenAI compatible API error in response: {}", err);
      co_return std::unexpected(api_error(fmt::format("API error: {}", err)));
    }
  }
  std::string text;
  if (json.is_object()) {
    if (auto it = json.find("text"); it != json.end() && it->is_string()) text = it->get<std::string>();
  }
  if (!text.empty()) {
    log::info(kTarget, "device: {}, transcription successful. length: {} characters", device, text.size());
  } else {
    log::debug(kTarget, "device: {}, transcription is empty.", device);
  }
  co_return text;
}

}  // namespace vistrel::audio::transcription
