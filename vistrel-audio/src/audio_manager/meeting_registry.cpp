#include "vistrel/audio/audio_manager/meeting_registry.hpp"

#include <utility>
#include <vector>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/speaker_queries.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/events/meeting_event.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/mpsc.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::audio::audio_manager {
namespace {

namespace asio = boost::asio;
using events::MeetingEventData;

constexpr std::string_view kTarget = "vistrel_audio::audio_manager::manager";

// A meeting event as the listener handles it (a constructor, not an aggregate: it travels
// through a channel inside coroutines).
struct MeetingSignal {
  MeetingSignal(bool s, MeetingEventData d) : started(s), data(std::move(d)) {}
  bool started = false;
  MeetingEventData data;
};

// Passes one subscription's events on. A subscription the bus ends is taken again after a
// pause, so an ended stream is never polled in a loop.
asio::awaitable<void> forward_meeting_events(std::string name, MeetingSubscription sub, MeetingSubscribe subscribe,
                                             runtime::mpsc::Sender<MeetingSignal> tx, bool started) {
  for (;;) {
    auto ev = co_await sub.next();
    if (!ev) {
      log::info(kTarget, "calendar-assisted speaker diarization: subscription ended, resubscribing");
      co_await runtime::sleep_for(kResubscribeDelay);
      sub = subscribe(name);
      continue;
    }
    MeetingSignal signal(started, std::move(ev->data));
    auto sent = co_await tx.send(std::move(signal));
    if (!sent) co_return;  // the listener is gone
  }
}

// Aborts the forwarders when the listener ends (cancellation included).
struct AbortOnExit {
  std::vector<runtime::JoinHandle<void>> tasks;
  ~AbortOnExit() {
    for (auto& t : tasks) t.abort();
  }
};

asio::awaitable<void> on_meeting_started(const MeetingEventData& data, const speaker::EmbeddingManagerHandle& registry,
                                         const db::DatabaseManager& db) {
  if (!data.calendar_attendees || data.calendar_attendees->size() < 2) co_return;
  const std::size_t n = data.calendar_attendees->size();
  log::info(kTarget, "meeting started with {} attendees, constraining to {} speakers", n, n + 1);
  {
    const std::lock_guard lock(registry->mutex);
    registry->manager.reset();
  }
  const std::size_t seeded = co_await seed_embedding_manager(db, registry);
  // The seeded speakers count against the limit too: n + 1 alone, below the seeded count,
  // would give every new voice of the meeting to a stored speaker.
  const std::lock_guard lock(registry->mutex);
  registry->manager.set_speaker_limit(seeded + n + 1);
}

asio::awaitable<void> on_meeting_ended(const speaker::EmbeddingManagerHandle& registry, const db::DatabaseManager& db) {
  log::info(kTarget, "meeting ended, resetting speaker constraints");
  {
    // Cleared before reseeding: reseeding alone would add the stored speakers again per meeting.
    const std::lock_guard lock(registry->mutex);
    registry->manager.set_speaker_limit(speaker::kNoSpeakerLimit);
    registry->manager.reset();
  }
  (void)co_await seed_embedding_manager(db, registry);
}

}  // namespace

asio::awaitable<std::size_t> seed_embedding_manager(const db::DatabaseManager& db,
                                                    const speaker::EmbeddingManagerHandle& registry) {
  auto rows = co_await db::list_speakers_with_centroids(db, static_cast<std::int64_t>(kSeedSpeakerLimit));
  if (!rows) {
    log::warn(kTarget, "failed to query speakers for seeding: {}", rows.error());
    co_return 0;
  }
  std::vector<speaker::StoredSpeakerEmbedding> stored;
  stored.reserve(rows->size());
  for (auto& r : *rows) stored.push_back({r.id, std::move(r.name), std::move(r.centroid)});
  auto entries = speaker::collect_speaker_embeddings(stored);
  if (entries.empty()) {
    log::debug(kTarget, "no speakers with centroids found in DB to seed");
    co_return 0;
  }
  for (auto& entry : entries) {
    speaker::add_speaker(*registry, std::move(entry.embedding));
    log::debug(kTarget, "seeded speaker '{}' into embedding manager", entry.label);
  }
  log::info(kTarget, "seeded {} speakers (named + unnamed) from DB into embedding manager", entries.size());
  co_return entries.size();
}

asio::awaitable<void> calendar_diarization_listener(speaker::EmbeddingManagerHandle registry,
                                                    std::shared_ptr<db::DatabaseManager> db,
                                                    events::EventManager* bus) {
  events::EventManager* chosen = bus != nullptr ? bus : &events::EventManager::instance();
  MeetingSubscribe subscribe = [chosen](const std::string& name) { return chosen->subscribe<MeetingEventData>(name); };
  co_await calendar_diarization_listener(std::move(registry), std::move(db), std::move(subscribe));
}

asio::awaitable<void> calendar_diarization_listener(speaker::EmbeddingManagerHandle registry,
                                                    std::shared_ptr<db::DatabaseManager> db,
                                                    MeetingSubscribe subscribe) {
  auto started = subscribe("meeting_started");
  auto ended = subscribe("meeting_ended");
  log::info(kTarget, "calendar-assisted speaker diarization: listening for meeting events");

  auto [tx, rx] = runtime::mpsc::channel<MeetingSignal>(16);
  const auto executor = co_await asio::this_coro::executor;
  AbortOnExit forwarders;
  forwarders.tasks.push_back(
      runtime::spawn(executor, "meeting_started_listener",
                     forward_meeting_events("meeting_started", std::move(started), subscribe, tx, true)));
  forwarders.tasks.push_back(
      runtime::spawn(executor, "meeting_ended_listener",
                     forward_meeting_events("meeting_ended", std::move(ended), subscribe, tx, false)));
  { auto unused = std::move(tx); }  // the forwarders hold the only senders

  for (;;) {
    auto signal = co_await rx.recv();
    if (!signal) co_return;
    if (signal->started) {
      co_await on_meeting_started(signal->data, registry, *db);
    } else {
      co_await on_meeting_ended(registry, *db);
    }
  }
}

}  // namespace vistrel::audio::audio_manager
