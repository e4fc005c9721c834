// GET /frames/:frame_id (time limit around the serving body) and GET /frames/:frame_id/text|ocr.
#include "vistrel/engine/routes/frame_text.hpp"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "vistrel/core/window_pattern.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/engine/api/query.hpp"
#include "vistrel/engine/routes/frames/frames.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

#include "common.hpp"
#include "handlers_impl.hpp"

namespace vistrel::engine::routes::frames {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::frames";

std::string lower(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::optional<float> number(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return static_cast<float>(it->get<double>());
}

std::optional<api::TextBounds> node_bounds(const nlohmann::json& node) {
  auto b = node.find("bounds");
  if (b == node.end() || !b->is_object()) return std::nullopt;
  auto l = number(*b, "left"), t = number(*b, "top"), w = number(*b, "width"), h = number(*b, "height");
  if (!l || !t || !w || !h || !(*w > 0) || !(*h > 0)) return std::nullopt;
  return api::TextBounds{*l, *t, *w, *h};
}

const std::string* node_text(const nlohmann::json& node) {
  auto it = node.find("text");
  return it != node.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Links of the tree: a role holding "link" in any case, an address text, a positive box.
void append_links(const nlohmann::json& tree, std::vector<api::TextPosition>& out) {
  for (const auto& node : tree) {
    if (!node.is_object()) continue;
    auto role = node.find("role");
    if (lower(role != node.end() && role->is_string() ? role->get<std::string>() : "").find("link") ==
        std::string::npos)
      continue;
    const std::string* text = node_text(node);
    if (!text) continue;
    auto trimmed = core::trim_unicode_whitespace(*text);
    if (trimmed.empty() ||
        !(trimmed.starts_with("http://") || trimmed.starts_with("https://") || trimmed.starts_with("www.")))
      continue;
    auto b = node.find("bounds");
    if (b == node.end() || !b->is_object()) continue;
    auto w = number(*b, "width"), h = number(*b, "height");
    if (!w || !h || !(*w > 0) || !(*h > 0)) continue;
    out.push_back(api::TextPosition{
        *text, 1.0f, api::TextBounds{number(*b, "left").value_or(-1.0f), number(*b, "top").value_or(-1.0f), *w, *h}});
  }
}

api::TextPosition to_api(const db::TextPosition& p) {
  return api::TextPosition{p.text, p.confidence,
                           api::TextBounds{p.bounds.left, p.bounds.top, p.bounds.width, p.bounds.height}};
}

}  // namespace

std::vector<api::TextPosition> accessibility_nodes_to_positions(const nlohmann::json& nodes) {
  std::vector<api::TextPosition> out;
  if (!nodes.is_array()) return out;
  for (const auto& node : nodes) {
    if (!node.is_object()) continue;
    const std::string* text = node_text(node);
    if (!text || core::trim_unicode_whitespace(*text).empty()) continue;
    auto b = node_bounds(node);
    if (!b) continue;
    out.push_back(api::TextPosition{*text, 1.0f, *b});
  }
  return out;
}

std::vector<api::TextPosition> find_accessibility_text_positions(std::string_view tree_json, std::string_view query) {
  auto tree = nlohmann::json::parse(tree_json, nullptr, false);
  std::vector<api::TextPosition> found;
  if (!tree.is_array()) return found;
  std::string q = lower(core::trim_unicode_whitespace(query));
  std::vector<std::string> words;
  std::istringstream split(q);
  for (std::string w; split >> w;) words.push_back(w);
  if (q.empty()) return found;
  for (const auto& pos : accessibility_nodes_to_positions(tree)) {
    std::string t = lower(pos.text);
    bool hit = t.find(q) != std::string::npos || std::any_of(words.begin(), words.end(), [&t](const std::string& w) {
                 return t.find(w) != std::string::npos;
               });
    if (hit) found.push_back(pos);
  }
  std::stable_sort(found.begin(), found.end(), [](const api::TextPosition& a, const api::TextPosition& b) {
    return a.bounds.width * a.bounds.height > b.bounds.width * b.bounds.height;
  });
  std::vector<api::TextPosition> out;
  for (auto& p : found)
    if (out.empty() || out.back().text != p.text) out.push_back(std::move(p));
  return out;
}

server::Handler make_get_frame_data(FrameBody body) {
  if (!body) {
    body = [](std::int64_t id, bool redact, std::shared_ptr<server::AppState> state) {
      return serve_frame_by_id(id, redact, std::move(state), runtime::real_clock()->now());
    };
  }
  return [body = std::move(body)](Request req) -> boost::asio::awaitable<Response> {
    auto state = req.state<server::AppState>();
    auto id = path_i64(req, "frame_id");
    if (!id) co_return std::move(id.error());
    auto q = api::read_query<api::GetFrameQuery>(req);
    if (!q) co_return q.error().into_response();
    std::int64_t frame_id = *id;
    auto work = body(frame_id, q->redact_pii, state);
    auto r = co_await runtime::timeout(kFrameServeLimit, std::move(work));
    if (r) co_return std::move(*r);
    log::error(kTarget, "Request timeout for frame_id: {}", frame_id);
    co_return Response::json(408, fmt::format(R"({{"error":"Request timed out","frame_id":{}}})", frame_id));
  };
}

boost::asio::awaitable<Response> get_frame_text_data(Request req) {
  auto state = req.state<server::AppState>();
  auto id = path_i64(req, "frame_id");
  if (!id) co_return std::move(id.error());
  auto q = api::read_query<api::FrameTextQuery>(req);
  if (!q) co_return q.error().into_response();
  std::int64_t frame_id = *id;

  api::FrameTextResponse out;
  out.frame_id = frame_id;
  auto ocr = co_await state->db->get_ocr_text_json(frame_id);
  if (ocr) {
    for (const auto& p : *ocr) out.text_positions.push_back(to_api(p));
  } else {
    log::error(kTarget, "Failed to get OCR data for frame {}: {}", frame_id, ocr.error());
  }
  auto a11y = co_await state->db->get_frame_accessibility_data(frame_id);
  if (a11y && a11y->second) {
    auto tree = nlohmann::json::parse(*a11y->second, nullptr, false);
    if (tree.is_array()) append_links(tree, out.text_positions);
    if (out.text_positions.empty()) {
      if (q->query)
        out.text_positions = find_accessibility_text_positions(*a11y->second, *q->query);
      else if (tree.is_array())
        out.text_positions = accessibility_nodes_to_positions(tree);
    }
  }
  co_return api::frame_text_into_response(out);
}

}  // namespace vistrel::engine::routes::frames
