// The event bus: fan-out, exact-name filtering, typed payloads, lag, the name registry and its
// clean-up pass.
#include "vistrel/events/events_manager.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/notify.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace ev = vistrel::events;
namespace vr = vistrel::runtime;
using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace {

struct MeetingStarted {
  int meeting_id = 0;
  std::string app;
};
void from_json(const ev::Json& j, MeetingStarted& m) {
  j.at("meeting_id").get_to(m.meeting_id);
  j.at("app").get_to(m.app);
}

struct Other {
  std::string kind;
};
void from_json(const ev::Json& j, Other& o) { j.at("kind").get_to(o.kind); }

// A payload whose serialisation fails, and counts how often it was attempted.
struct Unserialisable {
  int* attempts;
};
void to_json(ev::Json&, const Unserialisable& u) {
  ++*u.attempts;
  throw std::runtime_error("no JSON form");
}

struct Env {
  std::shared_ptr<vr::VirtualClock> clock = std::make_shared<vr::VirtualClock>();
  std::unique_ptr<vr::Runtime> rt;
  std::unique_ptr<ev::EventManager> bus;
  Env() {
    auto r = vr::Runtime::create({.worker_threads = 2, .blocking_threads = 1, .clock = clock});
    EXPECT_THAT(r, IsOk());
    rt = std::move(*r);
    bus = std::make_unique<ev::EventManager>(rt->handle());
  }
  ~Env() { bus.reset(); }
};

template <class T>
std::vector<std::string> drain_names(ev::EventSubscription<T>& sub) {
  std::vector<std::string> out;
  while (auto e = sub.try_next()) out.push_back(e->name);
  return out;
}

ev::Json payload(int id) { return ev::Json{{"meeting_id", id}, {"app", "zoom"}}; }

}  // namespace

TEST(EventBus, PublishWithoutReceiversIsDroppedUnserialised) {
  Env env;
  int attempts = 0;
  EXPECT_TRUE(env.bus->send("anything", Unserialisable{&attempts}));
  EXPECT_EQ(attempts, 0);
  auto sub = env.bus->subscribe("meeting_started");
  // The earlier event is not delivered to a later subscriber; later ones are.
  ASSERT_TRUE(env.bus->send("meeting_started", payload(2)));
  EXPECT_EQ(drain_names(sub), std::vector<std::string>{"meeting_started"});
  // With a receiver, a serialisation failure is reported and nothing is sent.
  auto bad = env.bus->send("meeting_started", Unserialisable{&attempts});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ev::EventErrorKind::serialize);
  EXPECT_EQ(bad.error().context, "meeting_started");
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(sub.try_next());
}

TEST(EventBus, FanOutAndExactNameMatching) {
  Env env;
  auto a = env.bus->subscribe("meeting_started");
  auto b = env.bus->subscribe("meeting_started");  // same name: each gets every event once
  auto all = env.bus->subscribe_all();
  auto prefix = env.bus->subscribe("meeting");
  auto pipe = env.bus->subscribe("pipe_completed:daily");
  for (const char* name : {"meeting_started", "meeting_started_x", "Meeting_Started", "pipe_completed:daily",
                           "pipe_completed:daily-summary", "meeting_started"}) {
    ASSERT_TRUE(env.bus->send(name, payload(1)));
  }
  const std::vector<std::string> two{"meeting_started", "meeting_started"};
  EXPECT_EQ(drain_names(a), two);
  EXPECT_EQ(drain_names(b), two);
  EXPECT_EQ(drain_names(all).size(), 6u);
  EXPECT_TRUE(drain_names(prefix).empty());
  EXPECT_EQ(drain_names(pipe), std::vector<std::string>{"pipe_completed:daily"});
}

TEST(EventBus, TypedSubscribersSkipPayloadsThatDoNotDecode) {
  Env env;
  auto typed = env.bus->subscribe<MeetingStarted>("meeting_started");
  auto raw = env.bus->subscribe("meeting_started");
  ASSERT_TRUE(env.bus->send("meeting_started", payload(1)));
  ASSERT_TRUE(env.bus->send("meeting_started", ev::Json{{"meeting_id", "not a number"}}));
  ASSERT_TRUE(env.bus->send("meeting_started", payload(3)));
  auto first = typed.try_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data.meeting_id, 1);
  EXPECT_EQ(first->data.app, "zoom");
  auto second = typed.try_next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data.meeting_id, 3);
  EXPECT_FALSE(typed.try_next());
  EXPECT_EQ(drain_names(raw).size(), 3u);  // the untyped subscriber saw the malformed one too
}

TEST(EventBus, AwaitingSubscriberIsWokenByPublish) {
  Env env;
  auto sub = env.bus->subscribe<MeetingStarted>("meeting_started");
  auto h = env.rt->spawn("subscriber", [](ev::EventSubscription<MeetingStarted> sub) -> awaitable<int> {
    auto e = co_await sub.next();
    co_return e ? e->data.meeting_id : -1;
  }(std::move(sub)));
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(env.bus->send("meeting_ended", ev::Json{{"meeting_id", 9}}));
  ASSERT_TRUE(env.bus->send("meeting_started", payload(42)));
  auto r = env.rt->block_on(h.join());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 42);
}

TEST(EventBus, SlowSubscriberResumesWithOldestHeldEvent) {
  Env env;
  auto sub = env.bus->subscribe("tick");
  const int total = static_cast<int>(ev::kEventChannelCapacity) + 10;
  for (int i = 0; i < total; ++i) ASSERT_TRUE(env.bus->send("tick", i));
  auto first = sub.try_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data.get<int>(), 10);  // events 0..9 were overwritten and skipped silently
  int count = 1;
  while (sub.try_next()) ++count;
  EXPECT_EQ(count, static_cast<int>(ev::kEventChannelCapacity));
}

TEST(EventBus, SecondPayloadTypeReplacesRegistryEntryBothKeepWorking) {
  Env env;
  auto typed = env.bus->subscribe<MeetingStarted>("calendar_events");
  EXPECT_EQ(env.bus->registered_type("calendar_events"), std::type_index(typeid(MeetingStarted)));
  auto other = env.bus->subscribe<Other>("calendar_events");
  EXPECT_EQ(env.bus->registered_type("calendar_events"), std::type_index(typeid(Other)));
  EXPECT_EQ(env.bus->registered_count(), 1u);
  ASSERT_TRUE(env.bus->send("calendar_events", ev::Json{{"meeting_id", 5}, {"app", "meet"}, {"kind", "ics"}}));
  ASSERT_TRUE(typed.try_next());
  auto o = other.try_next();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->data.kind, "ics");
}

TEST(EventBus, CleanupPassDropsNamesIdleSixHundredSeconds) {
  Env env;
  auto idle = env.bus->subscribe("meeting_ended");
  auto busy = env.bus->subscribe("power_profile_changed");
  ASSERT_EQ(env.bus->registered_count(), 2u);
  // The clean-up task also runs its passes as time advances; the manual passes make the outcome
  // certain at each step. `busy`'s name is used again (subscribing always refreshes it; a poll
  // would give up while the task's pass holds the lock), `idle` is left alone.
  env.clock->advance(599s);
  { auto renew = env.bus->subscribe("power_profile_changed"); }
  EXPECT_EQ(env.bus->cleanup_pass(), 0u);
  EXPECT_TRUE(env.bus->is_registered("meeting_ended"));
  env.clock->advance(1s);  // exactly 600 s idle: it goes
  env.bus->cleanup_pass();
  EXPECT_FALSE(env.bus->is_registered("meeting_ended"));
  EXPECT_TRUE(env.bus->is_registered("power_profile_changed"));
  // The live subscription keeps receiving; subscribing again registers the name again.
  ASSERT_TRUE(env.bus->send("meeting_ended", ev::Json{{"meeting_id", 1}}));
  EXPECT_TRUE(idle.try_next());
  auto again = env.bus->subscribe("meeting_ended");
  EXPECT_TRUE(env.bus->is_registered("meeting_ended"));
}

TEST(EventBus, CleanupTaskRunsEverySixtySeconds) {
  Env env;
  { auto sub = env.bus->subscribe("workflow_event"); }  // dropped: its drop refreshed the entry, then nobody uses it
  ASSERT_TRUE(env.bus->is_registered("workflow_event"));
  ASSERT_TRUE(env.clock->wait_for_timers(1));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(env.clock->wait_for_timers(1));
    env.clock->advance(60s);
  }
  // The pass at 600 s removes it; the task runs on a worker, so give it a moment.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !env.bus->is_registered("workflow_event");
    if (!gone) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(env.bus->cleanup_running());
}

TEST(EventBus, EventJsonForm) {
  ev::Event e("pipe_completed:daily", ev::Json{{"success", true}});
  ev::Json j = e;
  EXPECT_EQ(j.dump(), R"({"name":"pipe_completed:daily","data":{"success":true}})");
  auto back = j.get<ev::Event>();
  EXPECT_EQ(back.name, e.name);
  EXPECT_EQ(back.data, e.data);
}

TEST(Flags, UnlockSignalCarriesOnePermitToTheNextWaiter) {
  Env env;
  ASSERT_FALSE(ev::SCREEN_UNLOCK_NOTIFY.has_permit());
  ev::SCREEN_UNLOCK_NOTIFY.notify_one();
  ev::SCREEN_UNLOCK_NOTIFY.notify_one();  // raised twice before a wait: counts as one
  auto r = env.rt->block_on([]() -> awaitable<std::pair<bool, bool>> {
    bool first = co_await ev::SCREEN_UNLOCK_NOTIFY.notified_for(1s);
    bool second = co_await ev::SCREEN_UNLOCK_NOTIFY.notified_until(vr::Instant::min());
    co_return std::pair{first, second};
  }());
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->first);
  EXPECT_FALSE(r->second);
  EXPECT_FALSE(ev::SCREEN_IS_LOCKED.load());
}
