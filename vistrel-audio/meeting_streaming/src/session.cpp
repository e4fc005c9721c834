#include "vistrel/audio/meeting_streaming/session.hpp"

#include <boost/asio/this_coro.hpp>

#include "vistrel/core/http_client.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::audio::meeting_streaming {

namespace asio = boost::asio;
namespace log = vistrel::log;
using P = core::MeetingStreamingProvider;

asio::awaitable<UtcTime> wall_now() {
  auto ex = co_await asio::this_coro::executor;
  co_return std::chrono::time_point_cast<std::chrono::nanoseconds>(runtime::clock_for(ex).system_now());
}

namespace {

// The engine's code, or none while the slot is empty; the lock is held only for the copy.
asio::awaitable<std::optional<AudioTranscriptionEngine>> slot_engine_code(const EngineSlot& slot) {
  std::shared_ptr<TranscriptionEngine> engine;
  if (slot) {
    auto guard = co_await slot->read();
    engine = *guard;
  }
  if (!engine) co_return std::nullopt;
  co_return transcription_engine_code(*engine);
}

}  // namespace

asio::awaitable<ResolvedProvider> resolve_live_provider(const core::MeetingStreamingConfig& config,
                                                        const EngineSlot& engine_slot, const core::EnvReader& env) {
  ResolvedProvider out;
  out.config = config;
  if (config.provider == P::SelectedEngine) {
    const auto code = co_await slot_engine_code(engine_slot);
    if (code && *code == AudioTranscriptionEngine::Deepgram) {
      auto cloud = config.with_provider(P::VistrelCloud, env);
      if (cloud.is_available()) {
        log::info(kLogTarget,
                  "meeting streaming: selected-engine resolved to vistrel-cloud live because the selected "
                  "transcription engine is vistrel cloud");
        out.config = std::move(cloud);
      } else {
        auto direct = config.with_provider(P::DeepgramLive, env);
        if (direct.is_available()) {
          log::info(kLogTarget,
                    "meeting streaming: selected-engine resolved to direct Deepgram live because the selected "
                    "transcription engine is Deepgram");
          out.config = std::move(direct);
        }
      }
    }
  }
  switch (out.config.provider) {
    case P::VistrelCloud:
      if (!out.config.is_available()) out.message = std::string(kCloudLoginMessage);
      break;
    case P::DeepgramLive:
      if (!out.config.is_available()) out.message = std::string(kDeepgramKeyMessage);
      break;
    case P::SelectedEngine: {
      const auto code = co_await slot_engine_code(engine_slot);
      if (!code) {
        out.message = std::string(kEngineLoadingMessage);
      } else if (*code == AudioTranscriptionEngine::Disabled) {
        out.message = std::string(kEngineDisabledMessage);
      }
      break;
    }
    case P::Disabled:
      break;
  }
  out.live = !out.message && out.config.provider != P::Disabled;
  co_return out;
}

asio::awaitable<void> end_meeting_session(LiveMeetingSession session) {
  log::info(kLogTarget, "meeting streaming: session ended (meeting_id={}, frames={}, samples={})", session.meeting_id,
            session.audio_frames_seen, session.audio_samples_seen);
  const UtcTime ended_at = co_await wall_now();
  publish_session_ended(session.meeting_id, session.provider, ended_at, session.audio_frames_seen,
                        session.audio_samples_seen);
  // Dropping the session closes every frame queue: the device streams finish.
}

asio::awaitable<void> start_meeting_session(const core::MeetingStreamingConfig& config, const LiveAudioTap& tap,
                                            SessionSlot& slot, const EngineSlot& engine_slot,
                                            const core::EnvReader& env, std::int64_t meeting_id,
                                            std::optional<std::string> app, std::optional<std::string> title) {
  if (slot) {
    LiveMeetingSession old = std::move(*slot);
    slot.reset();
    co_await end_meeting_session(std::move(old));
  }
  ResolvedProvider resolved = co_await resolve_live_provider(config, engine_slot, env);
  const std::string label(core::meeting_streaming_provider_label(resolved.config.provider));

  if (tap.session_active) tap.session_active->store(resolved.live);
  if (tap.transcript_flowing) tap.transcript_flowing->store(false);

  const auto now = co_await runtime::now();
  LiveMeetingSession s;
  s.provider = label;
  s.config = resolved.config;
  s.started_at = now;
  s.last_audio_at = now;
  s.meeting_id = meeting_id;
  s.live = resolved.live;
  slot.emplace(std::move(s));

  log::info(kLogTarget, "meeting streaming: session started (meeting_id={}, provider={}, live={})", meeting_id, label,
            resolved.live);
  if (resolved.live && !resolved.config.url.empty() &&
      (resolved.config.provider == P::VistrelCloud || resolved.config.provider == P::DeepgramLive)) {
    // Scheme, host and port only: a URL may carry credentials in its query.
    if (auto url = core::parse_url(resolved.config.url))
      log::info(kLogTarget, "meeting streaming: live endpoint host {} (meeting_id={})", url->host, meeting_id);
  }
  const UtcTime at = co_await wall_now();
  if (resolved.message) {
    MeetingStreamingError e;
    e.meeting_id = meeting_id;
    e.provider = label;
    e.model = resolved.config.model;
    e.message = *resolved.message;
    e.occurred_at = at;
    publish_error(e);
  }
  publish_status(true, meeting_id, label, resolved.live, resolved.message);

  Json started = Json::object();
  started["app"] = app ? Json(*app) : Json(nullptr);
  started["live_transcription_enabled"] = resolved.live;
  started["meeting_id"] = meeting_id;
  started["model"] = resolved.config.model ? Json(*resolved.config.model) : Json(nullptr);
  started["provider"] = label;
  started["started_at"] = event_time_text(at);
  started["title"] = title ? Json(*title) : Json(nullptr);
  (void)events::send_event(kSessionStartedEvent, started);
}

}  // namespace vistrel::audio::meeting_streaming
