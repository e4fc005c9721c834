// The OpenAI-compatible engine against the fake speech server and hand-written replies.
#include "vistrel/audio/transcription/openai_compatible.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vistrel/audio/testing/http_peer.hpp"
#include "vistrel/audio/transcription/audio_encoding.hpp"
#include "vistrel/audio/transcription/endpoint.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/testing/log_capture.hpp"

#include "transcription_support.hpp"

namespace {

using namespace vistrel;
using namespace vistrel::audio::transcription;
using vistrel::audio::testing::FakeSttOptions;
using vistrel::audio::testing::FakeSttServer;
using vistrel::audio::testing::FormField;
using vistrel::audio::testing::http_reply;
using vistrel::audio::testing::HttpPeer;
using vistrel::audio::testing::parse_multipart;
using vistrel::audio::testing::RecordedRequest;
using vistrel::audio::transcription_tests::ffprobe;
using vistrel::audio::transcription_tests::noise;
using vistrel::audio::transcription_tests::RuntimeFixture;
using vistrel::audio::transcription_tests::sine;
using Headers = std::map<std::string, std::string>;

struct Call {
  std::string endpoint;
  std::optional<std::string> api_key;
  std::optional<Headers> headers;
  bool raw_audio = false;
  std::vector<core::Language> languages;
  std::vector<core::VocabEntry> vocabulary;
  std::vector<float> samples = sine(0.5, 16000);
  std::uint32_t rate = 16000;
};

class OpenAICompatible : public RuntimeFixture {
 protected:
  std::expected<std::string, audio::AudioError> transcribe(const Call& c) {
    return run(openai_compatible_transcribe(c.endpoint, c.api_key, "whisper-1", c.headers, c.raw_audio, nullptr,
                                            c.languages, c.vocabulary, c.samples, c.rate, "mic (input)"));
  }
};

std::vector<std::string> names(const std::vector<FormField>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.name);
  return out;
}

TEST_F(OpenAICompatible, FormFieldsInOrder) {
  FakeSttServer server({.sentence = "hello there"});
  struct Case {
    const char* name;
    bool raw;
    std::vector<core::Language> languages;
    std::vector<core::VocabEntry> vocabulary;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {"bare", false, {}, {}, {"model", "response_format", "file"}},
      {"languages and words",
       false,
       {core::Language::French, core::Language::German},
       {{"k8s", "Kubernetes"}, {"vistrel", std::nullopt}},
       {"model", "response_format", "file", "language", "prompt", "context"}},
      {"raw audio", true, {}, {}, {"model", "response_format", "file"}},
  };
  for (const auto& c : cases) {
    Call call{.endpoint = server.base_url(), .raw_audio = c.raw, .languages = c.languages, .vocabulary = c.vocabulary};
    auto got = transcribe(call);
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, "hello there") << c.name;
    const auto upload = server.uploads().back();
    EXPECT_EQ(names(upload.fields), c.fields) << c.name;
    const auto& f = upload.fields;
    EXPECT_EQ(f[0].data, "whisper-1");
    EXPECT_EQ(f[1].data, "json");
    EXPECT_EQ(f[2].file_name, c.raw ? "audio.wav" : "audio.mp3") << c.name;
    EXPECT_EQ(f[2].content_type, c.raw ? "audio/wav" : "audio/mpeg") << c.name;
    EXPECT_NEAR(upload.seconds, 0.5, 0.2) << c.name;  // MP3 adds encoder delay and padding
    if (f.size() == 6) {
      EXPECT_EQ(f[3].data, "fr");
      // The words, not their replacements.
      EXPECT_EQ(f[4].data, "k8s, vistrel");
      EXPECT_EQ(f[5].data, "k8s, vistrel");
    }
  }
}

TEST_F(OpenAICompatible, SilenceAndNonAudioGetEmptyText) {
  FakeSttServer server({.sentence = "hello there"});
  Call silent{.endpoint = server.base_url(), .samples = std::vector<float>(8000, 0.0F)};
  auto quiet = transcribe(silent);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, "");
  EXPECT_TRUE(server.uploads().back().decoded);
  // A WAV of no samples holds no audio.
  auto cut = run(openai_compatible_transcribe(server.base_url(), std::nullopt, "m", std::nullopt, true, nullptr, {}, {},
                                              std::span<const float>(), 16000, "d"));
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, "");
}

TEST_F(OpenAICompatible, UrlHeadersAndKey) {
  HttpPeer peer([](const RecordedRequest&) { return http_reply(200, "OK", R"({"text":"ok"})"); });
  struct Case {
    const char* name;
    std::string endpoint;
    std::optional<std::string> key;
    std::string target;
    std::optional<std::string> authorization;
  };
  const std::vector<Case> cases = {
      {"plain", peer.url(""), "s3cret", "/v1/audio/transcriptions", "Bearer s3cret"},
      {"trailing slash doubles", peer.url("/"), std::nullopt, "//v1/audio/transcriptions", std::nullopt},
      {"empty key sends none", peer.url("/base"), "", "/base/v1/audio/transcriptions", std::nullopt},
  };
  for (const auto& c : cases) {
    Call call{.endpoint = c.endpoint,
              .api_key = c.key,
              .headers = Headers{{"X-Team", "blue"}, {"Bad Name", "x"}, {"X-Split", "a\r\nX-Evil: 1"}}};
    ASSERT_TRUE(transcribe(call)) << c.name;
    const auto req = peer.requests().back();
    EXPECT_EQ(req.target, c.target) << c.name;
    EXPECT_EQ(req.header("Authorization"), c.authorization) << c.name;
    EXPECT_EQ(req.header("X-Team"), "blue") << c.name;
    EXPECT_FALSE(req.header("Bad Name")) << c.name;
    EXPECT_FALSE(req.header("X-Split")) << c.name;
    EXPECT_FALSE(req.header("X-Evil")) << c.name;
    EXPECT_TRUE(req.header("Content-Type").value_or("").starts_with("multipart/form-data; boundary=")) << c.name;
  }
}

TEST_F(OpenAICompatible, Answers) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;  // error text, or the transcript after "ok:"
  };
  const std::vector<Case> cases = {
      {"empty text", http_reply(200, "OK", R"({"text":""})"), "ok:"},
      {"error wins over text", http_reply(200, "OK", R"({"text":"x","error":{"message":"quota"}})"),
       R"(API error: {"message":"quota"})"},
      {"array", http_reply(200, "OK", "[1,2]"), "ok:"},
      {"text not a string", http_reply(200, "OK", R"({"text":5})"), "ok:"},
      {"500 with body", http_reply(500, "Internal Server Error", "boom", "text/plain"),
       "API error (status 500 Internal Server Error): boom"},
      // The body is announced but cut off: it cannot be read.
      {"500 unreadable body",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\nConnection: close\r\n\r\nbo",
       "API error (status 500 Internal Server Error): Unknown error"},
  };
  for (const auto& c : cases) {
    HttpPeer peer([&](const RecordedRequest&) { return c.reply; });
    auto got = transcribe({.endpoint = peer.url("")});
    if (c.want.starts_with("ok:")) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(*got, c.want.substr(3)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.want) << c.name;
    }
  }
  HttpPeer garbage([](const RecordedRequest&) { return http_reply(200, "OK", "nope"); });
  auto bad = transcribe({.endpoint = garbage.url("")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("Failed to parse JSON response: ")) << bad.error().message;
}

TEST(OpenAICompatibleAudio, FiftyByteWav) {
  const std::vector<float> samples{0.0F, 1.5F, -1.0F};
  const std::string wav = encode_wav_pcm16(samples, 16000);
  const std::string want(
      "RIFF\x2a\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00"
      "\x02\x00\x10\x00"
      "data\x06\x00\x00\x00\x00\x00\xff\x7f\x01\x80",
      50);
  EXPECT_EQ(wav, want);
}

TEST(OpenAICompatibleAudio, Mp3RatesKeepTheLength) {
  // At 44.1 kHz and above the samples are resampled, not thinned: the length stays.
  for (std::uint32_t rate : {8000U, 16000U, 44100U, 48000U}) {
    auto mp3 = openai_compatible_encode_mp3(sine(1.0, rate), rate);
    ASSERT_TRUE(mp3) << rate;
    EXPECT_EQ(mp3->mime_type, "audio/mpeg");
    const auto p = ffprobe(mp3->bytes);
    EXPECT_EQ(p.codec, "mp3") << rate;
    EXPECT_NEAR(p.duration, 1.0, 0.3) << rate;  // MP3 adds encoder delay and padding
    if (rate >= 44100) {
      EXPECT_EQ(p.sample_rate, 16000) << rate;
    }
  }
}

TEST(OpenAICompatibleConfigTest, DefaultsHostsAndPlainHttpWarning) {
  const auto d = default_openai_compatible_config();
  EXPECT_EQ(d.endpoint, "http://127.0.0.1:8080");
  EXPECT_EQ(d.model, "whisper-1");
  EXPECT_FALSE(d.api_key);
  EXPECT_FALSE(d.raw_audio);
  EXPECT_FALSE(d.client);

  struct HostCase {
    std::string url, host;
    bool clear;
  };
  const std::vector<HostCase> hosts = {
      {"http://user:pw@stt.example.com:9000/base", "stt.example.com", true},
      {"https://stt.example.com", "stt.example.com", false},
      {"http://localhost:8080", "localhost", false},
      {"http://127.0.0.5:8080", "127.0.0.5", false},
      {"http://[::1]:8080", "::1", false},
      {"not a url", "unparsed-url", false},
      {"", "unparsed-url", false},
  };
  for (const auto& h : hosts) {
    EXPECT_EQ(endpoint_host(h.url), h.host) << h.url;
    EXPECT_EQ(sends_in_clear(h.url), h.clear) << h.url;
  }

  auto logs = vistrel::testing::LogCapture::install();
  OpenAICompatibleConfig remote{.endpoint = "http://user:pw@stt.example.com:9000", .api_key = "sk-1"};
  auto client = openai_compatible_client(remote);
  ASSERT_TRUE(client);
  ASSERT_TRUE(*client);
  EXPECT_EQ(remote.client, *client);
  EXPECT_EQ(*openai_compatible_client(remote), *client) << "the client is made once, then shared";
  EXPECT_EQ(logs->count(log::Level::warn, "endpoint_host=stt.example.com"), 2U);
  for (const auto& line : logs->lines()) {
    EXPECT_EQ(line.text().find("pw@"), std::string::npos) << line.text();
    EXPECT_EQ(line.text().find("sk-1"), std::string::npos) << line.text();
  }
  logs->clear();
  OpenAICompatibleConfig local{.endpoint = "http://127.0.0.1:8080", .api_key = "sk-1"};
  OpenAICompatibleConfig keyless{.endpoint = "http://stt.example.com"};
  ASSERT_TRUE(openai_compatible_client(local));
  ASSERT_TRUE(openai_compatible_client(keyless));
  EXPECT_EQ(logs->count(log::Level::warn, "plain HTTP"), 0U);
  log::install(nullptr);
}

TEST_F(OpenAICompatible, NeverLogsTheEndpointOrKey) {
  FakeSttServer server({.sentence = "hi"});
  auto logs = vistrel::testing::LogCapture::install();
  const std::string endpoint = "http://user:pw@127.0.0.1:" + std::to_string(server.port());
  ASSERT_TRUE(transcribe({.endpoint = endpoint, .api_key = "sk-9", .vocabulary = {{"alpha", std::nullopt}}}));
  EXPECT_TRUE(logs->contains("starting openai compatible transcription to 127.0.0.1 with model whisper-1"));
  for (const auto& line : logs->lines()) {
    EXPECT_EQ(line.text().find("pw@"), std::string::npos) << line.text();
    EXPECT_EQ(line.text().find("sk-9"), std::string::npos) << line.text();
  }
  log::install(nullptr);
}

TEST(FakeSttServerProgram, PrintsItsPortAndAnswers) {
  const char* program = std::getenv("VISTREL_FAKE_STT_SERVER");
  ASSERT_NE(program, nullptr);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(program, program, "--sentence", "the quick fox", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  ASSERT_FALSE(line.empty());
  const int port = std::stoi(line);

  runtime::RuntimeOptions o;
  o.worker_threads = 1;
  auto rt = std::move(*runtime::Runtime::create(o));
  const auto samples = sine(0.5, 16000);
  auto got = rt->block_on(openai_compatible_transcribe("http://127.0.0.1:" + std::to_string(port), std::nullopt, "m",
                                                       std::nullopt, false, nullptr, {}, {}, samples, 16000, "d"));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(got && *got) << (*got).error().to_string();
  EXPECT_EQ(**got, "the quick fox");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FakeSttServerForms, MultipartReader) {
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm1\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\n"
      "\r\n--X\r\n"
      "--XyZ--\r\n";
  auto parts = parse_multipart("multipart/form-data; boundary=XyZ", body);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2U);
  EXPECT_EQ((*parts)[0].data, "m1");
  EXPECT_EQ((*parts)[1].file_name, "a.wav");
  EXPECT_EQ((*parts)[1].content_type, "audio/wav");
  EXPECT_EQ((*parts)[1].data, "\r\n--X");
  EXPECT_FALSE(parse_multipart("multipart/form-data", body));
  EXPECT_FALSE(parse_multipart("multipart/form-data; boundary=XyZ", "--XyZ\r\nno end"));
}

}  // namespace
