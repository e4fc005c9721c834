#include "vistrel/audio/meeting_streaming/live_stream.hpp"

#include <cmath>
#include <map>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "vistrel/audio/utils/audio/resample.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/core/small_helpers.hpp"
#include "vistrel/core/window_pattern.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/notify.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

#include "ws_client.hpp"

namespace vistrel::audio::meeting_streaming {

namespace asio = boost::asio;
namespace log = vistrel::log;
using P = core::MeetingStreamingProvider;

// ---- pure pieces ----

std::vector<float> downmix_interleaved(std::span<const float> samples, std::uint16_t channels) {
  if (channels <= 1) return {samples.begin(), samples.end()};
  std::vector<float> out;
  out.reserve((samples.size() + channels - 1) / channels);
  for (std::size_t i = 0; i < samples.size(); i += channels) {
    const std::size_t n = std::min<std::size_t>(channels, samples.size() - i);
    float sum = 0.0F;
    for (std::size_t k = 0; k < n; ++k) sum += samples[i + k];
    out.push_back(sum / static_cast<float>(n));
  }
  return out;
}

std::string pcm16le_bytes(std::span<const float> samples) {
  std::string out;
  out.resize(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float s = samples[i];
    std::int16_t v = 0;
    if (!std::isnan(s)) v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0F, 1.0F) * 32767.0F));
    const auto u = static_cast<std::uint16_t>(v);
    out[2 * i] = static_cast<char>(u & 0xFF);
    out[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return out;
}

namespace {

struct SplitUrl {
  std::string scheme;
  std::string authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::optional<SplitUrl> split_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  SplitUrl s;
  for (char c : url.substr(0, sep)) s.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(sep + 3);
  const auto end_auth = rest.find_first_of("/?#");
  s.authority = std::string(rest.substr(0, end_auth));
  if (s.authority.empty()) return std::nullopt;
  rest = end_auth == std::string_view::npos ? std::string_view{} : rest.substr(end_auth);
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    s.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    s.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  s.path = rest.empty() ? "/" : std::string(rest);
  return s;
}

bool blank(const std::optional<std::string>& v) { return !v || core::trim_unicode_whitespace(*v).empty(); }

// Scheme, host, port and path: never userinfo, query or headers.
std::string loggable_endpoint(std::string_view url) {
  auto parts = core::parse_url(url);
  auto split = split_url(url);
  if (!parts || !split) return "(unparseable URL)";
  return fmt::format("{}://{}:{}{}", parts->scheme, parts->host, parts->port, split->path);
}

}  // namespace

std::expected<std::string, LiveError> live_request_url(const core::MeetingStreamingConfig& config) {
  auto split = split_url(config.url);
  auto parts = core::parse_url(config.url);
  if (!split || !parts || parts->host.empty())
    return std::unexpected(LiveError::make(LiveErrorKind::config, "invalid Deepgram live websocket URL")
                               .caused_by(fmt::format("not an absolute URL with a host: {}",
                                                      config.url.empty() ? "(empty)" : "(hidden)")));
  std::string model = config.model ? std::string(core::trim_unicode_whitespace(*config.model)) : std::string();
  if (!config.model) model = std::string(core::kDefaultLiveModel);
  std::string language = "multi";
  if (!blank(config.language)) language = std::string(core::trim_unicode_whitespace(*config.language));
  const std::vector<std::pair<std::string_view, std::string>> params = {
      {"model", model},       {"encoding", "linear16"},    {"sample_rate", "16000"},
      {"channels", "1"},      {"interim_results", "true"}, {"smart_format", "true"},
      {"punctuate", "true"},  {"endpointing", "800"},      {"utterance_end_ms", "1500"},
      {"vad_events", "true"}, {"diarize", "true"},         {"language", language},
  };
  std::string query = split->query.value_or("");
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += core::form_encode(k);
    query += '=';
    query += core::form_encode(v);
  }
  std::string out = split->scheme + "://" + split->authority + split->path + "?" + query;
  if (split->fragment) out += "#" + *split->fragment;
  return out;
}

std::expected<std::string, LiveError> live_authorization(const core::MeetingStreamingConfig& config) {
  switch (config.provider) {
    case P::VistrelCloud:
      if (blank(config.cloud_token))
        return std::unexpected(
            LiveError::make(LiveErrorKind::config, "Vistrel Cloud login is required for live meeting transcription"));
      return "Bearer " + *config.cloud_token;
    case P::DeepgramLive:
      if (blank(config.deepgram_api_key))
        return std::unexpected(LiveError::make(
            LiveErrorKind::config, "direct Deepgram live meeting transcription requires a Deepgram API key"));
      return "Token " + *config.deepgram_api_key;
    case P::Disabled:
    case P::SelectedEngine:
      break;
  }
  return std::unexpected(
      LiveError::make(LiveErrorKind::config, fmt::format("provider {} is not Deepgram-live compatible",
                                                         core::meeting_streaming_provider_label(config.provider))));
}

std::string live_item_id(std::int64_t channel, std::int64_t ms) { return fmt::format("deepgram:{}:{}", channel, ms); }

namespace {
std::optional<std::int64_t> whole_i64(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
  }
  return std::nullopt;
}
const Json* pointer(const Json& j, const char* ptr) {
  const Json::json_pointer p(ptr);
  if (!j.contains(p)) return nullptr;
  return &j.at(p);
}
}  // namespace

std::optional<std::string> live_speaker_name(const Json& result, std::string_view device_type,
                                             const std::optional<std::string>& local_speaker_name) {
  const Json* words = pointer(result, "/channel/alternatives/0/words");
  if (!words || !words->is_array()) return std::nullopt;
  std::map<std::int64_t, std::size_t> counts;
  for (const auto& w : *words) {
    if (!w.is_object()) continue;
    auto it = w.find("speaker");
    if (it == w.end()) continue;
    if (auto s = whole_i64(*it)) ++counts[*s];
  }
  if (counts.empty()) return std::nullopt;
  auto best = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it)
    if (it->second > best->second) best = it;
  if (best->first == 0 && device_type == "input" && local_speaker_name) return *local_speaker_name;
  return fmt::format("speaker {}", best->first + 1);
}

bool is_ipv4_retry_error(std::string_view error_text) { return detail::is_route_failure(error_text); }

std::optional<LiveError> refuse_unencrypted(std::string_view url) {
  auto parts = core::parse_url(url);
  if (!parts || parts->scheme != "ws") return std::nullopt;
  if (core::is_loopback_host(parts->host)) return std::nullopt;
  return LiveError::make(LiveErrorKind::config,
                         fmt::format("refusing unencrypted ws:// endpoint for live meeting transcription (host {}); "
                                     "use wss://",
                                     parts->host));
}

// ---- the stream ----

namespace {

struct StreamShared {
  core::MeetingStreamingConfig config;
  std::int64_t meeting_id = 0;
  std::string device_name;
  std::string device_type;
  std::string label;
  std::atomic<std::uint64_t> last_frame_ms{0};
  std::atomic<std::uint64_t> base_ms{0};  // first forwarded frame's capture time (connect time before any)
  std::atomic<bool> closing{false};       // the sender ended the connection itself
  runtime::Notify reader_done;
};

asio::awaitable<void> report_stream_error(const StreamShared& sh, std::string message) {
  MeetingStreamingError e;
  e.meeting_id = sh.meeting_id;
  e.provider = sh.label;
  e.model = sh.config.model;
  e.device_name = sh.device_name;
  e.message = std::move(message);
  e.occurred_at = co_await wall_now();
  publish_error(e);
}

asio::awaitable<UtcTime> result_time(const StreamShared& sh) {
  const std::uint64_t ms = sh.last_frame_ms.load(std::memory_order_relaxed);
  if (ms == 0) co_return co_await wall_now();
  co_return utc_from_unix_ms(ms);
}

asio::awaitable<void> handle_message(StreamShared& sh, const std::string& text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const std::exception&) {
    log::debug(kLogTarget, "meeting streaming: unparseable Deepgram event: {}", text.substr(0, 200));
    co_return;
  }
  if (!j.is_object()) co_return;
  auto type_it = j.find("type");
  if (type_it == j.end() || !type_it->is_string()) co_return;
  const std::string type = type_it->get<std::string>();
  if (type == "Error") {
    std::string message = "Deepgram live transcription error";
    if (auto d = j.find("description"); d != j.end() && d->is_string()) {
      message = d->get<std::string>();
    } else if (auto m = j.find("message"); m != j.end() && m->is_string()) {
      message = m->get<std::string>();
    }
    co_await report_stream_error(sh, std::move(message));
    co_return;
  }
  if (type != "Results") co_return;
  std::string transcript;
  if (const Json* t = pointer(j, "/channel/alternatives/0/transcript"); t && t->is_string())
    transcript = std::string(core::trim_unicode_whitespace(t->get<std::string>()));
  if (transcript.empty()) co_return;
  auto is_true = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  const bool final = is_true("is_final") || is_true("speech_final");
  std::int64_t start_ms = 0;
  if (auto s = j.find("start"); s != j.end() && s->is_number())
    start_ms = static_cast<std::int64_t>(std::llround(s->get<double>() * 1000.0));
  std::int64_t channel = 0;
  if (auto c = j.find("channel_index"); c != j.end() && c->is_array() && !c->empty())
    channel = whole_i64((*c)[0]).value_or(0);
  const auto base = static_cast<std::int64_t>(sh.base_ms.load(std::memory_order_relaxed));
  const std::string item = live_item_id(channel, base + start_ms);
  const UtcTime at = co_await result_time(sh);
  if (final) {
    MeetingTranscriptFinal f;
    f.meeting_id = sh.meeting_id;
    f.provider = sh.label;
    f.model = sh.config.model;
    f.item_id = item;
    f.device_name = sh.device_name;
    f.device_type = sh.device_type;
    f.speaker_name = live_speaker_name(j, sh.device_type, sh.config.local_speaker_name);
    f.transcript = transcript;
    f.captured_at = at;
    publish_final(f);
  } else {
    MeetingTranscriptDelta d;
    d.meeting_id = sh.meeting_id;
    d.provider = sh.label;
    d.model = sh.config.model;
    d.item_id = item;
    d.device_name = sh.device_name;
    d.device_type = sh.device_type;
    d.delta = transcript;
    d.replace = true;
    d.captured_at = at;
    publish_delta(d);
  }
}

struct ReaderDone {
  explicit ReaderDone(std::shared_ptr<StreamShared> s) : sh(std::move(s)) {}
  ~ReaderDone() { sh->reader_done.notify_one(); }
  std::shared_ptr<StreamShared> sh;
};

asio::awaitable<void> read_live_results(std::shared_ptr<detail::WsConnection> conn, std::shared_ptr<StreamShared> sh) {
  ReaderDone done(sh);
  for (;;) {
    detail::WsRead r = co_await conn->read();
    switch (r.kind) {
      case detail::WsReadKind::text:
        co_await handle_message(*sh, r.data);
        break;
      case detail::WsReadKind::binary:
        break;
      case detail::WsReadKind::closed:
        co_return;
      case detail::WsReadKind::aborted:
        log::debug(kLogTarget, "meeting streaming: Deepgram live reader stopped (meeting_id={}, device={}): {}",
                   sh->meeting_id, sh->device_name, r.data);
        co_return;
      case detail::WsReadKind::failed:
        if (sh->closing.load()) {
          log::debug(kLogTarget,
                     "meeting streaming: Deepgram live reader ended at shut-down (meeting_id={}, device={}): {}",
                     sh->meeting_id, sh->device_name, r.data);
        } else {
          co_await report_stream_error(*sh, fmt::format("Deepgram live websocket read failed: {}", r.data));
        }
        co_return;
    }
  }
}

std::uint64_t unix_ms(UtcTime t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

}  // namespace

asio::awaitable<void> run_deepgram_live_stream(LiveStreamInputs in) {
  auto sh = std::make_shared<StreamShared>();
  sh->config = in.config;
  sh->meeting_id = in.meeting_id;
  sh->device_name = in.device_name;
  sh->device_type = in.device_type;
  sh->label = std::string(core::meeting_streaming_provider_label(in.config.provider));
  log::info(kLogTarget,
            "meeting streaming: starting Deepgram live stream (meeting_id={}, provider={}, device={}, type={})",
            in.meeting_id, sh->label, in.device_name, in.device_type);

  std::shared_ptr<detail::WsConnection> conn;
  runtime::JoinHandle<void> reader;
  std::optional<LiveError> failure;

  auto body = [&]() -> asio::awaitable<std::optional<LiveError>> {
    auto auth = live_authorization(in.config);
    if (!auth) co_return auth.error();
    auto url = live_request_url(in.config);
    if (!url) co_return url.error();
    if (auto refused = refuse_unencrypted(*url)) co_return *refused;
    core::HttpRequest probe;
    probe.headers = {{"Authorization", *auth}, {"User-Agent", std::string(kLiveUserAgent)}};
    if (auto bad = core::check_request_headers(probe))
      co_return LiveError::make(LiveErrorKind::config, "invalid header value").caused_by(bad->to_string());
    auto parts = core::parse_url(*url);
    auto split = split_url(*url);
    detail::WsTarget target;
    target.tls = parts->scheme == "wss";
    if (!target.tls && parts->scheme != "ws")
      co_return LiveError::make(LiveErrorKind::config, fmt::format("unsupported URL scheme {}", parts->scheme));
    target.host = parts->host;
    target.port = parts->port;
    target.target = split->path + "?" + split->query.value_or("");
    target.headers = std::move(probe.headers);
    log::debug(kLogTarget, "meeting streaming: connecting to {}", loggable_endpoint(*url));
    detail::ConnectLimits limits;
    limits.step = in.limits.connect_step;
    limits.max_message = in.limits.max_message;
    auto connected = co_await detail::connect_ws(std::move(target), limits);
    if (!connected)
      co_return LiveError::make(LiveErrorKind::connect, "failed to connect to Deepgram live websocket")
          .caused_by(connected.error());
    conn = std::move(*connected);
    sh->base_ms.store(unix_ms(co_await wall_now()));
    auto ex = co_await asio::this_coro::executor;
    reader = runtime::spawn(ex, "meeting_live_reader", read_live_results(conn, sh));

    bool first_frame = true;
    runtime::Instant next_keepalive = co_await runtime::now();
    for (;;) {
      auto r = co_await in.frames.recv_until(next_keepalive);
      if (r.status == runtime::mpsc::RecvStatus::timed_out) {
        auto sent = co_await conn->send(R"({"type":"KeepAlive"})", true, in.limits.send);
        if (!sent)
          co_return LiveError::make(LiveErrorKind::send, "failed to keep Deepgram live websocket open")
              .caused_by(sent.error());
        next_keepalive += kLiveKeepAliveInterval;
        continue;
      }
      if (r.status == runtime::mpsc::RecvStatus::disconnected) break;
      const LiveAudioChunk& frame = *r.value;
      sh->last_frame_ms.store(frame.timestamp_ms, std::memory_order_relaxed);
      if (first_frame) {
        sh->base_ms.store(frame.timestamp_ms, std::memory_order_relaxed);
        first_frame = false;
      }
      std::span<const float> samples;
      if (frame.samples) samples = *frame.samples;
      std::vector<float> mono = downmix_interleaved(samples, frame.channels);
      if (frame.sample_rate != kLiveSampleRate && !mono.empty()) {
        auto resampled = resample_audio(mono, frame.sample_rate);
        if (!resampled)
          co_return LiveError::make(LiveErrorKind::audio,
                                    "failed to resample meeting audio for Deepgram live transcription")
              .caused_by(resampled.error().message);
        mono = std::move(*resampled);
      }
      std::string bytes = pcm16le_bytes(mono);
      if (bytes.empty()) continue;
      auto sent = co_await conn->send(std::move(bytes), false, in.limits.send);
      if (!sent)
        co_return LiveError::make(LiveErrorKind::send, "failed to send audio frame to Deepgram live websocket")
            .caused_by(sent.error());
    }
    // The queue closed: finalize, close the stream, close the socket; each failure ignored.
    (void)co_await conn->send(R"({"type":"Finalize"})", true, in.limits.send);
    (void)co_await conn->send(R"({"type":"CloseStream"})", true, in.limits.send);
    sh->closing.store(true);
    // The close handshake waits for the service's close frame; a service that never sends one is
    // left after the reader's time (the socket is closed then).
    if (!co_await conn->close(in.limits.reader_after_close))
      log::warn(kLogTarget,
                "meeting streaming: Deepgram live service did not close within {} s after the close frame; closing "
                "the connection (meeting_id={}, device={})",
                std::chrono::duration_cast<std::chrono::seconds>(in.limits.reader_after_close).count(), in.meeting_id,
                in.device_name);
    co_return std::nullopt;
  };
  failure = co_await body();

  if (failure) {
    log::warn(kLogTarget, "meeting streaming: Deepgram live stream failed (meeting_id={}, provider={}, device={}): {}",
              in.meeting_id, sh->label, in.device_name, failure->message);
    co_await report_stream_error(*sh, failure->to_string());
    // A failed sender takes its reader and the connection with it.
    if (conn) {
      sh->closing.store(true);
      conn->shut();
    }
    if (reader) {
      (void)co_await sh->reader_done.notified_for(in.limits.reader_after_close);
      (void)co_await reader.join();
    }
    co_return;
  }
  if (!co_await sh->reader_done.notified_for(in.limits.reader_after_close)) conn->shut();
  if (reader) (void)co_await reader.join();
  log::info(kLogTarget, "meeting streaming: Deepgram live stream ended (meeting_id={}, provider={}, device={})",
            in.meeting_id, sh->label, in.device_name);
}

}  // namespace vistrel::audio::meeting_streaming
