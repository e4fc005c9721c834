#include "vistrel/audio/audio_manager/meeting_registry.hpp"

#include "vistrel/db/manager.hpp"
#include "vistrel/events/events_manager.hpp"

namespace vistrel::audio::audio_manager {

boost::asio::awaitable<std::size_t> seed_embedding_manager(const db::DatabaseManager&,
                                                            const speaker::EmbeddingManagerHandle&) {
  co_return 0;
}

boost::asio::awaitable<void> calendar_diarization_listener(speaker::EmbeddingManagerHandle,
                                                           std::shared_ptr<db::DatabaseManager>,
                                                           events::EventManager*) {
  co_return;
}

}  // namespace vistrel::audio::audio_manager
