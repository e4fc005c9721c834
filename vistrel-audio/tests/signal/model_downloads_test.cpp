#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "vistrel/audio/models/cache.hpp"
#include "vistrel/audio/models/download.hpp"
#include "vistrel/audio/speaker/models.hpp"
#include "vistrel/audio/vad/silero.hpp"
#include "vistrel/core/download/download.hpp"
#include "vistrel/core/download/testing/loopback_server.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/eventually.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

#include "signal_fixtures.hpp"

namespace vistrel::audio {
namespace {

namespace fs = std::filesystem;
using core::download::testing::LoopbackServer;
using vistrel::testing::ScopedEnv;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using vistrel::testing::eventually;

// HOME and XDG_CACHE_HOME in a temp folder, the model base on a loopback server.
struct Sandbox {
  vistrel::testing::TempDir dir;
  ScopedEnv cache{"XDG_CACHE_HOME", dir.file("cache")};
  std::optional<ScopedEnv> base;
  void serve(const LoopbackServer& s) { base.emplace("VISTREL_MODEL_BASE_URL", s.url("")); }
  fs::path vad_dir() const { return dir.path() / "cache" / "vistrel" / "vad"; }
  fs::path models_dir() const { return dir.path() / "cache" / "vistrel" / "models"; }
};

TEST(ModelDownloads, SileroStartsOneDownloadAndThenLoadsThePinnedModel) {
  Sandbox box;
  reset_silero_cache_for_tests();
  const std::string model = slurp(testing::real_silero_model());
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  LoopbackServer server([&](const std::string& head) {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return release; });
    if (head.starts_with("GET /src/silero_vad/data/silero_vad.onnx ")) return LoopbackServer::reply(200, "OK", model);
    return LoopbackServer::reply(404, "Not Found", "<html></html>", "text/html");
  });
  box.serve(server);
  auto rt = testing::make_runtime();
  auto first = rt->block_on(create_silero_vad());
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().message, "silero vad model not available yet; download started in background");
  auto second = rt->block_on(create_silero_vad());
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().message, "silero vad model download already in progress");
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([] { return !silero_download_running(); }));
  EXPECT_EQ(slurp(box.vad_dir() / "silero_vad_v5.onnx"), model);
  auto ready = rt->block_on(create_silero_vad());
  ASSERT_TRUE(*ready) << ready->error().message;
  EXPECT_TRUE((**ready)->speech_status(std::vector<float>(512, 0.0f)));
}

// An error page, a body with another digest: nothing is saved, and the next engine tries again.
TEST(ModelDownloads, SileroSavesNothingButThePinnedModel) {
  for (const std::string& reply : {LoopbackServer::reply(404, "Not Found", "<html>no</html>", "text/html"),
                                   LoopbackServer::reply(200, "OK", "some other bytes")}) {
    Sandbox box;
    reset_silero_cache_for_tests();
    LoopbackServer server([&](const std::string&) { return reply; });
    box.serve(server);
    auto logs = vistrel::testing::LogCapture::install();
    auto rt = testing::make_runtime();
    auto first = rt->block_on(create_silero_vad());
    ASSERT_FALSE(*first);
    ASSERT_TRUE(eventually([] { return !silero_download_running(); }));
    EXPECT_FALSE(fs::exists(box.vad_dir() / "silero_vad_v5.onnx"));
    EXPECT_FALSE(fs::exists(box.vad_dir() / "silero_vad_v5.onnx.downloading"));
    EXPECT_EQ(logs->count(log::Level::warn, "error downloading silero vad model: "), 1u);
    auto again = rt->block_on(create_silero_vad());
    EXPECT_EQ(again->error().message, "silero vad model not available yet; download started in background");
    ASSERT_TRUE(eventually([] { return !silero_download_running(); }));
    EXPECT_EQ(server.requests().size(), 2u);
    log::install(nullptr);
  }
}

TEST(ModelDownloads, ASileroFileThatCannotBeLoadedIsThrownAway) {
  Sandbox box;
  reset_silero_cache_for_tests();
  fs::create_directories(box.vad_dir());
  std::ofstream(box.vad_dir() / "silero_vad_v5.onnx") << "<html>captive portal</html>";
  std::ofstream(box.vad_dir() / "silero_vad_v5.onnx.downloading") << "half";
  auto rt = testing::make_runtime();
  auto got = rt->block_on(create_silero_vad());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().message.starts_with("Vad creation error: ")) << got->error().message;
  EXPECT_TRUE(got->error().from_onnx_runtime);
  EXPECT_FALSE(fs::exists(box.vad_dir() / "silero_vad_v5.onnx"));
  EXPECT_FALSE(fs::exists(box.vad_dir() / "silero_vad_v5.onnx.downloading"));
}

// Three attempts on the runtime's clock, 2 s and then 4 s apart.
TEST(ModelDownloads, RetriesPauseTwoThenFourSeconds) {
  Sandbox box;
  LoopbackServer server([](const std::string&) { return LoopbackServer::reply(500, "Internal Server Error", "x"); });
  auto logs = vistrel::testing::LogCapture::install();
  auto clock = std::make_shared<runtime::VirtualClock>();
  auto rt = testing::make_runtime(clock);
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto cached = std::make_shared<models::CachedModelPath>();
  models::ModelDownloadRequest req{.name = "m.onnx",
                                   .url = server.url("/m.onnx"),
                                   .folder = box.models_dir(),
                                   .cached_path = cached,
                                   .in_progress = flag};
  auto handle = runtime::spawn(rt->handle(), "download", models::model_download_task(std::move(req)));
  for (auto pause : {std::chrono::seconds(2), std::chrono::seconds(4)}) {
    ASSERT_TRUE(clock->wait_for_timers(1));
    EXPECT_EQ(*clock->next_deadline() - clock->now(), pause);
    clock->advance(pause);
  }
  ASSERT_TRUE(eventually([&] { return !*flag; }));
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(clock->pending_timers(), 0u);
  EXPECT_EQ(logs->count(log::Level::warn, "model download attempt"), 3u);
  EXPECT_EQ(
      logs->count(log::Level::warn,
                  "m.onnx model download failed after 3 retries: download failed: HTTP 500 Internal Server Error"),
      1u);
  EXPECT_FALSE(cached->get());
  log::install(nullptr);
}

TEST(ModelDownloads, SpeakerModelIsFetchedAgainOnceWhenOnnxRuntimeRejectsIt) {
  Sandbox box;
  const std::string good = slurp(testing::onnx_graphs() / "one_output.onnx");
  std::atomic<int> served{0};
  LoopbackServer server([&](const std::string&) {
    return LoopbackServer::reply(200, "OK", served++ == 0 ? std::string("garbage, not a graph") : good);
  });
  box.serve(server);
  auto logs = vistrel::testing::LogCapture::install();
  auto files = speaker::speaker_model_files(speaker::SpeakerModelKind::Segmentation);
  files.cached_path->set(std::nullopt);
  auto rt = testing::make_runtime();
  auto got = rt->block_on(
      speaker::load_speaker_model(speaker::SpeakerModelKind::Segmentation, {.wait_limit = std::chrono::seconds(20)}));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << (*got).error().message;
  EXPECT_EQ((*got)->path, box.models_dir() / "segmentation-3.0.onnx");
  EXPECT_EQ(core::onnx::collect_model_output_names((*got)->session), std::vector<std::string>{"scores"});
  EXPECT_EQ(served.load(), 2);
  EXPECT_EQ(logs->count(log::Level::warn,
                        "segmentation-3.0.onnx model has ORT load error, clearing cache and "
                        "retrying (1/1): "),
            1u);
  // Found on disk by the next load, then served from the cached path.
  auto again = rt->block_on(speaker::load_speaker_model(speaker::SpeakerModelKind::Segmentation));
  ASSERT_TRUE(*again);
  EXPECT_EQ(served.load(), 2);
  EXPECT_TRUE(logs->contains("using cached segmentation-3.0.onnx model: "));
  log::install(nullptr);
}

TEST(ModelDownloads, TwoConcurrentLoadsShareOneDownload) {
  Sandbox box;
  const std::string good = slurp(testing::onnx_graphs() / "one_output.onnx");
  LoopbackServer server([&](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both loads are waiting by then
    return LoopbackServer::reply(200, "OK", good);
  });
  box.serve(server);
  auto files = speaker::speaker_model_files(speaker::SpeakerModelKind::Embedding);
  files.cached_path->set(std::nullopt);
  ASSERT_TRUE(eventually([&] { return !*files.in_progress; }, std::chrono::seconds(20)));
  auto logs = vistrel::testing::LogCapture::install();
  auto rt = testing::make_runtime();
  auto load = [] { return speaker::load_speaker_model(speaker::SpeakerModelKind::Embedding); };
  auto a = runtime::spawn(rt->handle(), "load-a", load());
  auto b = runtime::spawn(rt->handle(), "load-b", load());
  auto ra = rt->block_on(a.join());
  auto rb = rt->block_on(b.join());
  ASSERT_TRUE(ra && *ra && **ra) << (**ra).error().message;
  ASSERT_TRUE(rb && *rb && **rb) << (**rb).error().message;
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(logs->count("initiating wespeaker_en_voxceleb_CAM++.onnx model download from "), 1u);
  log::install(nullptr);
}

TEST(ModelDownloads, WithoutWaitingAMissingSpeakerModelTimesOutAtOnce) {
  Sandbox box;
  int port = 0;
  {
    LoopbackServer gone([](const std::string&) { return std::string(); });
    port = gone.port();
  }
  ScopedEnv base("VISTREL_MODEL_BASE_URL", "http://127.0.0.1:" + std::to_string(port));
  auto files = speaker::speaker_model_files(speaker::SpeakerModelKind::Embedding);
  files.cached_path->set(std::nullopt);
  auto rt = testing::make_runtime();
  auto got = rt->block_on(
      speaker::load_speaker_model(speaker::SpeakerModelKind::Embedding, {.wait_limit = std::chrono::seconds(0)}));
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message,
            "timed out waiting for wespeaker_en_voxceleb_CAM++.onnx model download after 0s: "
            "wespeaker_en_voxceleb_CAM++.onnx model not available yet; download started in background");
  ASSERT_TRUE(eventually([&] { return !*files.in_progress; }, std::chrono::seconds(20)));
}

TEST(ModelDownloads, WhisperFetchThroughTheHubThenOfflineFromItsCache) {
  Sandbox box;
  ScopedEnv hf_home("HF_HOME", box.dir.file("hf"));
  std::string path;
  {
    LoopbackServer hub([](const std::string&) { return LoopbackServer::reply(200, "OK", "ggml weights"); });
    ScopedEnv endpoint("HF_ENDPOINT", hub.url(""));
    auto got = models::download_whisper_model(core::AudioTranscriptionEngine::WhisperTiny);
    ASSERT_TRUE(got) << got.error().message;
    path = got->string();
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_TRUE(hub.requests()[0].starts_with("GET /" + models::whisper_model_repo() + "/resolve/main/ggml-tiny.bin "));
  }
  ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:9");  // nothing there now
  auto cached = models::download_whisper_model(core::AudioTranscriptionEngine::WhisperTiny);
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(cached->string(), path);
  EXPECT_EQ(slurp(*cached), "ggml weights");
  EXPECT_EQ(models::whisper_model_file(core::AudioTranscriptionEngine::WhisperLargeV3Quantized),
            "ggml-large-v3-q5_0.bin");
  EXPECT_EQ(models::whisper_model_file(core::AudioTranscriptionEngine::Deepgram), "ggml-large-v3-turbo-q8_0.bin");
}

}  // namespace
}  // namespace vistrel::audio
