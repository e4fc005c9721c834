#pragma once
// Cloud batch transcription: one POST of the buffer as MP3 to the configured listen endpoint,
// an IPv4 retry when the network has no IPv6 route, user-facing texts for network failures,
// and the transcript with per-speaker segments from the JSON answer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "vistrel/audio/error.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/core/language.hpp"
#include "vistrel/core/transcription_engine.hpp"
#include "vistrel/core/vocabulary.hpp"
#include "vistrel/db/diarization.hpp"

namespace vistrel::audio::transcription {

struct DeepgramBatchResult {
  std::string text;
  std::string provider = "deepgram";
  std::vector<db::TranscriptionDiarizationSegment> segments;  // in time order
};

// A numeric socket address (IPv6 without brackets).
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// How the call reaches the network; the defaults are the production ones.
struct DeepgramBatchOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds timeout{120'000};
  // Makes the client of the first send (no overrides) and of the IPv4 retry; empty: libcurl.
  std::function<std::shared_ptr<core::HttpClient>(core::HttpClientOptions)> make_client;
  // IPv4 addresses of a host and port; empty: the system resolver (collect_socket_addrs).
  std::function<std::vector<SocketAddress>(const std::string& host, std::uint16_t port)> resolve_ipv4;
};

// `samples` must outlive the await; any rate but 16000 is resampled to 16 kHz before encoding
// (the query declares 16000). Errors carry a text meant for the user (kind transcription).
boost::asio::awaitable<std::expected<DeepgramBatchResult, AudioError>> deepgram_transcribe_batch(
    core::DeepgramConfig config, std::span<const float> samples, std::uint32_t sample_rate, std::string device,
    std::vector<core::Language> languages, std::span<const core::VocabEntry> vocabulary,
    DeepgramBatchOptions options = {});

// "model=nova-3&smart_format=true&sample_rate=16000&diarize=true&utterances=true", the language
// terms, then "&keyterm=<term>:2" for the first 100 entries (each term percent-encoded).
std::string deepgram_build_query(std::span<const core::Language> languages,
                                 std::span<const core::VocabEntry> vocabulary);

// Speaker segments from the words (or, when no word has a speaker, the utterances).
std::vector<db::TranscriptionDiarizationSegment> deepgram_parse_response(const nlohmann::ordered_json& value);

// The diagnostic text, lower-cased, names a missing route ("no route to host", ...).
bool is_network_unreachable_error(std::string_view diagnostic);

// The IPv4 addresses the system resolver gives for host and port (blocking).
std::vector<SocketAddress> collect_socket_addrs(const std::string& host, std::uint16_t port);

// Connect time-out 15 s and request time-out 120 s are set per request by the caller.
std::shared_ptr<core::HttpClient> http_client_default();
// Like http_client_default, with the lower-cased host resolving to exactly these addresses.
std::shared_ptr<core::HttpClient> http_client_with_resolved_addrs(std::string_view host,
                                                                  std::span<const SocketAddress> addresses);

}  // namespace vistrel::audio::transcription
