#include "query_rows.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "vistrel/db/text.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::db {

namespace detail {

std::vector<std::string> split_tag_list(const std::optional<std::string>& joined) {
  std::vector<std::string> out;
  if (!joined) return out;
  std::string_view s = *joined;
  for (;;) {
    auto p = s.find(',');
    out.emplace_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

DbResult<OCRResult> read_ocr_result(const Statement& s) {
  OCRResult r;
  VISTREL_TRY(r.frame_id, s.get<std::int64_t>("frame_id"));
  VISTREL_TRY(r.ocr_text, s.get<std::string>("ocr_text"));
  VISTREL_TRY(r.text_json, s.get<std::string>("text_json"));
  VISTREL_TRY(r.frame_name, s.get<std::string>("frame_name"));
  VISTREL_TRY(r.timestamp, s.get<UtcTime>("timestamp"));
  VISTREL_TRY(r.file_path, s.get<std::string>("file_path"));
  VISTREL_TRY(r.offset_index, s.get<std::int64_t>("offset_index"));
  VISTREL_TRY(r.app_name, s.get<std::string>("app_name"));
  VISTREL_TRY(r.ocr_engine, s.get<std::string>("ocr_engine"));
  VISTREL_TRY(r.window_name, s.get<std::string>("window_name"));
  std::optional<std::string> tags;
  VISTREL_TRY(tags, s.get<std::optional<std::string>>("tags"));
  r.tags = split_tag_list(tags);
  VISTREL_TRY(r.browser_url, s.get<std::optional<std::string>>("browser_url"));
  VISTREL_TRY(r.focused, s.get<std::optional<bool>>("focused"));
  VISTREL_TRY(r.device_name, s.get<std::string>("device_name"));
  VISTREL_TRY(r.text_source, s.get<std::optional<std::string>>("text_source"));
  return r;
}

DbResult<UiContent> read_ui_content(const Statement& s) {
  UiContent r;
  VISTREL_TRY(r.id, s.get<std::int64_t>("id"));
  VISTREL_TRY(r.text, s.get<std::string>("text_output"));
  VISTREL_TRY(r.timestamp, s.get<UtcTime>("timestamp"));
  VISTREL_TRY(r.app_name, s.get<std::string>("app_name"));
  VISTREL_TRY(r.window_name, s.get<std::string>("window_name"));
  VISTREL_TRY(r.initial_traversal_at, s.get<std::optional<UtcTime>>("initial_traversal_at"));
  VISTREL_TRY(r.file_path, s.get<std::string>("file_path"));
  VISTREL_TRY(r.offset_index, s.get<std::int64_t>("offset_index"));
  VISTREL_TRY(r.frame_name, s.get<std::optional<std::string>>("frame_name"));
  VISTREL_TRY(r.browser_url, s.get<std::optional<std::string>>("browser_url"));
  return r;
}

DbResult<UiEventRecord> read_ui_event(const Statement& s) {
  UiEventRecord r;
  VISTREL_TRY(r.id, s.get<std::int64_t>("id"));
  std::string ts;
  VISTREL_TRY(ts, s.get<std::string>("timestamp"));
  r.timestamp = parse_ui_event_time(ts);
  VISTREL_TRY(r.session_id, s.get<std::optional<std::string>>("session_id"));
  VISTREL_TRY(r.relative_ms, s.get<std::int64_t>("relative_ms"));
  std::string type;
  VISTREL_TRY(type, s.get<std::string>("event_type"));
  r.event_type = ui_event_type_or_click(type);
  VISTREL_TRY(r.x, s.get<std::optional<std::int64_t>>("x"));
  VISTREL_TRY(r.y, s.get<std::optional<std::int64_t>>("y"));
  VISTREL_TRY(r.delta_x, s.get<std::optional<std::int64_t>>("delta_x"));
  VISTREL_TRY(r.delta_y, s.get<std::optional<std::int64_t>>("delta_y"));
  VISTREL_TRY(r.button, s.get<std::optional<std::int64_t>>("button"));
  VISTREL_TRY(r.click_count, s.get<std::optional<std::int64_t>>("click_count"));
  VISTREL_TRY(r.key_code, s.get<std::optional<std::int64_t>>("key_code"));
  VISTREL_TRY(r.modifiers, s.get<std::optional<std::int64_t>>("modifiers"));
  VISTREL_TRY(r.text_content, s.get<std::optional<std::string>>("text_content"));
  VISTREL_TRY(r.text_length, s.get<std::optional<std::int64_t>>("text_length"));
  VISTREL_TRY(r.app_name, s.get<std::optional<std::string>>("app_name"));
  VISTREL_TRY(r.app_pid, s.get<std::optional<std::int64_t>>("app_pid"));
  VISTREL_TRY(r.window_title, s.get<std::optional<std::string>>("window_title"));
  VISTREL_TRY(r.browser_url, s.get<std::optional<std::string>>("browser_url"));
  UiElementContext e;
  VISTREL_TRY(e.role, s.get<std::optional<std::string>>("element_role"));
  VISTREL_TRY(e.name, s.get<std::optional<std::string>>("element_name"));
  VISTREL_TRY(e.value, s.get<std::optional<std::string>>("element_value"));
  VISTREL_TRY(e.description, s.get<std::optional<std::string>>("element_description"));
  VISTREL_TRY(e.automation_id, s.get<std::optional<std::string>>("element_automation_id"));
  VISTREL_TRY(e.bounds, s.get<std::optional<std::string>>("element_bounds"));
  // The element counts only when one of role, name or value is stored.
  if (e.role || e.name || e.value) r.element = std::move(e);
  VISTREL_TRY(r.frame_id, s.get<std::optional<std::int64_t>>("frame_id"));
  return r;
}

DbResult<MemoryRecord> read_memory(const Statement& s) {
  MemoryRecord r;
  VISTREL_TRY(r.id, s.get<std::int64_t>("id"));
  VISTREL_TRY(r.content, s.get<std::string>("content"));
  VISTREL_TRY(r.source, s.get<std::string>("source"));
  VISTREL_TRY(r.source_context, s.get<std::optional<std::string>>("source_context"));
  VISTREL_TRY(r.tags, s.get<std::optional<std::string>>("tags"));
  VISTREL_TRY(r.importance, s.get<double>("importance"));
  VISTREL_TRY(r.frame_id, s.get<std::optional<std::int64_t>>("frame_id"));
  VISTREL_TRY(r.created_at, s.get<std::string>("created_at"));
  VISTREL_TRY(r.updated_at, s.get<std::string>("updated_at"));
  return r;
}

DbResult<std::int64_t> read_count(Statement& st) {
  VISTREL_TRY(auto r, st.step());
  if (!r) return std::unexpected(DbError::row_not_found());
  return st.get<std::int64_t>(0);
}

MemoryFilter memory_filter_for_search(const std::string& query, const std::optional<UtcTime>& start,
                                      const std::optional<UtcTime>& end, const std::vector<std::string>& tags) {
  MemoryFilter f;
  if (!query.empty()) f.query = query;
  if (start) f.created_after = format_utc_millis(*start);
  if (end) f.created_before = format_utc_millis(*end);
  f.tags = tags;
  return f;
}

bool counts_as_non_empty(std::string_view text) { return !trim_white_space(text).empty(); }

bool like_filters_fit(std::string_view query, const std::optional<std::string>& app,
                      const std::optional<std::string>& window) {
  return fits_like_substring(query) && (!app || fits_like_substring(*app)) && (!window || fits_like_substring(*window));
}

std::string join_match_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!counts_as_non_empty(p)) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace detail

// ---- public pure helpers ----

std::uint32_t saturating_window(std::uint32_t limit, std::uint32_t offset) {
  std::uint64_t w = static_cast<std::uint64_t>(limit) + offset;
  return w > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(w);
}

UtcTime search_result_time(const SearchResult& r) {
  return std::visit(
      [](const auto& h) -> UtcTime {
        using T = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<T, MemoryRecord>) {
          auto p = parse_rfc3339(h.created_at);
          return p ? p->instant : UtcTime{};
        } else {
          return h.timestamp;
        }
      },
      r.hit);
}

void sort_newest_first(std::vector<SearchResult>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const SearchResult& a, const SearchResult& b) {
    return search_result_time(a) > search_result_time(b);
  });
}

namespace {
// "YYYY-MM-DD HH:MM:SS" with an optional ".f+" (any number of digits), nothing else.
std::optional<UtcTime> parse_plain_datetime(std::string_view t, bool allow_fraction) {
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > t.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  if (t.size() < 19 || !digits(0, 4, y) || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' || !digits(8, 2, d) ||
      t[10] != ' ' || !digits(11, 2, h) || t[13] != ':' || !digits(14, 2, mi) || t[16] != ':' || !digits(17, 2, s)) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  std::size_t i = 19;
  if (i < t.size()) {
    if (!allow_fraction || t[i] != '.') return std::nullopt;
    ++i;
    std::size_t start = i;
    std::int64_t scale = 100'000'000;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      nanos += (t[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start || i != t.size()) return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return UtcTime{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos};
}
}  // namespace

UtcTime parse_ui_event_time(std::string_view text) {
  if (auto p = parse_rfc3339(text)) return p->instant;
  if (text.ends_with(" UTC")) {
    if (auto t = parse_plain_datetime(text.substr(0, text.size() - 4), true)) return *t;
  }
  if (auto t = parse_plain_datetime(text, true)) return *t;
  if (auto t = parse_plain_datetime(text, false)) return *t;
  return UtcTime{};
}

UiEventType ui_event_type_or_click(std::string_view text) {
  auto t = parse_ui_event_type(text);
  return t ? *t : UiEventType::Click;
}

std::string tags_json(const std::vector<std::string>& tags) {
  try {
    return nlohmann::json(tags).dump();
  } catch (const std::exception&) {
    return "[]";  // invalid UTF-8 in a tag
  }
}

std::string ids_json(const std::vector<std::int64_t>& ids) { return nlohmann::json(ids).dump(); }

}  // namespace vistrel::db
