#include "vistrel/engine/routes/health.hpp"

#include <algorithm>
#include <chrono>
#include <climits>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/db/json_rows.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/cli/parse.hpp"
#include "vistrel/engine/routes/readers.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/vision/ui_recorder.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/screen/metrics.hpp"
#include "vistrel/screen/monitor.hpp"

namespace vistrel::engine::routes::health {

namespace asio = boost::asio;
using std::int64_t;
using std::uint64_t;

const std::string_view kAudioBacklogSql =
    "SELECT COUNT(*) as count, MIN(timestamp) as oldest_timestamp\n"
    "             FROM audio_chunks\n"
    "             WHERE transcription_status = 'pending'\n"
    "               AND transcription_attempts < ?3\n"
    "               AND timestamp >= ?1\n"
    "               AND timestamp <= ?2\n"
    "               AND file_path NOT LIKE 'cloud://%'";

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::health";

std::string utc_text(db::UtcTime t) {
  std::string out;
  core::json_append_datetime(out, t);
  return out.size() >= 2 ? out.substr(1, out.size() - 2) : out;
}
std::string utc_text_secs(uint64_t secs) {
  return utc_text(db::UtcTime{std::chrono::seconds{static_cast<int64_t>(secs)}});
}

std::optional<std::string> os_hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return std::nullopt;
  buf[HOST_NAME_MAX] = '\0';
  std::string name(buf);
  if (!core::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::string_view suspicion(uint64_t read_idle, uint64_t write_idle) {
  if (write_idle > 0 && read_idle == 0) return "read pool saturated";
  if (write_idle > 0) return "pools idle — cause upstream (writer path, lock contention, or missing metrics)";
  if (read_idle == 0) return "both pools saturated";
  return "write pool saturated";
}

asio::awaitable<std::optional<BacklogResult>> query_backlog(std::shared_ptr<db::DatabaseManager> db, int64_t now) {
  if (!db) {
    log::warn(kTarget, "health_check: failed to query audio transcription backlog: {}", "database unavailable");
    co_return std::nullopt;
  }
  auto at = [](int64_t secs) { return db::format_db_timestamp(db::UtcTime{std::chrono::seconds{secs}}); };
  std::vector<db::Value> params{at(now - 604800), at(now - 600), std::int64_t{5}};
  auto query = db::query_rows_as_json(*db, std::string(kAudioBacklogSql), std::move(params));
  auto r = co_await runtime::timeout(std::chrono::milliseconds(750), std::move(query));
  if (!r) {
    log::warn(kTarget, "health_check: audio transcription backlog query timed out");
    co_return std::nullopt;
  }
  if (!*r) {
    log::warn(kTarget, "health_check: failed to query audio transcription backlog: {}", r->error().to_string());
    co_return std::nullopt;
  }
  BacklogResult b;
  const nlohmann::json& rows = **r;
  if (!rows.empty()) {
    const auto& row = rows[0];
    if (auto it = row.find("count"); it != row.end())
      b.count = std::max<int64_t>(0, json_integer_lenient(*it).value_or(0));
    if (auto t = json_text_trimmed(row, "oldest_timestamp"))
      if (auto parsed = db::parse_utc_datetime_text(*t)) b.oldest_timestamp = utc_text(*parsed);
  }
  co_return b;
}

struct DeviceState {
  std::string key;
  bool active = false;
  uint64_t last_seen = 0;
};

}  // namespace

HealthReportState& audio_backlog_cache() {
  static HealthReportState state;
  return state;
}

MonitorInfo monitor_info_for_id(std::uint32_t id, const std::optional<MonitorFacts>& found) {
  MonitorInfo m;
  m.id = id;
  if (!found) {
    m.stable_id = fmt::format("unknown_{}", id);
    m.name = "Unknown";
    return m;
  }
  m.stable_id = screen::stable_id(found->name, found->width, found->height, found->x, found->y);
  m.name = found->name;
  m.width = found->width;
  m.height = found->height;
  m.is_default = found->is_default;
  return m;
}

asio::awaitable<HealthCheckResponse> build_health_snapshot(std::shared_ptr<server::AppState> state, HealthInputs in) {
  auto ex = co_await asio::this_coro::executor;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(runtime::clock_for(ex).system_now().time_since_epoch()).count();
  HealthReportState& rs = in.report_state ? *in.report_state : audio_backlog_cache();
  const bool vision_on = !state->vision_disabled;
  HealthAudioSource* audio = state->audio_disabled ? nullptr : in.audio.get();
  const bool audio_on = audio != nullptr;
  auto age_of = [now](int64_t t) { return std::max<int64_t>(0, now - t); };

  // 1. Server age.
  const int64_t started =
      std::chrono::duration_cast<std::chrono::seconds>(state->started_at.time_since_epoch()).count();
  const int64_t server_age = now - started;

  // 2. Device activity.
  const uint64_t tracking_start = audio ? audio->tracking_start_time() : static_cast<uint64_t>(now);
  std::vector<DeviceState> devices;
  bool any_active = false;
  uint64_t latest_activity = 0;
  if (audio) {
    for (const auto& d : audio->devices()) {
      DeviceState s;
      s.key = fmt::format("{} ({})", d.name, d.is_input ? "input" : "output");
      s.last_seen = audio->last_audio_activity(s.key).value_or(tracking_start);
      s.active = server_age < 120 || static_cast<uint64_t>(now) - s.last_seen < 5;
      any_active = any_active || s.active;
      latest_activity = std::max(latest_activity, s.last_seen);
      log::debug(kTarget, "device status: {} {}", s.key, s.active);
      devices.push_back(std::move(s));
    }
  }
  if (devices.empty()) any_active = server_age < 120 || static_cast<uint64_t>(now) - tracking_start < 5;

  // 3. Snapshots.
  screen::VisionMetricsSnapshot vs;
  if (state->vision_metrics) vs = state->vision_metrics->snapshot();
  AudioMetricsSnapshot as;
  if (audio) as = audio->metrics();
  const uint64_t last_frame_or_heartbeat = std::max(vs.last_db_write_ts, vs.last_capture_attempt_ts);
  const uint64_t last_transcription = as.last_db_write_ts;

  // 4. Transcription backlog.
  std::optional<BacklogResult> backlog;
  if (audio_on) {
    bool fresh = false;
    {
      std::shared_lock lk(rs.backlog_mutex);
      if (now - rs.backlog_refreshed_at < 30) {
        fresh = true;
        backlog = rs.backlog;
      }
    }
    if (!fresh) {
      backlog = co_await query_backlog(state->db, now);
      std::unique_lock lk(rs.backlog_mutex);
      rs.backlog_refreshed_at = now;
      rs.backlog = backlog;
    }
  }
  const bool backlog_pending = backlog && backlog->count > 0;

  // 5. Meeting state.
  std::optional<bool> meeting_detected;
  if (audio_on) {
    auto ask = audio->meeting_in_progress();
    auto r = co_await runtime::timeout(std::chrono::milliseconds(500), std::move(ask));
    if (!r)
      log::warn(kTarget,
                "health_check: audio_manager.meeting_detector() RwLock contended >500ms, skipping meeting fields");
    else
      meeting_detected = *r;
  }
  const bool not_in_meeting = !(meeting_detected && *meeting_detected);

  // Pool occupancy.
  PoolHealthInfo pools;
  if (state->db) {
    if (auto rp = state->db->read_pool()) {
      pools.read_pool_size = rp->size();
      pools.read_pool_idle = rp->idle_count();
    }
    if (auto wp = state->db->write_pool()) {
      pools.write_pool_size = wp->size();
      pools.write_pool_idle = wp->idle_count();
    }
  }

  // 6. Vision write stall.
  bool vision_stalled = false;
  const int64_t frame_age = age_of(static_cast<int64_t>(vs.last_db_write_ts));
  if (vision_on && vs.last_capture_attempt_ts != 0 && vs.last_db_write_ts != 0 && vs.uptime_secs > 120) {
    const int64_t hb_age = age_of(static_cast<int64_t>(vs.last_capture_attempt_ts));
    if (hb_age <= 59 && frame_age >= 61) {
      vision_stalled = true;
      if (now - rs.last_vision_stall_warn.load() >= 60) {
        rs.last_vision_stall_warn.store(now);
        auto sub = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
        log::warn(kTarget,
                  "health_check: no unique vision frame in {}s (capture heartbeat {}s ago — usually means a static "
                  "screen / idle user, not a pipeline stall) | lifetime: attempts={}, persisted={}, dedup={}, "
                  "silent_loss={} | pool: read={}/{} idle, write={}/{} idle | suspected: {}",
                  frame_age, hb_age, vs.capture_attempts, vs.frames_db_written, vs.dedup_skips,
                  sub(sub(vs.capture_attempts, vs.frames_db_written), vs.dedup_skips), pools.read_pool_idle,
                  pools.read_pool_size, pools.write_pool_idle, pools.write_pool_size,
                  suspicion(pools.read_pool_idle, pools.write_pool_idle));
      }
    }
  }

  // 7. Audio write stall.
  bool audio_stalled = false;
  if (audio_on && any_active && as.uptime_secs > 120 && backlog && backlog->oldest_timestamp) {
    int64_t oldest_age = 0;
    if (auto t = db::parse_utc_datetime_text(*backlog->oldest_timestamp))
      oldest_age = age_of(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count());
    if (backlog->count > 20 && oldest_age > 1200 && not_in_meeting) {
      audio_stalled = true;
      if (now - rs.last_audio_stall_warn.load() >= 60) {
        rs.last_audio_stall_warn.store(now);
        log::warn(kTarget,
                  "health_check: audio transcription backlog stalled — {} chunk(s) pending, oldest {}s old | pool: "
                  "read={}/{} idle, write={}/{} idle",
                  backlog->count, oldest_age, pools.read_pool_idle, pools.read_pool_size, pools.write_pool_idle,
                  pools.write_pool_size);
      }
    }
  }

  // 8. Frame status.
  std::string frame_status;
  if (!vision_on)
    frame_status = "disabled";
  else if (events::SCREEN_IS_LOCKED.load())
    frame_status = "ok";
  else if (last_frame_or_heartbeat != 0)
    frame_status = now - static_cast<int64_t>(last_frame_or_heartbeat) < 60 ? "ok" : "stale";
  else
    frame_status = "not_started";

  // 9. Audio status.
  std::string audio_status;
  if (!audio_on)
    audio_status = "disabled";
  else if (as.uptime_secs > 120 && as.chunks_sent == 0)
    audio_status = "not_started";
  else if (as.stream_timeouts > 0 && any_active)
    audio_status = "active_no_data";
  else if (as.stream_timeouts == 0 && any_active)
    audio_status = "ok";
  else if (last_transcription != 0)
    audio_status = now - static_cast<int64_t>(last_transcription) < 60 ? "ok" : "stale";
  else
    audio_status = "not_started";

  // 10. Device details.
  std::optional<std::string> device_details;
  if (!devices.empty()) {
    std::vector<std::string> parts;
    for (const auto& d : devices)
      parts.push_back(fmt::format("{}: {} (last activity: {}s ago)", d.key, d.active ? "active" : "inactive",
                                  age_of(static_cast<int64_t>(d.last_seen))));
    device_details = fmt::format("{}", fmt::join(parts, ", "));
  }

  // 11. Problem flags.
  bool vision_problem = false;
  if (vision_on && vs.uptime_secs > 120) {
    vision_problem = vs.frame_drop_rate > 0.5 || vs.avg_db_latency_ms > 10000 || vision_stalled;
    if (now - rs.last_vision_threshold_warn.load() >= 60) {
      rs.last_vision_threshold_warn.store(now);
      if (vs.frame_drop_rate > 0.5)
        log::warn(kTarget, "health_check: vision drop rate {:.1f}% exceeds 50% threshold", vs.frame_drop_rate * 100);
      if (vs.avg_db_latency_ms > 10000)
        log::warn(kTarget, "health_check: vision avg DB latency {:.0f}ms exceeds 10s threshold", vs.avg_db_latency_ms);
    }
  }
  bool audio_problem = false;
  if (audio_on && as.uptime_secs > 120) {
    if (as.chunks_channel_full > 0) {
      audio_problem = true;
      log::warn(kTarget, "health_check: {} audio chunk(s) dropped (transcription engine too slow)",
                as.chunks_channel_full);
    } else if (audio_stalled) {
      audio_problem = true;
    } else {
      audio_problem = backlog_pending && not_in_meeting;
    }
  }

  // 12. Verdict.
  HealthCheckResponse out;
  auto good = [](const std::string& s) { return s == "ok" || s == "disabled"; };
  if (good(frame_status) && good(audio_status) && !vision_problem && !audio_problem) {
    out.status = "healthy";
    out.status_code = 200;
    out.message = "all systems are functioning normally.";
  } else {
    out.status = "degraded";
    out.status_code = 503;
    std::vector<std::string> systems, details;
    const bool vision_listed = !good(frame_status) || vision_problem;
    const bool audio_listed = !good(audio_status) || audio_problem;
    if (vision_listed) systems.emplace_back("vision");
    if (audio_listed) systems.emplace_back("audio");
    if (vision_problem) {
      if (vs.frame_drop_rate > 0.5)
        details.push_back(fmt::format("high frame drop rate ({:.0f}%)", vs.frame_drop_rate * 100));
      if (vs.avg_db_latency_ms > 10000)
        details.push_back(fmt::format("high DB latency ({:.0f}ms)", vs.avg_db_latency_ms));
      if (vision_stalled)
        details.push_back(
            fmt::format("vision DB writes stalled for {}s — capture running but DB writes not landing", frame_age));
    }
    if (audio_problem || audio_status == "active_no_data") {
      if (audio_status == "active_no_data")
        details.push_back(fmt::format(
            "audio device appears hijacked or silent (watchdog fired {} times) — automatic recovery in progress",
            as.stream_timeouts));
      if (as.chunks_channel_full > 0)
        details.push_back(fmt::format("{} audio chunk(s) dropped — transcription too slow", as.chunks_channel_full));
      if (audio_stalled)
        details.push_back(
            fmt::format("audio transcription writes stalled for {}s — audio captured, transcription not landing",
                        age_of(static_cast<int64_t>(last_transcription))));
      if (backlog_pending)
        details.push_back(fmt::format("{} audio segment(s) waiting for background transcription", backlog->count));
    }
    if (details.empty())
      out.message = fmt::format("some systems are not healthy: {}", fmt::join(systems, ", "));
    else
      out.message =
          fmt::format("some systems are not healthy: {} ({})", fmt::join(systems, ", "), fmt::join(details, ", "));
    std::string advice;
    if (vision_listed)
      advice += "Vision system is not working properly. Check if screen recording permissions are enabled.\n";
    if (audio_listed)
      advice +=
          "Audio system is not working properly. Check if microphone permissions are enabled and devices are "
          "connected. "
          "If audio chunks are being dropped, try switching to a smaller Whisper model or using cloud transcription.\n";
    if (advice.empty()) advice = "If you're experiencing issues, please try contacting us on Discord.";
    out.verbose_instructions = std::move(advice);
  }

  // 13. The rest.
  out.frame_status = frame_status;
  out.audio_status = audio_status;
  if (vs.last_db_write_ts != 0) out.last_frame_timestamp = utc_text_secs(vs.last_db_write_ts);
  if (last_transcription != 0)
    out.last_audio_timestamp = utc_text_secs(last_transcription);
  else if (latest_activity != 0)
    out.last_audio_timestamp = utc_text_secs(latest_activity);
  out.device_status_details = std::move(device_details);
  if (vision_on) {
    auto list = in.monitors ? in.monitors() : screen::monitor_descriptions();
    if (!list.empty()) out.monitors = std::move(list);
    PipelineHealthInfo p;
    p.uptime_secs = vs.uptime_secs;
    p.frames_captured = vs.frames_captured;
    p.frames_db_written = vs.frames_db_written;
    p.frames_dropped = vs.frames_dropped;
    p.frame_drop_rate = vs.frame_drop_rate;
    p.capture_fps_actual = vs.capture_fps_actual;
    p.avg_ocr_latency_ms = vs.avg_ocr_latency_ms;
    p.avg_db_latency_ms = vs.avg_db_latency_ms;
    p.ocr_queue_depth = vs.ocr_queue_depth;
    p.video_queue_depth = vs.video_queue_depth;
    p.time_to_first_frame_ms = vs.time_to_first_frame_ms;
    p.pipeline_stall_count = vs.pipeline_stall_count;
    const uint64_t lookups = vs.ocr_cache_hits + vs.ocr_cache_misses;
    p.ocr_cache_hit_rate = lookups == 0 ? 0.0 : static_cast<double>(vs.ocr_cache_hits) / static_cast<double>(lookups);
    out.pipeline = p;
  }
  if (audio_on) {
    AudioPipelineHealthInfo a;
    a.uptime_secs = as.uptime_secs;
    a.chunks_sent = as.chunks_sent;
    a.chunks_channel_full = as.chunks_channel_full;
    a.stream_timeouts = as.stream_timeouts;
    a.vad_passed = as.vad_passed;
    a.vad_rejected = as.vad_rejected;
    a.vad_passthrough_rate = as.vad_passthrough_rate;
    a.avg_speech_ratio = as.avg_speech_ratio;
    a.transcriptions_completed = as.transcriptions_completed;
    a.transcriptions_empty = as.transcriptions_empty;
    a.transcription_errors = as.transcription_errors;
    a.db_inserted = as.db_inserted;
    a.total_words = as.total_words;
    a.words_per_minute = as.words_per_minute;
    a.chunks_received = as.chunks_received;
    a.process_errors = as.process_errors;
    a.audio_level_rms = as.audio_level_rms;
    a.per_device_audio_level_rms = audio->device_levels();
    for (const auto& d : devices) a.audio_devices.push_back(d.key);
    a.transcription_mode = (as.segments_deferred != 0 || as.segments_batch_processed != 0) ? "batch" : "realtime";
    a.transcription_paused = audio->transcription_paused();
    if (as.segments_deferred != 0) a.segments_deferred = as.segments_deferred;
    if (as.segments_batch_processed != 0) a.segments_batch_processed = as.segments_batch_processed;
    if (backlog_pending) {
      a.pending_transcription_segments = backlog->count;
      a.oldest_pending_transcription_at = backlog->oldest_timestamp;
    }
    a.meeting_detected = meeting_detected;
    out.audio_pipeline = std::move(a);
  }
  if (in.tree_walker) out.accessibility = in.tree_walker();
  {
    const auto& ui = engine::ui_recorder_status();
    const bool configured = ui.configured.load();
    const uint64_t inserted = ui.events_inserted.load();
    if (configured || inserted != 0) {
      UiRecorderStatus u;
      u.configured = configured;
      u.running = ui.running.load();
      u.input_tap_running = ui.input_tap_running.load();
      u.mode = !u.running ? "off" : (u.input_tap_running ? "full" : "reduced");
      u.clipboard_capture = ui.clipboard_capture.load();
      u.app_events_running = ui.app_events_running.load();
      u.events_inserted = inserted;
      if (uint64_t t = ui.last_event_at.load(); t != 0) u.last_event_at = utc_text_secs(t);
      out.ui_recorder = std::move(u);
    }
  }
  out.pool_stats = pools;
  out.vision_db_write_stalled = vision_stalled;
  out.audio_db_write_stalled = audio_stalled;
  out.drm_content_paused = events::DRM_CONTENT_PAUSED.load();
  out.schedule_paused = events::SCHEDULE_PAUSED.load();
  out.hostname = in.hostname ? in.hostname() : os_hostname();
  out.version = std::string(cli::kVersion);
  co_return out;
}

}  // namespace vistrel::engine::routes::health
