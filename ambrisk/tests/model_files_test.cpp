#include "vistrel/ambrisk/model_files.hpp"

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "vistrel/core/download/testing/loopback_server.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

#include "fake_model.hpp"

namespace vistrel::ambrisk {
namespace {

namespace fs = std::filesystem;
using core::download::testing::LoopbackServer;
using testing::RecordingLoaders;
using namespace std::chrono_literals;

std::string request_path(const std::string& head) {
  const auto a = head.find(' ') + 1;
  return head.substr(a, head.find(' ', a) - a);
}

// A model hub on loopback: every file it has answers 200, others 404; the hub's cache is a temp HF_HOME.
class FakeHub {
 public:
  explicit FakeHub(std::map<std::string, std::string> files)
      : files_(std::move(files)),
        server_([this](const std::string& head) { return answer(head); }),
        home_env_("HF_HOME", (dir_.path() / "hf").string()),
        endpoint_env_("HF_ENDPOINT", server_.url("")) {}

  // The paths asked for, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& h : server_.requests()) out.push_back(request_path(h));
    return out;
  }
  std::size_t asked_for(std::string_view file) const {
    const auto a = asked();
    return static_cast<std::size_t>(
        std::count_if(a.begin(), a.end(), [&](const std::string& p) { return p.ends_with("/" + std::string(file)); }));
  }
  fs::path home() const { return dir_.path() / "hf"; }
  // Requests wait for release() from now on.
  void hold() { held_ = true; }
  void release() { gate_.set_value(); }

 private:
  std::string answer(const std::string& head) {
    if (held_) gate_future_.wait();
    const auto path = request_path(head);
    const auto file = path.substr(path.rfind('/') + 1);
    const auto it = files_.find(file);
    if (it == files_.end()) return LoopbackServer::reply(404, "Not Found", "no such file", "text/plain");
    return LoopbackServer::reply(200, "OK", it->second);
  }

  std::map<std::string, std::string> files_;
  std::atomic<bool> held_{false};
  std::promise<void> gate_;
  std::shared_future<void> gate_future_ = gate_.get_future().share();
  vistrel::testing::TempDir dir_;
  LoopbackServer server_;
  vistrel::testing::ScopedEnv home_env_;
  vistrel::testing::ScopedEnv endpoint_env_;
};

struct Sleeps {
  std::vector<std::chrono::milliseconds> asked;
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds d) { asked.push_back(d); };
  }
};

const std::map<std::string, std::string> kParakeetFull = {
    {"encoder-model.onnx", "enc"}, {"decoder_joint-model.int8.onnx", "joint"}, {"vocab.txt", "vocab"}};
const std::map<std::string, std::string> kQwenFiles = {{"config.json", "{}"},
                                                       {"model.safetensors", "weights"},
                                                       {"vocab.json", "{}"},
                                                       {"merges.txt", "m"},
                                                       {"generation_config.json", "{}"}};

TEST(Prefetch, ParakeetRetriesTheQuantisedEncoderThenTakesFullPrecision) {
  FakeHub hub(kParakeetFull);  // no int8 encoder and no .data file
  RecordingLoaders rec;
  Sleeps sleeps;
  vistrel::testing::ScopedLogCapture logs({.target_prefix = "ambrisk"});
  ensure_pretrained("parakeet-tdt-0.6b-v3", {.sleep = sleeps.sleeper(), .loaders = rec.loaders()});

  EXPECT_EQ(hub.asked_for("encoder-model.int8.onnx"), 3u);
  EXPECT_EQ(hub.asked_for("encoder-model.onnx"), 1u);
  EXPECT_EQ(hub.asked_for("decoder_joint-model.int8.onnx"), 1u);
  EXPECT_EQ(hub.asked_for("decoder_joint-model.onnx"), 0u);
  EXPECT_EQ(hub.asked_for("encoder-model.onnx.data"), 1u);  // asked once, its absence ignored
  EXPECT_EQ(sleeps.asked, (std::vector<std::chrono::milliseconds>{1s, 2s}));
  const auto retries = logs->find(log::Level::warn, "parakeet: download encoder-model.int8.onnx failed (attempt ");
  ASSERT_EQ(retries.size(), 2u) << logs->dump();
  EXPECT_TRUE(retries[0].message.starts_with("parakeet: download encoder-model.int8.onnx failed (attempt 1/3): "));
  EXPECT_TRUE(retries[0].message.ends_with(", retrying in 1s")) << retries[0].message;
  EXPECT_TRUE(retries[1].message.ends_with(", retrying in 2s")) << retries[1].message;
  EXPECT_EQ(retries[0].target, "ambrisk::parakeet");
  const std::string repo = parakeet_repository("parakeet-tdt-0.6b-v3");
  EXPECT_TRUE(logs->has(log::Level::info, "downloading parakeet-tdt-0.6b-v3 from " + repo)) << logs->dump();
  EXPECT_TRUE(logs->has(log::Level::info, "ambrisk: pretrained model ready: parakeet-tdt-0.6b-v3")) << logs->dump();

  const auto calls = rec.taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].family, "parakeet");
  EXPECT_EQ(calls[0].name, "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(calls[0].dir, hub.home() / "hub" / ("models--" + parakeet_publisher() + "--parakeet-tdt-0.6b-v3-onnx") /
                              "revisions" / "main");
  EXPECT_TRUE(fs::is_regular_file(calls[0].dir / "encoder-model.onnx"));
  EXPECT_TRUE(fs::is_regular_file(calls[0].dir / "vocab.txt"));
}

TEST(Prefetch, ParakeetFailuresEndWithTheFilesText) {
  struct Case {
    std::map<std::string, std::string> files;
    std::string message_start;
    std::size_t sleeps;
  };
  const Case cases[] = {
      {{{"vocab.txt", "v"}}, "download failed: encoder: ", 4},
      {{{"encoder-model.int8.onnx", "e"}, {"vocab.txt", "v"}}, "download failed: decoder_joint-model.onnx: ", 4},
      {{{"encoder-model.int8.onnx", "e"}, {"decoder_joint-model.onnx", "j"}}, "download failed: vocab.txt: ", 4},
  };
  for (const auto& c : cases) {
    FakeHub hub(c.files);
    RecordingLoaders rec;
    Sleeps sleeps;
    vistrel::testing::ScopedLogCapture logs({.target_prefix = "ambrisk::model"});
    ensure_pretrained("parakeet-tdt-0.6b-v2", {.sleep = sleeps.sleeper(), .loaders = rec.loaders()});
    const auto failed =
        logs->find(log::Level::warn, "ambrisk: pretrained download/load failed for parakeet-tdt-0.6b-v2: ");
    ASSERT_EQ(failed.size(), 1u) << logs->dump();
    EXPECT_TRUE(failed[0].message.starts_with("ambrisk: pretrained download/load failed for parakeet-tdt-0.6b-v2: " +
                                              c.message_start))
        << failed[0].message;
    EXPECT_EQ(sleeps.asked.size(), c.sleeps) << c.message_start;
    EXPECT_TRUE(rec.taken().empty());
    EXPECT_FALSE(logs->contains("ready"));
  }
}

TEST(Prefetch, QwenFilesGetOneAttemptEach) {
  auto files = kQwenFiles;
  files.erase("model.safetensors");
  FakeHub hub(files);
  RecordingLoaders rec;
  Sleeps sleeps;
  vistrel::testing::ScopedLogCapture logs({.target_prefix = "ambrisk"});
  ensure_pretrained("qwen3-asr-velmora", {.sleep = sleeps.sleeper(), .loaders = rec.loaders()});
  EXPECT_EQ(hub.asked_for("model.safetensors"), 1u);
  EXPECT_EQ(hub.asked_for("vocab.json"), 0u);  // the prefetch ended at the failed file
  EXPECT_TRUE(sleeps.asked.empty());
  EXPECT_TRUE(rec.taken().empty());
  EXPECT_EQ(logs->messages("ambrisk::qwen3_asr_velmora"),
            (std::vector<std::string>{"downloading config.json", "downloading model.safetensors"}));
  const auto failed = logs->find(log::Level::warn,
                                 "ambrisk: pretrained download/load failed for qwen3-asr-velmora: "
                                 "download failed: model.safetensors: ");
  EXPECT_EQ(failed.size(), 1u) << logs->dump();
  for (const auto& p : hub.asked()) EXPECT_TRUE(p.starts_with("/Qwen/Qwen3-ASR-0.6B/resolve/main/")) << p;
}

TEST(Prefetch, QwenLoadsTheCachedFolderAndACompleteCacheNeedsNoNetwork) {
  RecordingLoaders rec;
  vistrel::testing::ScopedLogCapture logs({.target_prefix = "ambrisk::model"});
  fs::path home;
  {
    FakeHub hub(kQwenFiles);
    home = hub.home();
    ensure_pretrained("qwen3-asr-0.6b-velmora", {.loaders = rec.loaders()});
    EXPECT_EQ(hub.asked_for("config.json"), 1u);  // the second ask is a cache hit
    EXPECT_EQ(hub.asked_for("generation_config.json"), 1u);
    ASSERT_EQ(rec.taken().size(), 1u);
    EXPECT_EQ(rec.taken()[0].dir, hub.home() / "hub" / "models--Qwen--Qwen3-ASR-0.6B" / "revisions" / "main");
    EXPECT_EQ(rec.taken()[0].name, "qwen3-asr-0.6b-velmora");
    EXPECT_TRUE(logs->has(log::Level::info, "ambrisk: pretrained model ready: qwen3-asr-0.6b-velmora"));

    // The same cache, a hub that is gone: every file comes from the disk.
    vistrel::testing::ScopedEnv gone("HF_ENDPOINT", "http://127.0.0.1:9");
    logs->clear();
    ensure_pretrained("qwen3-asr-velmora", {.loaders = rec.loaders()});
    EXPECT_TRUE(logs->has(log::Level::info, "ambrisk: pretrained model ready: qwen3-asr-velmora")) << logs->dump();
    EXPECT_EQ(rec.taken().size(), 2u);
  }
}

TEST(Prefetch, UnknownNamesAndLoadFailuresAreLoggedNotRaised) {
  FakeHub hub(kParakeetFull);
  RecordingLoaders rec;
  Sleeps sleeps;
  vistrel::testing::ScopedLogCapture logs({.target_prefix = "ambrisk::model"});
  for (const char* name : {"whisper-tiny", "parakeet-tdt-1b", "qwen3-asr-1.7b-velmora", "qwen"}) {
    ensure_pretrained(name, {.sleep = sleeps.sleeper(), .loaders = rec.loaders()});
  }
  EXPECT_TRUE(hub.asked().empty());
  const auto lines = logs->messages("ambrisk::model");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "ambrisk: pretrained download/load failed for whisper-tiny: model not found: unknown model 'whisper-tiny'. "
            "available: parakeet-tdt-0.6b-v2, parakeet-tdt-0.6b-v3, qwen3-asr-0.6b, whisper-*");
  EXPECT_EQ(lines[1], "ambrisk: pretrained download/load failed for parakeet-tdt-1b: model not found: parakeet-tdt-1b");
  EXPECT_EQ(lines[2],
            "ambrisk: pretrained download/load failed for qwen3-asr-1.7b-velmora: model not found: unknown velmora "
            "qwen-asr model: qwen3-asr-1.7b-velmora");
  EXPECT_TRUE(
      lines[3].starts_with("ambrisk: pretrained download/load failed for qwen: model not found: unknown model"));

  logs->clear();
  *rec.fail = other_error("vocab id: 2000000");
  ensure_pretrained("parakeet-tdt-0.6b-v3", {.sleep = sleeps.sleeper(), .loaders = rec.loaders()});
  EXPECT_EQ(logs->messages("ambrisk::model"),
            (std::vector<std::string>{
                "ambrisk: pretrained download/load failed for parakeet-tdt-0.6b-v3: vocab id: 2000000"}));
}

TEST(Prefetch, OneAtATimePerName) {
  FakeHub hub(kParakeetFull);
  RecordingLoaders rec;
  Sleeps sleeps;
  vistrel::testing::ScopedLogCapture logs({.target_prefix = "ambrisk::model"});
  hub.hold();
  std::thread first(
      [&] { ensure_pretrained("parakeet-tdt-0.6b-v3", {.sleep = sleeps.sleeper(), .loaders = rec.loaders()}); });
  while (hub.asked().empty()) std::this_thread::sleep_for(1ms);
  // The first is stuck in its first request; a second of the same name returns without asking.
  ensure_pretrained("parakeet-tdt-0.6b-v3", {.loaders = rec.loaders()});
  EXPECT_TRUE(logs->has(log::Level::debug, "ambrisk: a prefetch of parakeet-tdt-0.6b-v3 is already running"))
      << logs->dump();
  EXPECT_EQ(hub.asked().size(), 1u);
  hub.release();
  first.join();
  EXPECT_EQ(rec.taken().size(), 1u);
  // Once it has ended, the name can be prefetched again (now from the cache).
  ensure_pretrained("parakeet-tdt-0.6b-v3", {.sleep = sleeps.sleeper(), .loaders = rec.loaders()});
  EXPECT_EQ(rec.taken().size(), 2u);
  EXPECT_EQ(logs->count("ambrisk: pretrained model ready: parakeet-tdt-0.6b-v3"), 2u);
}

TEST(Prefetch, TheTwoQwenNamesShareOneFlight) {
  FakeHub hub(kQwenFiles);
  RecordingLoaders rec;
  vistrel::testing::ScopedLogCapture logs({.target_prefix = "ambrisk::model"});
  hub.hold();
  std::thread first([&] { ensure_pretrained("qwen3-asr-0.6b-velmora", {.loaders = rec.loaders()}); });
  while (hub.asked().empty()) std::this_thread::sleep_for(1ms);
  ensure_pretrained("qwen3-asr-velmora", {.loaders = rec.loaders()});
  EXPECT_TRUE(logs->has(log::Level::debug, "ambrisk: a prefetch of qwen3-asr-velmora is already running"))
      << logs->dump();
  hub.release();
  first.join();
  EXPECT_EQ(hub.asked_for("model.safetensors"), 1u);
  EXPECT_EQ(rec.taken().size(), 1u);
}

TEST(Prefetch, TheSpawnedThreadLogsItsOutcome) {
  FakeHub hub({});
  vistrel::testing::ScopedLogCapture logs({.target_prefix = "ambrisk::model"});
  spawn_pretrained_download("qwen3-asr-0.6b-velmora");  // returns at once; the thread reports
  const std::string failed =
      "ambrisk: pretrained download/load failed for qwen3-asr-0.6b-velmora: download failed: "
      "config.json: ";
  for (int i = 0; i < 2000 && !logs->contains(failed); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(logs->count(failed), 1u) << logs->dump();
  EXPECT_EQ(hub.asked().size(), 1u);
}

}  // namespace
}  // namespace vistrel::ambrisk
