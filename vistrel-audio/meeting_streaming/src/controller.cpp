#include "vistrel/audio/meeting_streaming/controller.hpp"

#include <cmath>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "vistrel/audio/meeting_streaming/live_stream.hpp"
#include "vistrel/audio/meeting_streaming/segments.hpp"
#include "vistrel/audio/meeting_streaming/selected_engine.hpp"
#include "vistrel/core/window_pattern.hpp"
#include "vistrel/db/live_meeting.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/mpsc.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::audio::meeting_streaming {

namespace asio = boost::asio;
namespace log = vistrel::log;
using P = core::MeetingStreamingProvider;

std::string_view device_type_text(DeviceType type) { return type == DeviceType::Input ? "input" : "output"; }

std::string stream_key(std::string_view device_name, DeviceType type) {
  std::string key;
  key.reserve(device_name.size() + 8);
  key.append(device_name).append("::").append(device_type_text(type));
  return key;
}

float frame_rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0F;
  float sum = 0.0F;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

namespace {

std::int64_t whole_secs(runtime::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

void open_stream_by_provider(StreamStart s) {
  switch (s.config.provider) {
    case P::VistrelCloud:
    case P::DeepgramLive: {
      LiveStreamInputs in(std::move(s.config), s.meeting_id, std::move(s.device_name), std::move(s.device_type),
                          std::move(s.frames));
      (void)runtime::spawn("meeting_live_stream", run_deepgram_live_stream(std::move(in)));
      break;
    }
    case P::SelectedEngine: {
      SelectedEngineInputs in(std::move(s.device_name), std::move(s.device_type), s.meeting_id, std::move(s.config),
                              std::move(s.engine_slot), std::move(s.frames));
      spawn_selected_engine_stream(std::move(in));
      break;
    }
    case P::Disabled:
      break;
  }
}

std::optional<std::string> chosen_title(const MeetingLifecycleEvent& e) {
  auto nonblank = [](const std::optional<std::string>& v) { return v && !core::trim_unicode_whitespace(*v).empty(); };
  if (nonblank(e.title)) return e.title;
  if (nonblank(e.calendar_title)) return e.calendar_title;
  return std::nullopt;
}

}  // namespace

ControllerCore::ControllerCore(ControllerArgs& args) : args_(args) {
  if (!args_.hooks.open_stream) args_.hooks.open_stream = open_stream_by_provider;
  if (!args_.hooks.env) args_.hooks.env = core::process_env_reader();
  if (!args_.hooks.reconcile)
    args_.hooks.reconcile = [](std::shared_ptr<db::DatabaseManager> db, std::int64_t id) -> asio::awaitable<void> {
      if (db) co_await db::reconcile_live_meeting_transcripts(*db, id);
    };
}

asio::awaitable<void> ControllerCore::start_session(std::int64_t meeting_id, std::optional<std::string> app,
                                                    std::optional<std::string> title) {
  co_await start_meeting_session(args_.config, args_.tap, session_, args_.engine_slot, args_.hooks.env, meeting_id,
                                 std::move(app), std::move(title));
}

asio::awaitable<void> ControllerCore::end_session() {
  if (!session_) co_return;
  LiveMeetingSession s = std::move(*session_);
  session_.reset();
  co_await end_meeting_session(std::move(s));
  args_.tap.session_active->store(false);
  args_.tap.transcript_flowing->store(false);
}

asio::awaitable<void> ControllerCore::on_started(const MeetingLifecycleEvent& e) {
  const auto id = e.resolved_id();
  if (!id) {
    log::warn(kLogTarget, "meeting streaming: ignoring meeting_started without meeting_id");
    co_return;
  }
  if (session_ && session_->meeting_id == *id) {
    log::debug(kLogTarget, "meeting streaming: duplicate start for meeting {}", *id);
    co_return;
  }
  co_await start_session(*id, e.app, chosen_title(e));
}

asio::awaitable<void> ControllerCore::on_ended(const MeetingLifecycleEvent& e) {
  const auto id = e.resolved_id();
  if (!id) {
    log::warn(kLogTarget, "meeting streaming: ignoring meeting_ended without meeting_id");
    co_return;
  }
  if (!session_) {
    log::debug(kLogTarget, "meeting streaming: end for inactive meeting {}", *id);
    args_.tap.session_active->store(false);
    args_.tap.transcript_flowing->store(false);
    co_return;
  }
  if (session_->meeting_id != *id) {
    log::debug(kLogTarget, "meeting streaming: end for meeting {} while {} is active; keeping active session", *id,
               session_->meeting_id);
    co_return;
  }
  const bool live = session_->live;
  const bool flowing = session_->transcript_flowing;
  const std::string provider = session_->provider;
  co_await end_session();
  if (flowing) co_await args_.hooks.reconcile(args_.db, *id);
  publish_status(false, std::nullopt, provider, live, std::nullopt);
}

void ControllerCore::on_transcript(std::int64_t meeting_id, const std::string& device_name,
                                   const std::string& device_type, const MeetingTranscriptFinal* final) {
  if (session_ && session_->meeting_id == meeting_id && session_->live) {
    session_->transcript_flowing = true;
    args_.tap.transcript_flowing->store(true);
    auto& b = session_->backoff[device_name + "::" + device_type];
    b.had_output = true;
    b.next = kRetryBlockFirst;
  }
  if (final && args_.config.persist_finals && args_.db)
    (void)runtime::spawn("persist_live_final", persist_live_final(args_.db, *final));
}

void ControllerCore::on_error(const MeetingStreamingError& e) {
  if (!session_ || session_->meeting_id != e.meeting_id) return;
  session_->transcript_flowing = false;
  args_.tap.transcript_flowing->store(false);
  publish_status(true, session_->meeting_id, session_->provider, session_->live, e.message);
}

void ControllerCore::on_frame(const LiveAudioChunk& frame, runtime::Instant now) {
  if (!session_) return;
  LiveMeetingSession& s = *session_;
  const std::size_t n = frame.samples ? frame.samples->size() : 0;
  ++s.audio_frames_seen;
  s.audio_samples_seen += n;
  if (n > 0) {
    const float rms = frame_rms(*frame.samples);
    const float threshold = frame.device_type == DeviceType::Output ? kOutputActiveRms : kInputActiveRms;
    if (rms > threshold) {  // NaN compares false: silent
      s.last_audio_at = now;
      s.audio_active_seen = true;
    }
  }
  if (!s.live) return;
  std::string key = stream_key(frame.device_name, frame.device_type);
  if (auto blocked = s.retry_after.find(key); blocked != s.retry_after.end()) {
    if (now < blocked->second) return;
    s.retry_after.erase(blocked);
  }
  auto it = s.streams.find(key);
  if (it == s.streams.end()) {
    if (s.config.provider == P::Disabled) return;
    auto [tx, rx] = runtime::mpsc::channel<LiveAudioChunk>(kFrameQueueCapacity);
    s.backoff[key].had_output = false;
    args_.hooks.open_stream(StreamStart(s.config, s.meeting_id, frame.device_name,
                                        std::string(device_type_text(frame.device_type)), std::move(rx),
                                        args_.engine_slot));
    it = s.streams.insert_or_assign(key, std::move(tx)).first;
  }
  auto offered = it->second.try_send(frame);
  if (offered) {
    args_.tap.transcript_flowing->store(s.transcript_flowing);
    return;
  }
  if (offered.error().kind == runtime::ErrorKind::full) {
    args_.tap.transcript_flowing->store(s.transcript_flowing);
    log::debug(kLogTarget, "meeting streaming: provider queue full; dropping live audio frame for {}", key);
    return;
  }
  // The stream has ended: block the key, longer after each stream that gave nothing.
  s.streams.erase(it);
  s.transcript_flowing = false;
  args_.tap.transcript_flowing->store(false);
  KeyBackoff& b = s.backoff[key];
  const std::chrono::seconds block = b.had_output ? kRetryBlockFirst : b.next;
  b.next = b.had_output ? kRetryBlockFirst : std::min(block * 2, kRetryBlockMax);
  s.retry_after[key] = now + block;
  log::warn(kLogTarget, "meeting streaming: provider stream closed for {}; retrying in {}s", key, block.count());
}

asio::awaitable<void> ControllerCore::on_tick(runtime::Instant now) {
  if (!session_ || !session_->live) co_return;
  LiveMeetingSession& s = *session_;
  const auto elapsed = whole_secs(now - s.started_at);
  if (elapsed >= kStallAfter.count()) {
    if (!s.audio_stall_reported && s.audio_frames_seen == 0) {
      s.audio_stall_reported = true;
      log::warn(kLogTarget, "meeting streaming: audio stall — no frames after {}s (meeting_id={})", elapsed,
                s.meeting_id);
      publish_audio_stall(s.meeting_id, s.provider, static_cast<std::uint64_t>(elapsed));
    }
    if (!s.transcript_stall_reported && s.audio_frames_seen != 0 && s.audio_active_seen && !s.transcript_flowing) {
      s.transcript_stall_reported = true;
      log::warn(kLogTarget,
                "meeting streaming: transcript stall — audio flowing but no transcript after {}s (meeting_id={}, "
                "frames={})",
                elapsed, s.meeting_id, s.audio_frames_seen);
      publish_transcript_stall(s.meeting_id, s.provider, static_cast<std::uint64_t>(elapsed), s.audio_frames_seen);
    }
  }
  const bool too_long = elapsed >= kMaxLiveDuration.count();
  const bool inactive = whole_secs(now - s.last_audio_at) >= kInactiveLimit.count();
  if (!too_long && !inactive) co_return;
  const std::int64_t id = s.meeting_id;
  const std::string provider = s.provider;
  log::warn(kLogTarget, "meeting streaming: requesting meeting auto-end ({}, meeting_id={})",
            too_long ? "2h maximum live duration reached" : "15m without live audio activity", id);
  publish_auto_end_request(id, too_long ? "live meeting maximum duration reached" : "live audio inactive");
  const bool flowing = s.transcript_flowing;
  co_await end_session();
  if (flowing) co_await args_.hooks.reconcile(args_.db, id);
  publish_status(false, id, provider, false,
                 std::string(too_long ? "meeting auto-ended after the 2 hour live limit"
                                      : "meeting auto-ended after live audio became inactive"));
}

// ---- the task ----

namespace {

struct Started {
  explicit Started(MeetingLifecycleEvent e) : event(std::move(e)) {}
  MeetingLifecycleEvent event;
};
struct Ended {
  explicit Ended(MeetingLifecycleEvent e) : event(std::move(e)) {}
  MeetingLifecycleEvent event;
};
struct Lagged {
  explicit Lagged(std::uint64_t n) : missed(n) {}
  std::uint64_t missed = 0;
};
struct Tick {
  explicit Tick(runtime::Instant t) : at(t) {}
  runtime::Instant at;
};
using Input = std::variant<Started, Ended, MeetingTranscriptDelta, MeetingTranscriptFinal, MeetingStreamingError,
                           LiveAudioChunk, Lagged, Tick>;

template <class T, class Wrap>
asio::awaitable<void> forward_events(events::EventSubscription<T> sub, runtime::mpsc::Sender<Input> tx, Wrap wrap) {
  for (;;) {
    auto ev = co_await sub.next();
    if (!ev) co_return;  // the bus is gone: this source is not polled again
    Input in = wrap(std::move(ev->data));
    if (!co_await tx.send(std::move(in))) co_return;
  }
}

asio::awaitable<void> forward_tap(runtime::broadcast::Receiver<LiveAudioChunk> rx, runtime::mpsc::Sender<Input> tx) {
  for (;;) {
    auto r = co_await rx.recv();
    Input in = Lagged(0);
    if (r) {
      in = std::move(*r);
    } else if (r.error().kind == runtime::ErrorKind::lagged) {
      in = Lagged(r.error().missed);
    } else {
      co_return;
    }
    if (!co_await tx.send(std::move(in))) co_return;
  }
}

asio::awaitable<void> forward_ticks(runtime::mpsc::Sender<Input> tx) {
  runtime::Interval ticker(kTickPeriod, runtime::Interval::MissedTick::burst);
  for (;;) {
    const runtime::Instant at = co_await ticker.tick();
    Input in = Tick(at);
    if (!co_await tx.send(std::move(in))) co_return;
  }
}

// Whatever ends the task: the forwarders stop and both flags are cleared, so a stuck
// `transcript_flowing` never keeps the audio handler from transcribing.
struct TaskGuard {
  explicit TaskGuard(LiveAudioTap t) : tap(std::move(t)) {}
  ~TaskGuard() {
    for (auto& h : forwarders) h.abort();
    if (tap.session_active) tap.session_active->store(false);
    if (tap.transcript_flowing) tap.transcript_flowing->store(false);
  }
  LiveAudioTap tap;
  std::vector<runtime::JoinHandle<void>> forwarders;
};

}  // namespace

asio::awaitable<void> meeting_streaming_controller(ControllerArgs args) {
  TaskGuard guard(args.tap);
  if (!args.config.enabled) {
    log::info(kLogTarget, "meeting streaming: coordinator disabled");
    co_return;
  }
  auto started = events::subscribe_to_event<MeetingLifecycleEvent>("meeting_started");
  auto ended = events::subscribe_to_event<MeetingLifecycleEvent>("meeting_ended");
  auto deltas = events::subscribe_to_event<MeetingTranscriptDelta>(std::string(kDeltaEvent));
  auto finals = events::subscribe_to_event<MeetingTranscriptFinal>(std::string(kFinalEvent));
  auto errors = events::subscribe_to_event<MeetingStreamingError>(std::string(kErrorEvent));

  auto [tx, rx] = runtime::mpsc::channel<Input>(32);
  const auto ex = co_await asio::this_coro::executor;
  guard.forwarders.push_back(runtime::spawn(
      ex, "live_meeting_started",
      forward_events(std::move(started), tx, [](MeetingLifecycleEvent e) { return Input(Started(std::move(e))); })));
  guard.forwarders.push_back(runtime::spawn(
      ex, "live_meeting_ended",
      forward_events(std::move(ended), tx, [](MeetingLifecycleEvent e) { return Input(Ended(std::move(e))); })));
  guard.forwarders.push_back(runtime::spawn(
      ex, "live_transcript_delta",
      forward_events(std::move(deltas), tx, [](MeetingTranscriptDelta e) { return Input(std::move(e)); })));
  guard.forwarders.push_back(runtime::spawn(
      ex, "live_transcript_final",
      forward_events(std::move(finals), tx, [](MeetingTranscriptFinal e) { return Input(std::move(e)); })));
  guard.forwarders.push_back(runtime::spawn(
      ex, "live_streaming_error",
      forward_events(std::move(errors), tx, [](MeetingStreamingError e) { return Input(std::move(e)); })));
  guard.forwarders.push_back(runtime::spawn(ex, "live_audio_tap", forward_tap(std::move(args.tap_rx), tx)));
  guard.forwarders.push_back(runtime::spawn(ex, "live_ticker", forward_ticks(tx)));
  { auto unused = std::move(tx); }

  ControllerCore core(args);
  log::info(kLogTarget, "meeting streaming: coordinator listening (provider={})",
            core::meeting_streaming_provider_label(args.config.provider));
  if (args.db) {
    auto open = co_await args.db->get_most_recent_active_meeting();
    if (!open) {
      log::warn(kLogTarget, "meeting streaming: failed to check active meeting on start: {}", open.error().to_string());
    } else if (*open) {
      const db::MeetingRecord& m = **open;
      log::info(kLogTarget,
                "meeting streaming: reattaching active meeting on coordinator start (meeting_id={}, source={})", m.id,
                m.detection_source);
      co_await core.start_session(m.id, m.meeting_app, m.title);
    }
  }

  for (;;) {
    auto next = co_await rx.recv();
    if (!next) co_return;
    Input& in = *next;
    if (auto* s = std::get_if<Started>(&in)) {
      co_await core.on_started(s->event);
    } else if (auto* e = std::get_if<Ended>(&in)) {
      co_await core.on_ended(e->event);
    } else if (auto* d = std::get_if<MeetingTranscriptDelta>(&in)) {
      core.on_transcript(d->meeting_id, d->device_name, d->device_type, nullptr);
    } else if (auto* f = std::get_if<MeetingTranscriptFinal>(&in)) {
      core.on_transcript(f->meeting_id, f->device_name, f->device_type, f);
    } else if (auto* err = std::get_if<MeetingStreamingError>(&in)) {
      core.on_error(*err);
    } else if (auto* frame = std::get_if<LiveAudioChunk>(&in)) {
      const runtime::Instant now = co_await runtime::now();
      core.on_frame(*frame, now);
    } else if (auto* lag = std::get_if<Lagged>(&in)) {
      log::debug(kLogTarget, "meeting streaming: live audio tap lagged by {} frames", lag->missed);
    } else if (std::get_if<Tick>(&in) != nullptr) {
      const runtime::Instant now = co_await runtime::now();
      co_await core.on_tick(now);
    }
  }
}

runtime::JoinHandle<void> spawn_meeting_streaming_controller(ControllerArgs args) {
  return runtime::spawn("meeting_streaming_controller", meeting_streaming_controller(std::move(args)));
}

AudioManagerHooks::SpawnMeetingStreaming meeting_streaming_controller_spawner() {
  return [](core::MeetingStreamingConfig config, LiveAudioTap tap, runtime::broadcast::Receiver<LiveAudioChunk> rx,
            std::shared_ptr<db::DatabaseManager> db, EngineSlot slot) {
    return spawn_meeting_streaming_controller(
        ControllerArgs(std::move(config), std::move(tap), std::move(rx), std::move(db), std::move(slot)));
  };
}

}  // namespace vistrel::audio::meeting_streaming
