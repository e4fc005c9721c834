// The WebSocket stream against the fake live service, over ws://127.0.0.1 and wss://localhost.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "vistrel/audio/meeting_streaming/live_stream.hpp"
#include "vistrel/audio/meeting_streaming/segments.hpp"
#include "vistrel/audio/meeting_streaming/testing/fake_live_server.hpp"
#include "vistrel/audio/utils/audio/resample.hpp"

#include "live_support.hpp"

namespace vistrel::audio::meeting_streaming::test {
namespace {

using namespace std::chrono_literals;
using P = core::MeetingStreamingProvider;
namespace fake = vistrel::audio::meeting_streaming::testing;

std::string cert_dir() {
  const char* d = std::getenv("VISTREL_LIVE_TEST_CERTS");
  return d ? d : "";
}
fake::FakeLiveOptions tls_options(std::string name) {
  fake::FakeLiveOptions o;
  o.cert_file = cert_dir() + "/" + name + ".pem";
  o.key_file = cert_dir() + "/" + name + ".key";
  return o;
}

// TCP sockets this process holds: its socket descriptors whose inode /proc/net/tcp lists.
std::size_t open_sockets() {
  std::set<std::string> tcp;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string f;
      for (int i = 0; i < 10 && fields >> f; ++i) {
      }
      if (f != "0") tcp.insert(f);
    }
  }
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[256] = {};
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      const auto len = readlink(path.c_str(), target, sizeof(target) - 1);
      const std::string_view t(target, len > 0 ? static_cast<std::size_t>(len) : 0);
      if (t.starts_with("socket:[") && tcp.contains(std::string(t.substr(8, t.size() - 9)))) ++n;
    }
    closedir(d);
  }
  return n;
}

// One stream on a virtual clock, fed by the test.
struct StreamRig {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  db::test::TestRuntime rt{clock};
  BusRecorder bus{rt.rt()};
  std::shared_ptr<vistrel::testing::LogCapture> logs = db::test::capture_logs();
  std::optional<FrameSender> tx;
  runtime::JoinHandle<void> task;

  ~StreamRig() {
    // The stream ends by itself once its queue closes; its connection goes before the runtime.
    tx.reset();
    if (task && !eventually([&] { return task.is_finished(); }, std::chrono::seconds(3))) task.abort();
    vistrel::log::install(nullptr);
  }
  void start(core::MeetingStreamingConfig c, std::string device_type = "input", std::int64_t meeting = 11) {
    auto [sender, receiver] = runtime::mpsc::channel<LiveAudioChunk>(kFrameQueueCapacity);
    tx.emplace(std::move(sender));
    LiveStreamInputs in(std::move(c), meeting, "Desk Mic", std::move(device_type), std::move(receiver));
    task = rt.rt().spawn("stream", run_deepgram_live_stream(std::move(in)));
  }
  void send(LiveAudioChunk f) { ASSERT_TRUE(tx->try_send(std::move(f))); }
  void close() { tx.reset(); }
  bool finished() {
    return eventually([&] { return task.is_finished(); });
  }
};

core::MeetingStreamingConfig deepgram(std::string url, std::string key = "dg-key") {
  core::MeetingStreamingConfig c;
  c.provider = P::DeepgramLive;
  c.url = std::move(url);
  c.deepgram_api_key = std::move(key);
  return c;
}

std::string ws_url(const fake::FakeLiveServer& s, std::string_view scheme = "ws", std::string_view host = "127.0.0.1",
                   std::string_view path = "/v1/listen") {
  return fmt::format("{}://{}:{}{}", scheme, host, s.port(), path);
}

TEST(LiveStreamWs, PureConversions) {
  EXPECT_EQ(pcm16le_bytes(std::vector<float>{1.5F, -2.0F, 0.5F, std::nanf("")}),
            std::string("\xFF\x7F\x01\x80\x00\x40\x00\x00", 8));
  EXPECT_EQ(downmix_interleaved(std::vector<float>{0.1F, 0.3F, 1.0F, 0.0F, -0.6F}, 2),
            (std::vector<float>{0.2F, 0.5F, -0.6F}));
  struct Retry {
    const char* text;
    bool retry;
  };
  for (const Retry r : {Retry{"connect: No route to host", true}, Retry{"HostUnreachable", true},
                        Retry{"Network is unreachable [system:101]", true}, Retry{"Connection refused", false},
                        Retry{"timed out after 10 s", false}})
    EXPECT_EQ(is_ipv4_retry_error(r.text), r.retry) << r.text;
  Json words = Json::parse(R"({"channel":{"alternatives":[{"words":[{"speaker":0},{"speaker":0},{"speaker":1}]}]}})");
  EXPECT_EQ(live_speaker_name(words, "input", std::string("Me")), "Me");
  EXPECT_EQ(live_speaker_name(words, "output", std::string("Me")), "speaker 1");
  EXPECT_EQ(live_speaker_name(words, "input", std::nullopt), "speaker 1");
  EXPECT_EQ(live_speaker_name(Json::parse(R"({"channel":{"alternatives":[{"words":[{"w":1},{"speaker":"0"}]}]}})"),
                              "input", std::string("Me")),
            std::nullopt);
}

TEST(LiveStreamWs, RequestAudioKeepAlivesAndShutDownOnBothSchemes) {
  struct Case {
    const char* name;
    bool tls;
    P provider;
    std::string expected_auth;
  };
  for (const Case& c : {Case{"ws deepgram", false, P::DeepgramLive, "Token dg-key"},
                        Case{"wss cloud", true, P::VistrelCloud, "Bearer  cloud tok"}}) {
    fake::FakeLiveServer server(c.tls ? tls_options("localhost") : fake::FakeLiveOptions{});
    StreamRig rig;
    core::MeetingStreamingConfig cfg;
    cfg.provider = c.provider;
    cfg.url = c.tls ? ws_url(server, "wss", "localhost", "/v1/listen?tier=enhanced")
                    : ws_url(server, "ws", "127.0.0.1", "/v1/listen?tier=enhanced");
    cfg.deepgram_api_key = "dg-key";
    cfg.cloud_token = " cloud tok";  // sent exactly as held
    rig.start(cfg);
    ASSERT_TRUE(eventually([&] { return rig.clock->wait_for_timers(1, 0ms) && !server.texts(0).empty(); })) << c.name;
    const auto conn = server.connections().at(0);
    EXPECT_EQ(
        conn.target,
        "/v1/listen?tier=enhanced&model=nova-3&encoding=linear16&sample_rate=16000&channels=1&interim_results=true"
        "&smart_format=true&punctuate=true&endpointing=800&utterance_end_ms=1500&vad_events=true&diarize=true"
        "&language=multi")
        << c.name;
    EXPECT_EQ(conn.headers.at("authorization"), c.expected_auth) << c.name;
    EXPECT_EQ(conn.headers.at("user-agent"), "vistrel-meeting-streaming-deepgram") << c.name;

    // Keep-alives at 0, 8 and 16 s whether or not audio flows.
    EXPECT_EQ(server.texts(0), std::vector<std::string>{R"({"type":"KeepAlive"})"}) << c.name;
    rig.clock->advance(8s);
    ASSERT_TRUE(eventually([&] { return server.texts(0).size() == 2; })) << c.name;
    rig.clock->advance(8s);
    ASSERT_TRUE(eventually([&] { return server.texts(0).size() == 3; })) << c.name;

    rig.send(frame("Desk Mic", DeviceType::Input, {1.5F, -2.0F, 0.5F, std::nanf("")}));
    rig.send(frame("Desk Mic", DeviceType::Input, {0.1F, 0.3F, 1.0F, 0.0F, -0.6F}, 1, 16000, 2));
    std::vector<float> tone(4800);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5F * std::sin(static_cast<float>(i) * 0.05F);
    rig.send(frame("Desk Mic", DeviceType::Input, tone, 2, 48000));
    rig.send(frame("Desk Mic", DeviceType::Input, {}, 3));  // nothing to send
    const std::size_t resampled = resample_audio(tone, 48000)->size();
    ASSERT_TRUE(eventually([&] { return server.binary(0).size() == 8 + 6 + 2 * resampled; })) << c.name;
    EXPECT_EQ(server.binary(0).substr(0, 8), std::string("\xFF\x7F\x01\x80\x00\x40\x00\x00", 8)) << c.name;
    EXPECT_EQ(server.binary(0).substr(8, 6), pcm16le_bytes(std::vector<float>{0.2F, 0.5F, -0.6F})) << c.name;

    rig.close();
    ASSERT_TRUE(rig.finished()) << c.name;
    const auto texts = server.texts(0);
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[texts.size() - 2], R"({"type":"Finalize"})") << c.name;
    EXPECT_EQ(texts.back(), R"({"type":"CloseStream"})") << c.name;
    ASSERT_TRUE(eventually([&] { return server.connections().at(0).close_frame_seen; })) << c.name;
    EXPECT_EQ(rig.logs->count("meeting streaming: Deepgram live stream ended (meeting_id=11"), 1u) << c.name;
    EXPECT_EQ(rig.bus.of(kErrorEvent).size(), 0u) << c.name;
  }
}

TEST(LiveStreamWs, ResultsBecomeDeltasFinalsAndErrors) {
  fake::FakeLiveOptions o;
  o.reply = [](const fake::FakeMessage& m, const fake::FakeConnection& c) {
    std::vector<std::string> out;
    if (m.text || c.messages.size() > 2) return out;
    out.push_back(fake::results_json("  hel", 1.2345, false));
    out.push_back(fake::results_json("hello there", 1.2345, false, true, {0, 0, 1}));
    out.push_back(fake::results_json("   ", 2.0, true));
    out.push_back(R"({"type":"Error","description":"bad audio","message":"ignored"})");
    out.push_back(R"({"type":"Error","message":"only message"})");
    out.push_back(R"({"type":"Error"})");
    out.push_back("not json at all");
    out.push_back(R"({"type":"Metadata"})");
    return out;
  };
  for (const std::string_view type : {"input", "output"}) {
    fake::FakeLiveServer server(o);
    StreamRig rig;
    auto cfg = deepgram(ws_url(server));
    cfg.local_speaker_name = "Me";
    cfg.model = " nova-2 ";
    rig.start(cfg, std::string(type));
    rig.send(frame("Desk Mic", DeviceType::Input, level(0.1F), 1'700'000'000'000));
    ASSERT_TRUE(rig.bus.wait_for(kErrorEvent, 3)) << type;
    ASSERT_TRUE(rig.bus.wait_for(kFinalEvent)) << type;
    ASSERT_EQ(rig.bus.of(kDeltaEvent).size(), 1u);
    ASSERT_EQ(rig.bus.of(kFinalEvent).size(), 1u) << "speech_final alone is final; a blank one is nothing";
    const Json d = rig.bus.of(kDeltaEvent)[0];
    const Json f = rig.bus.of(kFinalEvent)[0];
    // The item id counts from the stream's first frame: 1.2345 s after it.
    EXPECT_EQ(d["item_id"], "deepgram:0:1700000001235");
    EXPECT_EQ(f["item_id"], d["item_id"]);
    EXPECT_EQ(d["delta"], "hel");
    EXPECT_EQ(d["replace"], true);
    EXPECT_EQ(f["transcript"], "hello there");
    EXPECT_EQ(f["captured_at"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(f["model"], " nova-2 ");
    EXPECT_EQ(f["speaker_name"], type == "input" ? "Me" : "speaker 1");
    std::vector<std::string> messages;
    for (const auto& e : rig.bus.of(kErrorEvent)) messages.push_back(e["message"]);
    EXPECT_EQ(messages, (std::vector<std::string>{"bad audio", "only message", "Deepgram live transcription error"}));
    EXPECT_TRUE(
        eventually([&] { return rig.logs->contains("meeting streaming: unparseable Deepgram event: not json"); }));
    EXPECT_TRUE(server.connections().at(0).target.find("model=nova-2&") != std::string::npos);
  }
}

TEST(LiveStreamWs, ReopenedStreamsAnsweringStartZeroStoreTwoRows) {
  db::test::MeetingDb m;
  const auto id = m.meeting("2024-05-01T11:59:00+00:00", std::nullopt);
  fake::FakeLiveOptions o;
  o.reply = [](const fake::FakeMessage& msg, const fake::FakeConnection&) {
    std::vector<std::string> out;
    if (!msg.text) out.push_back(fake::results_json("same words", 0.0, true));
    return out;
  };
  fake::FakeLiveServer server(o);
  BusRecorder bus(m.rt().rt());
  for (std::uint64_t first : {1'714'564'800'000ULL, 1'714'564'806'000ULL}) {
    auto [tx, rx] = runtime::mpsc::channel<LiveAudioChunk>(kFrameQueueCapacity);
    LiveStreamInputs in(deepgram(ws_url(server)), id, "Desk Mic", "input", std::move(rx));
    auto task = m.rt().rt().spawn("stream", run_deepgram_live_stream(std::move(in)));
    ASSERT_TRUE(tx.try_send(frame("Desk Mic", DeviceType::Input, level(0.1F), first)));
    const std::size_t before = bus.of(kFinalEvent).size();
    ASSERT_TRUE(bus.wait_for(kFinalEvent, before + 1));
    { auto gone = std::move(tx); }
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  }
  for (const auto& f : bus.of(kFinalEvent))
    ASSERT_TRUE(m.run(insert_meeting_transcript_segment(m.db(), f.get<MeetingTranscriptFinal>())));
  EXPECT_EQ(m.value("SELECT COUNT(DISTINCT item_id) FROM meeting_transcript_segments"), 2);
}

TEST(LiveStreamWs, ConnectionFailures) {
  struct Case {
    const char* name;
    fake::FakeLiveOptions options;
    std::string host;
    std::string scheme;
    std::string expected;  // start of the error event's message
  };
  fake::FakeLiveOptions refuse;
  refuse.refuse_status = 401;
  const std::vector<Case> cases = {
      {"untrusted certificate", tls_options("rogue"), "localhost", "wss",
       "failed to connect to Deepgram live websocket: TLS"},
      {"wrong host", tls_options("other-host"), "localhost", "wss",
       "failed to connect to Deepgram live websocket: TLS"},
      {"refused key", refuse, "127.0.0.1", "ws", "failed to connect to Deepgram live websocket: HTTP 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    fake::FakeLiveServer server(c.options);
    StreamRig rig;
    rig.start(deepgram(ws_url(server, c.scheme, c.host)));
    ASSERT_TRUE(rig.bus.wait_for(kErrorEvent)) << c.name;
    const std::string message = rig.bus.of(kErrorEvent)[0]["message"];
    EXPECT_TRUE(message.starts_with(c.expected)) << c.name << ": " << message;
    EXPECT_EQ(rig.logs->count(vistrel::log::Level::warn,
                              "Deepgram live stream failed (meeting_id=11, provider=deepgram-live, device=Desk Mic): "
                              "failed to connect to Deepgram live websocket"),
              1u)
        << c.name << ": the log shows the outermost message only";
    EXPECT_TRUE(rig.finished()) << c.name;
  }
}

TEST(LiveStreamWs, RefusalsBeforeAnyNetwork) {
  struct Case {
    const char* name;
    core::MeetingStreamingConfig config;
    std::string expected;
  };
  auto cloud_blank = deepgram("wss://live.invalid/v1/listen");
  cloud_blank.provider = P::VistrelCloud;
  cloud_blank.cloud_token = "   ";
  auto selected = deepgram("wss://live.invalid/v1/listen");
  selected.provider = P::SelectedEngine;
  const std::vector<Case> cases = {
      {"plain text off loopback", deepgram("ws://192.0.2.1:9/v1/listen"),
       "refusing unencrypted ws:// endpoint for live meeting transcription (host 192.0.2.1); use wss://"},
      {"blank cloud token", cloud_blank, "Vistrel Cloud login is required for live meeting transcription"},
      {"no key", deepgram("wss://live.invalid/v1/listen", ""),
       "direct Deepgram live meeting transcription requires a Deepgram API key"},
      {"not a network provider", selected, "provider selected-engine is not Deepgram-live compatible"},
      {"bad URL", deepgram("not a url"), "invalid Deepgram live websocket URL"},
      {"credential with a line feed", deepgram("wss://live.invalid/v1/listen", "k\r\nX-Evil: 1"),
       "invalid header value"},
  };
  for (const auto& c : cases) {
    StreamRig rig;
    rig.start(c.config);
    ASSERT_TRUE(rig.bus.wait_for(kErrorEvent)) << c.name;
    const std::string message = rig.bus.of(kErrorEvent)[0]["message"];
    EXPECT_TRUE(message.starts_with(c.expected)) << c.name << ": " << message;
    EXPECT_EQ(rig.logs->count("meeting streaming: connecting to"), 0u) << c.name << ": nothing was sent";
  }
}

TEST(LiveStreamWs, TimeLimits) {
  {  // A server that accepts the TCP connection and never answers the upgrade.
    fake::FakeLiveOptions o;
    o.stall_before_handshake = true;
    fake::FakeLiveServer server(o);
    StreamRig rig;
    rig.start(deepgram(ws_url(server)));
    ASSERT_TRUE(eventually([&] { return server.connection_count() == 1; }));
    std::this_thread::sleep_for(50ms);
    rig.clock->advance(9s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.bus.of(kErrorEvent).size(), 0u);
    rig.clock->advance(1s);
    ASSERT_TRUE(rig.bus.wait_for(kErrorEvent));
    EXPECT_EQ(rig.bus.of(kErrorEvent)[0]["message"],
              "failed to connect to Deepgram live websocket: timed out after 10 s");
    server.stop();
  }
  {  // A server that never answers the close: left after 5 s.
    fake::FakeLiveOptions o;
    o.never_close = true;
    fake::FakeLiveServer server(o);
    StreamRig rig;
    rig.start(deepgram(ws_url(server)));
    ASSERT_TRUE(eventually([&] { return !server.texts(0).empty(); }));
    rig.close();
    ASSERT_TRUE(eventually([&] { return server.texts(0).size() == 3; }));
    std::this_thread::sleep_for(50ms);
    rig.clock->advance(4s);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(rig.task.is_finished());
    rig.clock->advance(1s);
    ASSERT_TRUE(rig.finished());
    EXPECT_EQ(rig.logs->count("did not close within 5 s after the close frame"), 1u);
    EXPECT_EQ(rig.bus.of(kErrorEvent).size(), 0u);
    server.stop();
  }
  {  // A sender stuck on a full socket fails at 10 s and takes its reader and socket with it.
    fake::FakeLiveOptions o;
    o.stall_after_handshake = true;
    const std::size_t fds_before = open_sockets();
    fake::FakeLiveServer server(o);
    {
      StreamRig rig;
      rig.start(deepgram(ws_url(server)));
      ASSERT_TRUE(eventually([&] { return server.connection_count() == 1; }));
      for (int i = 0; i < 40; ++i) rig.send(frame("Desk Mic", DeviceType::Input, level(0.1F, 160'000)));
      ASSERT_TRUE(eventually([&] {
        rig.clock->advance(1s);
        return !rig.bus.of(kErrorEvent).empty();
      }));
      const std::string message = rig.bus.of(kErrorEvent)[0]["message"];
      EXPECT_EQ(message, "failed to send audio frame to Deepgram live websocket: timed out after 10 s") << message;
      ASSERT_TRUE(rig.finished()) << rig.logs->dump();
      EXPECT_EQ(rig.bus.of(kErrorEvent).size(), 1u) << "the reader ended without a second report";
    }
    server.stop();  // its side of the connection is a descriptor of this process too
    EXPECT_TRUE(eventually([&] { return open_sockets() <= fds_before; })) << open_sockets() << " > " << fds_before;
  }
}

}  // namespace
}  // namespace vistrel::audio::meeting_streaming::test
