// The cloud batch engine against a fake listen endpoint on 127.0.0.1.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/audio/testing/http_peer.hpp"
#include "vistrel/audio/transcription/audio_encoding.hpp"
#include "vistrel/audio/transcription/deepgram.hpp"
#include "vistrel/audio/transcription/endpoint.hpp"
#include "vistrel/core/meeting_streaming.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/testing/log_capture.hpp"

#include "transcription_support.hpp"

namespace {

using namespace vistrel;
using namespace vistrel::audio::transcription;
using vistrel::audio::testing::http_reply;
using vistrel::audio::testing::HttpPeer;
using vistrel::audio::testing::RecordedRequest;
using vistrel::audio::transcription_tests::ffprobe;
using vistrel::audio::transcription_tests::RuntimeFixture;
using vistrel::audio::transcription_tests::sine;
using Json = nlohmann::ordered_json;

constexpr std::string_view kBase = "model=nova-3&smart_format=true&sample_rate=16000&diarize=true&utterances=true";

std::string cloud_host() { return endpoint_host(core::cloud_listen_url()); }

core::DeepgramConfig config_for(const HttpPeer& peer) {
  return {.endpoint = peer.url("/v1/listen"), .api_key = "k3y", .auth_scheme = "Token"};
}

Json timed_word(const char* w, double start, double end, std::optional<int> speaker, std::optional<double> conf = {}) {
  Json j{{"word", w}, {"start", start}, {"end", end}};
  if (speaker) j["speaker"] = *speaker;
  if (conf) j["confidence"] = *conf;
  return j;
}

// A listen answer: one channel, one alternative with the transcript and words, and utterances.
Json listen_answer(const std::string& transcript, Json words, Json utterances = Json::array()) {
  Json alternative{{"transcript", transcript}, {"words", std::move(words)}};
  Json channel{{"alternatives", Json::array({std::move(alternative)})}};
  return Json{{"results", {{"channels", Json::array({std::move(channel)})}, {"utterances", std::move(utterances)}}}};
}

TEST(CloudBatch, QueryTable) {
  using core::Language;
  std::vector<core::VocabEntry> many;
  for (int i = 0; i < 150; ++i) many.push_back({"w" + std::to_string(i), std::nullopt});
  struct Case {
    const char* name;
    std::vector<Language> languages;
    std::vector<core::VocabEntry> vocabulary;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"one language, spaced word",
       {Language::German},
       {{"open ai", std::nullopt}},
       "&language=de&keyterm=open%20ai:2"},
      {"nothing", {}, {}, "&detect_language=true"},
      {"two languages", {Language::English, Language::French}, {}, "&detect_language=en&detect_language=fr"},
      {"replacement wins", {Language::English}, {{"k8s", "Kubernetes"}}, "&language=en&keyterm=Kubernetes:2"},
      // A word must not add provider parameters of its own.
      {"escaped term",
       {Language::English},
       {{"a&diarize=false", std::nullopt}},
       "&language=en&keyterm=a%26diarize%3Dfalse:2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deepgram_build_query(c.languages, c.vocabulary), std::string(kBase) + c.tail) << c.name;
  }
  const std::string q = deepgram_build_query({}, many);
  std::size_t terms = 0;
  for (std::size_t p = q.find("&keyterm="); p != std::string::npos; p = q.find("&keyterm=", p + 1)) ++terms;
  EXPECT_EQ(terms, 100U);
  EXPECT_NE(q.find("&keyterm=w99:2"), std::string::npos);
  EXPECT_EQ(q.find("&keyterm=w100:2"), std::string::npos);
}

TEST(CloudBatch, MergeTable) {
  auto with_words = [](Json words, Json utterances = Json::array()) {
    return listen_answer("", std::move(words), std::move(utterances));
  };
  struct Seg {
    std::string label;
    double start, end;
    std::string text;
  };
  struct Case {
    const char* name;
    Json response;
    std::vector<Seg> want;
  };
  const std::vector<Case> cases = {
      {"speakers 0,0,1",
       with_words({timed_word("a", 0, 0.5, 0), timed_word("b", 1.2, 1.8, 0), timed_word("c", 1.9, 2.3, 1)}),
       {{"SPEAKER_00", 0, 1.8, "a b"}, {"SPEAKER_01", 1.9, 2.3, "c"}}},
      {"gap of exactly 1 s merges",
       with_words({timed_word("a", 0, 0.5, 3), timed_word("b", 1.5, 2, 3)}),
       {{"SPEAKER_03", 0, 2, "a b"}}},
      {"gap of 1.01 s splits",
       with_words({timed_word("a", 0, 0.5, 3), timed_word("b", 1.51, 2, 3)}),
       {{"SPEAKER_03", 0, 0.5, "a"}, {"SPEAKER_03", 1.51, 2, "b"}}},
      {"two-digit speaker, empty and backwards words skipped",
       with_words({timed_word("x", 0, 1, 12), timed_word("  ", 1, 2, 12), timed_word("y", 3, 3, 12)}),
       {{"SPEAKER_12", 0, 1, "x"}}},
      {"no speakers: the utterances",
       with_words({timed_word("a", 0, 0.5, std::nullopt)},
                  Json::array({{{"transcript", " hello there "}, {"start", 0.0}, {"end", 1.0}, {"speaker", 1}},
                               {{"words", Json::array({{{"punctuated_word", "Bye."}}, {{"word", "now"}}})},
                                {"start", 1.5},
                                {"end", 2.0},
                                {"speaker", 0}}})),
       {{"SPEAKER_01", 0, 1, "hello there"}, {"SPEAKER_00", 1.5, 2, "Bye. now"}}},
      {"neither: unknown speaker words",
       with_words({timed_word("a", 0, 0.5, std::nullopt)}),
       {{"SPEAKER_UNKNOWN", 0, 0.5, "a"}}},
      {"not an object", Json::array({1, 2}), {}},
  };
  for (const auto& c : cases) {
    const auto got = deepgram_parse_response(c.response);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].provider_speaker_label, c.want[i].label) << c.name;
      EXPECT_DOUBLE_EQ(got[i].start_time, c.want[i].start) << c.name;
      EXPECT_DOUBLE_EQ(got[i].end_time, c.want[i].end) << c.name;
      EXPECT_EQ(got[i].transcription, c.want[i].text) << c.name;
      EXPECT_FALSE(got[i].speaker_id.has_value());
    }
  }
  // Pairwise running mean: each merge halves the weight of what came before.
  const auto conf =
      deepgram_parse_response(with_words({timed_word("a", 0, 0.1, 0, 1.0), timed_word("b", 0.2, 0.3, 0, 0.5),
                                          timed_word("c", 0.4, 0.5, 0), timed_word("d", 0.6, 0.7, 0, 0.0)}));
  ASSERT_EQ(conf.size(), 1U);
  EXPECT_DOUBLE_EQ(*conf[0].confidence, 0.375);
}

class CloudBatchPeer : public RuntimeFixture {
 protected:
  std::expected<DeepgramBatchResult, audio::AudioError> transcribe(const core::DeepgramConfig& config,
                                                                   const std::vector<float>& samples,
                                                                   std::uint32_t rate,
                                                                   DeepgramBatchOptions options = {}) {
    return run(deepgram_transcribe_batch(config, samples, rate, "mic (input)", {core::Language::German}, vocabulary_,
                                         std::move(options)));
  }
  std::vector<core::VocabEntry> vocabulary_{{"open ai", std::nullopt}};
};

TEST_F(CloudBatchPeer, SendsTheExactRequestAndReadsTheAnswer) {
  const Json answer =
      listen_answer("hallo welt", Json::array({timed_word("hallo", 0.1, 0.4, 0), timed_word("welt", 0.5, 0.9, 0)}));
  HttpPeer peer([&](const RecordedRequest&) { return http_reply(200, "OK", answer.dump()); });
  auto logs = vistrel::testing::LogCapture::install();
  // 48 kHz in: the upload still lasts one second (it is resampled, not declared as 16 kHz).
  for (std::uint32_t rate : {16000U, 48000U}) {
    auto got = transcribe(config_for(peer), sine(1.0, rate), rate);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->text, "hallo welt");
    EXPECT_EQ(got->provider, "deepgram");
    ASSERT_EQ(got->segments.size(), 1U);
    EXPECT_EQ(got->segments[0].transcription, "hallo welt");
    const auto req = peer.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/listen?" + std::string(kBase) + "&language=de&keyterm=open%20ai:2");
    EXPECT_EQ(req.header("Content-Type"), "audio/mpeg");
    EXPECT_EQ(req.header("Authorization"), "Token k3y");
    const auto probe = ffprobe(req.body);
    EXPECT_EQ(probe.codec, "mp3") << rate;
    EXPECT_EQ(probe.sample_rate, 16000) << rate;
    EXPECT_NEAR(probe.duration, 1.0, 0.3) << rate;  // a 48 kHz buffer declared as 16 kHz lasts 3 s
  }
  EXPECT_TRUE(logs->contains("device: mic (input), transcription successful. length: 10 characters"));
  for (const auto& line : logs->lines()) EXPECT_EQ(line.text().find("k3y"), std::string::npos) << line.text();
  log::install(nullptr);
}

TEST_F(CloudBatchPeer, AnswerChecks) {
  const std::string err_json = R"({"err_code":"INVALID_AUTH","err_msg":"bad key"})";
  const std::string long_body = R"({"err":")" + std::string(600, 'x') + "\u00e9\"}";
  struct Case {
    const char* name;
    std::string reply;
    std::string want;  // the error text, or the transcript after "ok:"
  };
  const std::string blocked = "Audio transcription blocked by network (firewall/proxy). Please check that " +
                              cloud_host() + " is accessible from your network.";
  const std::vector<Case> cases = {
      {"captive portal 200 HTML", http_reply(200, "OK", "<html><body>login</body></html>", "text/html"), blocked},
      {"HTML body under a JSON type", http_reply(200, "OK", "<!DOCTYPE html>", "application/json"), blocked},
      {"401 with JSON", http_reply(401, "Unauthorized", err_json),
       "Deepgram API error (HTTP 401 Unauthorized): " + err_json},
      {"500 body cut to 500 bytes", http_reply(500, "Internal Server Error", long_body),
       "Deepgram API error (HTTP 500 Internal Server Error): " + long_body.substr(0, 500)},
      {"err_code in a 200", http_reply(200, "OK", err_json), "Deepgram API error: " + err_json},
      {"empty 200", http_reply(200, "OK", ""), "Deepgram returned empty response (HTTP 200 OK)"},
      {"body cut short reads as empty", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n{\"res",
       "Deepgram returned empty response (HTTP 200 OK)"},
      {"non-object JSON is empty text", http_reply(200, "OK", "[1,2]"), "ok:"},
  };
  for (const auto& c : cases) {
    HttpPeer peer([&](const RecordedRequest&) { return c.reply; });
    auto got = transcribe(config_for(peer), sine(0.5, 16000), 16000);
    if (c.want.starts_with("ok:")) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(got->text, c.want.substr(3)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.want) << c.name;
    }
  }
  HttpPeer garbage([](const RecordedRequest&) { return http_reply(200, "OK", "{not json"); });
  auto bad = transcribe(config_for(garbage), sine(0.5, 16000), 16000);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("Failed to parse transcription response (HTTP 200 OK): "))
      << bad.error().message;
}

TEST_F(CloudBatchPeer, TranscriptRebuiltFromSegments) {
  const Json answer = listen_answer("", Json::array({timed_word("one", 0.0, 0.4, 0), timed_word("two", 3.0, 3.4, 1)}));
  HttpPeer peer([&](const RecordedRequest&) { return http_reply(200, "OK", answer.dump()); });
  auto got = transcribe(config_for(peer), sine(0.5, 16000), 16000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "one two");
}

TEST_F(CloudBatchPeer, NetworkFailuresGetUserTexts) {
  // Holds the request until the peer goes away; the engine's time-out ends it first.
  HttpPeer slow([&slow](const RecordedRequest&) {
    slow.wait_stopped(std::chrono::seconds(30));
    return std::string();
  });
  DeepgramBatchOptions quick;
  quick.timeout = std::chrono::milliseconds(400);
  auto timed_out = transcribe(config_for(slow), sine(0.5, 16000), 16000, quick);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message,
            "Audio transcription request timed out. Check if " + cloud_host() + " is accessible from your network.");

  std::uint16_t closed_port = 0;
  {
    HttpPeer gone([](const RecordedRequest&) { return std::string(); });
    closed_port = gone.port();
  }
  core::DeepgramConfig closed{.endpoint = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1/listen",
                              .api_key = "k",
                              .auth_scheme = "Token"};
  auto refused = transcribe(closed, sine(0.5, 16000), 16000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Connection refused to audio transcription server. A firewall may be blocking " + cloud_host() + ".");
}

// A client whose every send fails with the given texts.
class FailingClient final : public core::HttpClient {
 public:
  FailingClient(std::string message, std::string detail, int os_errno = 0)
      : message_(std::move(message)), detail_(std::move(detail)), os_errno_(os_errno) {}
  std::expected<core::HttpResponse, core::HttpClientError> send(const core::HttpRequest&) override {
    core::HttpClientError e{message_};
    e.detail = detail_;
    e.os_errno = os_errno_;
    return std::unexpected(e);
  }

 private:
  std::string message_, detail_;
  int os_errno_;
};

TEST_F(CloudBatchPeer, SendErrorClassification) {
  const std::string timed_out =
      "Audio transcription request timed out. Check if " + cloud_host() + " is accessible from your network.";
  const std::string refused =
      "Connection refused to audio transcription server. A firewall may be blocking " + cloud_host() + ".";
  struct Case {
    const char* name;
    std::string message, detail;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"time-out wins over refused", "Timeout was reached", "Connection refused after timed out", timed_out},
      {"dns", "Couldn't resolve host name", "Could not resolve host: cloud.test",
       "Cannot resolve audio transcription server. Check your DNS and network settings."},
      {"refused", "Couldn't connect to server", "Failed to connect to 10.0.0.1 port 443: Connection refused", refused},
      {"case-sensitive: upper-case DNS is other", "SSL connect error", "DNS",
       "Failed to send request to Deepgram API: SSL connect error (DNS)"},
  };
  for (const auto& c : cases) {
    DeepgramBatchOptions o;
    o.make_client = [&](core::HttpClientOptions) { return std::make_shared<FailingClient>(c.message, c.detail); };
    auto got = transcribe({.endpoint = "https://cloud.test/v1/listen", .api_key = "k", .auth_scheme = "Token"},
                          sine(0.2, 16000), 16000, o);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.want) << c.name;
  }
}

// A client whose every send fails as a network without an IPv6 route does.
class UnreachableClient final : public core::HttpClient {
 public:
  std::expected<core::HttpResponse, core::HttpClientError> send(const core::HttpRequest&) override {
    core::HttpClientError e{"Couldn't connect to server"};
    e.detail = "Failed to connect to stt-cloud.test port 443: Network is unreachable";
    e.os_errno = ENETUNREACH;
    return std::unexpected(e);
  }
};

TEST_F(CloudBatchPeer, RetriesOverIpv4WhenThereIsNoIpv6Route) {
  HttpPeer peer([](const RecordedRequest&) {
    return http_reply(200, "OK", R"({"results":{"channels":[{"alternatives":[{"transcript":"via v4"}]}]}})");
  });
  std::vector<core::HttpClientOptions> made;
  std::vector<std::string> resolved;
  DeepgramBatchOptions options;
  options.make_client = [&](core::HttpClientOptions o) -> std::shared_ptr<core::HttpClient> {
    made.push_back(o);
    if (o.resolve.empty()) return std::make_shared<UnreachableClient>();
    return core::curl_http_client(std::move(o));
  };
  options.resolve_ipv4 = [&](const std::string& host, std::uint16_t port) {
    resolved.push_back(host + ":" + std::to_string(port));
    return std::vector<SocketAddress>{{"127.0.0.1", port}};
  };
  // The name resolves only through the retry's pinned address.
  core::DeepgramConfig config{.endpoint = "http://STT-Cloud.test:" + std::to_string(peer.port()) + "/v1/listen",
                              .api_key = "k",
                              .auth_scheme = "Bearer"};
  auto got = transcribe(config, sine(0.5, 16000), 16000, options);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->text, "via v4");
  ASSERT_EQ(made.size(), 2U);
  ASSERT_EQ(made[1].resolve.size(), 1U);
  EXPECT_EQ(made[1].resolve[0].host, "stt-cloud.test");
  EXPECT_EQ(made[1].resolve[0].addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(resolved, std::vector<std::string>{"STT-Cloud.test:" + std::to_string(peer.port())});
  EXPECT_EQ(peer.requests().at(0).header("Authorization"), "Bearer k");

  // Without IPv4 addresses the first error stands; other errors are not retried.
  options.resolve_ipv4 = [](const std::string&, std::uint16_t) { return std::vector<SocketAddress>{}; };
  made.clear();
  auto none = transcribe(config, sine(0.5, 16000), 16000, options);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("Failed to send request to Deepgram API: ")) << none.error().message;
  EXPECT_NE(none.error().message.find("Network is unreachable"), std::string::npos);
  EXPECT_EQ(made.size(), 1U);
}

TEST(CloudBatch, UnreachableTextAndIpv4Lookup) {
  EXPECT_TRUE(is_network_unreachable_error("Couldn't connect (Network is unreachable)"));
  EXPECT_TRUE(is_network_unreachable_error("connect: No Route To Host"));
  EXPECT_TRUE(is_network_unreachable_error("io: HostUnreachable"));
  EXPECT_FALSE(is_network_unreachable_error("Connection refused"));
  const auto local = collect_socket_addrs("127.0.0.1", 8443);
  EXPECT_EQ(local, (std::vector<SocketAddress>{{"127.0.0.1", 8443}}));
  EXPECT_TRUE(collect_socket_addrs("::1", 80).empty());
}

}  // namespace
