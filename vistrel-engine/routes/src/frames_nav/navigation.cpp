// Frame navigation, metadata and context: small reads over single frames.
#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/engine/api/query.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

#include "../frame_data/frame_data_impl.hpp"

namespace vistrel::engine::routes::frames {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::frames";
// Candidates read per request; a negative or huge limit would stat every frame.
constexpr std::int32_t kMaxNextValidLimit = 1000;

Response json_status(std::uint16_t status, const nlohmann::json& body) {
  auto r = api::json_value_into_response(body);
  r.status = status;
  return r;
}

// The path's frame id, or the text 400 the router gives for a bad integer.
std::expected<std::int64_t, Response> path_frame_id(const Request& req) { return api::read_path_i64(req, "frame_id"); }

struct Candidate {
  std::optional<std::string> file_path;
  db::UtcTime timestamp{};
  std::int64_t id = 0;
};

std::string timestamp_text(db::UtcTime t) {
  std::string s;
  core::json_append_datetime(s, t);
  return s;  // quoted
}

}  // namespace

std::int32_t clamp_next_valid_limit(std::int32_t limit) { return std::clamp(limit, 1, kMaxNextValidLimit); }

boost::asio::awaitable<Response> get_next_valid_frame(Request req) {
  auto state = req.state<server::AppState>();
  auto q = api::read_query<api::NextValidFrameQuery>(req);
  if (!q) co_return q.error().into_response();
  std::string dir = q->direction;
  std::ranges::transform(dir, dir.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool backward = dir == "backward";
  const std::int64_t frame_id = q->frame_id;
  const std::int32_t limit = clamp_next_valid_limit(q->limit);

  auto job = [frame_id, limit, backward](db::Connection& c) -> db::DbResult<std::vector<Candidate>> {
    VISTREL_TRY(
        auto st,
        c.cached(backward ? "SELECT frames.id, COALESCE(frames.snapshot_path, video_chunks.file_path) as file_path, "
                            "frames.offset_index, frames.timestamp, "
                            "CASE WHEN frames.snapshot_path IS NOT NULL THEN 1 ELSE 0 END as is_snapshot "
                            "FROM frames LEFT JOIN video_chunks ON frames.video_chunk_id = video_chunks.id "
                            "WHERE frames.id < ?1 ORDER BY frames.id DESC LIMIT ?2"
                          : "SELECT frames.id, COALESCE(frames.snapshot_path, video_chunks.file_path) as file_path, "
                            "frames.offset_index, frames.timestamp, "
                            "CASE WHEN frames.snapshot_path IS NOT NULL THEN 1 ELSE 0 END as is_snapshot "
                            "FROM frames LEFT JOIN video_chunks ON frames.video_chunk_id = video_chunks.id "
                            "WHERE frames.id > ?1 ORDER BY frames.id ASC LIMIT ?2"));
    st.bind(1, frame_id);
    st.bind(2, static_cast<std::int64_t>(limit));
    std::vector<Candidate> out;
    for (;;) {
      VISTREL_TRY(auto row, st.step());
      if (!row) break;
      Candidate cand;
      VISTREL_TRY(auto id, st.get<std::int64_t>(0));
      VISTREL_TRY(auto path, st.get<std::optional<std::string>>(1));
      VISTREL_TRY(auto ts, st.get<db::UtcTime>(3));
      cand.id = id;
      cand.file_path = std::move(path);
      cand.timestamp = ts;
      out.push_back(std::move(cand));
    }
    return out;
  };
  auto rows = co_await state->db->read_pool()->with_connection(std::move(job));
  if (!rows) {
    log::error(kTarget, "Failed to get frames near {}: {}", frame_id, rows.error().to_string());
    co_return json_status(
        500, {{"error", fmt::format("Database error: {}", rows.error().to_string())}, {"frame_id", frame_id}});
  }
  // The file checks run on the blocking pool: each is a stat of a path.
  auto pick = [&rows]() -> std::pair<std::optional<std::size_t>, std::int32_t> {
    std::int32_t skipped = 0;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      struct stat sb {};
      const auto& p = (*rows)[i].file_path;
      if (p && !p->empty() && ::stat(p->c_str(), &sb) == 0) return {i, skipped};
      ++skipped;
    }
    return {std::nullopt, skipped};
  };
  auto [found, skipped] = co_await runtime::spawn_blocking(pick);
  if (!found)
    co_return json_status(404,
                          {{"checked_count", skipped}, {"error", "No valid frames found"}, {"frame_id", frame_id}});
  const auto& hit = (*rows)[*found];
  std::string out = fmt::format(R"({{"frame_id":{},"timestamp":{},"skipped_count":{}}})", hit.id,
                                timestamp_text(hit.timestamp), skipped);
  co_return Response::json(200, std::move(out));
}

boost::asio::awaitable<Response> get_frame_metadata(Request req) {
  auto state = req.state<server::AppState>();
  auto id = path_frame_id(req);
  if (!id) co_return std::move(id.error());
  const std::int64_t frame_id = *id;
  auto job = [frame_id](db::Connection& c) -> db::DbResult<std::optional<db::UtcTime>> {
    VISTREL_TRY(auto st, c.cached("SELECT timestamp FROM frames WHERE id = ?1"));
    st.bind(1, frame_id);
    VISTREL_TRY(auto row, st.step());
    if (!row) return std::optional<db::UtcTime>{};
    VISTREL_TRY(auto ts, st.get<db::UtcTime>(0));
    return std::optional<db::UtcTime>{ts};
  };
  auto ts = co_await state->db->read_pool()->with_connection(std::move(job));
  if (!ts) {
    log::error(kTarget, "Failed to get frame metadata for {}: {}", frame_id, ts.error().to_string());
    co_return json_status(
        500, {{"error", fmt::format("Database error: {}", ts.error().to_string())}, {"frame_id", frame_id}});
  }
  if (!*ts) co_return json_status(404, {{"error", "Frame not found"}, {"frame_id", frame_id}});
  co_return Response::json(200, fmt::format(R"({{"frame_id":{},"timestamp":{}}})", frame_id, timestamp_text(**ts)));
}

// ---- context ----

namespace {

bool is_url_word(std::string_view w) {
  return (w.starts_with("http://") || w.starts_with("https://")) && w.size() >= 11;
}

void add_unique(std::vector<std::string>& urls, std::string url) {
  if (std::ranges::find(urls, url) == urls.end()) urls.push_back(std::move(url));
}

bool is_space(unsigned char c) { return std::isspace(c) != 0; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

constexpr std::array<std::string_view, 16> kNodeProperties = {
    "automation_id",   "class_name", "value",      "help_text",   "url",         "placeholder", "role_description",
    "subrole",         "is_enabled", "is_focused", "is_selected", "is_expanded", "is_password", "is_keyboard_focusable",
    "accelerator_key", "access_key"};

}  // namespace

void extract_urls_from_text(std::string_view text, std::vector<std::string>& urls) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_space(static_cast<unsigned char>(text[j]))) ++j;
    std::string_view w = text.substr(i, j - i);
    auto trimmed = [](char c) { return c == '"' || c == '\'' || c == ')' || c == ',' || c == '>' || c == ']'; };
    while (!w.empty() && trimmed(w.front())) w.remove_prefix(1);
    while (!w.empty() && trimmed(w.back())) w.remove_suffix(1);
    if (is_url_word(w)) add_unique(urls, std::string(w));
    i = j;
  }
}

boost::asio::awaitable<Response> get_frame_context(Request req) {
  auto state = req.state<server::AppState>();
  auto id = path_frame_id(req);
  if (!id) co_return std::move(id.error());
  const std::int64_t frame_id = *id;

  std::optional<std::string> a11y_text, tree_json;
  auto a11y = co_await state->db->get_frame_accessibility_data(frame_id);
  if (a11y) {
    a11y_text = std::move(a11y->first);
    tree_json = std::move(a11y->second);
  } else {
    log::debug(kTarget, "Accessibility data unavailable for frame {} ({}), falling back to OCR", frame_id,
               a11y.error().to_string());
  }

  std::string out;
  core::JsonWriter w(out);
  std::vector<std::string> urls;
  w.begin_object().key("frame_id").value(frame_id);
  if (a11y_text || tree_json) {
    w.key("text");
    if (a11y_text)
      w.value(*a11y_text);
    else
      w.null();
    w.key("nodes").begin_array();
    nlohmann::json tree = tree_json ? nlohmann::json::parse(*tree_json, nullptr, false) : nlohmann::json();
    if (tree.is_array()) {
      for (const auto& node : tree) {
        if (!node.is_object()) continue;
        auto str = [&](const char* k) {
          auto it = node.find(k);
          return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        std::string role = str("role"), text = str("text");
        if (text.empty()) continue;
        std::uint32_t depth = 0;
        if (auto it = node.find("depth"); it != node.end() && it->is_number_unsigned())
          depth = static_cast<std::uint32_t>(it->get<std::uint64_t>());
        w.begin_object().key("role").value(role).key("text").value(text).key("depth").value(std::uint64_t{depth});
        if (auto b = node.find("bounds"); b != node.end() && b->is_object()) {
          bool ok = true;
          std::array<float, 4> v{};
          const std::array<const char*, 4> names = {"left", "top", "width", "height"};
          for (std::size_t k = 0; k < 4; ++k) {
            auto it = b->find(names[k]);
            if (it == b->end() || !it->is_number()) {
              ok = false;
              break;
            }
            v[k] = it->get<float>();
          }
          if (ok) {
            w.key("bounds").begin_object();
            for (std::size_t k = 0; k < 4; ++k) w.key(names[k]).value(v[k]);
            w.end_object();
          }
        }
        bool props_open = false;
        for (auto name : kNodeProperties) {
          auto it = node.find(std::string(name));
          if (it == node.end() || it->is_null()) continue;
          if (!props_open) {
            w.key("properties").begin_object();
            props_open = true;
          }
          w.key(name).json(*it);
        }
        if (props_open) w.end_object();
        w.end_object();
        std::string lower = role;
        std::ranges::transform(lower, lower.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        auto t = trim(text);
        if (lower.find("link") != std::string::npos && (t.starts_with("http://") || t.starts_with("https://"))) {
          auto end = std::ranges::find_if(t, [](char c) { return is_space(static_cast<unsigned char>(c)); });
          add_unique(urls, std::string(t.begin(), end));
        }
      }
    }
    w.end_array();
    if (a11y_text) extract_urls_from_text(*a11y_text, urls);
    w.key("urls").begin_array();
    for (const auto& u : urls) w.value(u);
    w.end_array().key("text_source").value("accessibility").end_object();
    co_return Response::json(200, std::move(out));
  }

  auto ocr = co_await state->db->get_ocr_text_json(frame_id);
  w.key("text");
  if (ocr && !ocr->empty()) {
    std::string joined;
    for (std::size_t i = 0; i < ocr->size(); ++i) {
      if (i) joined.push_back('\n');
      joined += (*ocr)[i].text;
      extract_urls_from_text((*ocr)[i].text, urls);
    }
    w.value(joined);
  } else {
    w.null();
  }
  w.key("nodes").begin_array().end_array();
  w.key("urls").begin_array();
  for (const auto& u : urls) w.value(u);
  w.end_array().key("text_source").value("ocr").end_object();
  co_return Response::json(200, std::move(out));
}

}  // namespace vistrel::engine::routes::frames
