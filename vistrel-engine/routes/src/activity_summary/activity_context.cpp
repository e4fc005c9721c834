#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/db/json_rows.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/routes/activity_summary.hpp"
#include "vistrel/engine/routes/readers.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::routes::activity_summary {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::activity_summary";

std::string utc_seconds_text(runtime::SystemTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{secs - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

asio::awaitable<void> recording_part(const db::DatabaseManager& db, const ActivityContextInputs& in,
                                     std::optional<RecordingStatus>& out) {
  auto ex = co_await asio::this_coro::executor;
  const std::string now = utc_seconds_text(runtime::clock_for(ex).system_now());
  std::string app_filter;
  std::vector<db::Value> params{in.start, in.end, now};
  if (in.app_name) {
    app_filter = " AND app_name = ?4";
    params.emplace_back(*in.app_name);
  }
  std::string sql = fmt::format(
      "SELECT (SELECT MAX(timestamp) FROM frames) AS last_frame_at, (SELECT MAX(timestamp) FROM "
      "audio_transcriptions) AS last_audio_at, (SELECT COUNT(*) FROM frames WHERE timestamp BETWEEN ?1 AND ?2{}) AS "
      "frames_in_range, (SELECT COUNT(*) FROM audio_transcriptions WHERE timestamp BETWEEN ?1 AND ?2) AS "
      "audio_segments_in_range, (SELECT ROUND((JULIANDAY(?3) - JULIANDAY(MAX(timestamp))) * 86400) FROM frames) AS "
      "seconds_since_last_frame, (SELECT ROUND((JULIANDAY(?3) - JULIANDAY(MAX(timestamp))) * 86400) FROM "
      "audio_transcriptions) AS seconds_since_last_audio",
      app_filter);
  auto rows = co_await db::query_rows_as_json(db, std::move(sql), std::move(params));
  if (!rows) {
    log::error(kTarget, "activity summary: recording status failed: {}", rows.error().to_string());
    co_return;
  }
  RecordingStatus st;
  if (!rows->empty() && (*rows)[0].is_object()) {
    const auto& row = (*rows)[0];
    st.last_frame_at = json_text_trimmed(row, "last_frame_at");
    st.last_audio_at = json_text_trimmed(row, "last_audio_at");
    auto int_of = [&row](const char* k) -> std::optional<std::int64_t> {
      auto it = row.find(k);
      if (it == row.end()) return std::nullopt;
      return json_integer_lenient(*it);
    };
    st.frames_in_range = int_of("frames_in_range");
    st.audio_segments_in_range = int_of("audio_segments_in_range");
    auto recent = [](std::optional<std::int64_t> s) { return s && *s >= 0 && *s <= 600; };
    st.recent_capture = recent(int_of("seconds_since_last_frame")) || recent(int_of("seconds_since_last_audio"));
  }
  out = std::move(st);
}

std::vector<std::string> tags_of(const std::optional<std::string>& text) {
  std::vector<std::string> tags;
  if (!text) return tags;
  auto v = core::parse_json(*text);
  if (!v || !v->is_array()) return tags;
  for (const auto& e : *v) {
    if (!e.is_string()) return {};
    tags.push_back(e.get<std::string>());
  }
  return tags;
}

asio::awaitable<void> memories_part(const db::DatabaseManager& db, const ActivityContextInputs& in,
                                    std::optional<std::vector<ActivityMemory>>& out) {
  db::MemoryListArgs args;
  if (in.q && !in.q->empty()) args.filter.query = *in.q;
  args.order_by = "importance";
  args.order_dir = "desc";
  args.limit = std::max<std::uint32_t>(1, std::min<std::uint32_t>(in.max_memories, 20));
  args.offset = 0;
  auto rows = co_await db.list_memories(args);
  if (!rows) {
    log::error(kTarget, "activity summary: memories failed: {}", rows.error().to_string());
    co_return;
  }
  std::vector<ActivityMemory> list;
  for (const auto& r : *rows) {
    ActivityMemory m;
    m.id = r.id;
    m.content = truncate_with_marker(r.content, 500);
    m.source = r.source;
    m.tags = tags_of(r.tags);
    m.importance = r.importance;
    m.created_at = r.created_at;
    list.push_back(std::move(m));
  }
  out = std::move(list);
}

std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Newest first, cut to `max`.
void finish_snippets(std::vector<ActivitySnippet>& list, std::uint32_t max,
                     std::optional<std::vector<ActivitySnippet>>& out) {
  std::stable_sort(list.begin(), list.end(),
                   [](const ActivitySnippet& a, const ActivitySnippet& b) { return a.timestamp > b.timestamp; });
  if (list.size() > max) list.resize(max);
  out = std::move(list);
}

asio::awaitable<void> snippets_part(const db::DatabaseManager& db, const ActivityContextInputs& in,
                                    std::optional<std::vector<ActivitySnippet>>& out) {
  const std::uint32_t max = std::min<std::uint32_t>(in.max_snippets, 12);
  if (max == 0) {
    out.emplace();
    co_return;
  }
  const std::size_t chars = std::clamp<std::uint32_t>(in.max_snippet_chars, 160, 1200);
  const std::uint32_t screen_quota = std::max<std::uint32_t>(1, max - max / 2);
  const std::uint32_t audio_quota = std::max<std::uint32_t>(1, max - screen_quota);

  std::optional<std::string> screen_filter, audio_filter;
  if (in.q) {
    std::string_view t = db::trim_white_space(*in.q);
    if (!t.empty()) {
      screen_filter = db::lowercase_full(*in.q);
      audio_filter = escape_like(t);
    }
  }

  std::vector<ActivitySnippet> list;
  for (const auto& k : in.key_texts) {
    if (list.size() >= screen_quota) break;
    std::string_view t = db::trim_white_space(k.text);
    if (t.size() < 20) continue;
    if (screen_filter && db::lowercase_full(t).find(*screen_filter) == std::string::npos) continue;
    ActivitySnippet s;
    s.source = "screen";
    s.text = truncate_with_marker(t, chars);
    s.app_name = non_empty(k.app_name);
    s.window_name = non_empty(k.window_name);
    s.timestamp = k.time;
    add_distinct_snippet(list, std::move(s));
  }

  // A filter too long for LIKE matches no transcription (SQLite would refuse the statement).
  if (audio_filter && !db::fits_like_substring(*audio_filter)) {
    finish_snippets(list, max, out);
    co_return;
  }
  std::vector<db::Value> params{in.start, in.end};
  std::string filter;
  if (audio_filter) {
    filter = " AND at.transcription LIKE '%' || ?4 || '%' ESCAPE '\\'";
  }
  params.emplace_back(static_cast<std::int64_t>(audio_quota));
  if (audio_filter) params.emplace_back(*audio_filter);
  std::string sql = fmt::format(
      "SELECT at.transcription, COALESCE(s.name, 'Unknown') AS speaker, at.timestamp FROM audio_transcriptions at "
      "LEFT JOIN speakers s ON at.speaker_id = s.id WHERE at.timestamp BETWEEN ?1 AND ?2{} AND "
      "TRIM(at.transcription) != '' AND LENGTH(at.transcription) > 5 ORDER BY at.timestamp DESC LIMIT ?3",
      filter);
  auto rows = co_await db::query_rows_as_json(db, std::move(sql), std::move(params));
  if (!rows) {
    log::error(kTarget, "activity summary: snippets failed: {}", rows.error().to_string());
    co_return;
  }
  for (const auto& row : *rows) {
    ActivitySnippet s;
    s.source = "audio";
    s.text = truncate_with_marker(json_text_or_empty(row, "transcription"), chars);
    s.speaker = json_text_trimmed(row, "speaker");
    s.timestamp = json_text_or_empty(row, "timestamp");
    add_distinct_snippet(list, std::move(s));
  }
  finish_snippets(list, max, out);
}

}  // namespace

std::string truncate_with_marker(std::string_view text, std::size_t max) {
  const std::size_t n = db::utf8_char_count(text);
  if (n <= max) return std::string(text);
  const std::size_t keep = max >= 32 ? max - 32 : 0;
  return fmt::format("{}...(truncated {} chars)", db::take_chars(text, 0, keep), n - keep);
}

void add_distinct_snippet(std::vector<ActivitySnippet>& list, ActivitySnippet snippet) {
  std::string key(db::trim_white_space(db::lowercase_full(snippet.text)));
  if (key.size() < 20) return;
  for (const auto& s : list)
    if (db::trim_white_space(db::lowercase_full(s.text)) == key) return;
  list.push_back(std::move(snippet));
}

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "\\%";
    else if (c == '_')
      out += "\\_";
    else
      out += c;
  }
  return out;
}

void write_json(std::string& out, const RecordingStatus& v) {
  auto w = api::json_write_object_begin(out);
  api::json_write_field_opt_string(w, "last_frame_at", v.last_frame_at);
  api::json_write_field_opt_string(w, "last_audio_at", v.last_audio_at);
  api::json_write_field_opt_i64(w, "frames_in_range", v.frames_in_range);
  api::json_write_field_opt_i64(w, "audio_segments_in_range", v.audio_segments_in_range);
  api::json_write_field_bool(w, "recent_capture", v.recent_capture);
  api::json_write_object_end(w);
}

void write_json(std::string& out, const ActivityMemory& v) {
  auto w = api::json_write_object_begin(out);
  api::json_write_field_i64(w, "id", v.id);
  api::json_write_field_str(w, "content", v.content);
  api::json_write_field_str(w, "source", v.source);
  api::json_write_field_string_list(w, "tags", v.tags);
  api::json_write_field_f64(w, "importance", v.importance);
  api::json_write_field_str(w, "created_at", v.created_at);
  api::json_write_object_end(w);
}

void write_json(std::string& out, const ActivitySnippet& v) {
  auto w = api::json_write_object_begin(out);
  api::json_write_field_str(w, "source", v.source);
  api::json_write_field_str(w, "text", v.text);
  api::json_write_field_opt_string(w, "app_name", v.app_name);
  api::json_write_field_opt_string(w, "window_name", v.window_name);
  api::json_write_field_opt_string(w, "speaker", v.speaker);
  api::json_write_field_str(w, "timestamp", v.timestamp);
  api::json_write_object_end(w);
}

asio::awaitable<ActivityContext> build_activity_context(std::shared_ptr<const db::DatabaseManager> db,
                                                        ActivityContextInputs inputs) {
  ActivityContext ctx;
  if (!db) co_return ctx;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  if (inputs.include_recording)
    ops.push_back(asio::co_spawn(ex, recording_part(*db, inputs, ctx.recording), asio::deferred));
  if (inputs.include_memories)
    ops.push_back(asio::co_spawn(ex, memories_part(*db, inputs, ctx.memories), asio::deferred));
  if (inputs.include_snippets)
    ops.push_back(asio::co_spawn(ex, snippets_part(*db, inputs, ctx.snippets), asio::deferred));
  if (ops.empty()) co_return ctx;
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, errors] = co_await std::move(waiting);
  (void)order;
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  co_return ctx;
}

}  // namespace vistrel::engine::routes::activity_summary
