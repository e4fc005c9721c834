// Memory list, count and read by id.
#include <string>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/runtime/error_kit.hpp"

#include "query_exec.hpp"
#include "query_rows.hpp"
#include "search_on.hpp"

namespace vistrel::db {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTagListCondition =
    " AND (json_array_length(?{0}) = 0 OR (SELECT COUNT(DISTINCT je.value) FROM json_each({1}) je WHERE je.value IN "
    "(SELECT value FROM json_each(?{0}))) = json_array_length(?{0}))";

// The FTS expression of the filter's query; empty when nothing is left to match.
std::string memory_match(const MemoryFilter& f) { return f.query ? build_fts_match_query(*f.query) : std::string(); }

// WHERE conditions shared by the list and the count; `tags_param` is the number of the tags JSON.
std::string memory_conditions(const MemoryFilter& f, bool fts, int tags_param) {
  std::string sql;
  if (fts) sql += " AND fts.memories_fts MATCH ?1";
  if (f.source) sql += " AND source = ?2";
  if (f.tag) sql += fts ? " AND m.tags LIKE '%' || ?3 || '%'" : " AND tags LIKE '%' || ?3 || '%'";
  if (f.min_importance) sql += " AND importance >= ?4";
  if (f.created_after) sql += " AND created_at >= ?5";
  if (f.created_before) sql += " AND created_at <= ?6";
  sql += fmt::format(fmt::runtime(kTagListCondition), tags_param, fts ? "m.tags" : "tags");
  return sql;
}

void bind_memory_filter(Statement& st, const MemoryFilter& f, const std::string& match) {
  if (f.query) {
    st.bind(1, match);
  } else {
    st.bind_null(1);
  }
  st.bind(2, f.source).bind(3, f.tag).bind(4, f.min_importance).bind(5, f.created_after).bind(6, f.created_before);
}

DbResult<std::vector<MemoryRecord>> query_list(Connection& c, const MemoryListArgs& a) {
  const MemoryFilter& f = a.filter;
  std::string match = memory_match(f);
  bool fts = detail::counts_as_non_empty(match);
  std::string sql = fts ? "SELECT m.id, m.content, m.source, m.source_context, m.tags, m.importance, m.frame_id, "
                          "m.created_at, m.updated_at FROM memories_fts fts JOIN memories m ON m.id = fts.rowid "
                          "WHERE 1=1"
                        : "SELECT id, content, source, source_context, tags, importance, frame_id, created_at, "
                          "updated_at FROM memories WHERE 1=1";
  sql += memory_conditions(f, fts, 9);
  // Only fixed words reach the ORDER BY.
  std::string_view column = (a.order_by && *a.order_by == "importance") ? "importance" : "created_at";
  std::string_view dir = (a.order_dir && *a.order_dir == "asc") ? "ASC" : "DESC";
  sql += fmt::format(" ORDER BY {} {} LIMIT ?7 OFFSET ?8", column, dir);
  VISTREL_TRY(auto st, c.cached(sql));
  bind_memory_filter(st, f, match);
  st.bind(7, static_cast<std::int64_t>(a.limit)).bind(8, static_cast<std::int64_t>(a.offset));
  st.bind(9, tags_json(f.tags));
  return detail::collect<MemoryRecord>(st, detail::read_memory);
}

DbResult<std::int64_t> query_count(Connection& c, const MemoryFilter& f) {
  std::string match = memory_match(f);
  bool fts = detail::counts_as_non_empty(match);
  std::string sql = fts ? "SELECT COUNT(*) FROM memories_fts fts JOIN memories m ON m.id = fts.rowid WHERE 1=1"
                        : "SELECT COUNT(*) FROM memories WHERE 1=1";
  sql += memory_conditions(f, fts, 7);
  VISTREL_TRY(auto st, c.cached(sql));
  bind_memory_filter(st, f, match);
  st.bind(7, tags_json(f.tags));
  return detail::read_count(st);
}

}  // namespace

DbResult<std::vector<MemoryRecord>> detail::list_memories_on(Connection& c, const MemoryListArgs& a) {
  return query_list(c, a);
}

DbResult<std::int64_t> detail::count_memories_on(Connection& c, const MemoryFilter& f) { return query_count(c, f); }

asio::awaitable<DbResult<std::vector<MemoryRecord>>> DatabaseManager::list_memories(const MemoryListArgs& args) const {
  auto job = [&args](Connection& c) { return query_list(c, args); };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::int64_t>> DatabaseManager::count_memories(const MemoryFilter& filter) const {
  auto job = [&filter](Connection& c) { return query_count(c, filter); };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

asio::awaitable<DbResult<MemoryRecord>> DatabaseManager::get_memory(std::int64_t id) const {
  auto job = [id](Connection& c) -> DbResult<MemoryRecord> {
    VISTREL_TRY(
        auto st,
        c.cached("SELECT id, content, source, source_context, tags, importance, frame_id, created_at, updated_at FROM "
                 "memories WHERE id = ?1"));
    st.bind(1, id);
    VISTREL_TRY(auto row, st.step());
    if (!row) return std::unexpected(DbError::row_not_found());
    return detail::read_memory(st);
  };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

}  // namespace vistrel::db
