// POST /audio/retranscribe and POST /meetings/:id/retranscribe: stored audio transcribed again
// with an engine loaded for the request; chunks' transcripts replaced one by one, or a meeting's
// segments replaced in one transaction.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/audio/audio_manager/manager.hpp"
#include "vistrel/audio/transcription/transcribe.hpp"
#include "vistrel/audio/utils/decode_job.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/db/transcription.hpp"
#include "vistrel/db/tx.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/routes/retranscribe.hpp"
#include "vistrel/runtime/log.hpp"

#include "../transcribe/engine_setup.hpp"
#include "retranscribe_support.hpp"

namespace vistrel::engine::routes::retranscribe {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::retranscribe";
constexpr std::size_t kIdsPerStatement = 500;
constexpr std::int64_t kMaxMeetingSeconds = 7200;
constexpr std::string_view kChooseEngine = "choose an audio transcription engine before retranscribing";

using server::Response;
using Row = db::AudioWithTranscriptionRow;

struct SortedRow {
  Row row;
  std::string chunk_time;  // ac.timestamp, the order of the statement
};

// One statement per slice of ids, every id bound; the rows in chunk time order overall.
boost::asio::awaitable<db::DbResult<std::vector<Row>>> rows_by_ids(const db::DatabaseManager& db,
                                                                   std::vector<std::int64_t> ids) {
  std::vector<SortedRow> all;
  for (std::size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
    std::vector<std::int64_t> slice(
        ids.begin() + static_cast<std::ptrdiff_t>(at),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kIdsPerStatement)));
    auto job = [slice = std::move(slice)](db::Connection& c) -> db::DbResult<std::vector<SortedRow>> {
      std::string marks;
      for (std::size_t i = 0; i < slice.size(); ++i) marks += fmt::format("{}?{}", i ? ", " : "", i + 1);
      VISTREL_TRY(auto st, c.prepare(fmt::format(
                               "SELECT ac.id, ac.file_path, at.transcription, at.transcription_engine, "
                               "at.offset_index, COALESCE(at.timestamp, ac.timestamp) as timestamp, at.device, "
                               "at.is_input_device, ac.timestamp FROM audio_chunks ac "
                               "LEFT JOIN audio_transcriptions at ON ac.id = at.audio_chunk_id "
                               "WHERE ac.id IN ({}) AND ac.file_path NOT LIKE 'cloud://%' ORDER BY ac.timestamp ASC",
                               marks)));
      for (std::size_t i = 0; i < slice.size(); ++i) st.bind(static_cast<int>(i + 1), slice[i]);
      std::vector<SortedRow> out;
      for (;;) {
        VISTREL_TRY(auto more, st.step());
        if (!more) break;
        SortedRow r;
        VISTREL_TRY(auto id, st.get<std::int64_t>(0));
        VISTREL_TRY(auto path, st.get<std::string>(1));
        r.row.id = id;
        r.row.file_path = std::move(path);
        auto text = [&st](int i) -> std::optional<std::string> {
          auto v = st.get<std::optional<std::string>>(i);
          return v ? *v : std::nullopt;
        };
        r.row.transcription = text(2);
        r.row.transcription_engine = text(3);
        auto off = st.get<std::optional<std::int64_t>>(4);
        r.row.offset_index = off ? *off : std::nullopt;
        r.row.timestamp = text(5);
        r.row.device = text(6);
        auto in = st.get<std::optional<bool>>(7);
        r.row.is_input_device = in ? *in : std::nullopt;
        r.chunk_time = text(8).value_or("");
        out.push_back(std::move(r));
      }
      return out;
    };
    auto part = co_await db.read_pool()->with_connection(std::move(job));
    if (!part) co_return std::unexpected(std::move(part.error()));
    for (auto& r : *part) all.push_back(std::move(r));
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const SortedRow& a, const SortedRow& b) { return a.chunk_time < b.chunk_time; });
  std::vector<Row> out;
  out.reserve(all.size());
  for (auto& r : all) out.push_back(std::move(r.row));
  co_return out;
}

db::UtcTime row_time(const Row& r) {
  if (r.timestamp) {
    if (auto t = db::parse_utc_datetime_text(*r.timestamp)) return *t;
  }
  return db::UtcTime{};
}

std::vector<core::VocabEntry> vocab_of(const std::optional<std::vector<api::VocabularyEntry>>& v) {
  std::vector<core::VocabEntry> out;
  if (v) {
    for (const auto& e : *v) out.push_back({e.word, e.replacement});
  }
  return out;
}
std::vector<core::VocabEntry> vocab_of(const std::optional<std::vector<api::MeetingRetranscribeVocabularyEntry>>& v) {
  std::vector<core::VocabEntry> out;
  if (v) {
    for (const auto& e : *v) out.push_back({e.word, e.replacement});
  }
  return out;
}

boost::asio::awaitable<Response> retranscribe_body(std::shared_ptr<server::AppState> state,
                                                   api::RetranscribeRequest req) {
  const bool by_ids = req.audio_chunk_ids.has_value();
  if (by_ids) {
    log::info(kTarget, "retranscribe request: {} explicit chunk IDs", req.audio_chunk_ids->size());
  } else if (req.start && req.end) {
    log::info(kTarget, "retranscribe request: {} to {}", db::format_utc_millis(*req.start),
              db::format_utc_millis(*req.end));
  } else {
    co_return api::error_json_with_status(400, "must provide audio_chunk_ids or start+end time range");
  }
  if (!state || !state->db) co_return api::error_json_with_status(500, "db query failed: no database");
  const auto& db = *state->db;
  std::vector<Row> rows;
  if (by_ids) {
    if (!req.audio_chunk_ids->empty()) {
      auto got = co_await rows_by_ids(db, *req.audio_chunk_ids);
      if (!got) {
        log::error(kTarget, "failed to query audio chunks by IDs: {}", got.error().to_string());
        co_return api::error_json_with_status(500, fmt::format("db query failed: {}", got.error().to_string()));
      }
      rows = std::move(*got);
    }
  } else {
    const db::UtcTime start = *req.start, end = *req.end;
    auto got = co_await db.get_audio_with_transcriptions(start, end);
    if (!got) {
      log::error(kTarget, "failed to query audio chunks: {}", got.error().to_string());
      co_return api::error_json_with_status(500, fmt::format("db query failed: {}", got.error().to_string()));
    }
    rows = std::move(*got);
  }
  nlohmann::json answer;
  answer["chunks_processed"] = 0;
  answer["transcriptions"] = nlohmann::json::array();
  if (rows.empty()) {
    log::info(kTarget, "retranscribe: no audio chunks found");
    co_return api::json_value_into_response(answer);
  }
  log::info(kTarget, "retranscribe: found {} raw rows (may include dupes)", rows.size());
  auto manager = state->audio_manager;
  if (!manager)
    co_return api::error_json_with_status(500, "failed to initialize transcription engine: no audio manager");
  auto choice = co_await transcribe::choose_engine(*manager, req.engine);
  if (!choice) co_return api::error_json_with_status(400, fmt::format("unknown engine: {}", choice.error()));
  if (**choice == audio::AudioTranscriptionEngine::Disabled)
    co_return api::error_json_with_status(400, std::string(kChooseEngine));
  auto permit = co_await transcribe::engine_load_gate().acquire(1);
  auto engine = co_await transcribe::load_engine(*manager, *choice,
                                                 transcribe::request_vocabulary(vocab_of(req.vocabulary), req.prompt));
  if (!engine) {
    log::error(kTarget, "failed to create transcription engine for retranscribe: {}", engine.error().to_string());
    co_return api::error_json_with_status(
        500, fmt::format("failed to initialize transcription engine: {}", engine.error().to_string()));
  }
  const std::string engine_name(core::display_name(**choice));
  std::set<std::int64_t> seen;
  std::uint64_t processed = 0;
  for (const auto& row : rows) {
    if (!seen.insert(row.id).second) continue;
    std::error_code ec;
    if (!std::filesystem::exists(row.file_path, ec)) {
      log::info(kTarget, "skipping chunk {} — file not found: {}", row.id, row.file_path);
      continue;
    }
    auto audio = co_await audio::decode_audio_file_blocking(row.file_path);
    if (!audio) {
      log::error(kTarget, "failed to decode audio for chunk {}: {}", row.id, audio.error().to_string());
      continue;
    }
    if (audio->samples.empty()) continue;
    auto session = audio::clone_transcription_engine(*engine);
    if (!session) {
      log::error(kTarget, "failed to create transcription session: {}", session.error().to_string());
      continue;
    }
    const std::string device = row.device.value_or("unknown");
    auto text = co_await audio::transcribe_buffer(*session, audio->samples, device, audio->sample_rate);
    if (!text) {
      log::error(kTarget, "STT failed for chunk {}: {}", row.id, text.error().to_string());
      continue;
    }
    db::TranscriptionOutcome outcome;
    if (!db::trim_white_space(*text).empty()) {
      outcome.value = db::TranscriptionOutcome::Transcribed{
          {db::TranscriptPiece{std::nullopt, std::string(db::trim_white_space(*text)), 0.0,
                               static_cast<double>(audio->samples.size()) / audio->sample_rate}}};
    } else {
      outcome.value = db::TranscriptionOutcome::Silent{};
    }
    auto stored = co_await db.update_transcription_result(row.id, std::move(outcome), engine_name, device,
                                                          row.is_input_device.value_or(false), row_time(row));
    if (!stored) {
      log::error(kTarget, "failed to update transcription for chunk {}: {}", row.id, stored.error().to_string());
      continue;
    }
    nlohmann::json item;
    item["audio_chunk_id"] = row.id;
    item["old_text"] = row.transcription ? nlohmann::json(*row.transcription) : nlohmann::json(nullptr);
    item["new_text"] = *text;
    answer["transcriptions"].push_back(std::move(item));
    ++processed;
  }
  answer["chunks_processed"] = processed;
  log::info(kTarget, "retranscribe complete: {} chunks processed, {} transcription results", processed,
            answer["transcriptions"].size());
  co_return api::json_value_into_response(answer);
}

api::HandlerResult<api::MeetingRetranscribeResponse> fail(std::uint16_t status, std::string message) {
  return std::unexpected(api::error_pair_with_status(status, std::move(message)));
}

struct Segment {
  std::string item_id, device_name, device_type, transcript, captured_at;
};

boost::asio::awaitable<api::HandlerResult<api::MeetingRetranscribeResponse>> meeting_body(
    std::shared_ptr<server::AppState> state, std::int64_t id, api::MeetingRetranscribeRequest req) {
  if (!state || !state->db) co_return fail(404, "meeting not found: no database");
  const auto& db = *state->db;
  auto meeting = co_await db.get_meeting_by_id(id);
  if (!meeting) co_return fail(404, fmt::format("meeting not found: {}", meeting.error().to_string()));
  if (!meeting->meeting_end) co_return fail(409, "stop the meeting before retranscribing it");
  auto start = parse_meeting_timestamp(meeting->meeting_start);
  if (!start) co_return fail(400, start.error());
  auto end = parse_meeting_timestamp(*meeting->meeting_end);
  if (!end) co_return fail(400, end.error());
  const auto length = std::chrono::duration_cast<std::chrono::seconds>(*end - *start).count();
  if (length < 1) co_return fail(400, "meeting has an invalid time range");
  if (length > kMaxMeetingSeconds) co_return fail(413, "meeting is too long to retranscribe in one pass (max 2h)");
  const db::UtcTime from = *start, to = *end;
  auto got = co_await db.get_audio_with_transcriptions(from, to);
  if (!got) {
    log::error(kTarget, "meeting retranscribe: failed to query chunks: {}", got.error().to_string());
    co_return fail(500, fmt::format("db query failed: {}", got.error().to_string()));
  }
  std::vector<Row> rows;
  std::set<std::int64_t> seen;
  for (auto& r : *got) {
    if (seen.insert(r.id).second) rows.push_back(std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return row_time(a) < row_time(b); });
  api::MeetingRetranscribeResponse out;
  out.meeting_id = id;
  out.engine = "none";
  out.chunks_found = rows.size();
  if (rows.empty()) co_return out;

  auto manager = state->audio_manager;
  if (!manager) co_return fail(500, "failed to initialize transcription engine: no audio manager");
  auto choice = co_await transcribe::choose_engine(*manager, req.engine);
  if (!choice) co_return fail(400, fmt::format("unknown engine: {}", choice.error()));
  if (**choice == audio::AudioTranscriptionEngine::Disabled) co_return fail(400, std::string(kChooseEngine));
  out.engine = std::string(core::display_name(**choice));
  const auto budget = meeting_batch_seconds(**choice);
  auto permit = co_await transcribe::engine_load_gate().acquire(1);
  auto engine = co_await transcribe::load_engine(*manager, *choice,
                                                 transcribe::request_vocabulary(vocab_of(req.vocabulary), req.prompt));
  if (!engine) {
    log::error(kTarget, "meeting retranscribe: failed to initialize engine: {}", engine.error().to_string());
    co_return fail(500, fmt::format("failed to initialize transcription engine: {}", engine.error().to_string()));
  }
  std::vector<Segment> segments;
  std::uint64_t batch_no = 0;
  for (const auto& batch : group_meeting_chunks_into_batches(rows, budget)) {
    const auto key = meeting_chunk_device_key(rows[batch.front()]);
    std::vector<float> buffer;
    std::uint32_t rate = 0;
    std::uint64_t decoded = 0;
    for (auto i : batch) {
      const auto& row = rows[i];
      std::error_code ec;
      if (!std::filesystem::exists(row.file_path, ec)) {
        log::info(kTarget, "meeting retranscribe: skipping missing chunk {} ({})", row.id, row.file_path);
        continue;
      }
      auto audio = co_await audio::decode_audio_file_blocking(row.file_path);
      if (!audio) {
        log::error(kTarget, "meeting retranscribe: failed to decode chunk {}: {}", row.id, audio.error().to_string());
        continue;
      }
      buffer.insert(buffer.end(), audio->samples.begin(), audio->samples.end());
      rate = audio->sample_rate;
      ++decoded;
    }
    if (buffer.empty() || rate == 0 || decoded == 0) continue;
    auto session = audio::clone_transcription_engine(*engine);
    if (!session) {
      log::error(kTarget, "meeting retranscribe: failed to create session: {}", session.error().to_string());
      continue;
    }
    auto text = co_await audio::transcribe_buffer(*session, buffer, key.name, rate);
    if (!text) {
      log::error(kTarget, "meeting retranscribe: transcription failed: {}", text.error().to_string());
      continue;
    }
    auto t = std::string(db::trim_white_space(*text));
    if (t.empty()) continue;
    ++batch_no;
    out.seconds_processed += static_cast<double>(buffer.size()) / rate;
    out.chunks_processed += decoded;
    const auto& first = rows[batch.front()];
    const std::string direction = key.is_input ? "input" : "output";
    segments.push_back({fmt::format("meeting-retranscribe:{}:{}:{}", direction, first.id, batch_no), key.name,
                        direction, std::move(t), rfc3339_plus_zero(row_time(first))});
  }
  if (segments.empty()) co_return out;

  const std::string model = out.engine;
  auto replace = [&](db::Connection& c) -> db::DbResult<std::pair<std::int64_t, std::int64_t>> {
    VISTREL_TRY(auto deleted, c.execute("DELETE FROM meeting_transcript_segments WHERE meeting_id = ?1", id));
    std::int64_t inserted = 0;
    for (const auto& s : segments) {
      VISTREL_TRY(auto n, c.execute("INSERT INTO meeting_transcript_segments (meeting_id, provider, model, item_id, "
                                    "device_name, device_type, speaker_name, transcript, captured_at) VALUES (?1, ?2, "
                                    "?3, ?4, ?5, ?6, NULL, ?7, ?8)",
                                    id, std::string_view("retranscribe"), model, s.item_id, s.device_name,
                                    s.device_type, s.transcript, s.captured_at));
      inserted += n;
    }
    return std::pair{deleted, inserted};
  };
  auto tx = co_await db::ImmediateTx::begin(db);
  std::optional<std::string> error;
  std::pair<std::int64_t, std::int64_t> counts{};
  if (!tx) {
    error = tx.error().to_string();
  } else {
    auto done = co_await tx->run(replace);
    if (!done) {
      error = done.error().to_string();
    } else {
      counts = *done;
      auto committed = co_await std::move(*tx).commit();
      if (!committed) error = committed.error().to_string();
    }
  }
  if (error) {
    log::error(kTarget, "meeting retranscribe: failed to replace segments: {}", *error);
    co_return fail(500, fmt::format("failed to replace meeting transcript: {}", *error));
  }
  out.replaced_segments = static_cast<std::uint64_t>(counts.first);
  out.batches_processed = static_cast<std::uint64_t>(counts.second);
  log::info(kTarget, "meeting retranscribe complete: meeting={}, chunks={}, batches={}, inserted={}", id,
            out.chunks_processed, segments.size(), counts.second);
  co_return out;
}

}  // namespace

TranscriptionBodies transcription_bodies() {
  TranscriptionBodies b;
  b.retranscribe = [](std::shared_ptr<server::AppState> s,
                      api::RetranscribeRequest r) -> boost::asio::awaitable<Response> {
    co_return co_await retranscribe_body(std::move(s), std::move(r));
  };
  b.meeting = [](std::shared_ptr<server::AppState> s, std::int64_t id, api::MeetingRetranscribeRequest r)
      -> boost::asio::awaitable<api::HandlerResult<api::MeetingRetranscribeResponse>> {
    co_return co_await meeting_body(std::move(s), id, std::move(r));
  };
  b.transcriptions = transcribe::upload_transcription_body();
  return b;
}

}  // namespace vistrel::engine::routes::retranscribe
