// GET /elements and GET /frames/:frame_id/elements over the elements table.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/api/query.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

#include "common.hpp"
#include "handlers_impl.hpp"
#include "pipe_records.hpp"

namespace vistrel::engine::routes::elements {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::elements";
// A page larger than this is cut (the answer's pagination shows the limit used).
constexpr std::uint32_t kMaxElementsLimit = 10000;

constexpr std::string_view kElementColumns =
    "id, frame_id, source, role, text, parent_id, depth, left_bound, top_bound, width_bound, height_bound, "
    "confidence, sort_order, on_screen";

std::optional<std::string_view> parse_source(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "ocr") return "ocr";
  if (*text == "accessibility") return "accessibility";
  return std::nullopt;
}

struct ElementRow {
  api::ElementResponse v;
  static db::DbResult<ElementRow> from_row(const db::Statement& s) {
    ElementRow r;
    auto id = s.get<std::int64_t>(0);
    auto frame = s.get<std::int64_t>(1);
    auto source = s.get<std::string>(2);
    auto role = s.get<std::string>(3);
    auto text = s.get<std::optional<std::string>>(4);
    auto parent = s.get<std::optional<std::int64_t>>(5);
    auto depth = s.get<std::int64_t>(6);
    auto l = s.get<std::optional<double>>(7);
    auto t = s.get<std::optional<double>>(8);
    auto w = s.get<std::optional<double>>(9);
    auto h = s.get<std::optional<double>>(10);
    auto conf = s.get<std::optional<double>>(11);
    auto order = s.get<std::int64_t>(12);
    auto on = s.get<std::optional<bool>>(13);
    for (const db::DbError* e :
         {id ? nullptr : &id.error(), frame ? nullptr : &frame.error(), source ? nullptr : &source.error(),
          role ? nullptr : &role.error(), text ? nullptr : &text.error(), parent ? nullptr : &parent.error(),
          depth ? nullptr : &depth.error(), l ? nullptr : &l.error(), t ? nullptr : &t.error(),
          w ? nullptr : &w.error(), h ? nullptr : &h.error(), conf ? nullptr : &conf.error(),
          order ? nullptr : &order.error(), on ? nullptr : &on.error()})
      if (e) return std::unexpected(*e);
    r.v.id = *id;
    r.v.frame_id = *frame;
    // A stored source text that is neither kind reads as ocr.
    r.v.source = parse_source(*source).value_or("ocr");
    r.v.role = std::move(*role);
    r.v.text = std::move(*text);
    r.v.parent_id = *parent;
    r.v.depth = static_cast<std::int32_t>(*depth);
    if (*l && *t && *w && *h) r.v.bounds = api::ElementBounds{**l, **t, **w, **h};
    r.v.confidence = *conf;
    r.v.sort_order = static_cast<std::int32_t>(*order);
    r.v.on_screen = *on;
    return r;
  }
};

void bind_values(db::Statement& st, const std::vector<db::Value>& values) {
  int i = 0;
  for (const auto& v : values) st.bind_value(++i, v);
}

std::vector<api::ElementResponse> take(std::vector<ElementRow> rows) {
  std::vector<api::ElementResponse> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.v));
  return out;
}

}  // namespace

boost::asio::awaitable<server::Response> search_elements(server::Request req) {
  auto q = api::read_query<api::ElementsQuery>(req);
  if (!q) co_return q.error().into_response();
  auto state = req.state<server::AppState>();
  q->limit = std::min(q->limit, kMaxElementsLimit);
  // A restricted pipe gets the rows of frames it may read, of the sources it may read.
  auto records = pipe_records::record_filter_of(req);
  if (records && parse_source(q->source) && !records->content_allowed(*parse_source(q->source))) {
    api::ElementsListResponse none;
    none.pagination = api::PaginationInfo{q->limit, q->offset, 0};
    co_return api::elements_list_into_response(none);
  }

  std::vector<std::string> filters;
  std::vector<db::Value> values;
  std::string join;
  if (q->q && !q->q->empty()) {
    // A text with no usable word gives an empty expression, which MATCH would reject.
    std::string expr = db::build_fts_match_query(*q->q);
    if (!expr.empty()) {
      join = "JOIN elements_fts fts ON fts.rowid = e.id";
      filters.emplace_back("fts.text MATCH ?");
      values.emplace_back(std::move(expr));
    }
  }
  if (q->frame_id) {
    filters.emplace_back("e.frame_id = ?");
    values.emplace_back(*q->frame_id);
  }
  if (auto src = parse_source(q->source)) {
    filters.emplace_back("e.source = ?");
    values.emplace_back(std::string(*src));
  }
  if (q->role) {
    filters.emplace_back("e.role = ?");
    values.emplace_back(*q->role);
  }
  if (q->start_time) {
    filters.emplace_back("f.timestamp >= ?");
    values.emplace_back(db::format_db_timestamp(*q->start_time));
  }
  if (q->end_time) {
    filters.emplace_back("f.timestamp <= ?");
    values.emplace_back(db::format_db_timestamp(*q->end_time));
  }
  if (q->app_name) {
    filters.emplace_back("f.app_name = ?");
    values.emplace_back(*q->app_name);
  }
  if (q->on_screen) {
    filters.emplace_back("e.on_screen = ?");
    values.emplace_back(static_cast<std::int64_t>(*q->on_screen ? 1 : 0));
  }
  std::string where;
  for (std::size_t i = 0; i < filters.size(); ++i) where += (i ? " AND " : "WHERE ") + filters[i];

  std::string rows_sql = fmt::format(
      "SELECT e.id, e.frame_id, e.source, e.role, e.text, e.parent_id,\n"
      "                      e.depth, e.left_bound, e.top_bound, e.width_bound, e.height_bound,\n"
      "                      e.confidence, e.sort_order, e.on_screen\n"
      "               FROM elements e\n"
      "               JOIN frames f ON f.id = e.frame_id\n"
      "               {}\n"
      "               {}\n"
      "               ORDER BY e.frame_id DESC, e.sort_order ASC\n"
      "               LIMIT ? OFFSET ?",
      join, where);
  std::string count_sql = fmt::format(
      "SELECT COUNT(*) FROM elements e\n"
      "               JOIN frames f ON f.id = e.frame_id\n"
      "               {}\n"
      "               {}",
      join, where);

  using Out = std::pair<std::vector<ElementRow>, std::int64_t>;
  std::uint32_t limit = q->limit, offset = q->offset;
  auto job = [&](db::Connection& c) -> db::DbResult<Out> {
    VISTREL_TRY(auto rs, c.prepare(rows_sql));
    bind_values(rs, values);
    int n = static_cast<int>(values.size());
    rs.bind(n + 1, static_cast<std::int64_t>(limit));
    rs.bind(n + 2, static_cast<std::int64_t>(offset));
    VISTREL_TRY(auto rows, db::fetch_all<ElementRow>(rs));
    if (records) {
      std::vector<std::int64_t> ids;
      for (const auto& r : rows) ids.push_back(r.v.frame_id);
      VISTREL_TRY(auto frames, pipe_records::frame_facts(c, ids));
      std::erase_if(rows, [&](const ElementRow& r) {
        auto f = frames.find(r.v.frame_id);
        return !records->content_allowed(r.v.source) || f == frames.end() ||
               !pipe_records::frame_allowed(*records, f->second);
      });
      const auto kept = static_cast<std::int64_t>(rows.size());
      return Out{std::move(rows), kept};
    }
    VISTREL_TRY(auto cs, c.prepare(count_sql));
    bind_values(cs, values);
    VISTREL_TRY(auto total, db::fetch_one<std::int64_t>(cs));
    return Out{std::move(rows), total};
  };
  auto pool = state->db->read_pool();
  auto r = co_await pool->with_connection(std::move(job));
  if (!r) {
    log::error(kTarget, "elements search failed: {}", r.error());
    co_return error_response(500, r.error().to_string());
  }
  api::ElementsListResponse out;
  out.data = take(std::move(r->first));
  out.pagination = api::PaginationInfo{limit, offset, r->second};
  co_return api::elements_list_into_response(out);
}

boost::asio::awaitable<server::Response> get_frame_elements(server::Request req) {
  auto state = req.state<server::AppState>();
  auto id = path_i64(req, "frame_id");
  if (!id) co_return std::move(id.error());
  auto q = api::read_query<api::FrameElementsQuery>(req);
  if (!q) co_return q.error().into_response();
  auto source = parse_source(q->source);
  std::int64_t frame_id = *id;
  auto job = [&](db::Connection& c) -> db::DbResult<std::vector<ElementRow>> {
    VISTREL_TRY(auto ref, db::query_optional<std::int64_t>(
                              c, "SELECT COALESCE(elements_ref_frame_id, id) FROM frames WHERE id = ?1", frame_id));
    std::int64_t target = ref.value_or(frame_id);
    if (source)
      return db::query_all<ElementRow>(
          c,
          fmt::format("SELECT {} FROM elements WHERE frame_id = ?1 AND source = ?2 ORDER BY sort_order",
                      kElementColumns),
          target, std::string(*source));
    return db::query_all<ElementRow>(
        c, fmt::format("SELECT {} FROM elements WHERE frame_id = ?1 ORDER BY sort_order", kElementColumns), target);
  };
  auto pool = state->db->read_pool();
  auto r = co_await pool->with_connection(std::move(job));
  if (!r) {
    log::error(kTarget, "get frame elements failed: {}", r.error());
    co_return error_response(500, r.error().to_string());
  }
  api::ElementsListResponse out;
  out.data = take(std::move(*r));
  auto n = static_cast<std::uint32_t>(out.data.size());
  out.pagination = api::PaginationInfo{n, 0, static_cast<std::int64_t>(out.data.size())};
  co_return api::elements_list_into_response(out);
}

}  // namespace vistrel::engine::routes::elements
