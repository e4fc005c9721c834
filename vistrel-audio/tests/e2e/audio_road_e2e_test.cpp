// The audio road from a recorded segment to the search route: an espeak-ng sentence at 48 kHz
// through segment processing (real WebRTC VAD, no speaker models), the OpenAI-compatible engine
// against the fake-stt-server program, the transcript handler and the store, then GET /search.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include "vistrel/audio/transcription/engine.hpp"
#include "vistrel/audio/transcription/handle_new_transcript.hpp"
#include "vistrel/audio/transcription/stt.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/engine/routes/api_handlers.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::audio {
namespace {

using db::test::TestRuntime;
namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 48000;
const std::string kSentence = "the quick brown fox jumps over the lazy dog";

// espeak-ng's speech, decoded by ffmpeg to mono f32 at 48 kHz.
std::vector<float> speech_48k(const fs::path& dir) {
  const std::string wav = (dir / "sentence.wav").string();
  auto said = core::run(core::Command("espeak-ng").arg("-w").arg(wav).arg(kSentence));
  if (!said || !said->status.success()) return {};
  auto raw = core::run(core::Command("ffmpeg").args(
      {"-nostdin", "-v", "error", "-i", wav, "-f", "f32le", "-ac", "1", "-ar", std::to_string(kRate), "-"}));
  if (!raw || !raw->status.success()) return {};
  std::vector<float> out(raw->stdout_data.size() / sizeof(float));
  std::memcpy(out.data(), raw->stdout_data.data(), out.size() * sizeof(float));
  return out;
}

// The first line the child writes (its port), waiting at most 10 s.
std::string first_line(int fd) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(AudioRoadE2E, SpokenSentenceIsFoundBySearch) {
  vistrel::testing::TempDir dir;
  const auto samples = speech_48k(dir.path());
  ASSERT_GT(samples.size(), kRate) << "espeak-ng or ffmpeg failed";
  const double seconds = static_cast<double>(samples.size()) / kRate;

  // The server program answers the sentence only for an upload that decodes to the clip's length.
  const char* program = std::getenv("VISTREL_FAKE_STT_SERVER");
  ASSERT_NE(program, nullptr);
  core::Command cmd(program);
  cmd.args({"--sentence", kSentence, "--expect-seconds", fmt::format("{:.3f}", seconds)})
      .stdout_to(core::Stdio::pipe());
  auto server = core::spawn(cmd);
  ASSERT_TRUE(server) << server.error().message;
  const auto port = first_line(server->stdout_fd());
  ASSERT_FALSE(port.empty()) << "fake-stt-server printed no port";
  const std::string base_url = "http://127.0.0.1:" + port;

  TestRuntime rt;
  auto db = db::test::open_db(rt, dir.file("db.sqlite"));
  auto vad = WebRtcVadEngine::create();
  ASSERT_TRUE(vad) << vad.error().message;
  auto shared_vad = std::make_shared<SharedVadEngine>(std::move(*vad));
  auto metrics = AudioMetrics::create();
  const auto choice =
      std::make_shared<const core::AudioTranscriptionEngine>(core::AudioTranscriptionEngine::OpenAICompatible);
  fs::create_directories(dir.path() / "data");
  const auto mic = std::make_shared<const AudioDevice>(AudioDevice{"Desk Mic", DeviceType::Input});

  auto road = [&]() -> boost::asio::awaitable<std::expected<void, AudioError>> {
    OpenAICompatibleConfig cfg;
    cfg.endpoint = base_url;
    std::vector<core::Language> languages{core::Language::English};
    auto build = build_transcription_engine(choice, std::nullopt, cfg, std::move(languages), {});
    auto built = co_await std::move(build);
    if (!built) co_return std::unexpected(built.error());
    auto session = clone_transcription_engine(*built);
    if (!session) co_return std::unexpected(session.error());

    auto [tx, rx] = runtime::mpsc::channel<TranscriptionResult>(8);
    TranscriptHandlerInputs inputs;
    inputs.results = std::make_shared<ResultsReceiver>(std::move(rx));
    inputs.db = db;
    inputs.engine = choice;
    inputs.metrics = metrics;
    auto handler = runtime::spawn("transcripts", handle_new_transcript(inputs));

    AudioInputJob job;
    job.input = AudioInput(std::make_shared<const std::vector<float>>(samples), mic, now_secs(), kRate, 1);
    job.vad = shared_vad;
    job.output_folder = (dir.path() / "data").string();
    job.results = std::make_shared<ResultsSender>(std::move(tx));
    job.metrics = metrics;
    auto done = co_await process_audio_input(job, *session);
    job.results.reset();  // the handler ends once the last sender is gone
    (void)co_await handler.join();
    co_return done;
  };
  auto done = rt.run(road());
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(metrics->vad_passed.load(), 1u);
  EXPECT_EQ(metrics->db_inserted.load(), 1u);

  engine::server::ApiServer api;
  api.data_dir = (dir.path() / "data").string();
  api.video_quality = "balanced";
  api.db = db;
  api.database_path = db->path();
  engine::server::HandlerRegistry handlers;
  engine::routes::add_api_handlers(handlers);
  auto router = rt.run(engine::server::build_api_router(api, handlers));
  ASSERT_TRUE(router) << router.error().message;
  auto reply = rt.run(router->router.handle(
      engine::server::Request::make(engine::server::Method::get, "/search?q=fox&content_type=audio")));
  ASSERT_EQ(reply.status, 200) << reply.bytes();
  const auto body = nlohmann::json::parse(reply.bytes());
  ASSERT_EQ(body["data"].size(), 1u) << body.dump();
  const auto& item = body["data"][0];
  EXPECT_EQ(item["type"], "Audio");
  EXPECT_EQ(item["content"]["transcription"], kSentence);
  EXPECT_EQ(item["content"]["device_name"], "Desk Mic");
  EXPECT_TRUE(fs::exists(item["content"]["file_path"].get<std::string>()));  // the chunk file was written

  auto raw = db::test::open_raw(dir.file("db.sqlite"), false);
  EXPECT_EQ(db::test::scalar<std::string>(raw, "SELECT transcription_engine FROM audio_transcriptions"),
            "OpenAICompatible");
  (void)rt.run(db->close());
}

}  // namespace
}  // namespace vistrel::audio
