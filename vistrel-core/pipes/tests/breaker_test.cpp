// The preset breakers, their file and the error classifiers.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/pipes/preset_fallback.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace {

using namespace vistrel::pipes;
using vistrel::log::Level;
using vistrel::testing::ScopedLogCapture;
using vistrel::testing::TempDir;

struct Fixture {
  TempDir dir{"breaker"};
  std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  std::filesystem::path file() const { return dir.path() / "ai_preset_fallback.json"; }
  std::shared_ptr<PresetFallbackStore> load() {
    auto c = clock;
    return PresetFallbackStore::load(file(), [c] { return c->load(); });
  }
  void write(std::string_view text) { ASSERT_FALSE(vistrel::core::write_file_atomic(file(), text)); }
  std::string read() const { return vistrel::core::read_whole_file(file()).bytes; }
};

std::string one_record(std::string_view body) {
  return "{\"version\":1,\"presets\":{\"a\":" + std::string(body) + "}}";
}

TEST(PresetBreaker, CooldownTable) {
  const std::pair<PresetFailureKind, std::vector<std::uint64_t>> table[] = {
      {PresetFailureKind::rate_limit, {60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}},
      {PresetFailureKind::credits_exhausted, {1800, 3600, 3600, 3600, 3600, 3600, 3600, 3600, 3600}},
      {PresetFailureKind::provider_error, {120, 240, 480, 960, 1920, 3600, 3600, 3600, 3600}},
      {PresetFailureKind::timeout, {30, 60, 120, 240, 480, 960, 1920, 1920, 1920}},
  };
  for (const auto& [kind, cooldowns] : table) {
    for (std::uint32_t p = 0; p < cooldowns.size(); ++p) {
      EXPECT_EQ(breaker_cooldown(kind, p), cooldowns[p]) << failure_kind_text(kind) << " after " << p;
    }
    EXPECT_EQ(breaker_cooldown(kind, UINT32_MAX), cooldowns.back());
  }
}

TEST(PresetBreaker, FailureClassification) {
  using K = std::optional<PresetFailureKind>;
  const std::tuple<const char*, const char*, K> cases[] = {
      {"HTTP 429 Too Many Requests", "", PresetFailureKind::rate_limit},
      {"", "status 429 and your quota", PresetFailureKind::rate_limit},  // group 1 wins
      {"Rate Limit reached", "", PresetFailureKind::rate_limit},
      {"usage limit", "", PresetFailureKind::rate_limit},
      {"error 402", "", PresetFailureKind::credits_exhausted},
      {"Insufficient balance", "", PresetFailureKind::credits_exhausted},
      {"SERVICE UNAVAILABLE", "", PresetFailureKind::provider_error},
      {"upstream 503", "", PresetFailureKind::provider_error},
      {"(529)", "", PresetFailureKind::provider_error},
      {"request timed out", "", PresetFailureKind::timeout},
      {"authentication failed", "", std::nullopt},
      // Status numbers inside longer numbers are no status.
      {"prompt is 14290 tokens", "", std::nullopt},
      {"id 45029 and 1502ms", "", std::nullopt},
      {"prompt is 14290 tokens", "then 429", PresetFailureKind::rate_limit},
      {"", "", std::nullopt},
  };
  for (const auto& [err, out, kind] : cases) EXPECT_EQ(classify_breaker_failure(err, out), kind) << err << out;
}

TEST(PresetBreaker, PipeErrorClassification) {
  using C = std::optional<PipeErrorClass>;
  const C rate = PipeErrorClass{"rate_limited", "rate limited by LLM provider"};
  const C auth = PipeErrorClass{"auth_failed", "authentication failed — check API key"};
  const C model = PipeErrorClass{"model_not_found", "model not available on provider"};
  const C net = PipeErrorClass{"network", "network error — check connectivity"};
  const C ctx = PipeErrorClass{"context_overflow", "prompt exceeded model context window"};
  const std::pair<const char*, C> cases[] = {
      {"Invalid API key (status 401)", auth},
      {"authentication error: model not found", auth},  // "auth" comes before the model row
      {"Model_Not_Found", model},
      {"dial tcp: connection refused", net},
      {"prompt is too long: 250000 tokens > 200000 maximum", ctx},
      {"Rate limit exceeded", rate},
      {"prompt is 14290 tokens too long for context_length_exceeded", ctx},
      {"exit 4010", std::nullopt},
      {"something else broke", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(classify_pipe_error(text), want) << text;
}

TEST(PresetBreaker, FailuresOpenAndSuccessesClose) {
  Fixture f;
  auto store = f.load();
  const std::vector<std::string> chain = {"a", "b"};
  EXPECT_EQ(store->select(chain, 0), (PresetFallbackStore::Selection{"a", 0}));

  ScopedLogCapture logs;
  store->record_failure("a", "HTTP 429", "");
  auto a = store->snapshot().presets.at("a");
  EXPECT_EQ(a.state, BreakerState::open);
  EXPECT_EQ(a.cooldown_until, 1'000'060u);
  EXPECT_TRUE(logs->has(Level::info, "circuit breaker tripped: reason=RateLimit, failure_count=1, cooldown=60s"));
  EXPECT_EQ(store->select(chain, 0), (PresetFallbackStore::Selection{"b", 1}));

  // Cooldown over: half-open, used, saved; failing again doubles.
  f.clock->store(1'000'060);
  EXPECT_EQ(store->select(chain, 0), (PresetFallbackStore::Selection{"a", 0}));
  EXPECT_EQ(parse_persisted_state(f.read())->presets.at("a").state, BreakerState::half_open);
  store->record_failure("a", "", "rate_limit");
  EXPECT_EQ(store->snapshot().presets.at("a").cooldown_until, 1'000'060u + 120);

  // An unclassified failure changes nothing, not even the file.
  const std::string before = f.read();
  f.clock->store(1'000'500);
  EXPECT_EQ(store->select(chain, 0)->preset_id, "a");  // half-open again
  store->record_failure("a", "authentication failed", "prompt is 14290 tokens");
  EXPECT_EQ(store->snapshot().presets.at("a").state, BreakerState::half_open);
  EXPECT_EQ(store->select(chain, 0)->preset_id, "a");
  EXPECT_EQ(store->select(chain, 0)->preset_id, "a");  // no limit of one probe

  // A success after two failures keeps the count and reason; five in a row reset it.
  store->record_success("a");
  a = store->snapshot().presets.at("a");
  EXPECT_EQ(a.state, BreakerState::closed);
  EXPECT_EQ(a.failure_count, 2u);
  EXPECT_EQ(a.reason, PresetFailureKind::rate_limit);
  for (int i = 0; i < 3; ++i) store->record_success("a");
  EXPECT_EQ(store->snapshot().presets.at("a").failure_count, 2u);
  store->record_success("a");
  EXPECT_EQ(store->snapshot().presets.at("a").failure_count, 0u);
  EXPECT_TRUE(logs->has(Level::debug, "circuit breaker: 5 consecutive successes, backoff reset"));
  store->record_failure("a", "429", "");
  EXPECT_EQ(store->snapshot().presets.at("a").cooldown_until, f.clock->load() + 60);
  EXPECT_NE(f.read(), before);
}

TEST(PresetBreaker, ChainPositions) {
  Fixture f;
  auto store = f.load();
  const std::vector<std::string> five = {"p1", "p2", "p3", "p4", "p5"};
  for (int i = 0; i < 4; ++i) store->record_failure(five[i], "503", "");
  // All four considered presets cooling: the start position anyway; the fifth never.
  EXPECT_EQ(store->select(five, 0), (PresetFallbackStore::Selection{"p1", 0}));
  EXPECT_EQ(store->select(five, 2), (PresetFallbackStore::Selection{"p3", 2}));
  EXPECT_EQ(store->select(five, 7), (PresetFallbackStore::Selection{"p5", 4}));
  EXPECT_FALSE(store->snapshot().presets.contains("p5") &&
               store->snapshot().presets.at("p5").state != BreakerState::closed);
  EXPECT_EQ(store->select({"x", "y"}, 3), (PresetFallbackStore::Selection{"y", 1}));
  EXPECT_EQ(store->select({}, 0), std::nullopt);
}

TEST(PresetBreaker, GoldenFile) {
  Fixture f;
  auto store = f.load();
  store->record_failure("fast", "429", "");
  f.clock->store(1'000'060);
  store->select({"fast"}, 0);
  store->record_failure("fast", "429", "");
  store->select({"spare"}, 0);
  store->save();
  EXPECT_EQ(f.read(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"presets\": {\n"
            "    \"fast\": {\n"
            "      \"state\": \"open\",\n"
            "      \"reason\": \"rate_limit\",\n"
            "      \"cooldown_until\": 1000180,\n"
            "      \"failure_count\": 2,\n"
            "      \"success_streak\": 0\n"
            "    },\n"
            "    \"spare\": {\n"
            "      \"state\": \"closed\",\n"
            "      \"reason\": null,\n"
            "      \"cooldown_until\": 0,\n"
            "      \"failure_count\": 0,\n"
            "      \"success_streak\": 0\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(serialize_persisted_state({}), "{\n  \"version\": 1,\n  \"presets\": {}\n}");
  EXPECT_EQ(*parse_persisted_state(f.read()), store->snapshot());
}

TEST(PresetBreaker, ReaderRejectsAndAccepts) {
  const std::pair<const char*, std::string> rejects[] = {
      {"empty", ""},
      {"blank", "  \n "},
      {"null", "null"},
      {"count too wide",
       one_record(R"({"state":"open","cooldown_until":1,"failure_count":4294967296,"success_streak":0})")},
      {"negative", one_record(R"({"state":"open","cooldown_until":1,"failure_count":-1,"success_streak":0})")},
      {"fraction", one_record(R"({"state":"open","cooldown_until":1.5,"failure_count":1,"success_streak":0})")},
      {"duplicate field",
       one_record(R"({"state":"open","state":"closed","cooldown_until":1,"failure_count":1,"success_streak":0})")},
      {"unknown state", one_record(R"({"state":"ajar","cooldown_until":1,"failure_count":1,"success_streak":0})")},
      {"unknown kind",
       one_record(R"({"state":"open","reason":"boom","cooldown_until":1,"failure_count":1,"success_streak":0})")},
      {"no cooldown_until", one_record(R"({"state":"open","failure_count":1,"success_streak":0})")},
      {"trailing text",
       one_record(R"({"state":"open","cooldown_until":1,"failure_count":1,"success_streak":0})") + " x"},
      {"no presets", R"({"version":1})"},
      {"duplicate preset id",
       R"({"version":1,"presets":{"a":{"state":"open","cooldown_until":1,"failure_count":1,"success_streak":0},)"
       R"("a":{"state":"closed","cooldown_until":0,"failure_count":0,"success_streak":0}}})"},
  };
  for (const auto& [name, text] : rejects) EXPECT_FALSE(parse_persisted_state(text)) << name;

  auto max = parse_persisted_state(
      one_record(R"({"state":"closed","cooldown_until":0,"failure_count":4294967295,"success_streak":0,"x":[1]})"));
  ASSERT_TRUE(max) << max.error().to_string();
  EXPECT_EQ(max->presets.at("a").failure_count, 4294967295u);
  EXPECT_EQ(max->presets.at("a").reason, std::nullopt);
  auto other_version = parse_persisted_state(R"({"presets":{},"version":7,"extra":null})");
  ASSERT_TRUE(other_version);
  EXPECT_EQ(other_version->version, 7u);
}

TEST(PresetBreaker, LoadingBrokenAndMissingFiles) {
  {
    Fixture f;
    ScopedLogCapture logs;
    f.write("   ");
    auto store = f.load();
    EXPECT_EQ(store->snapshot(), PersistedState{});
    const auto warned = logs->find(Level::warn, "corrupt preset fallback state, starting fresh: ");
    ASSERT_EQ(warned.size(), 1u) << logs->dump();
    EXPECT_NE(warned[0].message.find("line 1 column"), std::string::npos) << warned[0].message;
    EXPECT_EQ(f.read(), "   ");  // stays until the next save
    store->record_success("a");
    EXPECT_TRUE(parse_persisted_state(f.read()));
  }
  {
    Fixture f;
    ScopedLogCapture logs;
    auto store = f.load();
    EXPECT_EQ(store->snapshot(), PersistedState{});
    EXPECT_TRUE(logs->find(Level::warn, "").empty());
    EXPECT_FALSE(std::filesystem::exists(f.file()));
  }
}

TEST(PresetBreaker, StartupRecovery) {
  Fixture f;
  const std::uint64_t now = f.clock->load();
  PersistedState s;
  s.presets["recent"] = {BreakerState::open, PresetFailureKind::rate_limit, now - 3600, 3, 0};
  s.presets["edge"] = {BreakerState::open, PresetFailureKind::timeout, now - 86400, 2, 0};
  s.presets["stale"] = {BreakerState::open, PresetFailureKind::timeout, now - 86401, 2, 1};
  s.presets["future"] = {BreakerState::closed, std::nullopt, now + 90000, 0, 4};
  s.presets["cooling"] = {BreakerState::open, PresetFailureKind::rate_limit, now + 60, 1, 0};
  f.write(serialize_persisted_state(s));
  ScopedLogCapture logs;
  auto store = f.load();
  auto got = store->snapshot().presets;
  EXPECT_EQ(got.at("recent").state, BreakerState::half_open);
  EXPECT_EQ(got.at("recent").failure_count, 3u);
  EXPECT_EQ(got.at("edge").state, BreakerState::half_open);
  EXPECT_EQ(got.at("stale"), (PresetBreaker{BreakerState::closed, PresetFailureKind::timeout, now - 86401, 0, 0}));
  EXPECT_EQ(got.at("future"), (PresetBreaker{BreakerState::half_open, std::nullopt, now, 0, 4}));
  EXPECT_EQ(got.at("cooling"), s.presets.at("cooling"));
  EXPECT_TRUE(logs->has(Level::info, "startup recovery: preset 'recent' moved to half-open"));
  EXPECT_TRUE(logs->has(Level::info, "startup recovery: preset 'stale' reset to closed (stale open >24h)"));
  EXPECT_TRUE(logs->has(Level::warn, "startup: preset 'future' had cooldown >24h in future, reset"));
  EXPECT_EQ(parse_persisted_state(f.read())->presets, got);  // saved once
}

TEST(PresetBreaker, ConcurrentRecordsLeaveOneConsistentFile) {
  Fixture f;
  auto store = f.load();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "p" + std::to_string(t % 4);
      for (int i = 0; i < 50; ++i) {
        if (i % 3 == 0) {
          store->record_failure(id, "503", "");
        } else {
          store->record_success(id);
        }
        store->select({id, "spare"}, 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto on_disk = parse_persisted_state(f.read());
  ASSERT_TRUE(on_disk) << on_disk.error().to_string();
  store->save();
  EXPECT_EQ(*parse_persisted_state(f.read()), store->snapshot());
  EXPECT_EQ(on_disk->presets.size(), 5u);
}

TEST(PresetBreaker, AFailedSaveWarnsOnceAndKeepsTheState) {
  TempDir dir("breaker");
  ScopedLogCapture logs;
  auto store = PresetFallbackStore::load(dir.path() / "missing" / "ai_preset_fallback.json", [] { return 5000; });
  store->record_failure("a", "429", "");
  store->record_success("a");
  store->record_failure("a", "503", "");
  EXPECT_EQ(logs->count(Level::warn, "could not save preset fallback state"), 1u) << logs->dump();
  EXPECT_EQ(store->snapshot().presets.at("a").failure_count, 2u);
  EXPECT_EQ(store->snapshot().presets.at("a").reason, PresetFailureKind::provider_error);
}

TEST(PresetBreaker, FilePlace) {
  EXPECT_EQ(preset_fallback_path("/data/pipes"), std::filesystem::path("/data/ai_preset_fallback.json"));
  EXPECT_EQ(preset_fallback_path("pipes"), std::filesystem::path("pipes/ai_preset_fallback.json"));
}

}  // namespace
