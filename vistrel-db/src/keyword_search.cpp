// The frame reads of the keyword search: one light query for grouping (a per-app cap through
// ROW_NUMBER) and one with the frame's text and OCR words for match positions. Every outside
// value is bound.
#include <fmt/format.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/runtime/error_kit.hpp"

#include "query_exec.hpp"

namespace vistrel::db {
namespace asio = boost::asio;
namespace {

struct KeywordFilter {
  std::string where;
  std::vector<Value> params;  // ?1..?n in order
};

KeywordFilter keyword_filter(const std::string& query, std::optional<UtcTime> start, std::optional<UtcTime> end,
                             const std::vector<std::string>& app_names, bool fuzzy) {
  KeywordFilter f;
  std::vector<std::string> conds;
  auto next = [&f] { return fmt::format("?{}", f.params.size()); };
  if (start) {
    f.params.emplace_back(format_db_timestamp(*start));
    conds.push_back("f.timestamp >= " + next());
  }
  if (end) {
    f.params.emplace_back(format_db_timestamp(*end));
    conds.push_back("f.timestamp <= " + next());
  }
  if (!app_names.empty()) {
    std::vector<std::string> marks;
    for (const auto& a : app_names) {
      f.params.emplace_back(a);
      marks.push_back(next());
    }
    conds.push_back(fmt::format("f.app_name IN ({})", join_texts(marks, ",")));
  }
  // A query with no usable word (only quotes, say) gives an empty expression, which MATCH
  // refuses: it then sets no text condition, as in the content search.
  std::string match;
  if (!query.empty()) match = fuzzy ? build_expanded_fts_query(query) : build_fts_match_query(query);
  if (!match.empty()) {
    f.params.emplace_back(std::move(match));
    conds.push_back(fmt::format(
        "f.id IN (SELECT rowid FROM frames_fts WHERE frames_fts MATCH {} ORDER BY rank LIMIT 5000)", next()));
  }
  f.where = conds.empty() ? "1=1" : join_texts(conds, " AND ");
  return f;
}

void bind_values(Statement& st, const std::vector<Value>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (!std::is_same_v<T, std::nullptr_t>) st.bind(at, v);
        },
        params[i]);
  }
}

template <class Row>
DbResult<std::vector<Row>> run_rows(Connection& c, const std::string& sql, const std::vector<Value>& params) {
  VISTREL_TRY(auto st, c.prepare(sql));
  bind_values(st, params);
  return fetch_all<Row>(st);
}

std::string_view direction(Order o) { return o == Order::Ascending ? "ASC" : "DESC"; }

}  // namespace

asio::awaitable<DbResult<std::vector<KeywordFrameRow>>> DatabaseManager::search_for_grouping(
    const std::string& query, std::optional<UtcTime> start_time, std::optional<UtcTime> end_time,
    const std::vector<std::string>& app_names, bool fuzzy, Order order, std::optional<std::uint32_t> per_app_cap,
    std::uint32_t limit, std::uint32_t offset) const {
  KeywordFilter f = keyword_filter(query, start_time, end_time, app_names, fuzzy);
  const auto dir = direction(order);
  std::string sql;
  if (per_app_cap) {
    f.params.emplace_back(static_cast<std::int64_t>(*per_app_cap));
    const std::size_t cap = f.params.size();
    sql = fmt::format(
        "SELECT id, timestamp, url, app_name, window_name FROM (SELECT f.id AS id, f.timestamp AS timestamp, "
        "COALESCE(f.browser_url, '') AS url, COALESCE(f.app_name, '') AS app_name, COALESCE(f.window_name, '') AS "
        "window_name, "
        "ROW_NUMBER() OVER (PARTITION BY COALESCE(f.app_name, '') ORDER BY f.timestamp {0}) AS rn FROM frames f "
        "WHERE {1}) WHERE rn <= ?{2} ORDER BY timestamp {0} LIMIT ?{3} OFFSET ?{4}",
        dir, f.where, cap, cap + 1, cap + 2);
  } else {
    const std::size_t n = f.params.size();
    sql = fmt::format(
        "SELECT f.id, f.timestamp, COALESCE(f.browser_url, '') AS url, COALESCE(f.app_name, '') AS app_name, "
        "COALESCE(f.window_name, '') AS window_name FROM frames f WHERE {} ORDER BY f.timestamp {} LIMIT ?{} "
        "OFFSET ?{}",
        f.where, dir, n + 1, n + 2);
  }
  f.params.emplace_back(static_cast<std::int64_t>(limit));
  f.params.emplace_back(static_cast<std::int64_t>(offset));
  auto job = [sql = std::move(sql), params = std::move(f.params)](Connection& c) {
    return run_rows<KeywordFrameRow>(c, sql, params);
  };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::vector<KeywordFrameTextRow>>> DatabaseManager::search_with_text_positions(
    const std::string& query, std::optional<UtcTime> start_time, std::optional<UtcTime> end_time,
    const std::vector<std::string>& app_names, bool fuzzy, Order order, std::uint32_t limit,
    std::uint32_t offset) const {
  KeywordFilter f = keyword_filter(query, start_time, end_time, app_names, fuzzy);
  std::string relevance = "1";
  // The query is bound (lower-cased); "%" and "_" in it still act as wildcards. One too long for
  // LIKE names no window or app: every row then takes the plain relevance.
  std::string lowered = query.empty() ? std::string() : lowercase_full(query);
  if (!query.empty() && fits_like_substring(lowered)) {
    f.params.emplace_back(std::move(lowered));
    const std::size_t q = f.params.size();
    relevance = fmt::format(
        "CASE WHEN LOWER(COALESCE(f.window_name, o.window_name)) LIKE '%' || ?{0} || '%' THEN 3 "
        "WHEN LOWER(COALESCE(f.app_name, o.app_name)) LIKE '%' || ?{0} || '%' THEN 2 ELSE 1 END",
        q);
  }
  const std::size_t n = f.params.size();
  std::string sql = fmt::format(
      "SELECT f.id, f.timestamp, COALESCE(f.browser_url, '') AS url, COALESCE(f.app_name, o.app_name, '') AS "
      "app_name, COALESCE(f.window_name, o.window_name, '') AS window_name, COALESCE(f.full_text, o.text, "
      "f.accessibility_text, "
      "'') AS ocr_text, COALESCE(o.text_json, '') AS text_json, f.accessibility_tree_json, f.text_source FROM frames f "
      "LEFT JOIN ocr_text o ON "
      "f.id = o.frame_id WHERE {} ORDER BY f.timestamp {}, {} DESC LIMIT ?{} OFFSET ?{}",
      f.where, direction(order), relevance, n + 1, n + 2);
  f.params.emplace_back(static_cast<std::int64_t>(limit));
  f.params.emplace_back(static_cast<std::int64_t>(offset));
  auto job = [sql = std::move(sql), params = std::move(f.params)](Connection& c) {
    return run_rows<KeywordFrameTextRow>(c, sql, params);
  };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

}  // namespace vistrel::db
