#pragma once
// The background-transcription backlog (GET /audio/reconciliation/backlog, DELETE
// /audio/reconciliation/backlog/:audio_chunk_id) and the binding of the three transcription
// routes: POST /audio/retranscribe, POST /meetings/:id/retranscribe and POST
// /v1/audio/transcriptions. The routes read their inputs (JSON bodies, the path id, the
// multipart form) and hand them to the bodies given; a route without a body answers 501 once its
// readers have passed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/multipart.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/server/app_state.hpp"

namespace vistrel::engine::routes::retranscribe {

// The window and bounds of the backlog.
inline constexpr std::chrono::seconds kBacklogMaxAge{604'800};
inline constexpr std::chrono::seconds kBacklogMinAge{600};
inline constexpr std::int64_t kBacklogMaxAttempts = 5;
inline constexpr std::int64_t kBacklogListLimit = 100;
inline constexpr std::uint64_t kLikelyEmptyBytes = 32'768;

using RetranscribeBody = std::function<boost::asio::awaitable<server::Response>(std::shared_ptr<server::AppState>,
                                                                                api::RetranscribeRequest)>;
using MeetingRetranscribeBody =
    std::function<boost::asio::awaitable<api::HandlerResult<api::MeetingRetranscribeResponse>>(
        std::shared_ptr<server::AppState>, std::int64_t, api::MeetingRetranscribeRequest)>;
// Reads the form itself; the stream lives until the body's reply is made.
using TranscriptionsBody =
    std::function<boost::asio::awaitable<server::Response>(std::shared_ptr<server::AppState>, api::MultipartStream&)>;

struct TranscriptionBodies {
  RetranscribeBody retranscribe;
  MeetingRetranscribeBody meeting;
  TranscriptionsBody transcriptions;
};

// The engine's bodies of the three routes.
TranscriptionBodies transcription_bodies();

void add_backlog_handlers(server::HandlerRegistry& handlers);
void add_transcription_request_handlers(server::HandlerRegistry& handlers, TranscriptionBodies bodies = {});

}  // namespace vistrel::engine::routes::retranscribe
