#include "vistrel/audio/transcription/deepgram.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include "vistrel/audio/transcription/audio_encoding.hpp"
#include "vistrel/audio/transcription/endpoint.hpp"
#include "vistrel/audio/utils/audio/resample.hpp"
#include "vistrel/core/meeting_streaming.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

#include "text_cut.hpp"

namespace vistrel::audio::transcription {
namespace {

using Json = nlohmann::ordered_json;
using db::TranscriptionDiarizationSegment;

constexpr std::string_view kTarget = "vistrel_audio::transcription::deepgram::batch";
constexpr std::size_t kMaxKeyterms = 100;

AudioError user_error(std::string text) { return audio_error(AudioErrorKind::transcription, std::move(text)); }

// The maker's cloud API, named in the network hints whatever the endpoint says.
const std::string& cloud_host() {
  static const std::string host = endpoint_host(core::cloud_listen_url());
  return host;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const Json* first_of(const Json* v) {
  if (!v || !v->is_array() || v->empty()) return nullptr;
  return &(*v)[0];
}

std::optional<std::string> string_member(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::optional<double> number_member(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

std::string speaker_label(const Json& v) {
  const Json* m = member(v, "speaker");
  if (m && m->is_number_integer()) {
    // An unsigned value past the signed range is no speaker number.
    if (m->is_number_unsigned() && m->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return "SPEAKER_UNKNOWN";
    }
    return fmt::format("SPEAKER_{:02}", m->get<std::int64_t>());
  }
  return "SPEAKER_UNKNOWN";
}

// Adds one timed piece of text, merging with the last segment when it is the same speaker
// within a second.
void add_piece(std::vector<TranscriptionDiarizationSegment>& out, const Json& item, std::string text) {
  const double start = number_member(item, "start").value_or(0.0);
  const double end = number_member(item, "end").value_or(start);
  if (!(start < end)) return;
  std::string label = speaker_label(item);
  const std::optional<double> confidence = number_member(item, "confidence");
  if (!out.empty() && out.back().provider_speaker_label == label && start - out.back().end_time <= 1.0) {
    auto& last = out.back();
    if (!last.transcription.empty()) last.transcription += ' ';
    last.transcription += text;
    last.end_time = end;
    if (last.confidence && confidence) {
      last.confidence = (*last.confidence + *confidence) / 2.0;
    } else if (!last.confidence) {
      last.confidence = confidence;
    }
    return;
  }
  TranscriptionDiarizationSegment seg;
  seg.provider_speaker_label = std::move(label);
  seg.transcription = std::move(text);
  seg.start_time = start;
  seg.end_time = end;
  seg.confidence = confidence;
  out.push_back(std::move(seg));
}

std::string word_text(const Json& word) {
  if (auto p = string_member(word, "punctuated_word")) return trim(*p);
  if (auto w = string_member(word, "word")) return trim(*w);
  return {};
}

struct Reply {
  long status = 0;
  std::string reason;
  std::string content_type;
  std::string body;
};

std::expected<Reply, core::HttpClientError> send_request(core::HttpClient& client, const core::HttpRequest& request) {
  Reply reply;
  core::HttpBodySink sink;
  sink.on_head = [&](const core::HttpResponseHead& head) {
    reply.status = head.status;
    reply.reason = head.reason;
    if (auto ct = head.header("Content-Type")) {
      const bool clean = std::all_of(ct->begin(), ct->end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 32 && u <= 126);
      });
      if (clean) reply.content_type = std::string(*ct);
    }
    return true;
  };
  sink.on_body = [&](std::string_view chunk) {
    reply.body.append(chunk);
    return true;
  };
  auto head = client.send_streamed(request, sink);
  if (head) return reply;
  // A body that fails after the head is read as empty text; the checks below report it.
  if (reply.status != 0) {
    reply.body.clear();
    return reply;
  }
  return std::unexpected(std::move(head).error());
}

std::shared_ptr<core::HttpClient> make_client(const DeepgramBatchOptions& options, core::HttpClientOptions o) {
  return options.make_client ? options.make_client(std::move(o)) : core::curl_http_client(std::move(o));
}

std::string status_text(const Reply& r) {
  return r.reason.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, r.reason);
}

AudioError classify_send_error(std::string_view device, const std::string& diagnostic) {
  const auto has = [&](std::string_view s) { return diagnostic.find(s) != std::string::npos; };
  if (has("timed out") || has("timeout")) {
    log::error(kTarget, "device: {}, deepgram request timed out — possible firewall blocking {}: {}", device,
               cloud_host(), diagnostic);
    return user_error(fmt::format("Audio transcription request timed out. Check if {} is accessible from your network.",
                                  cloud_host()));
  }
  if (has("dns") || has("resolve")) {
    log::error(kTarget, "device: {}, DNS resolution failed for deepgram endpoint — check network/firewall: {}", device,
               diagnostic);
    return user_error("Cannot resolve audio transcription server. Check your DNS and network settings.");
  }
  if (has("connection refused") || has("Connection refused")) {
    log::error(kTarget, "device: {}, connection refused to deepgram endpoint — possible firewall: {}", device,
               diagnostic);
    return user_error(
        fmt::format("Connection refused to audio transcription server. A firewall may be blocking {}.", cloud_host()));
  }
  log::error(kTarget, "device: {}, failed to send request to Deepgram API: {}", device, diagnostic);
  return user_error(fmt::format("Failed to send request to Deepgram API: {}", diagnostic));
}

std::expected<DeepgramBatchResult, AudioError> read_reply(std::string_view device, Reply reply) {
  log::debug(kTarget, "deepgram response: status={}, content-type={}", reply.status, reply.content_type);
  const std::string body = core::utf8_lossy(reply.body);
  const std::string status = status_text(reply);
  const bool html = reply.content_type.find("text/html") != std::string::npos ||
                    (body.size() > 1 && body.starts_with("<!")) || (body.size() > 4 && body.starts_with("<html"));
  if (html) {
    log::error(kTarget,
               "device: {}, deepgram request blocked — received HTML instead of JSON (status {}). this usually means "
               "a firewall, corporate proxy, or captive portal is intercepting requests to {}. body preview: {}",
               device, status, cloud_host(), utf8_prefix(body, 500));
    return std::unexpected(
        user_error(fmt::format("Audio transcription blocked by network (firewall/proxy). Please check that {} is "
                               "accessible from your network.",
                               cloud_host())));
  }
  if (reply.status < 200 || reply.status > 299) {
    log::error(kTarget, "device: {}, deepgram API returned HTTP {} — body: {}", device, status,
               utf8_prefix(body, 1000));
    return std::unexpected(user_error(fmt::format("Deepgram API error (HTTP {}): {}", status, utf8_prefix(body, 500))));
  }
  if (body.empty()) {
    log::error(kTarget,
               "device: {}, deepgram returned empty response (status {}). possible network issue or request "
               "timeout.",
               device, status);
    return std::unexpected(user_error(fmt::format("Deepgram returned empty response (HTTP {})", status)));
  }
  Json json;
  try {
    json = Json::parse(body);
  } catch (const Json::exception& e) {
    log::error(kTarget, "device: {}, failed to parse deepgram JSON (status {}): {} — body: {}", device, status,
               e.what(), utf8_prefix(body, 500));
    return std::unexpected(
        user_error(fmt::format("Failed to parse transcription response (HTTP {}): {}", status, e.what())));
  }
  log::debug(kTarget, "successfully parsed json response");
  if (const Json* code = member(json, "err_code")) {
    const std::string whole = json.dump(-1, ' ', false, Json::error_handler_t::replace);
    log::error(kTarget, "deepgram api error code: {}, result: {}",
               code->dump(-1, ' ', false, Json::error_handler_t::replace), whole);
    return std::unexpected(user_error(fmt::format("Deepgram API error: {}", whole)));
  }

  DeepgramBatchResult result;
  if (const Json* results = member(json, "results")) {
    if (const Json* channel = first_of(member(*results, "channels"))) {
      if (const Json* first = first_of(member(*channel, "alternatives"))) {
        if (auto t = string_member(*first, "transcript")) result.text = std::move(*t);
      }
    }
  }
  result.segments = deepgram_parse_response(json);
  if (result.text.empty() && !result.segments.empty()) {
    for (std::size_t i = 0; i < result.segments.size(); ++i) {
      if (i) result.text += ' ';
      result.text += result.segments[i].transcription;
    }
  }
  if (!result.text.empty()) {
    log::info(kTarget, "device: {}, transcription successful. length: {} characters", device, result.text.size());
  } else {
    log::debug(kTarget, "device: {}, transcription is empty.", device);
  }
  return result;
}

}  // namespace

std::string deepgram_build_query(std::span<const core::Language> languages,
                                 std::span<const core::VocabEntry> vocabulary) {
  std::string q = "model=nova-3&smart_format=true&sample_rate=16000&diarize=true&utterances=true";
  if (languages.size() == 1) {
    q += fmt::format("&language={}", core::language_code(languages.front()));
  } else if (languages.empty()) {
    q += "&detect_language=true";
  } else {
    for (auto l : languages) q += fmt::format("&detect_language={}", core::language_code(l));
  }
  // Each term is escaped whole: a raw "&" or "=" in a word would add query parameters.
  const std::size_t n = std::min(vocabulary.size(), kMaxKeyterms);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = vocabulary[i];
    q += fmt::format("&keyterm={}:2", core::url_escape(e.replace_with ? *e.replace_with : e.word));
  }
  return q;
}

std::vector<TranscriptionDiarizationSegment> deepgram_parse_response(const Json& value) {
  std::vector<TranscriptionDiarizationSegment> words;
  const Json* alt = nullptr;
  if (const Json* results = member(value, "results")) {
    if (const Json* channel = first_of(member(*results, "channels"))) alt = first_of(member(*channel, "alternatives"));
  }
  if (const Json* list = alt ? member(*alt, "words") : nullptr; list && list->is_array()) {
    for (const Json& w : *list) {
      if (!w.is_object()) continue;
      std::string text = word_text(w);
      if (!text.empty()) add_piece(words, w, std::move(text));
    }
  }
  const bool labelled = std::any_of(words.begin(), words.end(),
                                    [](const auto& s) { return s.provider_speaker_label != "SPEAKER_UNKNOWN"; });
  if (labelled) return words;

  std::vector<TranscriptionDiarizationSegment> utterances;
  const Json* results = member(value, "results");
  if (const Json* list = results ? member(*results, "utterances") : nullptr; list && list->is_array()) {
    for (const Json& u : *list) {
      if (!u.is_object()) continue;
      std::string text;
      if (auto t = string_member(u, "transcript")) {
        text = trim(*t);
      } else if (auto t2 = string_member(u, "text")) {
        text = trim(*t2);
      }
      if (text.empty()) {
        if (const Json* ws = member(u, "words"); ws && ws->is_array()) {
          for (const Json& w : *ws) {
            std::string piece = word_text(w);
            if (piece.empty()) continue;
            if (!text.empty()) text += ' ';
            text += piece;
          }
        }
      }
      if (!text.empty()) add_piece(utterances, u, std::move(text));
    }
  }
  return utterances.empty() ? words : utterances;
}

bool is_network_unreachable_error(std::string_view diagnostic) {
  const std::string l = lower(diagnostic);
  return l.find("no route to host") != std::string::npos || l.find("hostunreachable") != std::string::npos ||
         l.find("network is unreachable") != std::string::npos;
}

std::vector<SocketAddress> collect_socket_addrs(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return {};
  std::vector<SocketAddress> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
    SocketAddress s{text, port};
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  ::freeaddrinfo(found);
  return out;
}

std::shared_ptr<core::HttpClient> http_client_default() { return core::curl_http_client(); }

namespace {

core::HttpClientOptions resolved_options(std::string_view host, std::span<const SocketAddress> addresses) {
  core::HttpClientOptions o;
  const std::string h = lower(host);
  for (const auto& a : addresses) {
    auto it = std::find_if(o.resolve.begin(), o.resolve.end(), [&](const auto& r) { return r.port == a.port; });
    if (it == o.resolve.end()) it = o.resolve.insert(o.resolve.end(), core::HttpResolveOverride{h, a.port, {}});
    it->addresses.push_back(a.ip);
  }
  return o;
}

}  // namespace

std::shared_ptr<core::HttpClient> http_client_with_resolved_addrs(std::string_view host,
                                                                  std::span<const SocketAddress> addresses) {
  return core::curl_http_client(resolved_options(host, addresses));
}

boost::asio::awaitable<std::expected<DeepgramBatchResult, AudioError>> deepgram_transcribe_batch(
    core::DeepgramConfig config, std::span<const float> samples, std::uint32_t sample_rate, std::string device,
    std::vector<core::Language> languages, std::span<const core::VocabEntry> vocabulary, DeepgramBatchOptions options) {
  log::debug(kTarget, "starting deepgram transcription");
  auto encode = [&]() -> std::expected<EncodedAudio, AudioError> {
    // The query says 16000; any other rate would be heard slowed down or sped up.
    if (sample_rate == kTargetSampleRate) return deepgram_encode_mp3(samples, sample_rate);
    auto at16k = resample_audio(samples, sample_rate);
    if (!at16k) return std::unexpected(std::move(at16k).error());
    return deepgram_encode_mp3(*at16k, kTargetSampleRate);
  };
  auto encoded = co_await runtime::spawn_blocking(encode);
  if (!encoded) co_return std::unexpected(std::move(encoded).error());
  log::debug(kTarget, "encoded audio: {} bytes as {}", encoded->bytes.size(), encoded->mime_type);

  core::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}?{}", config.endpoint, deepgram_build_query(languages, vocabulary));
  request.headers = {{"Content-Type", std::string(encoded->mime_type)},
                     {"Authorization", fmt::format("{} {}", config.auth_scheme, config.api_key)}};
  request.body = std::move(encoded->bytes);
  request.timeout = options.timeout;
  request.connect_timeout = options.connect_timeout;

  auto first = [&]() -> std::expected<Reply, core::HttpClientError> {
    auto client = make_client(options, {});
    if (!client) return std::unexpected(core::HttpClientError{"could not create the HTTP client"});
    return send_request(*client, request);
  };
  auto sent = co_await runtime::spawn_blocking(first);

  if (!sent && is_network_unreachable_error(sent.error().diagnostic())) {
    auto retry = [&]() -> std::optional<std::expected<Reply, core::HttpClientError>> {
      auto url = core::parse_url(request.url);
      if (!url || url->host.empty() || url->port == 0) return std::nullopt;
      auto addrs = options.resolve_ipv4 ? options.resolve_ipv4(url->host, url->port)
                                        : collect_socket_addrs(url->host, url->port);
      if (addrs.empty()) return std::nullopt;
      log::debug(kTarget, "deepgram request IPv6 route failed; retrying {} via {} IPv4 address(es)", url->host,
                 addrs.size());
      auto client = make_client(options, resolved_options(url->host, addrs));
      if (!client) return std::unexpected(core::HttpClientError{"could not create the HTTP client"});
      return send_request(*client, request);
    };
    auto second = co_await runtime::spawn_blocking(retry);
    if (second) sent = std::move(*second);
  }
  if (!sent) co_return std::unexpected(classify_send_error(device, sent.error().diagnostic()));
  co_return read_reply(device, std::move(*sent));
}

}  // namespace vistrel::audio::transcription
