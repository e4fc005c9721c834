#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "vistrel/redact/pellusk_adapter.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::redact {
namespace {

using namespace std::chrono_literals;

// A model that marks "secret".
class FakeModel final : public PelluskModelHandle {
 public:
  std::expected<std::vector<RedactionOutput>, std::string> redact_texts(const std::vector<std::string>& texts,
                                                                        std::size_t max_tokens) override {
    last_max_tokens = max_tokens;
    std::vector<RedactionOutput> out;
    for (const auto& t : texts) {
      RedactionOutput o{t, t, {}};
      if (auto at = t.find("secret"); at != std::string::npos)
        o.spans.push_back({span_text_or_empty(t, at, at + 6), std::nullopt, at, at + 6, RedactionCategory::Secret});
      out.push_back(std::move(o));
    }
    return out;
  }
  std::size_t last_max_tokens = 0;
};

struct Loader {
  std::atomic<int> calls{0};
  std::atomic<bool> broken{false};
  std::shared_future<void> gate;  // when set, loads wait for it
  PelluskLoader fn() {
    return [this](const std::filesystem::path&) -> std::expected<std::shared_ptr<PelluskModelHandle>, std::string> {
      ++calls;
      if (gate.valid()) gate.wait();
      if (broken) return std::unexpected(std::string("config.json: missing field `num_labels`"));
      return std::make_shared<FakeModel>();
    };
  }
};

struct Fixture {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<runtime::Runtime> rt = [this] {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.blocking_threads = 4;
    o.clock = clock;
    return std::move(*runtime::Runtime::create(o));
  }();
  testing::TempDir dir{"pellusk-adapter"};
  Loader loader;
  std::shared_ptr<testing::LogCapture> logs = testing::LogCapture::install();

  std::shared_ptr<PelluskAdapter> adapter(bool unloader = false) {
    PelluskAdapterOptions o;
    o.loader = loader.fn();
    o.start_unloader = unloader;
    o.runtime = rt->handle();
    auto made = PelluskAdapter::create(dir.path(), std::move(o));
    EXPECT_TRUE(made.has_value());
    return *made;
  }
  std::expected<std::vector<RedactionOutput>, RedactError> batch(PelluskAdapter& a, std::vector<std::string> texts) {
    return *rt->block_on(a.redact_batch(std::move(texts)));
  }
  std::size_t lazy_loads() const { return logs->count("loading Pellusk model (lazy)"); }
};

TEST(PelluskLifecycle, MissingCheckpointIsUnavailable) {
  auto made = PelluskAdapter::create("/nonexistent/pellusk-v6");
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(std::holds_alternative<RedactError::Unavailable>(made.error().kind));
  EXPECT_EQ(made.error().to_string(), "redactor unavailable: Pellusk checkpoint not found at /nonexistent/pellusk-v6");
}

TEST(PelluskLifecycle, LoadsOnceUnloadsWhenIdleAndLoadsAgain) {
  Fixture f;
  auto a = f.adapter();
  EXPECT_EQ(a->name(), "pellusk");
  EXPECT_EQ(a->version(), 6u);
  EXPECT_FALSE(a->loaded());
  ASSERT_TRUE(f.batch(*a, {}).has_value());  // an empty batch still loads
  EXPECT_TRUE(a->loaded());
  auto out = f.batch(*a, {"my secret word", "plain"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(f.loader.calls, 1);
  EXPECT_EQ(f.lazy_loads(), 1u);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].input, "my secret word");
  ASSERT_EQ((*out)[0].spans.size(), 1u);
  EXPECT_EQ((*out)[0].spans[0].text, "secret");
  EXPECT_FALSE((*out)[0].spans[0].subtype.has_value());
  EXPECT_EQ((*out)[1].input, "plain");

  f.clock->advance(59s);
  EXPECT_FALSE(*f.rt->block_on(a->unload_if_idle()));
  f.clock->advance(1s);
  EXPECT_TRUE(*f.rt->block_on(a->unload_if_idle()));
  EXPECT_FALSE(a->loaded());
  EXPECT_EQ(f.logs->count("Pellusk model idle past threshold — unloading to free ~2.8 GB idle_for_secs=60"), 1u)
      << f.logs->dump();
  ASSERT_TRUE(f.batch(*a, {"again"}).has_value());
  EXPECT_EQ(f.loader.calls, 2);
  EXPECT_EQ(f.lazy_loads(), 2u);
}

TEST(PelluskLifecycle, TheUnloaderTicksEveryThirtySeconds) {
  Fixture f;
  auto a = f.adapter(true);
  ASSERT_TRUE(f.batch(*a, {"x"}).has_value());
  // Ticks at 30 s and 60 s: idle 60 s at the second.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(f.clock->wait_for_timers(1));
    f.clock->advance(30s);
  }
  for (int i = 0; i < 100 && a->loaded(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(a->loaded());
}

TEST(PelluskLifecycle, ABatchDuringALoadWaitsForIt) {
  Fixture f;
  std::promise<void> open;
  f.loader.gate = open.get_future().share();
  auto a = f.adapter();
  auto first = runtime::spawn(f.rt->handle(), "b1", a->redact_batch({"one"}));
  auto second = runtime::spawn(f.rt->handle(), "b2", a->redact_batch({"two"}));
  for (int i = 0; i < 100 && f.loader.calls == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  open.set_value();
  auto r1 = f.rt->block_on(first.join());
  auto r2 = f.rt->block_on(second.join());
  ASSERT_TRUE(r1 && *r1 && r2 && *r2);
  EXPECT_TRUE(r1->value().has_value());
  EXPECT_TRUE(r2->value().has_value());
  EXPECT_EQ(f.loader.calls, 1);
}

TEST(PelluskLifecycle, ABrokenCheckpointBacksOffTenMinutes) {
  Fixture f;
  f.loader.broken = true;
  auto a = f.adapter();
  for (auto step : {0s, 60s, 539s}) {
    f.clock->advance(step);
    auto r = f.batch(*a, {"text"});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<RedactError::Unavailable>(r.error().kind));
    EXPECT_EQ(r.error().to_string(),
              "redactor unavailable: pellusk::Redactor::from_dir: config.json: missing field `num_labels`");
  }
  EXPECT_EQ(f.loader.calls, 1);  // not re-read within the ten minutes
  f.clock->advance(1s);
  f.loader.broken = false;
  ASSERT_TRUE(f.batch(*a, {"text"}).has_value());
  EXPECT_EQ(f.loader.calls, 2);
}

TEST(PelluskLifecycle, SpanTextOnlyForWholeCharacters) {
  const std::string text = "h\xC3\xA9llo";  // é is bytes 1..3
  struct Case {
    std::uint64_t start, end;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{0, 3, "h\xC3\xA9"},
                                         {1, 3, "\xC3\xA9"},
                                         {2, 4, ""},
                                         {0, 2, ""},
                                         {5, 3, ""},
                                         {3, 3, ""},
                                         {4, 7, ""},
                                         {0, 6, text}})
    EXPECT_EQ(span_text_or_empty(text, c.start, c.end), c.want) << c.start << ".." << c.end;
}

}  // namespace
}  // namespace vistrel::redact
