#include <cmath>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/match_positions.hpp"
#include "vistrel/db/ocr_input.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/routes/search.hpp"
#include "vistrel/engine/routes/shaping.hpp"
#include "vistrel/engine/server/app_state.hpp"

namespace vistrel::engine::routes::search {
namespace asio = boost::asio;
namespace {

constexpr std::int64_t kGroupGapSecs = 120;

std::string z_text(db::UtcTime t) {
  std::string s;
  core::json_append_datetime(s, t);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

std::int64_t whole_secs(db::UtcTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// 32-bit floats are widened as they are (0.95f is written 0.949999988079071).
api::JsonValue f32(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

api::JsonValue position_json(const db::TextPosition& p) {
  return api::JsonValue{{"bounds",
                         {{"height", f32(p.bounds.height)},
                          {"left", f32(p.bounds.left)},
                          {"top", f32(p.bounds.top)},
                          {"width", f32(p.bounds.width)}}},
                        {"confidence", f32(p.confidence)},
                        {"text", p.text}};
}

api::JsonValue match_json(const db::SearchMatch& m) {
  api::JsonValue positions = api::JsonValue::array();
  for (const auto& p : m.text_positions) positions.push_back(position_json(p));
  api::JsonValue source = m.text_source ? api::JsonValue(*m.text_source) : api::JsonValue(nullptr);
  return api::JsonValue{{"app_name", m.app_name},
                        {"confidence", f32(m.confidence)},
                        {"frame_id", m.frame_id},
                        {"text", m.text},
                        {"text_positions", std::move(positions)},
                        {"text_source", std::move(source)},
                        {"timestamp", z_text(m.timestamp)},
                        {"url", m.url},
                        {"window_name", m.window_name}};
}

std::vector<db::TextPosition> positions_for(const db::KeywordFrameTextRow& row, const std::string& query) {
  std::vector<db::TextPosition> out;
  const std::string lower = db::lowercase_full(query);
  const auto words = db::split_words(lower);
  if (auto blocks = db::parse_ocr_text_blocks(row.text_json)) {
    for (const auto& b : *blocks)
      if (auto p = db::ocr_word_match_position(lower, words, b)) out.push_back(std::move(*p));
  }
  if (out.empty() && row.accessibility_tree_json)
    out = db::ax_tree_match_positions(*row.accessibility_tree_json, lower);
  return out;
}

float mean_confidence(const std::vector<db::TextPosition>& ps) {
  if (ps.empty()) return 0;
  double sum = 0;
  for (const auto& p : ps) sum += p.confidence;
  return static_cast<float>(sum / static_cast<double>(ps.size()));
}

std::vector<db::SearchMatchGroup> group_matches(const std::vector<db::SearchMatch>& matches) {
  std::vector<db::SearchMatchGroup> groups;
  std::vector<std::int64_t> end_secs;  // each group's end time in whole seconds
  for (const auto& m : matches) {
    const std::int64_t secs = whole_secs(m.timestamp);
    std::string text = db::format_db_timestamp(m.timestamp);
    if (!groups.empty()) {
      auto& g = groups.back();
      const auto& r = g.representative;
      const bool same_place = m.app_name == r.app_name && m.window_name == r.window_name &&
                              (m.url == r.url || m.url.empty() || r.url.empty());
      if (same_place && std::llabs(secs - end_secs.back()) <= kGroupGapSecs) {
        g.frame_ids.push_back(m.frame_id);
        g.group_size += 1;
        if (text < g.start_time) {
          g.start_time = std::move(text);
        } else if (text > g.end_time) {
          g.end_time = std::move(text);
          end_secs.back() = secs;
        }
        if (m.confidence > r.confidence) g.representative = m;
        continue;
      }
    }
    db::SearchMatchGroup g;
    g.representative = m;
    g.start_time = text;
    g.end_time = text;
    g.frame_ids = {m.frame_id};
    g.group_size = 1;
    groups.push_back(std::move(g));
    end_secs.push_back(secs);
  }
  return groups;
}

db::Order to_db(api::Order o) { return o == api::Order::ascending ? db::Order::Ascending : db::Order::Descending; }

}  // namespace

asio::awaitable<api::HandlerResult<api::JsonValue>> keyword_search_handler(std::shared_ptr<server::AppState> state,
                                                                           api::KeywordSearchRequest request) {
  std::shared_ptr<db::DatabaseManager> dbm = state ? state->db : nullptr;
  if (!dbm) co_return std::unexpected(api::error_pair_with_status(500, "database unavailable"));
  std::vector<std::string> apps = request.app_names.value_or(std::vector<std::string>{});
  std::optional<db::UtcTime> start = request.start_time;
  std::optional<db::UtcTime> end = request.end_time;
  const db::Order order = to_db(request.order);
  api::JsonValue out = api::JsonValue::array();

  if (request.group) {
    std::optional<std::uint32_t> cap = 30;
    auto rows =
        co_await dbm->search_for_grouping(request.query, start, end, apps, request.fuzzy_match, order, cap, 500, 0);
    if (!rows) co_return std::unexpected(api::error_pair_with_status(500, rows.error().to_string()));
    std::vector<db::SearchMatch> matches;
    for (auto& r : *rows) {
      if (is_own_app_name(r.app_name)) continue;
      db::SearchMatch m;
      m.frame_id = r.id;
      m.timestamp = r.timestamp;
      m.app_name = std::move(r.app_name);
      m.window_name = std::move(r.window_name);
      m.url = std::move(r.url);
      matches.push_back(std::move(m));
    }
    for (const auto& g : group_matches(matches)) {
      api::JsonValue ids = api::JsonValue::array();
      for (auto id : g.frame_ids) ids.push_back(id);
      out.push_back(api::JsonValue{{"end_time", g.end_time},
                                   {"frame_ids", std::move(ids)},
                                   {"group_size", g.group_size},
                                   {"representative", match_json(g.representative)},
                                   {"start_time", g.start_time}});
    }
    co_return out;
  }

  auto rows = co_await dbm->search_with_text_positions(request.query, start, end, apps, request.fuzzy_match, order,
                                                       request.limit, request.offset);
  if (!rows) co_return std::unexpected(api::error_pair_with_status(500, rows.error().to_string()));
  for (auto& r : *rows) {
    if (is_own_app_name(r.app_name)) continue;
    db::SearchMatch m;
    if (!request.query.empty()) m.text_positions = positions_for(r, request.query);
    m.confidence = mean_confidence(m.text_positions);
    m.frame_id = r.id;
    m.timestamp = r.timestamp;
    m.app_name = std::move(r.app_name);
    m.window_name = std::move(r.window_name);
    m.text = std::move(r.ocr_text);
    m.url = std::move(r.url);
    m.text_source = std::move(r.text_source);
    out.push_back(match_json(m));
  }
  co_return out;
}

}  // namespace vistrel::engine::routes::search
