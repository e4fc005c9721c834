#pragma once
// The audio manager's speaker registry tied to the stored speakers and to meetings: seeded from
// the database at start, and during a meeting with a calendar attendee list reseeded and capped
// at what the meeting can hold.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/speaker/embedding_manager.hpp"
#include "vistrel/runtime/clock.hpp"

// The bus stays out of this header (the audio library links it privately).
namespace vistrel::db {
class DatabaseManager;
}
namespace vistrel::events {
class EventManager;
struct MeetingEventData;
template <class T>
class EventSubscription;
}  // namespace vistrel::events

namespace vistrel::audio::audio_manager {

// Stored speakers seeded at most (newest first).
inline constexpr std::size_t kSeedSpeakerLimit = 500;
// Wait before a subscription the bus ended is taken again.
inline constexpr runtime::Duration kResubscribeDelay = std::chrono::seconds(1);

// Adds the stored speakers with a centroid (hallucinations left out, at most 500) to the
// registry as new registry speakers. Never fails outward: a query error is logged and leaves
// the registry as it was. Returns how many were seeded.
boost::asio::awaitable<std::size_t> seed_embedding_manager(const db::DatabaseManager& db,
                                                           const speaker::EmbeddingManagerHandle& registry);

// The meeting listener, a task body that runs until cancelled. A meeting start with n >= 2
// calendar attendees empties the registry, reseeds it and caps it at the seeded count + n + 1;
// a meeting end lifts the cap, empties and reseeds it (so the registry does not grow by the
// stored speakers per meeting). `bus` is the process-wide bus unless a test gives its own.
boost::asio::awaitable<void> calendar_diarization_listener(speaker::EmbeddingManagerHandle registry,
                                                           std::shared_ptr<db::DatabaseManager> db,
                                                           events::EventManager* bus = nullptr);

// The same over a subscription source of its own (tests end and renew subscriptions with it).
using MeetingSubscription = events::EventSubscription<events::MeetingEventData>;
using MeetingSubscribe = std::function<MeetingSubscription(const std::string& event_name)>;
boost::asio::awaitable<void> calendar_diarization_listener(speaker::EmbeddingManagerHandle registry,
                                                           std::shared_ptr<db::DatabaseManager> db,
                                                           MeetingSubscribe subscribe);

}  // namespace vistrel::audio::audio_manager
