#pragma once
// The frame image route's time limit around the frame-serving body, and the positioned text of
// a frame (OCR words, then accessibility links, else the accessibility nodes).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/server/http.hpp"

namespace vistrel::engine::routes::frames {

inline constexpr std::chrono::seconds kFrameServeLimit{5};

// The image of a frame: (frame id, redact_pii, state) to a complete response.
using FrameBody =
    std::function<boost::asio::awaitable<server::Response>(std::int64_t, bool, std::shared_ptr<server::AppState>)>;
// GET /frames/:frame_id over `body` (the default serves stored frames). Past the limit the body
// is dropped and 408 {"error":"Request timed out","frame_id":id} answers.
server::Handler make_get_frame_data(FrameBody body = {});

// Node objects whose trimmed `text` is not blank and whose `bounds` has numeric left, top,
// width, height (width and height > 0): the text as stored, confidence 1.0; order kept.
std::vector<api::TextPosition> accessibility_nodes_to_positions(const nlohmann::json& nodes);
// Nodes of a tree JSON text whose text holds the query (or one of its words), ignoring case:
// largest box first, a text equal to the one before it dropped. A tree that does not parse: none.
std::vector<api::TextPosition> find_accessibility_text_positions(std::string_view tree_json, std::string_view query);

}  // namespace vistrel::engine::routes::frames
