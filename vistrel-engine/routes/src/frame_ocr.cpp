// POST /frames/:frame_id/ocr|text: OCR on request for a frame that has no words yet.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/video_utils/image.hpp"
#include "vistrel/engine/video_utils/video_utils.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/screen/ocr.hpp"

#include "common.hpp"
#include "handlers_impl.hpp"

namespace vistrel::engine::routes::frames {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::frames";

// One lock per frame, so two requests for a frame never both store an OCR record.
std::shared_ptr<runtime::Semaphore> frame_lock(std::int64_t frame_id) {
  static std::mutex mu;
  static std::map<std::int64_t, std::weak_ptr<runtime::Semaphore>> locks;
  std::lock_guard lk(mu);
  std::erase_if(locks, [](const auto& e) { return e.second.expired(); });
  auto& slot = locks[frame_id];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<runtime::Semaphore>(1);
    slot = lock;
  }
  return lock;
}

// The platform backend, with its failure kept (the recognition itself reports none).
class RecordingBackend final : public screen::OcrBackend {
 public:
  explicit RecordingBackend(std::shared_ptr<screen::OcrBackend> inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  std::expected<std::vector<screen::OcrObservation>, screen::OcrBackendError> recognize(
      std::span<const std::uint8_t> grey, std::uint32_t width, std::uint32_t height,
      const screen::OcrRequest& request) override {
    auto r = inner_->recognize(grey, width, height, request);
    if (!r) failure = r.error().message;
    return r;
  }
  std::optional<std::string> failure;

 private:
  std::shared_ptr<screen::OcrBackend> inner_;
};

std::expected<video_utils::RgbaImage, std::string> load_image(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return video_utils::decode_image(bytes.str());
}

struct Source {
  std::optional<std::string> snapshot;
  std::optional<std::pair<std::string, std::int64_t>> video;
};

Response not_found(std::int64_t id) {
  return Response::json(404, fmt::format(R"({{"error":"Frame not found","frame_id":{}}})", id));
}

api::FrameTextResponse words_of(std::int64_t id, const db::DbResult<std::vector<db::TextPosition>>& words) {
  api::FrameTextResponse out;
  out.frame_id = id;
  if (words)
    for (const auto& p : *words)
      out.text_positions.push_back(api::TextPosition{
          p.text, p.confidence, api::TextBounds{p.bounds.left, p.bounds.top, p.bounds.width, p.bounds.height}});
  return out;
}

}  // namespace

boost::asio::awaitable<Response> run_frame_ocr(Request req) {
  auto state = req.state<server::AppState>();
  auto id = path_i64(req, "frame_id");
  if (!id) co_return std::move(id.error());
  std::int64_t frame_id = *id;
  auto lock = frame_lock(frame_id);
  auto permit = co_await lock->acquire();
  if (!permit) co_return error_response(500, fmt::format("Task failed: {}", permit.error().to_string()));

  auto cached = co_await state->db->get_ocr_text_json(frame_id);
  if (cached && !cached->empty()) co_return api::frame_text_into_response(words_of(frame_id, cached));

  auto lookup = [frame_id](db::Connection& c) -> db::DbResult<std::optional<Source>> {
    VISTREL_TRY(auto snap, db::query_optional<std::optional<std::string>>(
                               c, "SELECT snapshot_path FROM frames WHERE id = ?1", frame_id));
    if (!snap) return std::optional<Source>{};
    if (*snap && !(*snap)->empty()) return std::optional<Source>{Source{*snap, std::nullopt}};
    VISTREL_TRY(
        auto st,
        c.prepare(
            "\n                    SELECT\n                        video_chunks.file_path,\n                        "
            "frames.offset_index\n                    FROM\n                        frames\n                    JOIN\n "
            "     "
            "                  video_chunks ON frames.video_chunk_id = video_chunks.id\n                    WHERE\n    "
            "    "
            "                frames.id = ?1\n                    "));
    st.bind(1, frame_id);
    VISTREL_TRY(auto row, st.step());
    if (!row) return std::optional<Source>{};
    VISTREL_TRY(auto path, st.get<std::string>(0));
    VISTREL_TRY(auto offset, st.get<std::int64_t>(1));
    return std::optional<Source>{Source{std::nullopt, std::pair{std::move(path), offset}}};
  };
  auto pool = state->db->read_pool();
  auto source = co_await pool->with_connection(std::move(lookup));
  if (!source) {
    log::error(kTarget, "Failed to get frame {}: {}", frame_id, source.error());
    co_return error_response(500, fmt::format("DB error: {}", source.error().to_string()));
  }
  if (!*source) co_return not_found(frame_id);

  std::expected<video_utils::RgbaImage, std::string> image = std::unexpected(std::string());
  if ((*source)->snapshot) {
    std::string path = *(*source)->snapshot;
    auto decode = [&path] { return load_image(path); };
    image = co_await runtime::spawn_blocking(std::move(decode));
    if (!image) {
      log::error(kTarget, "Failed to open snapshot {}: {}", path, image.error());
      co_return error_response(500, fmt::format("Failed to load image: {}", image.error()));
    }
  } else {
    auto [chunk, offset] = *(*source)->video;
    auto extracted = co_await video_utils::extract_chunk_frame(chunk, "95", offset);
    if (!extracted) {
      log::error(kTarget, "Failed to extract frame from video: {}", extracted.error());
      co_return error_response(500, fmt::format("Video extraction failed: {}", extracted.error()));
    }
    std::string path = *extracted;
    // The extracted copy is only needed until it is decoded.
    auto decode = [&path] {
      auto img = load_image(path);
      std::error_code ec;
      std::filesystem::remove(path, ec);
      return img;
    };
    image = co_await runtime::spawn_blocking(std::move(decode));
    if (!image) co_return error_response(500, "Failed to load extracted frame from video");
  }

  auto recognize = [&image]() -> std::pair<screen::OcrResult, std::optional<std::string>> {
    RecordingBackend backend(screen::ocr_backend());
    screen::ImageView view{image->width, image->height, screen::PixelLayout::Rgba8, image->pixels.data()};
    auto r = screen::recognize_text_with(backend, view, {});
    return {std::move(r), backend.failure};
  };
  auto [result, failure] = co_await runtime::spawn_blocking(std::move(recognize));
  if (failure) co_return error_response(500, fmt::format("OCR failed: {}", *failure));

  if (!result.text.empty()) {
    db::OcrEngine engine;
    engine.kind = db::OcrEngine::Kind::AppleNative;
    auto stored = co_await state->db->insert_ocr_text(frame_id, result.text, result.words_json, engine);
    if (!stored) log::debug(kTarget, "Failed to cache on-demand OCR for frame {}: {}", frame_id, stored.error());
  }
  auto words = co_await state->db->get_ocr_text_json(frame_id);
  co_return api::frame_text_into_response(words_of(frame_id, words));
}

}  // namespace vistrel::engine::routes::frames
