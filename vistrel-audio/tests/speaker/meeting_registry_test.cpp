#include "vistrel/audio/audio_manager/meeting_registry.hpp"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/events/events_manager.hpp"
#include "vistrel/events/meeting_event.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/eventually.hpp"
#include "vistrel/testing/log_capture.hpp"

#include "audio_db.hpp"
#include "embeddings.hpp"
#include "speaker_rows.hpp"

namespace vistrel::audio::audio_manager {
namespace {

using db::test::AudioDb;
using db::test::insert_speaker;
using db::test::random_embedding;
using events::Json;
using testing::eventually;

struct RegistryState {
  std::size_t size = 0;
  std::size_t limit = 0;
  speaker::SpeakerId next_id = 0;
};

RegistryState state_of(const speaker::EmbeddingManagerHandle& r) {
  const std::lock_guard lock(r->mutex);
  return {r->manager.size(), r->manager.speaker_limit(), r->manager.next_speaker_id()};
}

Json started(std::vector<std::string> attendees, bool with_list = true) {
  Json j = {{"meeting_id", 4},
            {"app", "zoom"},
            {"title", "Sync"},
            {"detection_source", "app"},
            {"timestamp", "2024-01-15T10:00:00Z"},
            {"calendar_title", "Weekly sync"}};
  if (with_list) j["calendar_attendees"] = attendees;
  return j;
}

Json ended() { return {{"meeting_id", 4}, {"app", "zoom"}, {"timestamp", "2024-01-15T11:00:00Z"}}; }

// A database of stored speakers, a registry, a bus of its own and the listener running on them.
struct Listening {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  AudioDb d{clock};
  std::shared_ptr<db::DatabaseManager> db{std::shared_ptr<db::DatabaseManager>{}, &d.db()};
  speaker::EmbeddingManagerHandle registry = speaker::make_embedding_manager(100);
  std::shared_ptr<testing::LogCapture> logs = testing::LogCapture::install();
  std::unique_ptr<events::EventManager> bus;
  runtime::JoinHandle<void> task;

  explicit Listening(int stored) {
    for (int i = 0; i < stored; ++i)
      insert_speaker(d.raw(),
                     {std::string("s") + std::to_string(i), random_embedding(static_cast<std::uint32_t>(i + 1))});
    bus = std::make_unique<events::EventManager>(d.rt().rt().handle());
  }
  ~Listening() {
    task.abort();
    log::install(nullptr);
  }
  void start(MeetingSubscribe subscribe = {}) {
    if (subscribe) {
      task = runtime::spawn(d.rt().rt().handle(), "listener",
                            calendar_diarization_listener(registry, db, std::move(subscribe)));
    } else {
      task = runtime::spawn(d.rt().rt().handle(), "listener", calendar_diarization_listener(registry, db, bus.get()));
    }
    ASSERT_TRUE(eventually([&] { return logs->contains("listening for meeting events"); }));
  }
  void send(const char* name, const Json& data) { ASSERT_TRUE(bus->send(name, data)); }
  std::size_t count(std::string_view text) { return logs->count(text); }
};

TEST(MeetingRegistry, SeedsStoredSpeakersNewestFirst) {
  AudioDb d;
  const auto registry = speaker::make_embedding_manager(speaker::kNoSpeakerLimit);
  auto logs = testing::LogCapture::install();
  EXPECT_EQ(d.run(seed_embedding_manager(d.db(), registry)), 0U);
  EXPECT_TRUE(logs->contains("no speakers with centroids found in DB to seed"));
  EXPECT_EQ(state_of(registry).size, 0U);

  std::vector<std::int64_t> ids;
  for (int i = 0; i < 600; ++i) {
    std::optional<std::string> name;
    if (i % 2 == 0) name = "p" + std::to_string(i);
    ids.push_back(insert_speaker(d.raw(), {name, random_embedding(static_cast<std::uint32_t>(i + 1))}));
  }
  const auto wrong_size = insert_speaker(d.raw(), {std::string("odd"), std::vector<float>(511, 0.1F)});
  (void)insert_speaker(d.raw(), {std::string("ghost"), random_embedding(9999), 1});
  EXPECT_EQ(d.run(seed_embedding_manager(d.db(), registry)), 499U);  // 500 read, the odd blob skipped
  const auto st = state_of(registry);
  EXPECT_EQ(st.size, 499U);
  EXPECT_TRUE(logs->contains("seeded 499 speakers (named + unnamed) from DB into embedding manager"));
  EXPECT_FALSE(logs->contains("'odd'"));
  EXPECT_FALSE(logs->contains("'ghost'"));
  (void)wrong_size;
  // Registry speaker 1 is the newest stored speaker; unnamed ones are logged by id.
  {
    const std::lock_guard lock(registry->mutex);
    const auto first = registry->manager.centroid(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, random_embedding(600));
  }
  EXPECT_TRUE(logs->contains(fmt::format("seeded speaker 'speaker_{}' into embedding manager", ids[599])));
  EXPECT_TRUE(logs->contains(fmt::format("seeded speaker 'p598' into embedding manager")));
  EXPECT_FALSE(logs->contains(fmt::format("'p{}'", 98)));  // the oldest hundred stay out
  log::install(nullptr);
}

TEST(MeetingRegistry, MeetingWithAttendeesReseedsAndCaps) {
  Listening l(5);
  {
    const std::lock_guard lock(l.registry->mutex);
    for (int i = 0; i < 3; ++i) (void)l.registry->manager.add(random_embedding(500 + static_cast<std::uint32_t>(i)));
  }
  l.start();
  l.send("meeting_started", started({"a@x.org", "b@x.org", "c@x.org"}));
  ASSERT_TRUE(eventually([&] { return state_of(l.registry).limit == 5 + 4; }));
  EXPECT_EQ(l.count("meeting started with 3 attendees, constraining to 4 speakers"), 1U);
  const auto st = state_of(l.registry);
  EXPECT_EQ(st.size, 5U);  // exactly the stored speakers, ids from 1
  EXPECT_EQ(st.next_id, 6U);

  // Meeting end: no limit, and the registry holds the stored speakers once.
  l.send("meeting_ended", ended());
  ASSERT_TRUE(eventually([&] { return state_of(l.registry).limit == speaker::kNoSpeakerLimit; }));
  ASSERT_TRUE(eventually([&] { return l.count("seeded 5 speakers") == 2; }));
  EXPECT_EQ(state_of(l.registry).size, 5U);
  EXPECT_EQ(state_of(l.registry).next_id, 6U);
}

TEST(MeetingRegistry, StartsWithoutAListAndUndecodableEventsChangeNothing) {
  Listening l(2);
  {
    const std::lock_guard lock(l.registry->mutex);
    (void)l.registry->manager.add(random_embedding(77));
  }
  l.start();
  l.send("meeting_started", started({}, false));
  l.send("meeting_started", started({"only@x.org"}));
  l.send("meeting_started", Json{{"meeting_id", 1}, {"app", "zoom"}, {"title", "t"}, {"detection_source", "app"}});
  l.send("meeting_started", Json{{"app", "zoom"}, {"timestamp", "yesterday"}, {"calendar_attendees", {"a", "b"}}});
  l.send("meeting_ended", Json{{"meeting_id", 1}});
  // A marker event that does act, so the ones before it are known to be handled.
  l.send("meeting_started", Json::array({"zoom", "2024-01-15 10:00:00+01:00", nullptr, {"a", "b"}}));
  ASSERT_TRUE(eventually([&] { return state_of(l.registry).limit == 2 + 3; }));
  EXPECT_EQ(l.count("meeting started with"), 1U);
  EXPECT_EQ(l.count("meeting ended"), 0U);
}

TEST(MeetingRegistry, TwentyMeetingsLeaveTheSizeUnchanged) {
  Listening l(7);
  ASSERT_EQ(l.d.run(seed_embedding_manager(l.d.db(), l.registry)), 7U);
  l.start();
  // Each end after its start has acted: the two kinds reach the listener through forwarders of
  // their own, so back to back they may arrive in either order.
  for (std::size_t i = 1; i <= 20; ++i) {
    l.send("meeting_started", started({"a", "b"}));
    ASSERT_TRUE(eventually([&] { return l.count("seeded 7 speakers") == 2 * i; }));
    l.send("meeting_ended", ended());
    ASSERT_TRUE(eventually([&] { return l.count("seeded 7 speakers") == 2 * i + 1; }));
  }
  ASSERT_TRUE(eventually([&] { return l.count("meeting ended, resetting speaker constraints") == 20; }));
  ASSERT_TRUE(eventually([&] { return l.count("seeded 7 speakers") == 1 + 40; }));
  const auto st = state_of(l.registry);
  EXPECT_EQ(st.size, 7U);
  EXPECT_EQ(st.limit, speaker::kNoSpeakerLimit);
}

TEST(MeetingRegistry, ResubscribesAfterTheBusEndsAStreamWithoutSpinning) {
  Listening l(1);
  auto first_bus = std::make_unique<events::EventManager>(l.d.rt().rt().handle());
  std::atomic<int> calls{0};
  events::EventManager* second = l.bus.get();
  events::EventManager* first = first_bus.get();
  l.start([&](const std::string& name) {
    const int n = calls++;
    return (n < 2 ? first : second)->subscribe<events::MeetingEventData>(name);
  });
  EXPECT_EQ(calls.load(), 2);
  first_bus.reset();  // both streams end
  ASSERT_TRUE(eventually([&] { return l.count("subscription ended, resubscribing") == 2; }));
  // With the clock standing still, nothing more happens: the ended streams are not polled.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(l.count("subscription ended, resubscribing"), 2U);
  l.clock->advance(std::chrono::milliseconds(900));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 2);  // not before the second is over
  ASSERT_TRUE(eventually([&] {
    l.clock->advance(std::chrono::milliseconds(100));
    return calls.load() == 4;
  }));
  // The renewed subscriptions work.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  l.send("meeting_started", started({"a", "b", "c", "d"}));
  ASSERT_TRUE(eventually([&] { return state_of(l.registry).limit == 1 + 5; }));
}

}  // namespace
}  // namespace vistrel::audio::audio_manager
