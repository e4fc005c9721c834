#include "vistrel/engine/archive/upload.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/tx.hpp"
#include "vistrel/engine/retention/range_deletion.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::engine::archive {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::archive";

using retention::bind_time;

struct MediaRow {
  std::int64_t id = 0;
  std::string path;
  std::string timestamp;
  static db::DbResult<MediaRow> from_row(const db::Statement& s) {
    VISTREL_TRY(auto id, s.get<std::int64_t>(0));
    VISTREL_TRY(auto path, s.get<std::string>(1));
    VISTREL_TRY(auto ts, s.get<std::string>(2));
    return MediaRow{id, std::move(path), std::move(ts)};
  }
};

// Chunks whose frames all lie before the cut-off: the maximum is taken over all of them (a
// WHERE on the time would leave the later frames out before HAVING sees them). Chunks already
// evicted or only in the cloud have no file to send and would take the pass's places for ever.
constexpr std::string_view kVideoChunksSql =
    "SELECT vc.id, vc.file_path, MIN(f.timestamp) AS min_ts FROM video_chunks vc JOIN frames f ON f.video_chunk_id = "
    "vc.id WHERE vc.cloud_blob_id IS NULL AND vc.evicted_at IS NULL AND vc.file_path != '' AND vc.file_path NOT LIKE "
    "'cloud://%' GROUP BY vc.id HAVING MAX(f.timestamp) < ?1 ORDER BY min_ts ASC LIMIT ?2";
constexpr std::string_view kSnapshotsSql =
    "SELECT id, snapshot_path, timestamp FROM frames WHERE snapshot_path IS NOT NULL AND cloud_blob_id IS NULL AND "
    "timestamp < ?1 ORDER BY timestamp ASC LIMIT ?2";

std::uint64_t size_or_zero(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

boost::asio::awaitable<db::DbResult<std::int64_t>> mark_uploaded(const db::DatabaseManager& db, std::string_view sql,
                                                                 std::string blob_id, std::int64_t id) {
  VISTREL_CO_TRY(auto tx, co_await db::ImmediateTx::begin(db));
  auto job = [&](db::Connection& c) { return c.execute(sql, blob_id, id); };
  VISTREL_CO_TRY(auto n, co_await tx.run(std::move(job)));
  VISTREL_CO_TRY_VOID(co_await std::move(tx).commit());
  co_return n;
}

struct MediaKind {
  std::string_view label;     // "video chunk" / "snapshot"
  std::string_view mark_sql;  // UPDATE ... SET cloud_blob_id = ?1 WHERE id = ?2
  bool log_each;
};

// Uploads the rows of one kind; the quota refusal's error, else nothing.
boost::asio::awaitable<std::optional<std::string>> upload_rows(const db::DatabaseManager& db,
                                                               const sync::SyncManager& manager, ArchiveStateSlot& slot,
                                                               const std::vector<MediaRow>& rows, const MediaKind& kind,
                                                               std::uint64_t& uploaded) {
  for (const auto& row : rows) {
    auto up = co_await upload_media_file(manager, row.path, row.timestamp);
    if (!up) {
      if (is_quota_error(up.error())) {
        log::warn(kTarget, "archive: quota exceeded, stopping media upload");
        auto st = co_await slot.lock().write();
        if (*st) (*st)->last_error = "quota exceeded";
        co_return up.error();
      }
      log::warn(kTarget, "archive: failed to upload {} {} ({}), skipping: {}", kind.label, row.id, row.path,
                up.error());
      continue;
    }
    auto marked = co_await mark_uploaded(db, kind.mark_sql, up->blob_id, row.id);
    if (!marked) {
      log::warn(kTarget, "archive: uploaded {} {} but failed to mark in DB: {}", kind.label, row.id,
                marked.error().to_string());
      continue;
    }
    ++uploaded;
    {
      auto st = co_await slot.lock().write();
      if (*st) {
        (*st)->media_files_uploaded = uploaded;
        (*st)->storage_used = up->storage_used;
        (*st)->storage_limit = up->storage_limit;
      }
    }
    if (kind.log_each)
      log::info(kTarget, "archive: uploaded {} {} ({} bytes), blob_id={}", kind.label, row.id, size_or_zero(row.path),
                up->blob_id);
  }
  co_return std::nullopt;
}

// ---- metadata rows ----

struct FrameRow {
  std::int64_t id = 0;
  std::string timestamp;
  std::int64_t offset_index = 0;
  std::optional<std::string> app_name, window_name, browser_url;
  std::string device_name;
  std::optional<std::string> cloud_blob_id;
  static db::DbResult<FrameRow> from_row(const db::Statement& s) {
    FrameRow r;
    VISTREL_TRY(r.id, s.get<std::int64_t>(0));
    VISTREL_TRY(r.timestamp, s.get<std::string>(1));
    VISTREL_TRY(r.offset_index, s.get<std::int64_t>(2));
    VISTREL_TRY(r.app_name, s.get<std::optional<std::string>>(3));
    VISTREL_TRY(r.window_name, s.get<std::optional<std::string>>(4));
    VISTREL_TRY(r.browser_url, s.get<std::optional<std::string>>(5));
    VISTREL_TRY(r.device_name, s.get<std::string>(6));
    VISTREL_TRY(r.cloud_blob_id, s.get<std::optional<std::string>>(7));
    return r;
  }
};

struct TranscriptRow {
  std::int64_t id = 0;
  std::string timestamp, transcription, device;
  bool is_input = false;
  std::optional<std::int64_t> speaker_id;
  static db::DbResult<TranscriptRow> from_row(const db::Statement& s) {
    TranscriptRow r;
    VISTREL_TRY(r.id, s.get<std::int64_t>(0));
    VISTREL_TRY(r.timestamp, s.get<std::string>(1));
    VISTREL_TRY(r.transcription, s.get<std::string>(2));
    VISTREL_TRY(r.device, s.get<std::string>(3));
    VISTREL_TRY(auto input, s.get<std::int64_t>(4));
    r.is_input = input != 0;
    VISTREL_TRY(r.speaker_id, s.get<std::optional<std::int64_t>>(5));
    return r;
  }
};

struct AccessibilityRow {
  std::int64_t id = 0;
  std::string timestamp, app_name, window_name, text;
  std::optional<std::string> browser_url;
  static db::DbResult<AccessibilityRow> from_row(const db::Statement& s) {
    AccessibilityRow r;
    VISTREL_TRY(r.id, s.get<std::int64_t>(0));
    VISTREL_TRY(r.timestamp, s.get<std::string>(1));
    VISTREL_TRY(r.app_name, s.get<std::string>(2));
    VISTREL_TRY(r.window_name, s.get<std::string>(3));
    VISTREL_TRY(r.text, s.get<std::string>(4));
    VISTREL_TRY(r.browser_url, s.get<std::optional<std::string>>(5));
    return r;
  }
};

db::DbResult<std::optional<std::int32_t>> opt_i32(const db::Statement& s, int i) {
  VISTREL_TRY(auto v, s.get<std::optional<std::int64_t>>(i));
  if (!v) return std::optional<std::int32_t>{};
  return std::optional<std::int32_t>{static_cast<std::int32_t>(*v)};
}

struct UiRow {
  std::int64_t id = 0;
  sync::UiEventSyncRecord rec;
  static db::DbResult<UiRow> from_row(const db::Statement& s) {
    UiRow r;
    auto& e = r.rec;
    VISTREL_TRY(r.id, s.get<std::int64_t>(0));
    VISTREL_TRY(e.timestamp, s.get<std::string>(1));
    VISTREL_TRY(e.event_type, s.get<std::string>(2));
    VISTREL_TRY(e.app_name, s.get<std::optional<std::string>>(3));
    VISTREL_TRY(e.window_title, s.get<std::optional<std::string>>(4));
    VISTREL_TRY(e.browser_url, s.get<std::optional<std::string>>(5));
    VISTREL_TRY(e.text_content, s.get<std::optional<std::string>>(6));
    VISTREL_TRY(e.x, opt_i32(s, 7));
    VISTREL_TRY(e.y, opt_i32(s, 8));
    VISTREL_TRY(e.key_code, opt_i32(s, 9));
    VISTREL_TRY(e.modifiers, opt_i32(s, 10));
    VISTREL_TRY(e.element_role, s.get<std::optional<std::string>>(11));
    VISTREL_TRY(e.element_name, s.get<std::optional<std::string>>(12));
    VISTREL_TRY(e.session_id, s.get<std::optional<std::string>>(13));
    VISTREL_TRY(e.relative_ms, opt_i32(s, 14));
    VISTREL_TRY(e.delta_x, opt_i32(s, 15));
    VISTREL_TRY(e.delta_y, opt_i32(s, 16));
    VISTREL_TRY(e.button, opt_i32(s, 17));
    VISTREL_TRY(e.click_count, opt_i32(s, 18));
    VISTREL_TRY(e.text_length, opt_i32(s, 19));
    VISTREL_TRY(e.app_pid, opt_i32(s, 20));
    VISTREL_TRY(e.element_value, s.get<std::optional<std::string>>(21));
    VISTREL_TRY(e.element_description, s.get<std::optional<std::string>>(22));
    VISTREL_TRY(e.element_automation_id, s.get<std::optional<std::string>>(23));
    VISTREL_TRY(e.element_bounds, s.get<std::optional<std::string>>(24));
    VISTREL_TRY(e.frame_id, s.get<std::optional<std::int64_t>>(25));
    return r;
  }
};

struct OcrRow {
  std::int64_t frame_id = 0;
  std::string text;
  bool focused = false;
  std::optional<std::string> app_name, window_name;
  static db::DbResult<OcrRow> from_row(const db::Statement& s) {
    OcrRow r;
    VISTREL_TRY(r.frame_id, s.get<std::int64_t>(0));
    VISTREL_TRY(r.text, s.get<std::string>(1));
    VISTREL_TRY(auto focused, s.get<std::optional<std::int64_t>>(2));
    r.focused = focused.value_or(0) != 0;
    VISTREL_TRY(r.app_name, s.get<std::optional<std::string>>(3));
    VISTREL_TRY(r.window_name, s.get<std::optional<std::string>>(4));
    return r;
  }
};

// Each kind pages by its own cursor, (timestamp, id), so a kind that fills its page early never
// makes another kind skip rows.
std::string page_sql(std::string_view columns, std::string_view from, std::string_view alias,
                     std::string_view extra = {}) {
  return fmt::format(
      "SELECT {0} FROM {1} WHERE {2}timestamp >= ?1 AND ({2}timestamp > ?1 OR {2}id > ?2) AND {2}timestamp < ?3{3} "
      "ORDER BY {2}timestamp ASC, {2}id ASC LIMIT ?4",
      columns, from, alias, extra);
}

const std::string& frames_sql() {
  static const std::string s = page_sql(
      "f.id, f.timestamp, f.offset_index, f.app_name, f.window_name, f.browser_url, f.device_name, "
      "COALESCE(f.cloud_blob_id, vc.cloud_blob_id) AS cloud_blob_id",
      "frames f LEFT JOIN video_chunks vc ON f.video_chunk_id = vc.id", "f.");
  return s;
}
const std::string& transcripts_sql() {
  static const std::string s =
      page_sql("at.id, at.timestamp, at.transcription, at.device, at.is_input_device, at.speaker_id",
               "audio_transcriptions at", "at.");
  return s;
}
const std::string& accessibility_sql() {
  static const std::string s =
      page_sql("id, timestamp, COALESCE(app_name, ''), COALESCE(window_name, ''), COALESCE(full_text, ''), browser_url",
               "frames", "", " AND text_source = 'accessibility'");
  return s;
}
const std::string& ui_events_sql() {
  static const std::string s = page_sql(
      "id, timestamp, event_type, app_name, window_title, browser_url, text_content, x, y, key_code, modifiers, "
      "element_role, element_name, session_id, relative_ms, delta_x, delta_y, button, click_count, text_length, "
      "app_pid, element_value, element_description, element_automation_id, element_bounds, frame_id",
      "ui_events", "");
  return s;
}

template <class Row>
db::DbResult<std::vector<Row>> read_kind(db::Connection& c, const std::string& sql, KindCursor& cursor,
                                         const std::string& cutoff) {
  if (cursor.finished) return std::vector<Row>{};
  VISTREL_TRY(auto rows, db::query_all<Row>(c, sql, cursor.timestamp, cursor.id, cutoff, kPageRows));
  if (static_cast<std::int64_t>(rows.size()) < kPageRows) cursor.finished = true;
  return rows;
}

template <class Row>
void advance(KindCursor& cursor, const std::vector<Row>& rows, auto timestamp_of) {
  if (rows.empty()) return;
  cursor.timestamp = timestamp_of(rows.back());
  cursor.id = rows.back().id;
}

db::DbResult<std::optional<sync::SyncChunk>> read_page_on(db::Connection& c, const std::string& machine_id,
                                                          PageCursors& cur, const std::string& cutoff) {
  VISTREL_TRY(auto frames, read_kind<FrameRow>(c, frames_sql(), cur.frames, cutoff));
  VISTREL_TRY(auto transcripts, read_kind<TranscriptRow>(c, transcripts_sql(), cur.transcriptions, cutoff));
  VISTREL_TRY(auto access, read_kind<AccessibilityRow>(c, accessibility_sql(), cur.accessibility, cutoff));
  VISTREL_TRY(auto ui, read_kind<UiRow>(c, ui_events_sql(), cur.ui_events, cutoff));
  if (frames.empty() && transcripts.empty() && access.empty() && ui.empty()) return std::optional<sync::SyncChunk>{};

  sync::SyncChunk chunk;
  chunk.machine_id = machine_id;
  std::vector<std::string_view> times;
  std::unordered_map<std::int64_t, std::string> frame_sync_ids;
  for (const auto& f : frames) {
    sync::FrameRecord r;
    r.sync_id = sync::new_sync_id();
    r.timestamp = f.timestamp;
    r.offset_index = f.offset_index;
    r.app_name = f.app_name;
    r.window_name = f.window_name;
    r.browser_url = f.browser_url;
    r.device_name = f.device_name;
    r.cloud_frame_path = f.cloud_blob_id;
    frame_sync_ids.emplace(f.id, r.sync_id);
    chunk.frames.push_back(std::move(r));
    times.push_back(f.timestamp);
  }
  if (!frames.empty()) {
    std::string ids = "[";
    for (std::size_t i = 0; i < frames.size(); ++i) ids += (i ? "," : "") + std::to_string(frames[i].id);
    ids += "]";
    VISTREL_TRY(auto ocr, db::query_all<OcrRow>(c,
                                                "SELECT frame_id, text, focused, app_name, window_name FROM ocr_text "
                                                "WHERE frame_id IN (SELECT value FROM json_each(?1))",
                                                ids));
    for (auto& o : ocr) {
      auto it = frame_sync_ids.find(o.frame_id);
      if (it == frame_sync_ids.end()) continue;
      chunk.ocr_records.push_back(sync::OcrRecord{sync::new_sync_id(), it->second, std::move(o.text), o.focused,
                                                  std::move(o.app_name), std::move(o.window_name)});
    }
  }
  for (const auto& t : transcripts) {
    chunk.transcriptions.push_back(sync::TranscriptionRecord{sync::new_sync_id(), t.timestamp, t.transcription,
                                                             t.device, t.is_input, t.speaker_id});
    times.push_back(t.timestamp);
  }
  for (const auto& a : access) {
    chunk.accessibility_records.push_back(
        sync::AccessibilityRecord{sync::new_sync_id(), a.timestamp, a.app_name, a.window_name, a.text, a.browser_url});
    times.push_back(a.timestamp);
  }
  for (const auto& u : ui) {
    auto rec = u.rec;
    rec.sync_id = sync::new_sync_id();
    times.push_back(u.rec.timestamp);
    chunk.ui_events.push_back(std::move(rec));
  }
  std::sort(times.begin(), times.end());
  chunk.time_start = std::string(times.front());
  chunk.time_end = std::string(times.back());

  advance(cur.frames, frames, [](const FrameRow& r) { return r.timestamp; });
  advance(cur.transcriptions, transcripts, [](const TranscriptRow& r) { return r.timestamp; });
  advance(cur.accessibility, access, [](const AccessibilityRow& r) { return r.timestamp; });
  advance(cur.ui_events, ui, [](const UiRow& r) { return r.rec.timestamp; });
  return std::optional<sync::SyncChunk>{std::move(chunk)};
}

}  // namespace

bool is_quota_error(std::string_view text) {
  return text.find("quota exceeded") != std::string_view::npos || text.find("QuotaExceeded") != std::string_view::npos;
}

boost::asio::awaitable<std::expected<sync::UploadResult, std::string>> upload_media_file(
    const sync::SyncManager& manager, fs::path path, std::string timestamp) {
  const std::string shown = path.string();
  auto read = [path]() -> std::expected<std::vector<std::uint8_t>, std::string> {
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return std::unexpected(fmt::format("file not found: {}", path.string()));
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(ec.message());
    if (size == 0) return std::unexpected(fmt::format("empty file: {}", path.string()));
    if (size > kMaxMediaFileBytes)
      return std::unexpected(
          fmt::format("file too large ({} bytes > {} limit): {}", size, kMaxMediaFileBytes, path.string()));
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(size);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
      return std::unexpected(fmt::format("failed to read {}", path.string()));
    return bytes;
  };
  auto bytes = co_await runtime::spawn_blocking(std::move(read));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  std::string end = timestamp;
  auto up = co_await manager.upload(*bytes, sync::BlobType::frames, std::move(timestamp), std::move(end), std::nullopt);
  if (!up) co_return std::unexpected(up.error().to_string());
  co_return std::move(*up);
}

boost::asio::awaitable<std::expected<void, std::string>> media_phase(const db::DatabaseManager& db,
                                                                     const sync::SyncManager& manager,
                                                                     ArchiveStateSlot& slot, UtcTime cutoff) {
  const std::string cut = bind_time(cutoff);
  auto pool = db.read_pool();
  auto job = [&cut](db::Connection& c) -> db::DbResult<std::pair<std::vector<MediaRow>, std::vector<MediaRow>>> {
    VISTREL_TRY(auto video, db::query_all<MediaRow>(c, kVideoChunksSql, cut, kVideoChunksPerPass));
    VISTREL_TRY(auto snaps, db::query_all<MediaRow>(c, kSnapshotsSql, cut, kSnapshotsPerPass));
    return std::pair{std::move(video), std::move(snaps)};
  };
  auto rows = co_await pool->with_connection(std::move(job));
  if (!rows) co_return std::unexpected(rows.error().to_string());
  const auto& [video, snaps] = *rows;
  const std::uint64_t total = video.size() + snaps.size();
  log::info(kTarget, "archive: {} media files pending upload ({} video chunks, {} snapshots)", total, video.size(),
            snaps.size());
  {
    auto st = co_await slot.lock().write();
    if (*st) (*st)->media_files_pending = total;
  }
  std::uint64_t uploaded = 0;
  static const MediaKind kVideo{"video chunk", "UPDATE video_chunks SET cloud_blob_id = ?1 WHERE id = ?2", true};
  static const MediaKind kSnapshot{"snapshot", "UPDATE frames SET cloud_blob_id = ?1 WHERE id = ?2", false};
  auto quota = co_await upload_rows(db, manager, slot, video, kVideo, uploaded);
  if (quota) co_return std::unexpected(std::move(*quota));
  quota = co_await upload_rows(db, manager, slot, snaps, kSnapshot, uploaded);
  if (quota) co_return std::unexpected(std::move(*quota));
  log::info(kTarget, "archive: media upload complete — {}/{} files uploaded", uploaded, total);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<db::DbResult<std::optional<sync::SyncChunk>>> read_archive_page(const db::DatabaseManager& db,
                                                                                       const std::string& machine_id,
                                                                                       PageCursors& cursors,
                                                                                       UtcTime cutoff) {
  const std::string cut = bind_time(cutoff);
  auto pool = db.read_pool();
  auto job = [&](db::Connection& c) { return read_page_on(c, machine_id, cursors, cut); };
  co_return co_await pool->with_connection(std::move(job));
}

UtcTime page_watermark(const PageCursors& cursors, UtcTime cutoff) {
  UtcTime least = cutoff;
  for (const KindCursor* k : {&cursors.frames, &cursors.transcriptions, &cursors.accessibility, &cursors.ui_events}) {
    if (k->finished) continue;
    auto t = db::parse_utc_datetime_text(k->timestamp);
    if (t && *t < least) least = *t;
  }
  return least;
}

boost::asio::awaitable<bool> metadata_phase(const db::DatabaseManager& db, const sync::SyncManager& manager,
                                            ArchiveStateSlot& slot, const std::string& machine_id, UtcTime start,
                                            UtcTime cutoff) {
  PageCursors cursors;
  const std::string from = bind_time(start);
  for (KindCursor* k : {&cursors.frames, &cursors.transcriptions, &cursors.accessibility, &cursors.ui_events})
    k->timestamp = from;
  for (;;) {
    auto page = co_await read_archive_page(db, machine_id, cursors, cutoff);
    if (!page) {
      log::warn(kTarget, "archive: failed to get chunk: {}", page.error().to_string());
      auto st = co_await slot.lock().write();
      if (*st) (*st)->last_error = fmt::format("get_chunk: {}", page.error().to_string());
      co_return false;
    }
    if (!*page) co_return true;
    const std::string json = sync::write_sync_chunk(**page);
    const auto* data = reinterpret_cast<const std::uint8_t*>(json.data());
    auto up = co_await manager.upload(std::span<const std::uint8_t>(data, json.size()), sync::BlobType::ocr,
                                      (*page)->time_start, (*page)->time_end, std::nullopt);
    if (!up) {
      log::warn(kTarget, "archive: upload failed: {}", up.error().to_string());
      auto st = co_await slot.lock().write();
      if (*st) (*st)->last_error = fmt::format("upload: {}", up.error().to_string());
      co_return false;
    }
    log::info(kTarget, "archive: uploaded chunk ({} bytes), blob_id={}", json.size(), up->blob_id);
    const UtcTime reached = page_watermark(cursors, cutoff);
    auto st = co_await slot.lock().write();
    if (*st) {
      (*st)->watermark = std::max((*st)->watermark, reached);
      (*st)->storage_used = up->storage_used;
      (*st)->storage_limit = up->storage_limit;
      ++(*st)->chunks_uploaded;
    }
  }
}

}  // namespace vistrel::engine::archive
