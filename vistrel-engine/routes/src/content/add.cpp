// POST /add: client frames become an H.265 chunk plus frame rows; a transcription becomes an
// audio chunk with one transcription row.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/core/ffmpeg/child_gate.hpp"
#include "vistrel/core/ffmpeg/locator.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/pii_removal.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/core/uuid.hpp"
#include "vistrel/core/video/quality.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/db/transcription.hpp"
#include "vistrel/db/tx.hpp"
#include "vistrel/db/write_ops.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/video_utils/image.hpp"
#include "vistrel/engine/video_utils/video_utils.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/screen/ocr.hpp"

#include "../frame_data/frame_data_impl.hpp"

namespace vistrel::engine::routes::content {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::content";
// A FIFO or a device would hang the read or exhaust memory.
constexpr std::uintmax_t kMaxImageBytes = 64u << 20;
constexpr int kMaxFps = 30;

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The first `n` characters (not bytes) of UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars++ == n) break;
  }
  return s.substr(0, i);
}

// The frame as it is stored with PII removal on: every text it carries passed.
api::FrameContent redacted_frame(const api::FrameContent& frame) {
  api::FrameContent out = frame;
  if (out.app_name) out.app_name = core::pii_removal::remove_passwords(*out.app_name);
  if (out.window_name) out.window_name = core::pii_removal::remove_passwords(*out.window_name);
  if (out.ocr_results) {
    for (auto& o : *out.ocr_results) {
      o.text = core::pii_removal::remove_passwords(o.text);
      if (o.text_json && !o.text_json->empty()) o.text_json = screen::redact_ocr_word_list(*o.text_json);
    }
  }
  return out;
}

// The image as PNG bytes, read from a regular file of bounded size.
std::expected<std::string, std::string> read_frame_png(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  if (!S_ISREG(sb.st_mode)) return std::unexpected(fmt::format("{}: not a regular file", path));
  if (static_cast<std::uintmax_t>(sb.st_size) > kMaxImageBytes)
    return std::unexpected(fmt::format("{}: image larger than 64 MiB", path));
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::unexpected(fmt::format("{}: read failed", path));
  auto img = video_utils::decode_image(bytes);
  if (!img) return std::unexpected(fmt::format("{}: {}", path, img.error()));
  return video_utils::encode_png(*img);
}

// Creates "<dir>/<device>_<time>_<8 hex>.mp4" exclusively, so two requests of one second never share a file.
std::expected<fs::path, std::string> create_chunk_file(const fs::path& dir, const std::string& device) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("failed to create {}: {}", dir.string(), ec.message()));
  std::string safe = device;
  for (char& c : safe)
    if (c == '/') c = '_';
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string hex = core::random_uuid_v4().substr(0, 8);
    fs::path p = dir / fmt::format("{}_{:%Y-%m-%d_%H-%M-%S}_{}.mp4", safe, now, hex);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    if (errno != EEXIST) return std::unexpected(fmt::format("{}: {}", p.string(), std::strerror(errno)));
  }
  return std::unexpected(std::string("no free chunk file name"));
}

// Encodes the images, in order, into `path`. The PNG stream goes to ffmpeg's standard input
// from a spool file written one image at a time, so memory holds one image and its PNG.
boost::asio::awaitable<std::expected<void, std::string>> write_frames_to_video(
    const std::vector<api::FrameContent>& frames, const fs::path& path, int fps, std::string quality) {
  if (fps > kMaxFps) {
    log::warn(kTarget, "Overriding FPS from {} to {}", fps, kMaxFps);
    fps = kMaxFps;
  }
  log::info(kTarget, "Starting FFmpeg process for file: {}", path.string());
  auto ffmpeg = core::ffmpeg::ffmpeg_path_cached();
  if (!ffmpeg) co_return std::unexpected(std::string("ffmpeg not found"));
  std::string crf(core::video::video_quality_crf(quality));
  std::string preset = quality == "max" ? "medium" : quality == "high" ? "fast" : "ultrafast";
  log::info(kTarget, "FFmpeg encoding: quality={}, crf={}, preset={}", quality, crf, preset);

  const fs::path spool = path.parent_path() / fmt::format(".add_{}.pngs", core::random_uuid_v4());
  auto write_spool = [&]() -> std::expected<void, std::string> {
    std::ofstream out(spool, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(fmt::format("{}: {}", spool.string(), std::strerror(errno)));
    for (const auto& f : frames) {
      VISTREL_TRY(auto png, read_frame_png(f.file_path));
      out.write(png.data(), static_cast<std::streamsize>(png.size()));
      if (!out) {
        log::error(kTarget, "Failed to write frame to FFmpeg: {}", std::strerror(errno));
        return std::unexpected(fmt::format("failed to write frame: {}", std::strerror(errno)));
      }
    }
    out.flush();
    if (!out) return std::unexpected(fmt::format("failed to write frame: {}", std::strerror(errno)));
    return {};
  };
  auto remove_spool = [&spool]() -> std::expected<void, std::string> {
    std::error_code ec;
    fs::remove(spool, ec);
    return {};
  };
  auto spooled = co_await runtime::spawn_blocking(write_spool);
  if (!spooled) {
    // Not a try: the half-written spool file goes before the error is returned.
    auto ignored = co_await runtime::spawn_blocking(remove_spool);
    (void)ignored;
    co_return std::unexpected(spooled.error());
  }

  core::Command cmd(ffmpeg->string());
  // "-y": the output was created empty beforehand; without it ffmpeg would ask on standard input.
  cmd.args({"-f",           "image2pipe",
            "-vcodec",      "png",
            "-r",           std::to_string(fps),
            "-i",           "-",
            "-vf",          "scale=trunc(iw/2)*2:trunc(ih/2)*2",
            "-vcodec",      "libx265",
            "-tag:v",       "hvc1",
            "-preset",      preset,
            "-crf",         crf,
            "-x265-params", "bframes=0",
            "-movflags",    "frag_keyframe+empty_moov+default_base_moof",
            "-pix_fmt",     "yuv420p",
            "-y",           path.string()});
  cmd.stdin_to(core::Stdio::file(spool, core::Stdio::FileMode::read));
  log::debug(kTarget, "FFmpeg command: {} {}", cmd.program(), fmt::join(cmd.arguments(), " "));
  auto ran = co_await core::ffmpeg::run_ffmpeg_child(std::move(cmd));
  auto removed = co_await runtime::spawn_blocking(remove_spool);
  (void)removed;
  if (!ran) co_return std::unexpected(ran.error().to_string());
  log::debug(kTarget, "FFmpeg process exited with status: {}", ran->status.to_string());
  std::string err = core::utf8_lossy(ran->stderr_data);
  if (!ran->status.success()) {
    std::string code = ran->status.code ? std::to_string(*ran->status.code) : ran->status.to_string();
    log::error(kTarget, "FFmpeg failed (exit {}): {}", code, err);
    // A broken chunk must not be reported as stored.
    co_return std::unexpected(fmt::format("ffmpeg exited with {}: {}", code, trim(err)));
  }
  if (!err.empty()) log::debug(kTarget, "FFmpeg stderr (info): {}", err);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> remove_chunk(const db::DatabaseManager& database, std::int64_t chunk_id,
                                          const fs::path& path) {
  auto tx = co_await db::ImmediateTx::begin(database);
  if (tx) {
    auto job = [chunk_id](db::Connection& c) { return c.execute("DELETE FROM video_chunks WHERE id = ?1", chunk_id); };
    auto del = co_await tx->run(job);
    if (del) {
      auto committed = co_await std::move(*tx).commit();
      if (!committed)
        log::error(kTarget, "failed to remove video chunk {}: {}", chunk_id, committed.error().to_string());
    } else {
      log::error(kTarget, "failed to remove video chunk {}: {}", chunk_id, del.error().to_string());
    }
  } else {
    log::error(kTarget, "failed to remove video chunk {}: {}", chunk_id, tx.error().to_string());
  }
  auto rm = [&path]() -> std::expected<void, std::string> {
    std::error_code ec;
    fs::remove(path, ec);
    return {};
  };
  auto removed = co_await runtime::spawn_blocking(rm);
  (void)removed;
}

// The frame row with its text rows and tags, all or none.
boost::asio::awaitable<db::DbResult<std::int64_t>> insert_frame_content(const db::DatabaseManager& database,
                                                                        std::int64_t chunk_id,
                                                                        const std::string& chunk_path,
                                                                        const std::string& device,
                                                                        const api::FrameContent& frame) {
  VISTREL_CO_TRY(auto tx, co_await db::ImmediateTx::begin(database));
  const std::string engine = "Tesseract";
  auto job = [&](db::Connection& c) -> db::DbResult<std::int64_t> {
    VISTREL_TRY(auto offset,
                db::query_one<std::int64_t>(
                    c, "SELECT COALESCE(MAX(offset_index), -1) + 1 FROM frames WHERE video_chunk_id = ?1", chunk_id));
    log::debug(kTarget, "insert_frame Using offset_index: {}", offset);
    db::UtcTime ts = frame.timestamp ? *frame.timestamp : db::UtcTime(std::chrono::system_clock::now());
    std::optional<std::string> browser_url;
    VISTREL_TRY_VOID(c.execute(
        "INSERT INTO frames (video_chunk_id, offset_index, timestamp, name, browser_url, app_name, window_name, "
        "focused, device_name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        chunk_id, offset, ts, chunk_path, browser_url, frame.app_name, frame.window_name, false, device));
    std::int64_t frame_id = c.last_insert_rowid();
    log::debug(kTarget, "insert_frame Inserted new frame with id: {}", frame_id);
    if (frame.ocr_results) {
      for (const auto& o : *frame.ocr_results) {
        const std::string& text = o.text;
        std::string text_json = o.text_json.value_or("");
        VISTREL_TRY_VOID(c.execute(
            "INSERT INTO ocr_text (frame_id, text, text_json, ocr_engine, text_length) VALUES (?1, ?2, ?3, ?4, ?5)",
            frame_id, text, text_json, engine, static_cast<std::int64_t>(text.size())));
        if (!text.empty()) {
          VISTREL_TRY_VOID(
              c.execute("UPDATE frames SET full_text = ?1 WHERE id = ?2 AND (full_text IS NULL OR full_text = '')",
                        text, frame_id));
        }
      }
    }
    if (frame.tags) {
      for (const auto& t : *frame.tags) {
        VISTREL_TRY(
            auto tag_id,
            db::query_one<std::int64_t>(
                c, "INSERT INTO tags (name) VALUES (?1) ON CONFLICT(name) DO UPDATE SET name=name RETURNING id", t));
        VISTREL_TRY_VOID(c.execute("INSERT INTO vision_tags (vision_id, tag_id) VALUES (?1, ?2) ON CONFLICT DO NOTHING",
                                   frame_id, tag_id));
      }
    }
    return frame_id;
  };
  VISTREL_CO_TRY(auto id, co_await tx.run(job));
  VISTREL_CO_TRY_VOID(co_await std::move(tx).commit());
  co_return id;
}

// nullopt: stored; otherwise the error answer.
boost::asio::awaitable<std::optional<Response>> add_frames(std::shared_ptr<server::AppState> state,
                                                           const std::string& device,
                                                           const std::vector<api::FrameContent>& frames) {
  const auto& database = *state->db;
  const fs::path dir = fs::path(state->data_dir) / "data";
  auto create = [&dir, &device]() { return create_chunk_file(dir, device); };
  auto file = co_await runtime::spawn_blocking(create);
  if (!file) {
    log::error(kTarget, "Failed to insert video chunk for device {}: {}", device, file.error());
    co_return api::error_json_with_status(500, fmt::format("Failed to insert video chunk: {}", file.error()));
  }
  const fs::path path = *file;
  const std::string path_text = path.string();
  db::WriteOp op = db::InsertVideoChunk{.file_path = path_text, .device_name = device, .fps = 0.5};
  auto chunk = co_await database.submit(std::move(op));
  if (!chunk) {
    log::error(kTarget, "Failed to insert video chunk for device {}: {}", device, chunk.error().to_string());
    auto rm = [&path]() -> std::expected<void, std::string> {
      std::error_code ec;
      fs::remove(path, ec);
      return {};
    };
    auto removed = co_await runtime::spawn_blocking(rm);
    (void)removed;
    co_return api::error_json_with_status(500,
                                          fmt::format("Failed to insert video chunk: {}", chunk.error().to_string()));
  }
  const std::int64_t chunk_id = chunk->id;
  std::string quality = "balanced";
  auto written = co_await write_frames_to_video(frames, path, kMaxFps, std::move(quality));
  if (!written) {
    log::error(kTarget, "Failed to write frames to video file {}: {}", path_text, written.error());
    co_await remove_chunk(database, chunk_id, path);
    co_return api::error_json_with_status(500, fmt::format("Failed to write frames to video: {}", written.error()));
  }
  std::size_t stored = 0;
  for (const auto& f : frames) {
    std::optional<api::FrameContent> redacted;
    if (state->pii_removal_enabled) {
      // Before the write transaction: the pass must not hold the write lock.
      auto redact = [&f]() { return redacted_frame(f); };
      redacted = co_await runtime::spawn_blocking(redact);
    }
    auto id = co_await insert_frame_content(database, chunk_id, path_text, device, redacted ? *redacted : f);
    if (!id) {
      log::error(kTarget, "Failed to add frame content for device {}: {}", device, id.error().to_string());
      co_return api::error_json_with_status(500, fmt::format("Failed to add frame content: {} ({} of {} frames stored)",
                                                             id.error().to_string(), stored, frames.size()));
    }
    ++stored;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<db::DbResult<void>> add_transcription(std::shared_ptr<server::AppState> state,
                                                             const std::string& device, api::AudioTranscription t) {
  const auto& database = *state->db;
  std::string text =
      state->pii_removal_enabled ? core::pii_removal::remove_passwords(t.transcription) : t.transcription;
  db::WriteOp chunk_op = db::InsertAudioChunk{.file_path = "", .timestamp = std::nullopt};
  VISTREL_CO_TRY(auto chunk, co_await database.submit(std::move(chunk_op)));
  const std::int64_t chunk_id = chunk.id;
  auto mark = [&](bool silent) -> boost::asio::awaitable<db::DbResult<void>> {
    db::TranscriptionOutcome outcome;
    if (silent)
      outcome.value = db::TranscriptionOutcome::Silent{};
    else
      outcome.value = db::TranscriptionOutcome::MarkTranscribed{};
    const db::UtcTime now(std::chrono::system_clock::now());
    std::string engine = t.transcription_engine;
    std::string dev = device;
    auto marked = co_await database.update_transcription_result(chunk_id, std::move(outcome), std::move(engine),
                                                                std::move(dev), true, now);
    co_return marked;
  };
  std::string trimmed = trim(text);
  if (trimmed.empty()) {
    if (chunk_id >= 1) {
      auto marked = co_await mark(true);
      if (!marked) co_return marked;
    }
    co_return db::DbResult<void>{};
  }
  auto recent_job = [](db::Connection& c) -> db::DbResult<std::vector<std::string>> {
    VISTREL_TRY(auto st, c.prepare("SELECT transcription FROM audio_transcriptions WHERE timestamp > "
                                   "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', ?1) ORDER BY timestamp DESC LIMIT 50"));
    st.bind(1, std::string(fmt::format("-{} seconds", 45)));
    std::vector<std::string> out;
    for (;;) {
      VISTREL_TRY(auto row, st.step());
      if (!row) break;
      VISTREL_TRY(auto s, st.get<std::string>(0));
      out.push_back(std::move(s));
    }
    return out;
  };
  auto pool = database.read_pool();
  VISTREL_CO_TRY(auto recent, co_await pool->with_connection(std::move(recent_job)));
  for (const auto& r : recent) {
    if (!db::texts_are_similar(trimmed, r)) continue;
    log::debug(kTarget, "Skipping duplicate transcription (cross-device): {}", first_chars(trimmed, 50));
    if (chunk_id >= 1) {
      auto marked = co_await mark(false);
      if (!marked) co_return marked;
    }
    co_return db::DbResult<void>{};
  }
  db::WriteOp row_op = db::InsertAudioTranscription{.speaker_id = std::nullopt,
                                                    .start_time = std::nullopt,
                                                    .end_time = std::nullopt,
                                                    .transcription = trimmed,
                                                    .transcription_engine = t.transcription_engine,
                                                    .device = device,
                                                    .audio_chunk_id = chunk_id,
                                                    .offset_index = -1,
                                                    .timestamp = std::nullopt,
                                                    .is_input_device = true};
  VISTREL_CO_TRY_VOID(co_await database.submit(std::move(row_op)));
  // Left 'pending', the chunk would count in the transcription backlog.
  co_return co_await mark(false);
}

}  // namespace

boost::asio::awaitable<Response> add_to_database(Request req) {
  auto state = req.state<server::AppState>();
  auto body = co_await api::read_json_body<api::AddContentRequest>(req);
  if (!body) co_return body.error().into_response();
  const std::string device = body->device_name;
  std::vector<std::string> messages;
  const std::string& type = body->content.content_type;
  if (type == "frames") {
    if (auto* frames = std::get_if<std::vector<api::FrameContent>>(&body->content.data); frames && !frames->empty()) {
      auto failed = co_await add_frames(state, device, *frames);
      if (failed) co_return std::move(*failed);
      messages.emplace_back("Frames added successfully");
    }
  } else if (type == "transcription") {
    if (auto* t = std::get_if<api::AudioTranscription>(&body->content.data)) {
      auto added = co_await add_transcription(state, device, std::move(*t));
      if (!added) {
        log::error(kTarget, "Failed to add transcription for device {}: {}", device, added.error().to_string());
        co_return api::error_json_with_status(
            500, fmt::format("Failed to add transcription: {}", added.error().to_string()));
      }
      messages.emplace_back("Transcription added successfully");
    }
  } else {
    log::error(kTarget, "Unknown content type: {}", type);
    co_return api::error_json_with_status(400, "Unsupported content type");
  }
  std::string out;
  core::JsonWriter w(out);
  w.begin_object().member("success", true).member("message", fmt::format("{}", fmt::join(messages, ", "))).end_object();
  co_return Response::json(200, std::move(out));
}

}  // namespace vistrel::engine::routes::content
