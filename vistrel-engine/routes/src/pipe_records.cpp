#include "pipe_records.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/engine/server/app_state.hpp"

namespace vistrel::engine::routes::pipe_records {

namespace {

using Clock = std::chrono::system_clock;

std::optional<Clock::time_point> instant_of(const api::Instant& t) {
  return std::chrono::time_point_cast<Clock::duration>(t);
}
std::optional<Clock::time_point> instant_of(std::string_view text) {
  auto parsed = db::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return std::chrono::time_point_cast<Clock::duration>(parsed->instant);
}

bool item_allowed(const pipes::PipeRecordFilter& f, const api::ContentItem& item) {
  return std::visit(
      [&](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, api::OCRContent>) {
          // Screen text read from the accessibility tree is accessibility content.
          const bool from_tree = c.text_source && *c.text_source == "accessibility";
          return f.content_allowed(from_tree ? "accessibility" : "ocr") &&
                 f.allows(c.app_name, c.window_name, instant_of(c.timestamp));
        } else if constexpr (std::is_same_v<T, api::AudioContent>) {
          return f.content_allowed("audio") && f.allows(std::nullopt, std::nullopt, instant_of(c.timestamp));
        } else if constexpr (std::is_same_v<T, api::UiContent>) {
          return f.content_allowed("accessibility") && f.allows(c.app_name, c.window_name, instant_of(c.timestamp));
        } else if constexpr (std::is_same_v<T, api::InputContent>) {
          std::optional<std::string_view> app, window;
          if (c.app_name) app = *c.app_name;
          if (c.window_title) window = *c.window_title;
          return f.content_allowed("input") && f.allows(app, window, instant_of(c.timestamp));
        } else {
          // Memories belong to no app, window or content type of captured records.
          return f.content_allowed("memory") && !f.has_app_or_window_rules() &&
                 f.allows(std::nullopt, std::nullopt, instant_of(std::string_view(c.created_at)));
        }
      },
      item);
}

std::optional<std::int64_t> parse_id(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

boost::asio::awaitable<server::Response> guarded(server::Handler inner, server::Request req) {
  auto filter = record_filter_of(req);
  auto param = req.param("frame_id");
  auto id = param ? parse_id(*param) : std::nullopt;
  auto state = req.state<server::AppState>();
  if (filter && id && state && state->db) {
    const std::vector<std::int64_t> ids{*id};
    auto job = [&ids](db::Connection& c) { return frame_facts(c, ids); };
    auto facts = co_await state->db->read_pool()->with_connection(std::move(job));
    if (!facts)
      co_return server::Response::json_error(500, fmt::format("Database error: {}", facts.error().to_string()));
    auto it = facts->find(*id);
    if (it != facts->end() && !frame_allowed(*filter, it->second)) {
      co_return server::Response::text(403, filter->refusal_text());
    }
  }
  auto response = co_await inner(std::move(req));
  co_return response;
}

}  // namespace

std::optional<pipes::PipeRecordFilter> record_filter_of(const server::Request& req) {
  auto perms = req.extensions.get<pipes::PipePermissions>();
  if (!perms) return std::nullopt;
  pipes::PipeRecordFilter filter(*perms);
  if (!filter.restricts_records()) return std::nullopt;
  return filter;
}

db::DbResult<std::map<std::int64_t, FrameFacts>> frame_facts(db::Connection& conn,
                                                             const std::vector<std::int64_t>& frame_ids) {
  std::map<std::int64_t, FrameFacts> out;
  VISTREL_TRY(auto st, conn.cached("SELECT app_name, window_name, timestamp FROM frames WHERE id = ?1"));
  for (auto id : frame_ids) {
    if (out.contains(id)) continue;
    st.reset();
    st.bind(1, id);
    VISTREL_TRY(auto row, st.step());
    if (!row) continue;
    FrameFacts f;
    VISTREL_TRY(f.app_name, st.get<std::optional<std::string>>(0));
    VISTREL_TRY(f.window_name, st.get<std::optional<std::string>>(1));
    // A timestamp that does not read leaves the frame without a time (time rules refuse it).
    if (auto ts = st.get<std::optional<db::UtcTime>>(2)) f.timestamp = *ts;
    out.emplace(id, std::move(f));
  }
  return out;
}

bool frame_allowed(const pipes::PipeRecordFilter& filter, const FrameFacts& frame) {
  std::optional<std::string_view> app, window;
  if (frame.app_name) app = *frame.app_name;
  if (frame.window_name) window = *frame.window_name;
  std::optional<Clock::time_point> when;
  if (frame.timestamp) when = instant_of(*frame.timestamp);
  return filter.allows(app, window, when);
}

std::string_view content_type_text(db::ContentType type) noexcept {
  switch (type) {
    case db::ContentType::Ocr:
      return "ocr";
    case db::ContentType::Audio:
      return "audio";
    case db::ContentType::Input:
      return "input";
    case db::ContentType::Accessibility:
      return "accessibility";
    case db::ContentType::Memory:
      return "memory";
    case db::ContentType::All:
      break;
  }
  return "";
}

void filter_search_page(const pipes::PipeRecordFilter& filter, api::SearchResponse& page) {
  std::erase_if(page.data, [&](const api::ContentItem& item) { return !item_allowed(filter, item); });
  page.pagination.total = static_cast<std::int64_t>(page.data.size());
}

void filter_activity_summary(const pipes::PipeRecordFilter& f, activity_summary::ActivitySummaryResponse& r) {
  std::erase_if(r.apps, [&](const auto& a) { return !f.app_allowed(a.name); });
  std::erase_if(r.windows,
                [&](const auto& w) { return !f.app_allowed(w.app_name) || !f.window_allowed(w.window_name); });
  std::erase_if(r.key_texts, [&](const auto& k) {
    return !f.content_allowed("ocr") || !f.allows(k.app_name, k.window_name, instant_of(std::string_view(k.time)));
  });
  // Edited files carry no app or window to judge them by.
  if (f.has_app_or_window_rules() || f.has_time_rules()) r.edited_files.clear();
  auto audio_allowed = [&](std::string_view ts) {
    return f.content_allowed("audio") && f.allows(std::nullopt, std::nullopt, instant_of(ts));
  };
  std::erase_if(r.audio_summary.top_transcriptions, [&](const auto& s) { return !audio_allowed(s.timestamp); });
  if (!f.content_allowed("audio") || f.has_app_or_window_rules() || f.has_time_rules()) {
    r.audio_summary.speakers.clear();
    r.audio_summary.segment_count = static_cast<std::int64_t>(r.audio_summary.top_transcriptions.size());
  }
  if (r.snippets) {
    std::erase_if(*r.snippets, [&](const auto& s) {
      if (s.source == "audio") return !audio_allowed(s.timestamp);
      std::optional<std::string_view> app, window;
      if (s.app_name) app = *s.app_name;
      if (s.window_name) window = *s.window_name;
      return !f.content_allowed("ocr") || !f.allows(app, window, instant_of(std::string_view(s.timestamp)));
    });
  }
  if (!f.has_app_or_window_rules()) return;
  std::int64_t frames = 0;
  double minutes = 0;
  for (const auto& a : r.apps) {
    frames += a.frame_count;
    minutes += a.minutes;
  }
  r.total_frames = frames;
  r.total_active_minutes = std::round(minutes * 10.0) / 10.0;
}

server::Handler guard_frame_route(server::Handler inner) {
  return [inner = std::move(inner)](server::Request req) { return guarded(inner, std::move(req)); };
}

}  // namespace vistrel::engine::routes::pipe_records
