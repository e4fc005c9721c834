#include "vistrel/engine/vision/hd_recorder.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <date/date.h>
#include <fmt/format.h>
#include <unistd.h>

#include "vistrel/core/process.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/db/write_ops.hpp"
#include "vistrel/engine/vision/high_fps_controller.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/sck_capture/stream_manager.hpp"
#include "vistrel/screen/capture_screenshot_by_window.hpp"
#include "vistrel/screen/snapshot_writer.hpp"

namespace vistrel::engine {
namespace {

constexpr std::string_view kTarget = "vistrel_engine::hd_recorder::macos";
constexpr std::uint8_t kJpegQuality = 75;

using Jpeg = std::shared_ptr<const std::vector<std::uint8_t>>;

// The newest encoded frame, shared by the encoder (writer) and the tick loop (reader).
struct LatestJpeg {
  std::mutex mu;
  Jpeg jpeg;
  void set(Jpeg j) {
    std::lock_guard lk(mu);
    jpeg = std::move(j);
  }
  Jpeg get() {
    std::lock_guard lk(mu);
    return jpeg;
  }
};

bool paused() {
  return events::SCREEN_IS_LOCKED.load() || events::DRM_CONTENT_PAUSED.load() || events::SCHEDULE_PAUSED.load();
}

runtime::SystemTime wall_now() {
  if (auto h = runtime::Handle::current()) return h->clock().system_now();
  return std::chrono::system_clock::now();
}

std::int64_t unix_ms(runtime::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Closes ffmpeg's input, gives it `wait` to finish the file, then kills it; always reaps.
// Blocking. The exit status, or what went wrong.
std::expected<core::ExitStatus, std::string> reap_ffmpeg(core::Child& child, std::chrono::milliseconds wait) {
  child.close_stdin();
  auto r = child.wait_for(wait);
  if (r && *r) return **r;
  (void)child.kill();
  auto w = child.wait();
  if (!w) return std::unexpected(w.error().to_string());
  return std::unexpected(fmt::format("ffmpeg did not exit within {} ms after its input closed; killed", wait.count()));
}

// Owns the ffmpeg child of a chunk. A chunk that never reaches its end (the task was aborted)
// hands the child to a detached thread that lets it finish the file and reaps it.
class FfmpegProcess {
 public:
  FfmpegProcess(core::Child child, std::chrono::milliseconds wait) : child_(std::move(child)), wait_(wait) {}
  FfmpegProcess(const FfmpegProcess&) = delete;
  FfmpegProcess& operator=(const FfmpegProcess&) = delete;
  ~FfmpegProcess() {
    if (!child_) return;
    auto owned = std::make_shared<core::Child>(std::move(*child_));
    child_.reset();
    const auto wait = wait_;
    try {
      std::thread([owned, wait] { (void)reap_ffmpeg(*owned, wait); }).detach();
    } catch (const std::system_error&) {
      (void)reap_ffmpeg(*owned, wait);  // no thread to be had: reap here
    }
  }
  core::Child& child() { return *child_; }
  // Blocking: see reap_ffmpeg. The handle is empty afterwards.
  std::expected<core::ExitStatus, std::string> finish() {
    auto r = reap_ffmpeg(*child_, wait_);
    child_.reset();
    return r;
  }

 private:
  std::optional<core::Child> child_;
  std::chrono::milliseconds wait_;
};

// Writes all of `data`; the error text on failure.
std::expected<void, std::string> write_all(int fd, const std::vector<std::uint8_t>& data) {
  if (fd < 0) return std::unexpected(std::string("stdin closed"));
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// The per-chunk encoder: newest stream frame -> JPEG into `latest` until the stream ends or
// `stop` is set. Blocking (runs on the pool for the chunk's life).
void encode_frames(sck_capture::FrameReceiver frames, std::shared_ptr<LatestJpeg> latest,
                   std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    auto frame = frames.recv_for(std::chrono::milliseconds(50));
    if (!frame) {
      if (frames.ended()) return;
      continue;
    }
    while (auto newer = frames.try_recv()) frame = std::move(newer);
    auto rgb = screen::rgba_to_rgb(*frame);
    auto jpeg = screen::encode_jpeg(rgb, kJpegQuality);
    if (!jpeg) {
      log::debug(kTarget, "hd recorder: jpeg encode failed: {}", jpeg.error().to_string());
      continue;
    }
    latest->set(std::make_shared<const std::vector<std::uint8_t>>(std::move(*jpeg)));
  }
}

boost::asio::awaitable<db::DbResult<void>> insert_index_row(const db::DatabaseManager& database, std::int64_t chunk_id,
                                                            std::uint64_t offset, std::string timestamp,
                                                            const std::string& device) {
  VISTREL_CO_TRY(auto tx, co_await db::ImmediateTx::begin(database));
  auto job = [chunk_id, offset, &timestamp, &device](db::Connection& c) -> db::DbResult<void> {
    VISTREL_TRY_VOID(c.execute(
        "INSERT INTO frames (video_chunk_id, offset_index, timestamp, focused, device_name) VALUES (?1, ?2, ?3, 1, ?4)",
        chunk_id, static_cast<std::int64_t>(offset), timestamp, device));
    return {};
  };
  VISTREL_CO_TRY_VOID(co_await tx.run(std::move(job)));
  co_return co_await std::move(tx).commit();
}

// Removes a chunk's index frames and its row.
boost::asio::awaitable<db::DbResult<void>> delete_chunk_rows(const db::DatabaseManager& database,
                                                             std::int64_t chunk_id) {
  VISTREL_CO_TRY(auto tx, co_await db::ImmediateTx::begin(database));
  auto job = [chunk_id](db::Connection& c) -> db::DbResult<void> {
    VISTREL_TRY_VOID(c.execute("DELETE FROM frames WHERE video_chunk_id = ?1", chunk_id));
    VISTREL_TRY_VOID(c.execute("DELETE FROM video_chunks WHERE id = ?1", chunk_id));
    return {};
  };
  VISTREL_CO_TRY_VOID(co_await tx.run(std::move(job)));
  co_return co_await std::move(tx).commit();
}

void remove_file(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

enum class ChunkEnd {
  failed_to_start,  // retried after the retry delay
  recorded,         // the next chunk follows at once
  unusable,         // recorded but dropped; retried after the retry delay
};

struct Chunk {
  const HdRecorderInputs& in;
  const HdRecorderOptions& opt;
  std::uint32_t monitor_id;

  boost::asio::awaitable<std::expected<ChunkEnd, std::string>> run() {
    // 1. The frame rate of the session.
    const HdStatus status = in.controller->current_session();
    const std::uint32_t want_fps = hd_fps_for_interval(status.interval_ms);

    // 2-3. Window exclusions and the stream, on the blocking pool.
    const sck_capture::HdMonitor hd_monitor{in.monitor.id(), in.monitor.width(), in.monitor.height()};
    auto start = [&]() -> std::expected<sck_capture::HdCaptureStream, std::string> {
      auto filters = screen::window_filter_new(in.ignored_windows, in.included_windows, in.ignored_urls);
      auto excluded = screen::windows_to_exclude(filters);
      std::sort(excluded.begin(), excluded.end());
      excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
      auto s = sck_capture::start_hd_stream(hd_monitor, want_fps, excluded);
      if (!s) return std::unexpected(s.error().to_string());
      return std::move(*s);
    };
    std::expected<sck_capture::HdCaptureStream, std::string> stream = std::unexpected(std::string());
    try {
      stream = co_await runtime::spawn_blocking(std::move(start));
    } catch (const std::exception& e) {
      if (runtime::is_cancellation(std::current_exception())) throw;
      co_return std::unexpected(fmt::format("hd capture spawn_blocking join: {}", e.what()));
    }
    // Not a try: the stream stays in `stream`, which the end of the chunk resets to stop the capture.
    if (!stream) co_return std::unexpected(stream.error());
    const std::uint32_t fps = std::max(stream->fps(), 1u);

    // 4-5. The date folder and the output path from one clock reading.
    const runtime::SystemTime wall_start = wall_now();
    const std::filesystem::path output = hd_chunk_path(in.snapshot_dir, in.device_name, wall_start);
    auto mkdir = [dir = output.parent_path()] {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);  // a failure shows up as ffmpeg's
    };
    co_await runtime::spawn_blocking(std::move(mkdir));

    // 6-7. ffmpeg.
    auto program = opt.ffmpeg_lookup ? opt.ffmpeg_lookup() : std::nullopt;
    if (!program) co_return std::unexpected(std::string("ffmpeg not found"));
    core::Command cmd(program->string());
    cmd.args(hd_ffmpeg_args(fps, output))
        .stdin_to(core::Stdio::pipe())
        .stdout_to(core::Stdio::null())
        .stderr_to(core::Stdio::null());
    auto spawned = core::spawn(cmd);
    if (!spawned) co_return std::unexpected(fmt::format("spawn hd ffmpeg: {}", spawned.error().to_string()));
    FfmpegProcess ffmpeg(std::move(*spawned), opt.exit_wait);
    if (ffmpeg.child().stdin_fd() < 0) {
      auto reap = [&ffmpeg] { (void)ffmpeg.finish(); };
      co_await runtime::spawn_blocking(std::move(reap));
      remove_file(output);
      co_return std::unexpected(std::string("hd ffmpeg stdin missing"));
    }

    // 8. The chunk row.
    db::WriteOp op = db::InsertVideoChunk{output.string(), in.device_name, static_cast<double>(fps)};
    auto inserted = co_await in.db->submit(std::move(op));
    if (!inserted) {
      auto reap = [&ffmpeg] { (void)ffmpeg.finish(); };
      co_await runtime::spawn_blocking(std::move(reap));
      remove_file(output);  // nothing refers to it
      co_return std::unexpected(fmt::format("insert hd video_chunk: {}", inserted.error().to_string()));
    }
    const std::int64_t chunk_id = inserted->id;

    // 9-10. Recording starts; the encoder runs beside the tick loop.
    log::info(kTarget, "hd recording started: monitor {} -> {} ({}x{} @ {}fps)", monitor_id, output.string(),
              stream->width(), stream->height(), fps);
    auto latest = std::make_shared<LatestJpeg>();
    auto stop_encoder = std::make_shared<std::atomic<bool>>(false);
    struct StopOnExit {
      std::shared_ptr<std::atomic<bool>> flag;
      ~StopOnExit() { flag->store(true); }
    } stop_guard{stop_encoder};
    auto encode = [frames = stream->frames(), latest, stop_encoder] { encode_frames(frames, latest, stop_encoder); };
    auto encoder_body = [](decltype(encode) job) -> boost::asio::awaitable<void> {
      co_await runtime::spawn_blocking(std::move(job));
    };
    auto encoder = runtime::spawn("hd-frame-encoder", encoder_body(std::move(encode)));

    // 11-12. The tick loop.
    const auto period = std::chrono::milliseconds(fps == 1 ? 1000 : std::max<std::uint32_t>(1000 / fps, 1));
    runtime::Interval interval(period, runtime::Interval::MissedTick::skip);
    std::uint64_t frames_written = 0, next_index_at = 0;
    bool write_failed = false;
    const runtime::Instant started = co_await runtime::now();
    const int fd = ffmpeg.child().stdin_fd();
    for (;;) {
      const runtime::Instant tick = co_await interval.tick();
      (void)tick;
      const runtime::Instant now = co_await runtime::now();
      if (!in.controller->current_session().active || paused() || now - started >= opt.max_chunk) break;
      Jpeg jpeg = latest->get();
      if (!jpeg) continue;
      auto write = [fd, jpeg] { return write_all(fd, *jpeg); };
      auto wrote = co_await runtime::spawn_blocking(std::move(write));
      if (!wrote) {
        log::warn(kTarget, "hd recorder: ffmpeg stdin write failed on monitor {}: {}", monitor_id, wrote.error());
        write_failed = true;
        break;
      }
      if (frames_written >= next_index_at) {
        next_index_at = frames_written + std::max<std::uint64_t>(fps, 1);
        const auto at = wall_start + std::chrono::milliseconds(frames_written * 1000 / fps);
        std::string ts = db::format_db_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(at));
        auto r = co_await insert_index_row(*in.db, chunk_id, frames_written, std::move(ts), in.device_name);
        if (!r) log::debug(kTarget, "hd recorder: index frame insert failed: {}", r.error().to_string());
      }
      ++frames_written;
    }

    // 13. End of the chunk.
    stop_encoder->store(true);
    (void)co_await encoder.join();
    auto finish = [&ffmpeg] { return ffmpeg.finish(); };
    auto exit = co_await runtime::spawn_blocking(std::move(finish));
    log::info(kTarget, "hd recording finalized: monitor {} ({} frames @ {}fps, write_failed={}) -> {}", monitor_id,
              frames_written, fps, write_failed, output.string());
    stream = std::unexpected(std::string("stopped"));  // drops the stream

    std::optional<std::string> unusable;
    if (frames_written == 0)
      unusable = "no frames written";
    else if (!exit)
      unusable = exit.error();
    else if (!exit->success())
      unusable = fmt::format("ffmpeg ended with {}", exit->to_string());
    if (!unusable) co_return ChunkEnd::recorded;

    log::warn(kTarget, "hd recorder: dropping unusable chunk {}: {}", output.string(), *unusable);
    auto removed = co_await delete_chunk_rows(*in.db, chunk_id);
    if (!removed) {
      // The row stays pointing at the file; keep the file so the two agree.
      log::warn(kTarget, "hd recorder: could not remove rows of chunk {}: {}", chunk_id, removed.error().to_string());
    } else {
      auto rm = [output] { remove_file(output); };
      co_await runtime::spawn_blocking(std::move(rm));
    }
    co_return ChunkEnd::unusable;
  }
};

}  // namespace

std::optional<std::filesystem::path> ffmpeg_on_path() {
  const char* path = std::getenv("PATH");
  return core::find_program("ffmpeg", path ? path : "");
}

std::uint32_t hd_fps_for_interval(std::uint64_t interval_ms) {
  if (interval_ms == 0) return 10;
  if (interval_ms > 1000) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(1000 / interval_ms, 60));
}

std::vector<std::string> hd_ffmpeg_args(std::uint32_t fps, const std::filesystem::path& output) {
  const std::string rate = std::to_string(fps);
  return {"-nostdin",     "-y",
          "-loglevel",    "error",
          "-f",           "image2pipe",
          "-vcodec",      "mjpeg",
          "-framerate",   rate,
          "-i",           "-",
          "-vf",          "scale=trunc(iw/2)*2:trunc(ih/2)*2",
          "-c:v",         "libx264",
          "-preset",      "veryfast",
          "-crf",         "23",
          "-pix_fmt",     "yuv420p",
          "-r",           rate,
          "-movflags",    "+faststart",
          output.string()};
}

std::filesystem::path hd_chunk_path(const std::filesystem::path& snapshot_dir, const std::string& device_name,
                                    runtime::SystemTime start) {
  const auto day = date::format("%Y-%m-%d", std::chrono::floor<date::days>(start));
  return snapshot_dir / day / fmt::format("hd_{}_{}.mp4", device_name, unix_ms(start));
}

boost::asio::awaitable<void> hd_recorder_loop(HdRecorderInputs inputs, HdRecorderOptions options) {
  if (!inputs.controller) co_return;
  const std::uint32_t monitor_id = inputs.monitor.id();
  log::info(kTarget, "hd recorder ready for monitor {} (device {})", monitor_id, inputs.device_name);
  for (;;) {
    if (!inputs.controller->current_session().active || paused()) {
      co_await runtime::sleep_for(options.idle_poll);
      continue;
    }
    Chunk chunk{inputs, options, monitor_id};
    auto end = co_await chunk.run();
    if (!end) {
      log::warn(kTarget, "hd recorder: chunk on monitor {} ended with error: {}", monitor_id, end.error());
      co_await runtime::sleep_for(options.retry_delay);
    } else if (*end == ChunkEnd::unusable) {
      co_await runtime::sleep_for(options.retry_delay);
    }
  }
}

}  // namespace vistrel::engine
