#include "vistrel/redact/startup.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/download/testing/loopback_server.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/redact/models/model_files.hpp"
#include "vistrel/redact/pipeline.hpp"
#include "vistrel/redact/testing/fake_enclave.hpp"
#include "vistrel/testing/eventually.hpp"
#include "vistrel/testing/scoped_env.hpp"

namespace vistrel::redact {
namespace {

namespace fs = std::filesystem;
using vistrel::testing::ScopedEnv;

struct Fixture {
  db::test::TempDir dir{"redact-startup"};  // HOME inside: the model folders are its own
  // No model base, no manifest override, no enclave: nothing may be fetched.
  ScopedEnv base{"VISTREL_MODEL_BASE_URL", std::nullopt};
  ScopedEnv manifest{"VISTREL_MODEL_MANIFEST", std::nullopt};
  db::test::TestRuntime rt;
  std::shared_ptr<db::DatabaseManager> database = db::test::open_db(rt, dir.file("db.sqlite"));
  std::shared_ptr<vistrel::testing::LogCapture> logs = vistrel::testing::LogCapture::install();
  std::map<std::string, std::string, std::less<>> env_values;

  RedactionStartupOptions options(bool text, bool image) {
    RedactionStartupOptions o;
    o.text = text;
    o.image = image;
    o.labels = {"secret"};
    o.db = database;
    o.env = core::map_env_reader(env_values);
    return o;
  }
  std::shared_ptr<PiiRedactor> chosen(const RedactionStartupOptions& o) { return rt.run(choose_text_model_step(o)); }
};

std::vector<std::string> messages_of(const vistrel::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.lines())
    if (l.target == "vistrel_engine::record") out.push_back(l.message);
  return out;
}

TEST(RedactionStartup, BothOffLogTheTwoSkipLinesAndFetchNothing) {
  Fixture f;
  auto workers = f.rt.run(start_redaction_workers(f.options(false, false)));
  const auto lines = messages_of(*f.logs);
  ASSERT_EQ(lines.size(), 2u) << f.logs->dump();
  EXPECT_TRUE(lines[0].starts_with("text-PII worker skipped at startup — async_pii_redaction=false."));
  EXPECT_TRUE(lines[1].starts_with("image-PII worker skipped at startup"));
  EXPECT_FALSE(workers->text_control);
  EXPECT_FALSE(workers->image_control);
  EXPECT_TRUE(workers->participants().empty());
  EXPECT_FALSE(fs::exists(fs::path(f.dir.path()) / ".vistrel" / "models" / "v45_phase5_pruned"));
}

TEST(RedactionStartup, OfflineAndUnpinnedRunsPatternOnlyAndRedacts) {
  Fixture f;
  auto seed = db::test::open_raw(f.dir.file("db.sqlite"), false);
  db::test::exec(seed,
                 "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '/a/1.mp4', '2024-05-01T10:00:00Z');"
                 "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device) "
                 "VALUES (1, 0, '2024-05-01T10:00:00Z', 'key AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q', 'mic')");
  auto workers = f.rt.run(start_redaction_workers(f.options(true, false)));
  ASSERT_TRUE(workers->text_control);
  EXPECT_EQ(workers->participants().size(), 1u);
  auto raw = db::test::open_raw(f.dir.file("db.sqlite"), false);
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text = db::test::scalar<std::string>(raw, "SELECT transcription FROM audio_transcriptions");
    if (text == "key [SECRET]") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(text, "key [SECRET]");
  EXPECT_TRUE(f.logs->contains("starting async PII reconciliation worker (destructive overwrite of source columns)"));
  EXPECT_TRUE(f.logs->contains("text-PII AI step disabled — both v45 ONNX and pellusk unavailable ("));
  EXPECT_TRUE(f.logs->contains("no pinned digest for")) << f.logs->dump();
  EXPECT_TRUE(f.logs->contains("starting redaction reconciliation worker redactor=pipeline+regex version=2000"))
      << f.logs->dump();
  EXPECT_TRUE(f.rt.run(workers->shutdown(std::chrono::seconds(5))));
  EXPECT_FALSE(fs::exists(fs::path(f.dir.path()) / ".vistrel" / "models" / "v45_phase5_pruned" / "tokenizer.json"));
}

TEST(RedactionStartup, TinfoilVariablesChooseTheEnclaveLast) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string backend;
    std::string name;
  };
  const std::vector<Case> cases = {
      {{}, "local", "pipeline+regex"},
      {{{"TINFOIL_BASE_URL", ""}}, "local", "pipeline+tinfoil"},  // set, even empty
      {{{"TINFOIL_API_KEY", "k"}}, "local", "pipeline+tinfoil"},
      {{{"VISTREL_PRIVACY_FILTER_ENCLAVE", "enclave.test"}}, "tinfoil", "pipeline+tinfoil"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.env_values = c.env;
    auto o = f.options(true, false);
    o.backend = c.backend;
    auto step = f.chosen(o);
    EXPECT_EQ(redaction_pipeline_name(step.get()), c.name) << f.logs->dump();
  }
}

// Both local steps unavailable and only TINFOIL_BASE_URL set (empty): the worker's model step is
// the enclave, and texts go to it.
TEST(RedactionStartup, OnlyTheTinfoilVariableRunsTheWorkerOnTheEnclave) {
  redact::testing::FakeEnclave fake;
  ASSERT_TRUE(fake.ok());
  Fixture f;
  f.env_values = {{"TINFOIL_BASE_URL", ""},
                  {"VISTREL_PRIVACY_FILTER_ENCLAVE", fake.host()},
                  {"VISTREL_PRIVACY_FILTER_CA_FILE", fake.ca()},
                  {"VISTREL_PRIVACY_FILTER_PIN", fake.pin()}};
  auto seed = db::test::open_raw(f.dir.file("db.sqlite"), false);
  db::test::exec(seed,
                 "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '/a/1.mp4', '2024-05-01T10:00:00Z');"
                 "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device) "
                 "VALUES (1, 0, '2024-05-01T10:00:00Z', 'we met at noon to talk over the plan', 'mic')");
  auto workers = f.rt.run(start_redaction_workers(f.options(true, false)));
  EXPECT_TRUE(vistrel::testing::eventually([&] {
    return db::test::scalar<std::int64_t>(seed, "SELECT coalesce(max(redacted_at), 0) FROM audio_transcriptions") > 0;
  })) << f.logs->dump();
  EXPECT_TRUE(f.logs->contains("text-PII AI step: tinfoil enclave (local adapters unavailable: pellusk="));
  EXPECT_TRUE(f.logs->contains("starting redaction reconciliation worker redactor=pipeline+tinfoil")) << f.logs->dump();
  EXPECT_GE(fake.stats()["filter"].get<int>(), 1);
  EXPECT_TRUE(f.rt.run(workers->shutdown(std::chrono::seconds(5))));
}

std::string sha256_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  return models::sha256_hex(bytes);
}

TEST(RedactionStartup, PinnedOnnxFolderIsTheModelStep) {
  const char* fixtures = std::getenv("VISTREL_REDACT_FIXTURES");
  if (!fixtures || !fs::exists(fs::path(fixtures) / "onnx_redactor" / "model.onnx"))
    GTEST_SKIP() << "model-redactor fixtures not made";
  Fixture f;
  const fs::path src = fs::path(fixtures) / "onnx_redactor";
  const fs::path dst = models::onnx_text_model_dir();
  fs::create_directories(dst);
  fs::copy_file(src / "model.onnx", dst / "model_quantized.onnx");
  fs::copy_file(src / "tokenizer.json", dst / "tokenizer.json");
  fs::copy_file(src / "config.json", dst / "config.json");
  std::ofstream(dst / "remap.json") << R"({"remap": {}, "unk_new": 1})";
  nlohmann::json pins = nlohmann::json::object();
  for (const auto& row : models::kOnnxTextModelFiles) pins[std::string(row.path)] = sha256_of(dst / row.file_name);
  const auto manifest_path = f.dir.file("manifest.json");
  std::ofstream(manifest_path) << pins.dump();
  ScopedEnv pinned("VISTREL_MODEL_MANIFEST", manifest_path);
  auto step = f.chosen(f.options(true, false));
  ASSERT_TRUE(step) << f.logs->dump();
  RedactionPipeline p(step, default_pipeline_config());
  EXPECT_EQ(p.name(), "pipeline+ai");
  EXPECT_EQ(p.version(), 2005u);
  EXPECT_TRUE(f.logs->contains("text-PII AI step: local v45_phase3 ONNX"));

  // One changed byte: no longer the pinned file, and nothing to fetch it from.
  { std::ofstream(dst / "config.json", std::ios::app) << " "; }
  f.logs->clear();
  auto none = f.chosen(f.options(true, false));
  EXPECT_FALSE(none) << f.logs->dump();
}

// The image branch runs beside the start-up: a slow first download holds neither the start-up
// nor the vault, and a stop ends the download and starts no worker after the database closed.
TEST(RedactionStartup, TheImageBranchIsDetachedAndItsDownloadEndsWithTheStop) {
  const char* fixtures = std::getenv("VISTREL_RFDETR_FIXTURES");
  if (!fixtures || !fs::exists(fs::path(fixtures) / "standin.onnx")) GTEST_SKIP() << "RF-DETR stand-ins not made";
  const fs::path standin = fs::path(fixtures) / "standin.onnx";
  std::ifstream in(standin, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  std::atomic<bool> release{false};
  // The reply waits for the test, or 10 s when something that waits for it holds the test.
  core::download::testing::LoopbackServer hub([&](const std::string&) {
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!release && std::chrono::steady_clock::now() < cap)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return core::download::testing::LoopbackServer::reply(200, "OK", body);
  });
  Fixture f;
  struct Release {  // a failed assertion must not leave the hub holding its reply
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } guard{release};
  const auto manifest_path = f.dir.file("manifest.json");
  std::ofstream(manifest_path) << nlohmann::json{
      {std::string(models::kRfDetrModelFile.path),
       sha256_of(standin)}}.dump();
  ScopedEnv pinned("VISTREL_MODEL_MANIFEST", manifest_path);
  ScopedEnv base("VISTREL_MODEL_BASE_URL", hub.url(""));

  auto workers = f.rt.run(start_redaction_workers(f.options(false, true)));
  ASSERT_TRUE(workers->image_control);
  const auto model = models::rfdetr_default_config().model_path;
  EXPECT_FALSE(fs::exists(model)) << "the start-up waited for the download";
  EXPECT_FALSE(workers->image_control->finished());
  ASSERT_EQ(workers->participants().size(), 1u);
  f.rt.run(workers->image_control->pause());  // a vault lock while the model downloads
  workers->image_control->resume();
  EXPECT_TRUE(f.rt.run(workers->shutdown(std::chrono::seconds(3)))) << "the download held the shutdown";
  EXPECT_TRUE(f.logs->contains("image-PII worker not started: the engine is stopping")) << f.logs->dump();
  EXPECT_FALSE(f.logs->contains("starting async image-PII reconciliation worker"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(model.parent_path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{}) << "the ended download left a file behind";
}

// Without a model the branch warns, and its control counts as ended: the shutdown waits for nothing.
TEST(RedactionStartup, AnImageBranchWithoutAModelLeavesNothingToWaitFor) {
  Fixture f;
  auto workers = f.rt.run(start_redaction_workers(f.options(true, true)));
  ASSERT_TRUE(workers->image_control);
  EXPECT_EQ(workers->participants().size(), 2u);
  EXPECT_TRUE(vistrel::testing::eventually([&] { return workers->image_control->finished(); }));
  EXPECT_TRUE(
      f.logs->contains("image-PII redaction enabled but couldn't load model; skipping: redactor unavailable: "
                       "no pinned digest for rfdetr_v12.onnx"))
      << f.logs->dump();
  EXPECT_TRUE(f.rt.run(workers->shutdown(std::chrono::seconds(5))));
  EXPECT_TRUE(workers->text_control->finished());
}

}  // namespace
}  // namespace vistrel::redact
