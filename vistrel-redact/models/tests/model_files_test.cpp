// The model files against a fake hub on loopback and a test manifest that pins them: first
// downloads, intact files left alone, damaged ones fetched again, foreign bodies refused, nothing
// requested or used without a pin or a base URL, stalls cut off, digests streamed.
#include "vistrel/redact/models/model_files.hpp"

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "vistrel/core/download/testing/loopback_server.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::redact::models {
namespace {

namespace fs = std::filesystem;
using core::download::testing::LoopbackServer;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Serves "/<manifest path>" from a table; everything else is 404. Counts the requests.
class FakeHub {
 public:
  explicit FakeHub(std::map<std::string, std::string> files, std::chrono::milliseconds delay = {})
      : files_(std::move(files)), server_([this, delay](const std::string& head) {
          if (delay.count()) std::this_thread::sleep_for(delay);
          const auto sp = head.find(' ');
          const auto path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
          std::lock_guard held(mu_);
          paths_.push_back(path);
          auto it = files_.find(path.substr(1));
          if (it == files_.end()) return LoopbackServer::reply(404, "Not Found", "no such file");
          return LoopbackServer::reply(200, "OK", it->second);
        }) {}
  std::string base() const { return server_.url(""); }
  std::vector<std::string> paths() const {
    std::lock_guard held(mu_);
    return paths_;
  }

 private:
  std::map<std::string, std::string> files_;
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
  LoopbackServer server_;
};

const std::map<std::string, std::string> kOnnxBodies = {
    {std::string(kOnnxTextModelFiles[0].path), "quantised model"},
    {std::string(kOnnxTextModelFiles[1].path), R"({"model":{}})"},
    {std::string(kOnnxTextModelFiles[2].path), R"({"id2label":{"0":"O"}})"},
    {std::string(kOnnxTextModelFiles[3].path), R"({"remap":{},"unk_new":0})"},
};

ModelSource pinned_source(const FakeHub* hub, const std::map<std::string, std::string>& bodies) {
  ModelSource s;
  if (hub) s.base_url = hub->base();
  for (const auto& [path, body] : bodies) s.pins[path] = sha256_hex(body);
  s.stall_timeout = std::chrono::seconds(1);
  return s;
}

std::expected<void, RedactError> run(boost::asio::awaitable<std::expected<void, RedactError>> aw) {
  auto rt = runtime::Runtime::create();
  if (!rt) throw std::runtime_error(rt.error().to_string());
  auto r = (*rt)->block_on(std::move(aw));
  if (!r) throw std::runtime_error(r.error().to_string());
  return *r;
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ModelFiles, FirstRunDownloadsEverySetFileLaterRunsOnlyCheckThem) {
  testing::TempDir dir;
  FakeHub hub(kOnnxBodies);
  const auto folder = dir.path() / "models" / "v45_phase5_pruned";
  auto first = run(ensure_onnx_text_model(folder, pinned_source(&hub, kOnnxBodies)));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(hub.paths().size(), 4u);
  for (const auto& entry : kOnnxTextModelFiles) {
    EXPECT_EQ(slurp(folder / entry.file_name), kOnnxBodies.at(std::string(entry.path))) << entry.file_name;
  }
  EXPECT_EQ(listing(folder),
            (std::vector<std::string>{"config.json", "model_quantized.onnx", "remap.json", "tokenizer.json"}));
  auto again = run(ensure_onnx_text_model(folder, pinned_source(&hub, kOnnxBodies)));
  ASSERT_TRUE(again);
  EXPECT_EQ(hub.paths().size(), 4u) << "intact files are not fetched again";
}

TEST(ModelFiles, AChangedByteIsReportedAndFetchedAgain) {
  testing::TempDir dir;
  FakeHub hub(kOnnxBodies);
  const auto folder = dir.path() / "v45";
  ASSERT_TRUE(run(ensure_onnx_text_model(folder, pinned_source(&hub, kOnnxBodies))));
  auto bytes = slurp(folder / "model_quantized.onnx");
  bytes[3] ^= 1;
  write(folder / "model_quantized.onnx", bytes);
  testing::ScopedLogCapture logs;
  ASSERT_TRUE(run(ensure_onnx_text_model(folder, pinned_source(&hub, kOnnxBodies))));
  EXPECT_EQ(logs->count("v45 phase 3 model_quantized.onnx sha256 mismatch, re-downloading"), 1u) << logs->dump();
  EXPECT_EQ(hub.paths().size(), 5u);
  EXPECT_EQ(hub.paths().back(), "/" + std::string(kOnnxTextModelFiles[0].path));
  EXPECT_EQ(slurp(folder / "model_quantized.onnx"), "quantised model");
}

// A body that is not the pinned file never reaches the target's name, and no partial file stays.
TEST(ModelFiles, AForeignBodyLeavesNothingBehind) {
  testing::TempDir dir;
  const std::string path(kRfDetrModelFile.path);
  FakeHub hub({{path, "a different model"}});
  auto source = pinned_source(&hub, {{path, "the published model"}});
  const auto target = dir.path() / "models" / "rfdetr_v12.onnx";
  auto r = run(ensure_rfdetr_model(target, source));
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<RedactError::Runtime>(r.error().kind));
  EXPECT_NE(r.error().to_string().find("checksum mismatch"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(listing(target.parent_path()), std::vector<std::string>{});

  // The damaged file on disk stays until a matching body replaces it.
  write(target, "torn");
  ASSERT_FALSE(run(ensure_rfdetr_model(target, source)));
  EXPECT_EQ(slurp(target), "torn");
  EXPECT_EQ(listing(target.parent_path()), std::vector<std::string>{"rfdetr_v12.onnx"});
}

// Without a pin nothing is requested, created or accepted, even a file already on disk; without
// a base URL a missing file is not requested.
TEST(ModelFiles, NothingIsFetchedOrUsedWithoutAPinOrABase) {
  testing::TempDir dir;
  FakeHub hub(kOnnxBodies);
  ModelSource unpinned;
  unpinned.base_url = hub.base();
  struct Case {
    std::string_view what;
    std::function<boost::asio::awaitable<std::expected<void, RedactError>>(fs::path, ModelSource)> ensure;
    std::string first_file;
  } cases[] = {
      {"onnx", ensure_onnx_text_model, "model_quantized.onnx"},
      {"pellusk", ensure_pellusk_checkpoint, "config.json"},
      {"rfdetr", [](fs::path p, ModelSource s) { return ensure_rfdetr_model(p / "rfdetr_v12.onnx", s); },
       "rfdetr_v12.onnx"},
  };
  for (const auto& c : cases) {
    const auto folder = dir.path() / std::string(c.what);
    auto r = run(c.ensure(folder, unpinned));
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(std::holds_alternative<RedactError::Unavailable>(r.error().kind)) << c.what;
    EXPECT_EQ(r.error().to_string(), "redactor unavailable: no pinned digest for " + c.first_file +
                                         "; not loading it (set it in the model manifest)");
    EXPECT_FALSE(fs::exists(folder)) << c.what;
  }
  // An unpinned file on disk is not vouched for either.
  fs::create_directories(dir.path() / "ondisk");
  write(dir.path() / "ondisk" / "rfdetr_v12.onnx", "x");
  EXPECT_FALSE(run(ensure_rfdetr_model(dir.path() / "ondisk" / "rfdetr_v12.onnx", unpinned)));
  EXPECT_EQ(hub.paths().size(), 0u);

  auto no_base = pinned_source(nullptr, kOnnxBodies);
  auto r = run(ensure_onnx_text_model(dir.path() / "nobase", no_base));
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<RedactError::Unavailable>(r.error().kind));
  EXPECT_NE(r.error().to_string().find("VISTREL_MODEL_BASE_URL"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(hub.paths().size(), 0u);
}

TEST(ModelFiles, AStalledTransferFails) {
  testing::TempDir dir;
  const std::string path(kRfDetrModelFile.path);
  FakeHub hub({{path, "model"}}, std::chrono::milliseconds(3000));
  auto source = pinned_source(&hub, {{path, "model"}});
  auto r = run(ensure_rfdetr_model(dir.path() / "rfdetr_v12.onnx", source));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("GET " + hub.base() + "/" + path), std::string::npos) << r.error().to_string();
  EXPECT_FALSE(fs::exists(dir.path() / "rfdetr_v12.onnx"));
}

// A stop ends a transfer that is still waiting for its body, and nothing is left under the target.
TEST(ModelFiles, AStopEndsATransferUnderWay) {
  testing::TempDir dir;
  const std::string path(kRfDetrModelFile.path);
  FakeHub hub({{path, "model"}}, std::chrono::milliseconds(3000));
  auto source = pinned_source(&hub, {{path, "model"}});
  source.stall_timeout = std::chrono::seconds(30);
  std::atomic<bool> stop{false};
  source.stopped = [&stop] { return stop.load(); };
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  auto r = run(ensure_rfdetr_model(dir.path() / "rfdetr_v12.onnx", source));
  stopper.join();
  ASSERT_FALSE(r) << "the transfer ran to its end";
  EXPECT_NE(r.error().to_string().find("stopped: the engine is stopping"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});
}

TEST(ModelFiles, SourceFromTheEnvironment) {
  testing::TempDir dir;
  write(dir.file("pins.json"), R"({")" + std::string(kRfDetrModelFile.path) + R"(": ")" + sha256_hex("x") + R"("})");
  write(dir.file("upper.json"), R"({"a": "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"})");
  write(dir.file("broken.json"), "{");
  {
    testing::ScopedEnv base("VISTREL_MODEL_BASE_URL", "http://127.0.0.1:9/models//");
    testing::ScopedEnv manifest("VISTREL_MODEL_MANIFEST", dir.file("pins.json"));
    auto s = ModelSource::from_env();
    EXPECT_EQ(s.base_url, "http://127.0.0.1:9/models");
    EXPECT_EQ(s.pinned(kRfDetrModelFile), sha256_hex("x"));
    EXPECT_EQ(s.pinned(kPelluskCheckpointFiles[0]), std::nullopt);
    EXPECT_FALSE(s.override_error);
  }
  for (const char* bad : {"upper.json", "broken.json", "missing.json"}) {
    testing::ScopedEnv base("VISTREL_MODEL_BASE_URL", std::nullopt);
    testing::ScopedEnv manifest("VISTREL_MODEL_MANIFEST", dir.file(bad));
    auto s = ModelSource::from_env();
    EXPECT_EQ(s.base_url, std::nullopt);
    EXPECT_TRUE(s.pins.empty()) << bad;
    EXPECT_TRUE(s.override_error) << bad;
  }
}

TEST(ModelFiles, DigestsAndPaths) {
  EXPECT_EQ(sha256_hex(std::string_view{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  testing::TempDir dir;
  write(dir.file("empty"), "");
  EXPECT_EQ(file_sha256_matches(dir.file("empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
            true);
  EXPECT_EQ(file_sha256_matches(dir.file("empty"), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"),
            false);
  auto missing = file_sha256_matches(dir.file("none"), "00");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "redactor runtime error: read " + dir.file("none") + ": No such file or directory");
  {
    testing::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(rfdetr_default_config().model_path, fs::path("./.vistrel/models/rfdetr_v12.onnx"));
  }
  testing::ScopedEnv home("HOME", "/home/u");
  const auto config = rfdetr_default_config();
  EXPECT_EQ(config.model_path, fs::path("/home/u/.vistrel/models/rfdetr_v12.onnx"));
  EXPECT_EQ(config.input_size, 0u);
  EXPECT_EQ(config.score_threshold, 0.5f);
  EXPECT_EQ(pellusk_checkpoint_dir(), fs::path("/home/u/.vistrel/models/pellusk-v6"));
  EXPECT_EQ(onnx_text_model_dir(), fs::path("/home/u/.vistrel/models/v45_phase5_pruned"));
}

std::uint64_t peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// A model file of 1 GiB is digested in a bounded buffer, never held whole.
TEST(ModelFiles, CheckingAGibibyteFileKeepsMemorySmall) {
  testing::TempDir dir;
  const auto path = dir.file("big.bin");
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 1ll << 30), 0);
  ::close(fd);
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from the current size
  const auto before = peak_rss_kib();
  auto r = file_sha256_matches(path, "49bc20df15e412a64472421e13fe86ff1c5165e18b2afccf160d4dc19fe68a14");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r);
  const auto after = peak_rss_kib();
  EXPECT_LT(after, 64u * 1024) << "peak " << after << " KiB, " << before << " KiB before";
}

}  // namespace
}  // namespace vistrel::redact::models
