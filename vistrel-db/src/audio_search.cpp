// The audio part of the content search: recorded transcriptions (full-text pre-selection,
// speaker and diarization labels) and live meeting transcript segments.
#include <string>
#include <unordered_map>
#include <vector>

#include "vistrel/db/audio_search_rows.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

#include "query_exec.hpp"
#include "query_rows.hpp"
#include "search_on.hpp"

namespace vistrel::db {

namespace asio = boost::asio;

namespace detail {
DbResult<std::optional<Speaker>> read_speaker_by_id(Connection& c, std::int64_t id);  // reads.cpp
}

namespace {

// A diarization segment belongs to a transcription when both ends lie within 0.05 s.
#define VDB_DIARIZATION_SUBSELECT(column, alias)                                                              \
  "( SELECT " column                                                                                          \
  " FROM diarization_segments ds JOIN diarization_runs dr ON dr.id = ds.diarization_run_id WHERE "            \
  "ds.audio_chunk_id = audio_transcriptions.audio_chunk_id AND audio_transcriptions.start_time IS NOT NULL "  \
  "AND audio_transcriptions.end_time IS NOT NULL AND ABS(ds.start_time - audio_transcriptions.start_time) < " \
  "0.05 AND ABS(ds.end_time - audio_transcriptions.end_time) < 0.05 ORDER BY dr.created_at DESC, ds.id DESC " \
  "LIMIT 1 ) AS " alias

constexpr std::string_view kAudioHead =
    "SELECT audio_transcriptions.audio_chunk_id, audio_transcriptions.transcription, "
    "audio_transcriptions.timestamp, audio_chunks.file_path, audio_transcriptions.offset_index, "
    "audio_transcriptions.transcription_engine, GROUP_CONCAT(tags.name, ',') as tags, audio_transcriptions.device "
    "as device_name, audio_transcriptions.is_input_device, audio_transcriptions.speaker_id, "
    "audio_transcriptions.start_time, audio_transcriptions.end_time, " VDB_DIARIZATION_SUBSELECT(
        "dr.mode", "diarization_mode") ", " VDB_DIARIZATION_SUBSELECT("ds.provider_speaker_label",
                                                                       "diarization_speaker_label") ", "
        VDB_DIARIZATION_SUBSELECT("dr.provider", "diarization_provider") ", " VDB_DIARIZATION_SUBSELECT(
            "ds.source", "diarization_source") ", " VDB_DIARIZATION_SUBSELECT("ds.confidence",
                                                                             "diarization_confidence")
    " FROM audio_transcriptions JOIN audio_chunks ON audio_transcriptions.audio_chunk_id = audio_chunks.id LEFT "
    "JOIN speakers ON audio_transcriptions.speaker_id = speakers.id LEFT JOIN audio_tags ON audio_chunks.id = "
    "audio_tags.audio_chunk_id LEFT JOIN tags ON audio_tags.tag_id = tags.id";
#undef VDB_DIARIZATION_SUBSELECT

constexpr std::string_view kMeetingSegments =
    "SELECT id, meeting_id, transcript AS transcription, captured_at AS timestamp, provider, model, device_name, "
    "device_type, speaker_name FROM meeting_transcript_segments WHERE (?1 = '' OR transcript LIKE '%' || ?1 || '%' "
    "COLLATE NOCASE) AND (?2 IS NULL OR julianday(captured_at) >= julianday(?2)) AND (?3 IS NULL OR "
    "julianday(captured_at) <= julianday(?3)) AND (?4 IS NULL OR LENGTH(transcript) >= ?4) AND (?5 IS NULL OR "
    "LENGTH(transcript) <= ?5) AND (?6 IS NULL OR speaker_name LIKE '%' || ?6 || '%' COLLATE NOCASE) AND (?7 IS "
    "NULL OR device_name LIKE '%' || ?7 || '%' COLLATE NOCASE) ORDER BY julianday(captured_at) DESC, id DESC LIMIT "
    "?8 OFFSET ?9";

DbResult<AudioSearchRow> read_audio_row(const Statement& s) {
  AudioSearchRow r;
  VISTREL_TRY(r.audio_chunk_id, s.get<std::int64_t>("audio_chunk_id"));
  VISTREL_TRY(r.transcription, s.get<std::string>("transcription"));
  VISTREL_TRY(r.timestamp, s.get<UtcTime>("timestamp"));
  VISTREL_TRY(r.file_path, s.get<std::string>("file_path"));
  VISTREL_TRY(r.offset_index, s.get<std::int64_t>("offset_index"));
  VISTREL_TRY(r.transcription_engine, s.get<std::string>("transcription_engine"));
  VISTREL_TRY(r.tags, s.get<std::optional<std::string>>("tags"));
  VISTREL_TRY(r.device_name, s.get<std::string>("device_name"));
  VISTREL_TRY(r.is_input_device, s.get<bool>("is_input_device"));
  VISTREL_TRY(r.speaker_id, s.get<std::optional<std::int64_t>>("speaker_id"));
  VISTREL_TRY(r.start_time, s.get<std::optional<double>>("start_time"));
  VISTREL_TRY(r.end_time, s.get<std::optional<double>>("end_time"));
  VISTREL_TRY(r.diarization_mode, s.get<std::optional<std::string>>("diarization_mode"));
  VISTREL_TRY(r.diarization_speaker_label, s.get<std::optional<std::string>>("diarization_speaker_label"));
  VISTREL_TRY(r.diarization_provider, s.get<std::optional<std::string>>("diarization_provider"));
  VISTREL_TRY(r.diarization_source, s.get<std::optional<std::string>>("diarization_source"));
  VISTREL_TRY(r.diarization_confidence, s.get<std::optional<double>>("diarization_confidence"));
  return r;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

DbResult<AudioResult> segment_to_result(const Statement& s) {
  AudioResult r;
  std::int64_t id = 0, meeting_id = 0;
  VISTREL_TRY(id, s.get<std::int64_t>("id"));
  VISTREL_TRY(meeting_id, s.get<std::int64_t>("meeting_id"));
  r.audio_chunk_id = -id;  // never equal to a recorded chunk id
  r.meeting_id = meeting_id;
  VISTREL_TRY(r.transcription, s.get<std::string>("transcription"));
  std::string ts;
  VISTREL_TRY(ts, s.get<std::string>("timestamp"));
  auto parsed = parse_rfc3339(ts);
  // A capture time that does not read takes now.
  r.timestamp = parsed ? parsed->instant
                       : std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  r.file_path = fmt::format("live://meeting/{}/transcript/{}", meeting_id, id);
  std::string provider, device_name, device_type;
  VISTREL_TRY(provider, s.get<std::string>("provider"));
  VISTREL_TRY(r.model, s.get<std::optional<std::string>>("model"));
  VISTREL_TRY(device_name, s.get<std::string>("device_name"));
  VISTREL_TRY(device_type, s.get<std::string>("device_type"));
  r.device_name = device_name.empty() ? provider : device_name;
  r.device_type = iequals_ascii(device_type, "output") ? DeviceType::Output : DeviceType::Input;
  r.provider = provider;
  r.transcription_engine = provider;
  std::optional<std::string> speaker_name;
  VISTREL_TRY(speaker_name, s.get<std::optional<std::string>>("speaker_name"));
  if (speaker_name && !trim_white_space(*speaker_name).empty()) {
    r.speaker.name = *speaker_name;
    r.speaker_label = *speaker_name;
    r.speaker_source = "live";
  }
  r.tags = {"meeting", "live"};
  r.source = "meeting";
  return r;
}

DbResult<std::vector<AudioResult>> query_audio(Connection& c, const AudioSearchParams& p) {
  std::vector<std::string_view> conds;
  std::vector<Value> values;
  std::string match = p.query ? build_fts_match_query(*p.query) : std::string();
  if (detail::counts_as_non_empty(match)) {
    conds.push_back(
        "audio_transcriptions.audio_chunk_id IN (SELECT at_inner.audio_chunk_id FROM audio_transcriptions_fts JOIN "
        "audio_transcriptions at_inner ON at_inner.id = audio_transcriptions_fts.rowid WHERE "
        "audio_transcriptions_fts MATCH ? ORDER BY audio_transcriptions_fts.rank LIMIT 5000)");
    values.emplace_back(match);
  }
  if (p.start_time) {
    conds.push_back("audio_transcriptions.timestamp >= ?");
    values.emplace_back(format_db_timestamp(*p.start_time));
  }
  if (p.end_time) {
    conds.push_back("audio_transcriptions.timestamp <= ?");
    values.emplace_back(format_db_timestamp(*p.end_time));
  }
  if (p.min_length) {
    conds.push_back("COALESCE(audio_transcriptions.text_length, LENGTH(audio_transcriptions.transcription)) >= ?");
    values.emplace_back(*p.min_length);
  }
  if (p.max_length) {
    conds.push_back("COALESCE(audio_transcriptions.text_length, LENGTH(audio_transcriptions.transcription)) <= ?");
    values.emplace_back(*p.max_length);
  }
  conds.push_back("(speakers.id IS NULL OR speakers.hallucination = 0)");
  conds.push_back("audio_chunks.file_path NOT LIKE 'cloud://%'");
  if (p.speaker_ids) {
    conds.push_back(
        "(json_array_length(?) = 0 OR audio_transcriptions.speaker_id IN (SELECT value FROM json_each(?)))");
    std::string j = ids_json(*p.speaker_ids);
    values.emplace_back(j);
    values.emplace_back(j);
  }
  if (p.speaker_name) {
    conds.push_back(
        "(speakers.name LIKE '%' || ? || '%' COLLATE NOCASE OR EXISTS ( SELECT 1 FROM diarization_segments ds_name "
        "WHERE ds_name.audio_chunk_id = audio_transcriptions.audio_chunk_id AND audio_transcriptions.start_time IS "
        "NOT NULL AND audio_transcriptions.end_time IS NOT NULL AND ABS(ds_name.start_time - "
        "audio_transcriptions.start_time) < 0.05 AND ABS(ds_name.end_time - audio_transcriptions.end_time) < 0.05 "
        "AND ds_name.provider_speaker_label LIKE '%' || ? || '%' COLLATE NOCASE ))");
    values.emplace_back(*p.speaker_name);
    values.emplace_back(*p.speaker_name);
  }
  if (p.device_name) {
    conds.push_back("audio_transcriptions.device LIKE '%' || ? || '%'");
    values.emplace_back(*p.device_name);
  }
  if (p.machine_id) {
    conds.push_back("audio_chunks.machine_id = ?");
    values.emplace_back(*p.machine_id);
  }
  if (!p.tags.empty()) {
    conds.push_back(
        "audio_chunks.id IN ( SELECT a_inner.audio_chunk_id FROM audio_tags a_inner JOIN tags t_inner ON "
        "a_inner.tag_id = t_inner.id WHERE t_inner.name IN (SELECT value FROM json_each(?)) GROUP BY "
        "a_inner.audio_chunk_id HAVING COUNT(DISTINCT t_inner.name) = json_array_length(?) )");
    std::string j = tags_json(p.tags);
    values.emplace_back(j);
    values.emplace_back(j);
  }
  std::string sql = fmt::format(
      "{} WHERE {} GROUP BY audio_transcriptions.audio_chunk_id, audio_transcriptions.offset_index ORDER BY "
      "audio_transcriptions.timestamp DESC LIMIT ? OFFSET ?",
      kAudioHead, fmt::join(conds, " AND "));
  VISTREL_TRY(auto st, c.cached(sql));
  int i = 0;
  for (const auto& v : values) st.bind_value(++i, v);
  st.bind(++i, static_cast<std::int64_t>(p.limit));
  st.bind(++i, static_cast<std::int64_t>(p.offset));
  // The rows are read first: the speaker look-ups run on the same connection, once per
  // distinct speaker. A failed look-up is no speaker, never a failed search.
  std::vector<AudioSearchRow> rows;
  for (;;) {
    VISTREL_TRY(auto step, st.step());
    if (!step) break;
    VISTREL_TRY(auto r, read_audio_row(st));
    rows.push_back(std::move(r));
  }
  std::unordered_map<std::int64_t, std::optional<Speaker>> speakers;
  std::vector<AudioResult> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const std::optional<Speaker>* speaker = nullptr;
    if (row.speaker_id) {
      auto it = speakers.find(*row.speaker_id);
      if (it == speakers.end()) {
        auto found = detail::read_speaker_by_id(c, *row.speaker_id);
        it = speakers.emplace(*row.speaker_id, found ? std::move(*found) : std::nullopt).first;
      }
      speaker = &it->second;
    }
    static const std::optional<Speaker> kNone;
    out.push_back(build_audio_search_result(row, speaker != nullptr ? *speaker : kNone));
  }
  return out;
}

DbResult<std::vector<AudioResult>> query_meeting_segments(Connection& c, const AudioSearchParams& p) {
  // The transcript filter is a substring LIKE: a text too long for it matches nothing.
  if (p.query && !fits_like_substring(*p.query)) return std::vector<AudioResult>{};
  VISTREL_TRY(auto st, c.cached(kMeetingSegments));
  st.bind(1, p.query ? *p.query : std::string())
      .bind(2, p.start_time)
      .bind(3, p.end_time)
      .bind(4, p.min_length)
      .bind(5, p.max_length)
      .bind(6, p.speaker_name)
      .bind(7, p.device_name)
      .bind(8, static_cast<std::int64_t>(p.limit))
      .bind(9, static_cast<std::int64_t>(p.offset));
  return detail::collect<AudioResult>(st, segment_to_result);
}

}  // namespace

AudioResult build_audio_search_result(const AudioSearchRow& row, const std::optional<Speaker>& speaker) {
  AudioResult r;
  r.audio_chunk_id = row.audio_chunk_id;
  r.transcription = row.transcription;
  r.timestamp = row.timestamp;
  r.file_path = row.file_path;
  r.offset_index = row.offset_index;
  r.transcription_engine = row.transcription_engine;
  r.tags = detail::split_tag_list(row.tags);
  r.device_name = row.device_name;
  r.device_type = row.is_input_device ? DeviceType::Input : DeviceType::Output;
  r.start_time = row.start_time;
  r.end_time = row.end_time;
  r.provider = row.diarization_provider;
  r.speaker_confidence = row.diarization_confidence;
  r.source = row.diarization_mode ? *row.diarization_mode : std::string("background");
  if (speaker) {
    r.speaker = *speaker;
    const std::string_view name = trim_white_space(speaker->name);
    r.speaker_label = name.empty() ? row.diarization_speaker_label : std::optional<std::string>(std::string(name));
    r.speaker_source = "speaker_id";
    r.speaker_provisional = false;
  } else {
    r.speaker_label = row.diarization_speaker_label;
    r.speaker_source = row.diarization_source ? row.diarization_source : row.diarization_provider;
    r.speaker_provisional = row.diarization_speaker_label.has_value();
  }
  return r;
}

DbResult<std::vector<AudioResult>> detail::search_audio_on(Connection& c, const AudioSearchParams& p) {
  return query_audio(c, p);
}

DbResult<std::vector<AudioResult>> detail::search_meeting_segments_on(Connection& c, const AudioSearchParams& p) {
  // Segments carry no machine, tags or speaker ids.
  if (p.machine_id || !p.tags.empty() || (p.speaker_ids && !p.speaker_ids->empty())) {
    return std::vector<AudioResult>{};
  }
  return query_meeting_segments(c, p);
}

asio::awaitable<DbResult<std::vector<AudioResult>>> DatabaseManager::search_audio(const AudioSearchParams& p) const {
  auto job = [&p](Connection& c) { return query_audio(c, p); };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::vector<AudioResult>>> DatabaseManager::search_meeting_segments(
    const AudioSearchParams& p) const {
  auto job = [&p](Connection& c) { return detail::search_meeting_segments_on(c, p); };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::pair<std::vector<AudioResult>, std::vector<AudioResult>>>>
DatabaseManager::search_audio_and_meetings(const AudioSearchParams& p) const {
  std::pair<std::vector<AudioResult>, std::vector<AudioResult>> out;
  std::vector<asio::awaitable<DbResult<void>>> branches;
  branches.push_back(detail::into(search_audio(p), &out.first));
  branches.push_back(detail::into(search_meeting_segments(p), &out.second));
  VISTREL_CO_TRY_VOID(co_await detail::join_all(std::move(branches)));
  co_return out;
}

}  // namespace vistrel::db
