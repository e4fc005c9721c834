#include <array>
#include <cctype>
#include <cmath>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/db/json_rows.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/routes/activity_summary_route.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::routes::activity_summary {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::activity_summary";
constexpr int kIdleGapSecs = 300;

std::string z_seconds_text(api::Instant t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{secs - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// Row members: text ("" when missing or not text), number (0 when missing; text parsed),
// integer (0 when missing, not an integer or out of range).
std::string row_text(const nlohmann::json& row, const char* k) {
  auto it = row.find(k);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}
double row_number(const nlohmann::json& row, const char* k) {
  auto it = row.find(k);
  if (it == row.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    try {
      return std::stod(it->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}
std::int64_t row_int(const nlohmann::json& row, const char* k) {
  auto it = row.find(k);
  if (it == row.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  return 0;
}

std::string lower_trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Section {
  const char* name;
  std::string sql;
  bool app_filtered;
  std::optional<db::DbResult<nlohmann::json>> rows;
};

asio::awaitable<void> run_section(const db::DatabaseManager& db, Section& s, std::vector<db::Value> params) {
  auto r = co_await db::query_rows_as_json(db, s.sql, std::move(params));
  s.rows.emplace(std::move(r));
}

// The gap to the next frame of the same group, in seconds (to the millisecond, so that a gap of
// exactly 300 s never reads as 299.99997).
std::string gap_expr(std::string_view partition) {
  return fmt::format(
      "ROUND((JULIANDAY(LEAD(timestamp) OVER (PARTITION BY {} ORDER BY timestamp)) - JULIANDAY(timestamp)) * 86400, 3)",
      partition);
}

std::array<Section, 7> build_sections(bool app) {
  const std::string app_f = app ? " AND app_name = ?3" : "";
  const std::string f_app_f = app ? " AND f.app_name = ?3" : "";
  return {{
      {"apps query",
       fmt::format("SELECT app_name, COUNT(*) AS frame_count, ROUND(SUM(CASE WHEN gap_sec < {0} THEN gap_sec ELSE 0 "
                   "END) / 60.0, 1) AS minutes, MIN(timestamp) AS first_seen, MAX(timestamp) AS last_seen FROM "
                   "(SELECT app_name, timestamp, {1} AS gap_sec FROM frames WHERE timestamp BETWEEN ?1 AND ?2 AND "
                   "app_name IS NOT NULL AND app_name != ''{2}) GROUP BY app_name ORDER BY minutes DESC LIMIT 20",
                   kIdleGapSecs, gap_expr("app_name"), app_f),
       app, std::nullopt},
      {"windows query",
       fmt::format("SELECT app_name, window_name, MAX(COALESCE(browser_url, '')) AS browser_url, COUNT(*) AS "
                   "frame_count, ROUND(SUM(CASE WHEN gap_sec < {0} THEN gap_sec ELSE 0 END) / 60.0, 1) AS minutes "
                   "FROM (SELECT app_name, window_name, browser_url, timestamp, {1} AS gap_sec FROM frames WHERE "
                   "timestamp BETWEEN ?1 AND ?2 AND app_name IS NOT NULL AND app_name != '' AND window_name IS NOT "
                   "NULL AND window_name != ''{2}) GROUP BY app_name, window_name ORDER BY minutes DESC LIMIT 30",
                   kIdleGapSecs, gap_expr("app_name, window_name"), app_f),
       app, std::nullopt},
      {"texts query",
       fmt::format("SELECT text, app_name, window_name, timestamp FROM (SELECT e.text AS text, COALESCE(f.app_name, "
                   "'') AS app_name, COALESCE(f.window_name, '') AS window_name, f.timestamp AS timestamp, "
                   "ROW_NUMBER() OVER (PARTITION BY f.app_name, f.window_name ORDER BY CASE WHEN e.role IN "
                   "('AXTextArea', 'AXTextField') THEN 0 ELSE 1 END, LENGTH(e.text) DESC) AS rn FROM elements e JOIN "
                   "frames f ON f.id = e.frame_id WHERE f.timestamp BETWEEN ?1 AND ?2 AND e.text IS NOT NULL AND "
                   "e.source = 'accessibility' AND LENGTH(e.text) BETWEEN 30 AND 300 AND e.text NOT LIKE 'http%' AND "
                   "e.text NOT LIKE 'cdn.%'{}) WHERE rn = 1 ORDER BY timestamp DESC LIMIT 20",
                   f_app_f),
       app, std::nullopt},
      {"audio speakers query",
       "SELECT COALESCE(s.name, 'Unknown') AS speaker_name, COUNT(*) AS segment_count FROM audio_transcriptions at "
       "LEFT JOIN speakers s ON at.speaker_id = s.id WHERE at.timestamp BETWEEN ?1 AND ?2 GROUP BY at.speaker_id "
       "ORDER BY segment_count DESC LIMIT 10",
       false, std::nullopt},
      {"audio transcripts query",
       "SELECT at.transcription AS transcription, COALESCE(s.name, 'Unknown') AS speaker, at.device AS device, "
       "at.timestamp AS timestamp FROM audio_transcriptions at LEFT JOIN speakers s ON at.speaker_id = s.id WHERE "
       "at.timestamp BETWEEN ?1 AND ?2 AND TRIM(at.transcription) != '' AND LENGTH(at.transcription) > 5 ORDER BY "
       "LENGTH(at.transcription) DESC LIMIT 20",
       false, std::nullopt},
      {"edited files query",
       "SELECT document_path AS path, COUNT(*) AS frame_count FROM frames WHERE timestamp BETWEEN ?1 AND ?2 AND "
       "document_path IS NOT NULL AND document_path != '' GROUP BY document_path ORDER BY frame_count DESC, path ASC "
       "LIMIT 50",
       false, std::nullopt},
      {"active timestamps query",
       fmt::format("SELECT (JULIANDAY(timestamp) - 2440587.5) * 86400.0 AS epoch FROM frames WHERE timestamp BETWEEN "
                   "?1 AND ?2 AND app_name IS NOT NULL AND app_name != ''{} ORDER BY timestamp",
                   app_f),
       app, std::nullopt},
  }};
}

// The rows of a section, or none after logging its failure.
const nlohmann::json* rows_of(const Section& s) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  if (!s.rows) return &kEmpty;
  if (!*s.rows) {
    log::error(kTarget, "activity summary: {} failed: {}", s.name, s.rows->error().to_string());
    return &kEmpty;
  }
  return &**s.rows;
}

std::optional<std::string> next_best_query(const ActivitySummaryResponse& r, const api::ActivitySummaryQuery& q) {
  if (r.query_status == "no_query_matches")
    return "no memories or snippets matched q. retry /activity-summary without q, then use /search only for verbatim "
           "matches.";
  if (r.data_status == "empty_but_recording")
    return "broaden the time range, remove q/app filters, then retry /activity-summary before raw /search.";
  if (r.data_status == "no_capture_in_range") {
    auto or_never = [](const std::optional<std::string>& v) { return v ? *v : std::string("never"); };
    std::string lf = r.recording ? or_never(r.recording->last_frame_at) : "never";
    std::string la = r.recording ? or_never(r.recording->last_audio_at) : "never";
    return fmt::format(
        "no captures in this range. last frame: {}; last audio: {}. try a range around the latest "
        "timestamp.",
        lf, la);
  }
  if (r.data_status == "ok") return std::nullopt;
  if (r.data_status == "not_recording")
    return "no local vistrel captures exist yet. check /health or start recording before concluding the user was "
           "inactive.";
  if (q.q || q.app_name) return "retry without q/app_name filters before saying no data was found.";
  return std::nullopt;
}

}  // namespace

void write_json(std::string& out, const ActivitySummaryResponse& v) {
  using namespace api;
  auto w = json_write_object_begin(out);
  json_write_key(w, "apps");
  out.push_back('[');
  for (std::size_t i = 0; i < v.apps.size(); ++i) {
    if (i) out.push_back(',');
    auto o = json_write_object_begin(out);
    json_write_field_str(o, "name", v.apps[i].name);
    json_write_field_i64(o, "frame_count", v.apps[i].frame_count);
    json_write_field_f64(o, "minutes", v.apps[i].minutes);
    json_write_field_str(o, "first_seen", v.apps[i].first_seen);
    json_write_field_str(o, "last_seen", v.apps[i].last_seen);
    json_write_object_end(o);
  }
  out.push_back(']');
  json_write_key(w, "windows");
  out.push_back('[');
  for (std::size_t i = 0; i < v.windows.size(); ++i) {
    if (i) out.push_back(',');
    auto o = json_write_object_begin(out);
    json_write_field_str(o, "app_name", v.windows[i].app_name);
    json_write_field_str(o, "window_name", v.windows[i].window_name);
    json_write_field_str(o, "browser_url", v.windows[i].browser_url);
    json_write_field_f64(o, "minutes", v.windows[i].minutes);
    json_write_field_i64(o, "frame_count", v.windows[i].frame_count);
    json_write_object_end(o);
  }
  out.push_back(']');
  json_write_key(w, "key_texts");
  out.push_back('[');
  for (std::size_t i = 0; i < v.key_texts.size(); ++i) {
    if (i) out.push_back(',');
    auto o = json_write_object_begin(out);
    json_write_field_str(o, "text", v.key_texts[i].text);
    json_write_field_str(o, "app_name", v.key_texts[i].app_name);
    json_write_field_str(o, "window_name", v.key_texts[i].window_name);
    json_write_field_str(o, "timestamp", v.key_texts[i].time);
    json_write_object_end(o);
  }
  out.push_back(']');
  json_write_key(w, "edited_files");
  out.push_back('[');
  for (std::size_t i = 0; i < v.edited_files.size(); ++i) {
    if (i) out.push_back(',');
    auto o = json_write_object_begin(out);
    json_write_field_str(o, "path", v.edited_files[i].path);
    json_write_field_i64(o, "frame_count", v.edited_files[i].frame_count);
    json_write_object_end(o);
  }
  out.push_back(']');
  json_write_key(w, "audio_summary");
  {
    auto a = json_write_object_begin(out);
    json_write_field_i64(a, "segment_count", v.audio_summary.segment_count);
    json_write_key(a, "speakers");
    out.push_back('[');
    for (std::size_t i = 0; i < v.audio_summary.speakers.size(); ++i) {
      if (i) out.push_back(',');
      auto o = json_write_object_begin(out);
      json_write_field_str(o, "name", v.audio_summary.speakers[i].name);
      json_write_field_i64(o, "segment_count", v.audio_summary.speakers[i].segment_count);
      json_write_object_end(o);
    }
    out.push_back(']');
    json_write_key(a, "top_transcriptions");
    out.push_back('[');
    for (std::size_t i = 0; i < v.audio_summary.top_transcriptions.size(); ++i) {
      if (i) out.push_back(',');
      const auto& s = v.audio_summary.top_transcriptions[i];
      auto o = json_write_object_begin(out);
      json_write_field_str(o, "transcription", s.transcription);
      json_write_field_str(o, "speaker", s.speaker);
      json_write_field_str(o, "device", s.device);
      json_write_field_str(o, "timestamp", s.timestamp);
      json_write_object_end(o);
    }
    out.push_back(']');
    json_write_object_end(a);
  }
  json_write_field_i64(w, "total_frames", v.total_frames);
  json_write_field_f64(w, "total_active_minutes", v.total_active_minutes);
  json_write_key(w, "time_range");
  {
    auto t = json_write_object_begin(out);
    json_write_field_str(t, "start", v.time_range_start);
    json_write_field_str(t, "end", v.time_range_end);
    json_write_object_end(t);
  }
  json_write_field_str(w, "data_status", v.data_status);
  json_write_field_str(w, "query_status", v.query_status);
  if (v.recording) {
    json_write_key(w, "recording");
    write_json(out, *v.recording);
  }
  auto list = [&](const char* key, const auto& items) {
    json_write_key(w, key);
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out.push_back(',');
      write_json(out, items[i]);
    }
    out.push_back(']');
  };
  if (v.memories) list("memories", *v.memories);
  if (v.snippets) list("snippets", *v.snippets);
  if (v.guidance) {
    json_write_key(w, "guidance");
    auto g = json_write_object_begin(out);
    json_write_field_string_list(g, "searched_endpoints", v.guidance->searched_endpoints);
    json_write_field_opt_string(g, "next_best_query", v.guidance->next_best_query);
    json_write_object_end(g);
  }
  json_write_object_end(w);
}

asio::awaitable<api::HandlerResult<ActivitySummaryResponse>> get_activity_summary(
    std::shared_ptr<server::AppState> state, api::ActivitySummaryQuery query) {
  if (!(query.start_time < query.end_time)) {
    co_return std::unexpected(api::ErrorPair{400, api::JsonValue{{"error", "start_time must be before end_time"},
                                                                 {"hint", "Try start_time=30m ago&end_time=now"}}});
  }
  std::shared_ptr<db::DatabaseManager> dbm = state ? state->db : nullptr;
  if (!dbm) co_return std::unexpected(api::error_pair_with_status(500, "database unavailable"));

  ActivitySummaryResponse r;
  r.time_range_start = z_seconds_text(query.start_time);
  r.time_range_end = z_seconds_text(query.end_time);
  // Bound in the stored form, whole seconds: "...Z" would sort after a stored "+00:00" of the
  // same second and drop the frames of the start second.
  const std::string start = db::format_db_timestamp(std::chrono::floor<std::chrono::seconds>(query.start_time));
  const std::string end = db::format_db_timestamp(std::chrono::floor<std::chrono::seconds>(query.end_time));

  auto sections = build_sections(query.app_name.has_value());
  {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Op> ops;
    for (auto& s : sections) {
      std::vector<db::Value> params{start, end};
      if (s.app_filtered) params.emplace_back(*query.app_name);
      ops.push_back(asio::co_spawn(ex, run_section(*dbm, s, std::move(params)), asio::deferred));
    }
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto [order, errors] = co_await std::move(waiting);
    (void)order;
    for (auto& e : errors)
      if (e) std::rethrow_exception(e);
  }

  for (const auto& row : *rows_of(sections[0])) {
    AppUsage a{row_text(row, "app_name"), row_int(row, "frame_count"), row_number(row, "minutes"),
               row_text(row, "first_seen"), row_text(row, "last_seen")};
    r.total_frames += a.frame_count;
    r.apps.push_back(std::move(a));
  }
  for (const auto& row : *rows_of(sections[1])) {
    std::string window = row_text(row, "window_name");
    if (window.size() <= 2) continue;
    r.windows.push_back({row_text(row, "app_name"), std::move(window), row_text(row, "browser_url"),
                         row_number(row, "minutes"), row_int(row, "frame_count")});
  }
  {
    std::set<std::string> seen;
    for (const auto& row : *rows_of(sections[2])) {
      std::string text = row_text(row, "text");
      std::string norm = lower_trim(text);
      if (norm.size() <= 14 || !seen.insert(norm).second) continue;
      r.key_texts.push_back(
          {std::move(text), row_text(row, "app_name"), row_text(row, "window_name"), row_text(row, "timestamp")});
    }
  }
  for (const auto& row : *rows_of(sections[3])) {
    SpeakerSummary s{row_text(row, "speaker_name"), row_int(row, "segment_count")};
    r.audio_summary.segment_count += s.segment_count;
    r.audio_summary.speakers.push_back(std::move(s));
  }
  for (const auto& row : *rows_of(sections[4]))
    r.audio_summary.top_transcriptions.push_back({row_text(row, "transcription"), row_text(row, "speaker"),
                                                  row_text(row, "device"), row_text(row, "timestamp")});
  for (const auto& row : *rows_of(sections[5])) {
    std::string path = row_text(row, "path");
    if (path.empty()) continue;
    r.edited_files.push_back({std::move(path), row_int(row, "frame_count")});
  }
  {
    double active = 0;
    std::optional<double> prev;
    for (const auto& row : *rows_of(sections[6])) {
      double e = row_number(row, "epoch");
      if (!(e > 0)) continue;
      if (prev) {
        // Julian-day arithmetic is off by tens of microseconds: compare at millisecond precision.
        double d = std::round((e - *prev) * 1000.0) / 1000.0;
        if (d > 0 && d < kIdleGapSecs) active += d;
      }
      prev = e;
    }
    r.total_active_minutes = std::round(active / 60.0 * 10.0) / 10.0;
  }

  ActivityContextInputs in;
  in.start = start;
  in.end = end;
  in.app_name = query.app_name;
  if (query.q) {
    std::string t = *query.q;
    auto b = t.find_first_not_of(" \t\r\n\f\v");
    auto e = t.find_last_not_of(" \t\r\n\f\v");
    if (b != std::string::npos) in.q = t.substr(b, e - b + 1);
  }
  in.include_recording = query.include_recording;
  in.include_memories = query.include_memories;
  in.include_snippets = query.include_snippets;
  in.max_snippets = query.max_snippets;
  in.max_snippet_chars = static_cast<std::uint32_t>(std::min<std::uint64_t>(query.max_snippet_chars, UINT32_MAX));
  in.max_memories = query.max_memories;
  in.key_texts = r.key_texts;
  const bool has_q = in.q.has_value();
  auto building = build_activity_context(dbm, std::move(in));
  ActivityContext ctx = co_await std::move(building);
  r.recording = std::move(ctx.recording);
  r.memories = std::move(ctx.memories);
  r.snippets = std::move(ctx.snippets);

  const bool have_snippets = r.snippets && !r.snippets->empty();
  if (have_snippets || r.total_frames > 0 || r.audio_summary.segment_count > 0)
    r.data_status = "ok";
  else if (r.recording && !r.recording->last_frame_at && !r.recording->last_audio_at)
    r.data_status = "not_recording";
  else if (!r.recording)
    r.data_status = "unknown";
  else
    r.data_status = r.recording->recent_capture ? "empty_but_recording" : "no_capture_in_range";

  if (!has_q)
    r.query_status = "not_requested";
  else if (have_snippets || (r.memories && !r.memories->empty()))
    r.query_status = "matched";
  else
    r.query_status = "no_query_matches";

  if (query.include_guidance) {
    ActivityGuidance g;
    g.searched_endpoints.push_back("/activity-summary");
    if (query.include_memories) g.searched_endpoints.push_back("/memories");
    if (query.include_snippets) g.searched_endpoints.push_back("bounded screen/audio snippets");
    if (query.include_recording) g.searched_endpoints.push_back("recording health");
    g.next_best_query = next_best_query(r, query);
    r.guidance = std::move(g);
  }
  co_return r;
}

}  // namespace vistrel::engine::routes::activity_summary
