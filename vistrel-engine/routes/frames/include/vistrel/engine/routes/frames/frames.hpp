#pragma once
// Frame images for the frame routes: where a frame's pixels are (path cache, snapshot, video
// chunk), extraction from chunks behind the three-permit gate, the nearest servable neighbour
// when a frame itself cannot be produced, and the two reply forms (the file as it is, or with
// personal data blurred). Every outcome is an image or a coded JSON error reply.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/server/http.hpp"
#include "vistrel/runtime/clock.hpp"

namespace vistrel::engine::routes::frames {

using server::AppState;
using server::Response;

// The file streamed as "image/jpeg", cacheable for 7 days; or {"error": "Failed to open file: ..."}
// with 404 (no such file) or 500.
boost::asio::awaitable<Response> serve_frame_file(std::string path);

// The file with the frame's OCR words that hold personal data blurred ("no-cache",
// x-pii-redacted, x-pii-regions-count). Without OCR text or findings: `serve_frame_file`.
// Any failure to read, look up, parse, decode or blur: 500 {"error": "PII redaction failed: ..."},
// never the unredacted image.
boost::asio::awaitable<Response> serve_redacted_frame(std::int64_t frame_id, std::string path,
                                                      std::shared_ptr<AppState> state);

// The ffmpeg quality value for the recording's `video_quality` (exact, case-sensitive).
std::string_view jpeg_qscale_for(std::string_view video_quality);

// Extracts the frame from its chunk (one of the three extraction permits held until the reply is
// built) and serves it; the extraction error text unchanged, or "frame extraction semaphore
// closed", "PII redaction failed: {status}", "Failed to serve file: {status}".
boost::asio::awaitable<std::expected<Response, std::string>> extract_and_serve_frame(std::string file_path,
                                                                                     std::int64_t frame_id,
                                                                                     std::int64_t offset_index,
                                                                                     std::shared_ptr<AppState> state,
                                                                                     bool redact_pii);

// The nearest frame by id (three before, then three after) whose image can be produced.
boost::asio::awaitable<std::optional<Response>> serve_nearest_frame(std::int64_t frame_id,
                                                                    std::shared_ptr<AppState> state, bool redact_pii);

// The body of GET /frames/{frame_id}.
boost::asio::awaitable<Response> serve_frame_by_id(std::int64_t frame_id, bool redact_pii,
                                                   std::shared_ptr<AppState> state, runtime::Instant started);

}  // namespace vistrel::engine::routes::frames
