// From a frame id to its image: path cache, database, remote check, snapshot or chunk, the
// nearest servable neighbour, and the coded error replies.
#include <fmt/format.h>
#include <sys/stat.h>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/db/frame_source.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/routes/frames/frames.hpp"
#include "vistrel/engine/server/frame_path_cache.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::engine::routes::frames {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "vistrel_engine::routes::frames";
constexpr std::int64_t kNeighboursPerDirection = 3;

bool is_remote(std::string_view path) { return path.size() >= 8 && path.starts_with("cloud://"); }

std::string elapsed_text(const AppState& state, runtime::Instant started) {
  runtime::Instant now = state.frame_source_cache ? state.frame_source_cache->now() : runtime::real_clock()->now();
  double ms = std::chrono::duration<double, std::milli>(now - started).count();
  if (ms < 1.0) return fmt::format("{:.3f}µs", ms * 1000.0);
  if (ms < 1000.0) return fmt::format("{:.3f}ms", ms);
  return fmt::format("{:.3f}s", ms / 1000.0);
}

// The error bodies below list their members already in ascending key order.
Response json_reply(std::uint16_t status, const std::function<void(core::JsonWriter&)>& fill) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  fill(w);
  w.end_object();
  return Response::json(status, std::move(out));
}

Response not_found(std::int64_t id) {
  return json_reply(404, [&](core::JsonWriter& w) { w.member("error", "Frame not found").member("frame_id", id); });
}

Response database_error(std::int64_t id, const std::string& text) {
  return json_reply(500, [&](core::JsonWriter& w) {
    w.member("error", fmt::format("Database error: {}", text)).member("frame_id", id);
  });
}

asio::awaitable<std::optional<std::uint64_t>> file_size(const std::string& path) {
  auto job = [&path]() -> std::optional<std::uint64_t> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

asio::awaitable<Response> remote_reply(std::int64_t id, bool redact_pii, std::shared_ptr<AppState> state) {
  std::optional<std::string> ocr, ts_text, a11y;
  // Stored texts may hold personal data: a redacted request gets none of them.
  if (!redact_pii) {
    auto t = co_await state->db->get_frame_text_json(id);
    if (t && *t) ocr = std::move(**t);
  }
  auto ts = co_await db::get_frame_timestamp_text(*state->db, id);
  if (ts && *ts) ts_text = std::move(**ts);
  if (!redact_pii) {
    auto a = co_await state->db->get_frame_accessibility_data(id);
    if (a && a->first) a11y = std::move(a->first);
  }
  std::optional<db::UtcTime> when;
  if (ts_text) when = db::parse_utc_datetime_text(*ts_text);
  co_return json_reply(404, [&](core::JsonWriter& w) {
    w.key("accessibility_text");
    if (a11y)
      w.string(*a11y);
    else
      w.null();
    w.member("error", "Frame is on a remote device").member("error_type", "remote_device").member("frame_id", id);
    w.key("ocr_text");
    if (ocr)
      w.string(*ocr);
    else
      w.null();
    w.key("timestamp");
    if (when)
      w.datetime(*when);
    else
      w.null();
  });
}

}  // namespace

asio::awaitable<std::optional<Response>> serve_nearest_frame(std::int64_t frame_id, std::shared_ptr<AppState> state,
                                                             bool redact_pii) {
  if (!state || !state->db) co_return std::nullopt;
  for (bool forward : {false, true}) {
    std::string_view direction = forward ? "forward" : "backward";
    auto rows = co_await db::get_nearby_frames(*state->db, frame_id, forward, kNeighboursPerDirection);
    if (!rows) continue;
    for (auto& row : *rows) {
      if (!row.file_path || is_remote(*row.file_path)) continue;  // remote media is never opened
      const std::string& path = *row.file_path;
      auto size = co_await file_size(path);
      if (!size) continue;
      if (row.is_snapshot) {
        Response r;
        if (redact_pii) {
          r = co_await serve_redacted_frame(row.id, path, state);
        } else {
          r = co_await serve_frame_file(path);
        }
        if (r.status != 200) continue;
        log::debug(kTarget, "Frame {} unavailable, serving nearest snapshot {} ({})", frame_id, row.id, direction);
        co_return std::optional<Response>(std::move(r));
      }
      if (*size < 1024) continue;
      auto r = co_await extract_and_serve_frame(path, row.id, row.offset_index, state, redact_pii);
      if (!r) continue;
      log::debug(kTarget, "Frame {} unavailable, serving nearest frame {} ({})", frame_id, row.id, direction);
      co_return std::optional<Response>(std::move(*r));
    }
  }
  co_return std::nullopt;
}

asio::awaitable<Response> serve_frame_by_id(std::int64_t frame_id, bool redact_pii, std::shared_ptr<AppState> state,
                                            runtime::Instant started) {
  auto& cache = state->frame_source_cache;
  // 1. Path cache.
  if (!redact_pii && cache) {
    std::optional<std::string> cached;
    if (auto g = cache->try_lock()) {
      if (auto e = g->get(frame_id)) {
        if (cache->is_fresh(*e))
          cached = std::move(e->path);
        else
          g->pop(frame_id);
      }
    } else {
      log::debug(kTarget, "Cache lock contention for frame_id: {}", frame_id);
    }
    if (cached) {
      Response r = co_await serve_frame_file(*cached);
      if (r.status == 200) {
        log::debug(kTarget, "Cache hit for frame_id: {}. Retrieved in {}", frame_id, elapsed_text(*state, started));
        co_return r;
      }
      log::debug(kTarget, "Cache stale for frame_id: {} (file gone), evicting", frame_id);
      if (auto g = cache->try_lock()) g->pop(frame_id);
    }
  }
  if (!state->db) co_return database_error(frame_id, "no database");
  // 2. Database.
  std::string path;
  std::int64_t offset_index = 0;
  bool snapshot = false;
  auto snap = co_await db::get_frame_snapshot_path(*state->db, frame_id);
  if (!snap) co_return database_error(frame_id, snap.error().to_string());
  if (!*snap) co_return not_found(frame_id);
  if (**snap && !(**snap)->empty()) {
    path = std::move(***snap);
    snapshot = true;
  } else {
    auto video = co_await db::get_frame_video_source(*state->db, frame_id);
    if (!video) co_return database_error(frame_id, video.error().to_string());
    if (!*video) co_return not_found(frame_id);
    path = std::move((*video)->file_path);
    offset_index = (*video)->offset_index;
  }
  // 3. Remote media: nothing is opened.
  if (is_remote(path)) co_return co_await remote_reply(frame_id, redact_pii, state);
  // 4. Snapshot.
  if (snapshot) {
    Response plain = co_await serve_frame_file(path);
    if (plain.status != 200) {
      log::debug(kTarget, "Snapshot file missing for frame {}, trying nearest frame", frame_id);
      auto near = co_await serve_nearest_frame(frame_id, state, redact_pii);
      if (near) co_return std::move(*near);
      co_return json_reply(404, [&](core::JsonWriter& w) {
        w.member("error", "Snapshot file missing and no nearby frame available")
            .member("error_type", "snapshot_missing")
            .member("frame_id", frame_id);
      });
    }
    if (redact_pii) co_return co_await serve_redacted_frame(frame_id, path, state);
    if (cache) {
      if (auto g = cache->try_lock()) g->put(frame_id, path, cache->now());
    }
    log::debug(kTarget, "Snapshot frame {} served in {}", frame_id, elapsed_text(*state, started));
    co_return plain;
  }
  // 5. Video chunk.
  auto extracted = co_await extract_and_serve_frame(path, frame_id, offset_index, state, redact_pii);
  if (extracted) {
    log::debug(kTarget, "Frame {} extracted in {}", frame_id, elapsed_text(*state, started));
    co_return std::move(*extracted);
  }
  const std::string& e = extracted.error();
  log::debug(kTarget, "Frame {} extraction failed ({}), trying nearest frame", frame_id, e);
  auto near = co_await serve_nearest_frame(frame_id, state, redact_pii);
  if (near) co_return std::move(*near);
  if (e.find("FFPROBE_NOT_FOUND") != std::string::npos) {
    log::error(kTarget, "ffprobe not found — frame extraction will fail for all compacted frames: {}", e);
    co_return json_reply(500, [&](core::JsonWriter& w) {
      w.member("details", e)
          .member("error",
                  "ffprobe not found - install ffprobe alongside ffmpeg to extract frames from compacted videos")
          .member("error_type", "ffprobe_not_found")
          .member("file_path", path)
          .member("frame_id", frame_id);
    });
  }
  if (e.find("VIDEO_CORRUPTED") != std::string::npos || e.find("VIDEO_NOT_FOUND") != std::string::npos) {
    co_return json_reply(410, [&](core::JsonWriter& w) {
      w.member("details", e)
          .member("error", "Frame unavailable - video file corrupted or missing")
          .member("error_type", "video_corrupted")
          .member("file_path", path)
          .member("frame_id", frame_id);
    });
  }
  log::error(kTarget, "Failed to extract frame {}: {}", frame_id, e);
  co_return json_reply(500, [&](core::JsonWriter& w) {
    w.member("error", fmt::format("Failed to extract frame: {}", e))
        .member("file_path", path)
        .member("frame_id", frame_id);
  });
}

}  // namespace vistrel::engine::routes::frames
