#include "vistrel/db/write_ops.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "vistrel/db/elements.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::db {

namespace {

constexpr std::string_view kQueueTarget = "vistrel_db::write_queue";
constexpr std::string_view kDbTarget = "vistrel_db::db";

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

using Reply = DbResult<WriteReply>;

std::optional<std::string_view> null_when_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return std::string_view(s);
}

std::int64_t byte_length(std::string_view s) { return static_cast<std::int64_t>(s.size()); }

std::string instant_or_now(const std::optional<UtcTime>& t) { return t ? format_db_timestamp(*t) : now_db_timestamp(); }

// Runs a statement that returns at most one row of one integer; nullopt when it returned none.
template <class... A>
DbResult<std::optional<std::int64_t>> returning_id(Connection& conn, std::string_view sql, const A&... args) {
  VISTREL_TRY(auto st, conn.cached(sql));
  st.bind_all(args...);
  VISTREL_TRY(auto row, st.step());
  if (!row) return std::optional<std::int64_t>{};
  VISTREL_TRY(auto id, st.get<std::int64_t>(0));
  VISTREL_TRY_VOID(st.step());
  return std::optional<std::int64_t>{id};
}

constexpr std::string_view kInsertChunk = "INSERT INTO audio_chunks (file_path, timestamp) VALUES (?1, ?2)";
constexpr std::string_view kInsertTranscription =
    "INSERT OR IGNORE INTO audio_transcriptions (audio_chunk_id, transcription, offset_index, timestamp, "
    "transcription_engine, device, is_input_device, speaker_id, start_time, end_time, text_length) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
constexpr std::string_view kMarkTranscribed =
    "UPDATE audio_chunks SET transcription_status = 'transcribed', transcription_attempts = transcription_attempts + "
    "1, last_transcription_attempt_at = ?1, transcription_failure_reason = NULL WHERE id = ?2";
constexpr std::string_view kMarkSilent =
    "UPDATE audio_chunks SET transcription_status = 'silent', transcription_attempts = transcription_attempts + 1, "
    "last_transcription_attempt_at = ?1, transcription_failure_reason = NULL WHERE id = ?2";

constexpr std::string_view kInsertFrame =
    "INSERT INTO frames ( video_chunk_id, offset_index, timestamp, name, browser_url, app_name, window_name, focused, "
    "device_name, snapshot_path, capture_trigger, accessibility_text, text_source, accessibility_tree_json, "
    "content_hash, simhash, full_text, elements_ref_frame_id, document_path ) VALUES ( NULL, 0, ?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17 )";
constexpr std::string_view kInsertOcr =
    "INSERT INTO ocr_text (frame_id, text, text_json, ocr_engine, text_length, app_name, window_name, focused) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr std::string_view kMarkSynced[4] = {
    "UPDATE frames SET synced_at = ?1 WHERE timestamp >= ?2 AND timestamp <= ?3 AND synced_at IS NULL",
    "UPDATE audio_transcriptions SET synced_at = ?1 WHERE timestamp >= ?2 AND timestamp <= ?3 AND synced_at IS NULL",
    "UPDATE frames SET synced_at = ?1 WHERE timestamp >= ?2 AND timestamp <= ?3 AND text_source = 'accessibility' AND "
    "synced_at IS NULL",
    "UPDATE ui_events SET synced_at = ?1 WHERE timestamp >= ?2 AND timestamp <= ?3 AND synced_at IS NULL",
};

// By id, never by time range: a range also covers rows that were not in the chunk.
constexpr std::string_view kAssignSyncId[4] = {
    "UPDATE frames SET sync_id = ?2 WHERE id = ?1 AND sync_id IS NULL",
    "UPDATE ocr_text SET sync_id = ?2 WHERE rowid = ?1 AND sync_id IS NULL",
    "UPDATE audio_transcriptions SET sync_id = ?2 WHERE id = ?1 AND sync_id IS NULL",
    "UPDATE ui_events SET sync_id = ?2 WHERE id = ?1 AND sync_id IS NULL",
};
constexpr std::string_view kMarkSyncedIds[4] = {
    "UPDATE frames SET synced_at = ?1 WHERE id IN (SELECT value FROM json_each(?2)) AND synced_at IS NULL",
    "UPDATE ocr_text SET synced_at = ?1 WHERE rowid IN (SELECT value FROM json_each(?2)) AND synced_at IS NULL",
    "UPDATE audio_transcriptions SET synced_at = ?1 WHERE id IN (SELECT value FROM json_each(?2)) AND synced_at IS "
    "NULL",
    "UPDATE ui_events SET synced_at = ?1 WHERE id IN (SELECT value FROM json_each(?2)) AND synced_at IS NULL",
};

constexpr std::string_view kInsertUiEvent =
    "INSERT INTO ui_events (timestamp, session_id, relative_ms, event_type, x, y, delta_x, delta_y, button, "
    "click_count, key_code, modifiers, text_content, text_length, app_name, app_pid, window_title, browser_url, "
    "element_role, element_name, element_value, element_description, element_automation_id, element_bounds, "
    "frame_id) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,?25)";

constexpr std::string_view kInsertPipeExecution =
    "INSERT INTO pipe_executions (pipe_name, status, trigger_type, model, provider, started_at) VALUES (?, 'queued', "
    "?, ?, ?, ?) RETURNING id";
constexpr std::string_view kPrunePipeExecutions =
    "DELETE FROM pipe_executions WHERE id NOT IN ( SELECT id FROM ( SELECT id, ROW_NUMBER() OVER ( PARTITION BY "
    "pipe_name ORDER BY id DESC ) AS rn FROM pipe_executions ) WHERE rn <= ? )";

// The import statements refuse a second row with the same sync id (unique indexes): a conflict
// writes nothing and replies 0, which the import counts as skipped.
constexpr std::string_view kImportVideoChunk =
    "INSERT INTO video_chunks (file_path, device_name, sync_id, machine_id) VALUES ('cloud://' || ?1, ?2, ?1, ?3) ON "
    "CONFLICT DO NOTHING RETURNING id";
constexpr std::string_view kImportFrame =
    "INSERT INTO frames (video_chunk_id, offset_index, timestamp, app_name, window_name, browser_url, device_name, "
    "sync_id, machine_id, synced_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT DO NOTHING";
constexpr std::string_view kImportOcr =
    "INSERT INTO ocr_text (frame_id, text, focused, app_name, window_name, sync_id, synced_at) VALUES (?1, ?2, ?3, "
    "?4, ?5, ?6, ?7) ON CONFLICT DO NOTHING";
// The content search matches frames.full_text: without it another machine's OCR text is never found.
constexpr std::string_view kFillFrameFullText =
    "UPDATE frames SET full_text = ?1 WHERE id = ?2 AND (full_text IS NULL OR full_text = '')";
constexpr std::string_view kImportAudioChunk =
    "INSERT INTO audio_chunks (file_path, sync_id, machine_id) VALUES ('cloud://' || ?1, ?1, ?2) ON CONFLICT DO "
    "NOTHING RETURNING id";
constexpr std::string_view kImportTranscription =
    "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
    "is_input_device, speaker_id, sync_id, synced_at) VALUES (?1, 0, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT DO "
    "NOTHING";
constexpr std::string_view kImportAccessibilityFrame =
    "INSERT INTO frames (timestamp, app_name, window_name, browser_url, full_text, text_source, sync_id, machine_id, "
    "synced_at) VALUES (?1, ?2, ?3, ?4, ?5, 'accessibility', ?6, ?7, ?8) ON CONFLICT DO NOTHING";
constexpr std::string_view kImportUiEvent =
    "INSERT INTO ui_events (timestamp, event_type, app_name, window_title, browser_url, text_content, x, y, key_code, "
    "modifiers, element_role, element_name, session_id, relative_ms, delta_x, delta_y, button, click_count, "
    "text_length, app_pid, element_value, element_description, element_automation_id, element_bounds, frame_id, "
    "sync_id, machine_id, synced_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
    "?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28) ON CONFLICT DO NOTHING";

DbResult<std::int64_t> insert_transcription_row(Connection& conn, std::int64_t chunk, const std::string& text,
                                                std::int64_t offset, const std::string& ts, const std::string& engine,
                                                const std::string& device, bool is_input,
                                                const std::optional<std::int64_t>& speaker,
                                                const std::optional<double>& start, const std::optional<double>& end) {
  return conn.execute(kInsertTranscription, chunk, text, offset, ts, engine, device, is_input, speaker, start, end,
                      byte_length(text));
}

Reply run(Connection& conn, const InsertAudioChunk& o) {
  VISTREL_TRY_VOID(conn.execute(kInsertChunk, o.file_path, instant_or_now(o.timestamp)));
  return WriteReply::make_id(conn.last_insert_rowid());
}

Reply run(Connection& conn, const InsertAudioTranscription& o) {
  const std::string t = instant_or_now(o.timestamp);
  VISTREL_TRY(auto changed, insert_transcription_row(conn, o.audio_chunk_id, o.transcription, o.offset_index, t,
                                                     o.transcription_engine, o.device, o.is_input_device, o.speaker_id,
                                                     o.start_time, o.end_time));
  const std::int64_t id = changed > 0 ? conn.last_insert_rowid() : 0;
  VISTREL_TRY_VOID(conn.execute(kMarkTranscribed, t, o.audio_chunk_id));
  return WriteReply::make_id(id);
}

Reply run(Connection& conn, const InsertAudioChunkWithTranscription& o) {
  const std::string t = instant_or_now(o.timestamp);
  std::int64_t c = o.audio_chunk_id;
  if (c == 0) {
    VISTREL_TRY_VOID(conn.execute(kInsertChunk, o.file_path, t));
    c = conn.last_insert_rowid();
  }
  if (o.mark_transcribed_only) {
    VISTREL_TRY_VOID(conn.execute(kMarkTranscribed, t, c));
  } else if (trim_white_space(o.transcription).empty()) {
    VISTREL_TRY_VOID(conn.execute(kMarkSilent, t, c));
  } else {
    VISTREL_TRY_VOID(insert_transcription_row(conn, c, o.transcription, o.offset_index, t, o.transcription_engine,
                                              o.device, o.is_input_device, o.speaker_id, o.start_time, o.end_time));
    VISTREL_TRY_VOID(conn.execute(kMarkTranscribed, t, c));
  }
  return WriteReply::make_id(c);
}

Reply run(Connection& conn, const InsertSnapshotFrame& o) {
  const auto path = null_when_empty(o.snapshot_path);
  VISTREL_TRY_VOID(conn.execute(kInsertFrame, format_db_timestamp(o.timestamp), path, o.browser_url, o.app_name,
                                o.window_name, o.focused, o.device_name, path, o.capture_trigger, o.accessibility_text,
                                o.text_source, o.accessibility_tree_json, o.content_hash, o.simhash, o.full_text,
                                o.elements_ref_frame_id, o.document_path));
  const std::int64_t f = conn.last_insert_rowid();
  if (o.ocr_text && o.ocr_text_json && o.ocr_engine) {
    VISTREL_TRY_VOID(conn.execute(kInsertOcr, f, *o.ocr_text, *o.ocr_text_json, *o.ocr_engine, byte_length(*o.ocr_text),
                                  o.app_name.value_or(std::string()), o.window_name, o.focused));
  }
  if (o.elements_ref_frame_id) {
    log::debug(kQueueTarget, "elements dedup: frame {} references {} (same content_hash)", f, *o.elements_ref_frame_id);
  }
  log::debug(kQueueTarget, "write_queue: insert_snapshot_frame: id={}, trigger={}", f,
             o.capture_trigger.value_or(std::string("None")));
  return WriteReply::make_id(f);
}

Reply run(Connection& conn, const InsertVideoChunk& o) {
  VISTREL_TRY_VOID(conn.execute("INSERT INTO video_chunks (file_path, device_name, fps) VALUES (?1, ?2, ?3)",
                                o.file_path, o.device_name, o.fps));
  return WriteReply::make_id(conn.last_insert_rowid());
}

Reply run(Connection& conn, const MarkSynced& o) {
  const auto sql = kMarkSynced[static_cast<int>(o.table)];
  VISTREL_TRY_VOID(conn.execute(sql, time_text_for_binding(o.synced_at), time_text_for_binding(o.from),
                                time_text_for_binding(o.to)));
  return WriteReply::done();
}

Reply run(Connection& conn, const InsertUiEvents& o) {
  std::vector<std::int64_t> ids;
  ids.reserve(o.events.size());
  for (const auto& e : o.events) {
    VISTREL_TRY_VOID(conn.execute(kInsertUiEvent, time_text_for_binding(e.timestamp), e.session_id, e.relative_ms,
                                  e.event_type, e.x, e.y, e.delta_x, e.delta_y, e.button, e.click_count, e.key_code,
                                  e.modifiers, e.text_content, e.text_length, e.app_name, e.app_pid, e.window_title,
                                  e.browser_url, e.element_role, e.element_name, e.element_value, e.element_description,
                                  e.element_automation_id, e.element_bounds, e.frame_id));
    ids.push_back(conn.last_insert_rowid());
  }
  return WriteReply::make_ids(std::move(ids));
}

Reply run(Connection& conn, const LinkUiEventToFrame& o) {
  VISTREL_TRY_VOID(
      conn.execute("UPDATE ui_events SET frame_id = ?1 WHERE id = ?2 AND frame_id IS NULL", o.frame_id, o.ui_event_id));
  return WriteReply::done();
}

Reply run(Connection& conn, const DeleteAudioChunks& o) {
  for (auto id : o.ids) {
    VISTREL_TRY_VOID(conn.execute("DELETE FROM audio_transcriptions WHERE audio_chunk_id = ?1", id));
    VISTREL_TRY_VOID(conn.execute("DELETE FROM audio_chunks WHERE id = ?1", id));
  }
  return WriteReply::done();
}

Reply run(Connection& conn, const AttachFramesToVideoChunk& o) {
  if (o.frames.empty()) return WriteReply::done();
  const auto cases = sql_when_then_list(o.frames);
  const auto marks = sql_placeholder_list(o.frames);
  const std::string sql = fmt::format(
      "UPDATE frames SET video_chunk_id = ?1, offset_index = CASE id {} ELSE offset_index END, snapshot_path = NULL "
      "WHERE id IN ({}) AND snapshot_path IS NOT NULL",
      join_texts(cases, " "), join_texts(marks, ","));
  VISTREL_TRY(auto st, conn.prepare(sql));
  st.bind(1, o.video_chunk_id);
  int i = 1;
  for (const auto& [frame, offset] : o.frames) {
    (void)offset;
    st.bind(++i, frame);
  }
  VISTREL_TRY_VOID(st.execute());
  return WriteReply::done();
}

Reply run(Connection& conn, const ClearSnapshotPaths& o) {
  if (o.frame_ids.empty()) return WriteReply::done();
  const auto marks = sql_placeholder_list(o.frame_ids);
  VISTREL_TRY(auto st, conn.prepare(fmt::format("UPDATE frames SET snapshot_path = NULL WHERE id IN ({})",
                                                join_texts(marks, ","))));
  int i = 0;
  for (auto id : o.frame_ids) st.bind(++i, id);
  VISTREL_TRY_VOID(st.execute());
  return WriteReply::done();
}

Reply run(Connection& conn, const InsertPipeExecution& o) {
  VISTREL_TRY(auto id, returning_id(conn, kInsertPipeExecution, o.pipe_name, o.trigger_type, o.model, o.provider,
                                    time_text_for_binding(o.started_at)));
  if (!id) return std::unexpected(DbError::row_not_found());
  return WriteReply::make_id(*id);
}

Reply run(Connection& conn, const ExecuteSql& o) {
  VISTREL_TRY_VOID(check_single_statement(conn, o.sql));
  VISTREL_TRY(auto st, conn.cached(o.sql));
  int i = 0;
  for (const auto& p : o.params) {
    ++i;
    std::visit([&](const auto& v) { st.bind(i, v); }, p);
  }
  VISTREL_TRY(auto changed, st.execute());
  return WriteReply::make_changes(changed);
}

namespace {

enum class GroupOutcome { written, skipped, conflict };

// Errors after which the rest of a guarded operation must not run.
bool breaks_guarded_op(const DbError& e) {
  const int primary = e.code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_FULL || primary == SQLITE_IOERR;
}

// One group inside its own savepoint; a broken database fails the whole operation.
DbResult<GroupOutcome> run_guarded_group(Connection& conn, const std::vector<ExecuteSql>& group) {
  VISTREL_TRY_VOID(conn.execute("SAVEPOINT guarded_row"));
  GroupOutcome outcome = group.empty() ? GroupOutcome::skipped : GroupOutcome::written;
  for (std::size_t i = 0; outcome == GroupOutcome::written && i < group.size(); ++i) {
    auto changed = run(conn, group[i]);
    if (!changed) {
      const auto& e = changed.error();
      if (breaks_guarded_op(e)) return std::unexpected(e);
      outcome = (e.code & 0xFF) == SQLITE_CONSTRAINT ? GroupOutcome::conflict : GroupOutcome::skipped;
      if (outcome == GroupOutcome::skipped)
        log::warn("vistrel_db::write", "guarded update of one row failed: {}", e.to_string());
    } else if (i == 0 && changed->changes == 0) {
      outcome = GroupOutcome::skipped;
    }
  }
  if (outcome != GroupOutcome::written) VISTREL_TRY_VOID(conn.execute("ROLLBACK TO guarded_row"));
  VISTREL_TRY_VOID(conn.execute("RELEASE guarded_row"));
  return outcome;
}

// The multi-row statements, in one savepoint: the indexes of the groups written, or nullopt when
// a statement failed and everything they did was rolled back.
DbResult<std::optional<std::vector<std::int64_t>>> run_together(Connection& conn, const GuardedUpdates& o) {
  std::unordered_map<std::int64_t, std::size_t> group_of;
  group_of.reserve(o.keys.size());
  for (std::size_t g = 0; g < o.keys.size(); ++g) group_of.emplace(o.keys[g], g);
  std::vector<bool> written(o.groups.size(), false);
  VISTREL_TRY_VOID(conn.execute("SAVEPOINT guarded_rows"));
  auto all = [&]() -> DbResult<void> {
    for (const auto& stmt : o.together) {
      // Their texts vary with the rows' count: prepared each time, not kept in the cache.
      VISTREL_TRY(auto st, conn.prepare(stmt.sql));
      int i = 0;
      for (const auto& p : stmt.params) {
        ++i;
        std::visit([&](const auto& v) { st.bind(i, v); }, p);
      }
      for (;;) {
        VISTREL_TRY(bool row, st.step());
        if (!row) break;
        VISTREL_TRY(auto key, st.get<std::int64_t>(0));
        if (auto it = group_of.find(key); it != group_of.end()) written[it->second] = true;
      }
    }
    return {};
  }();
  if (!all) {
    if (breaks_guarded_op(all.error())) return std::unexpected(std::move(all.error()));
    log::debug("vistrel_db::write", "guarded rows written together failed, writing them one by one: {}",
               all.error().to_string());
    VISTREL_TRY_VOID(conn.execute("ROLLBACK TO guarded_rows"));
    VISTREL_TRY_VOID(conn.execute("RELEASE guarded_rows"));
    return std::optional<std::vector<std::int64_t>>{};
  }
  VISTREL_TRY_VOID(conn.execute("RELEASE guarded_rows"));
  std::vector<std::int64_t> ids;
  for (std::size_t g = 0; g < written.size(); ++g)
    if (written[g]) ids.push_back(static_cast<std::int64_t>(g));
  return std::optional<std::vector<std::int64_t>>{std::move(ids)};
}

bool can_run_together(const GuardedUpdates& o) {
  if (o.together.empty() || o.keys.size() != o.groups.size()) return false;
  return std::all_of(o.groups.begin(), o.groups.end(), [](const auto& g) { return g.size() == 1; });
}

}  // namespace

Reply run(Connection& conn, const GuardedUpdates& o) {
  VISTREL_TRY_VOID(conn.execute("PRAGMA secure_delete = ON"));
  if (can_run_together(o)) {
    VISTREL_TRY(auto together, run_together(conn, o));
    if (together) return WriteReply::make_ids(std::move(*together));
  }
  std::vector<std::int64_t> written;
  for (std::size_t g = 0; g < o.groups.size(); ++g) {
    VISTREL_TRY(auto outcome, run_guarded_group(conn, o.groups[g]));
    if (outcome == GroupOutcome::conflict && g < o.on_conflict.size()) {
      log::info("vistrel_db::write", "guarded update of row {} broke a constraint; running its fallback", g);
      VISTREL_TRY(auto second, run_guarded_group(conn, o.on_conflict[g]));
      outcome = second;
    }
    if (outcome == GroupOutcome::written) written.push_back(static_cast<std::int64_t>(g));
  }
  return WriteReply::make_ids(std::move(written));
}

Reply run(Connection& conn, const PrunePipeExecutions& o) {
  VISTREL_TRY(auto deleted, conn.execute(kPrunePipeExecutions, static_cast<std::int64_t>(o.keep_per_pipe)));
  return WriteReply::make_changes(deleted);
}

Reply run(Connection& conn, const ImportVideoFrame& o) {
  VISTREL_TRY(auto chunk, returning_id(conn, kImportVideoChunk, o.sync_id, o.device_name, o.machine_id));
  if (!chunk) return WriteReply::make_id(0);
  VISTREL_TRY(auto written,
              conn.execute(kImportFrame, *chunk, o.offset_index, time_text_for_binding(o.timestamp), o.app_name,
                           o.window_name, o.browser_url, o.device_name, o.sync_id, o.machine_id, now_db_timestamp()));
  if (written == 0) {
    // Another frame row holds the sync id: the placeholder chunk made for this one goes again.
    VISTREL_TRY_VOID(conn.execute("DELETE FROM video_chunks WHERE id = ?1", *chunk));
    return WriteReply::make_id(0);
  }
  return WriteReply::make_id(conn.last_insert_rowid());
}

Reply run(Connection& conn, const ImportOcrText& o) {
  VISTREL_TRY(auto written, conn.execute(kImportOcr, o.frame_id, o.text, o.focused, o.app_name, o.window_name,
                                         o.sync_id, now_db_timestamp()));
  if (written == 0) return WriteReply::make_id(0);
  VISTREL_TRY_VOID(conn.execute(kFillFrameFullText, o.text, o.frame_id));
  return WriteReply::make_id(o.frame_id);
}

Reply run(Connection& conn, const ImportAudioTranscription& o) {
  VISTREL_TRY(auto chunk, returning_id(conn, kImportAudioChunk, o.sync_id, o.machine_id));
  if (!chunk) return WriteReply::make_id(0);
  VISTREL_TRY(auto written,
              conn.execute(kImportTranscription, *chunk, time_text_for_binding(o.timestamp), o.transcription, o.device,
                           o.is_input_device, o.speaker_id, o.sync_id, now_db_timestamp()));
  if (written == 0) {
    VISTREL_TRY_VOID(conn.execute("DELETE FROM audio_chunks WHERE id = ?1", *chunk));
    return WriteReply::make_id(0);
  }
  return WriteReply::make_id(*chunk);
}

Reply run(Connection& conn, const ImportAccessibilityFrame& o) {
  VISTREL_TRY(auto written,
              conn.execute(kImportAccessibilityFrame, time_text_for_binding(o.timestamp), o.app_name, o.window_name,
                           o.browser_url, o.full_text, o.sync_id, o.machine_id, now_db_timestamp()));
  if (written == 0) return WriteReply::make_id(0);
  return WriteReply::make_id(conn.last_insert_rowid());
}

Reply run(Connection& conn, const ImportUiEvent& o) {
  VISTREL_TRY(auto written,
              conn.execute(kImportUiEvent, time_text_for_binding(o.timestamp), o.event_type, o.app_name, o.window_title,
                           o.browser_url, o.text_content, o.x, o.y, o.key_code, o.modifiers, o.element_role,
                           o.element_name, o.session_id, o.relative_ms, o.delta_x, o.delta_y, o.button, o.click_count,
                           o.text_length, o.app_pid, o.element_value, o.element_description, o.element_automation_id,
                           o.element_bounds, o.frame_id, o.sync_id, o.machine_id, now_db_timestamp()));
  if (written == 0) return WriteReply::make_id(0);
  return WriteReply::make_id(conn.last_insert_rowid());
}

Reply run(Connection& conn, const InsertFrameElements& o) {
  if (o.ocr_text_json && !o.ocr_text_json->empty()) insert_ocr_elements(conn, o.frame_id, *o.ocr_text_json);
  if (o.accessibility_tree_json && !o.accessibility_tree_json->empty()) {
    insert_ax_elements(conn, o.frame_id, *o.accessibility_tree_json);
  }
  return WriteReply::done();
}

Reply run(Connection& conn, const AssignSyncIds& o) {
  const auto sql = kAssignSyncId[static_cast<int>(o.table)];
  std::int64_t changed = 0;
  for (const auto& [id, sync_id] : o.ids) {
    VISTREL_TRY(auto n, conn.execute(sql, id, sync_id));
    changed += n;
  }
  return WriteReply::make_changes(changed);
}

Reply run(Connection& conn, const MarkSyncedIds& o) {
  if (o.ids.empty()) return WriteReply::make_changes(0);
  VISTREL_TRY(auto n, conn.execute(kMarkSyncedIds[static_cast<int>(o.table)], time_text_for_binding(o.synced_at),
                                   ids_json(o.ids)));
  return WriteReply::make_changes(n);
}

}  // namespace

int write_op_tag(const WriteOp& op) {
  return std::visit([](const auto& o) { return std::decay_t<decltype(o)>::kTag; }, op);
}

DbResult<WriteReply> execute_write_op(Connection& conn, const WriteOp& op) {
  return std::visit([&](const auto& o) { return run(conn, o); }, op);
}

std::string time_text_for_binding(std::string_view text) {
  if (!parse_rfc3339(text)) {
    log::warn(kDbTarget, "db: time text is not an RFC 3339 date-time, stored unchanged: {:?}", text);
    return std::string(text);
  }
  return normalize_timestamp_text(text);
}

DbResult<void> check_single_statement(Connection& conn, std::string_view sql) {
  const char* begin = sql.data();
  const char* end = sql.data() + sql.size();
  const char* tail = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(conn.raw(), begin, static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) return std::unexpected(conn.error_from(rc, sql));
  sqlite3_finalize(st);
  if (!st) return std::unexpected(DbError::protocol("ExecuteSql: no statement in the SQL text"));
  // Whatever follows may only be white space, comments and empty statements.
  while (tail && tail < end) {
    const char* next = nullptr;
    sqlite3_stmt* more = nullptr;
    rc = sqlite3_prepare_v2(conn.raw(), tail, static_cast<int>(end - tail), &more, &next);
    if (rc != SQLITE_OK) return std::unexpected(conn.error_from(rc, sql));
    if (more) {
      sqlite3_finalize(more);
      return std::unexpected(DbError::protocol("ExecuteSql runs exactly one statement; the SQL text holds more"));
    }
    if (!next || next <= tail) break;
    tail = next;
  }
  return {};
}

}  // namespace vistrel::db
