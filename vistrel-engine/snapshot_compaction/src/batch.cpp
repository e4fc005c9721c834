#include "vistrel/engine/snapshot_compaction/batch.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/core/ffmpeg/child_gate.hpp"
#include "vistrel/core/ffmpeg/locator.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/core/video/quality.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/db/write_ops.hpp"
#include "vistrel/engine/video_utils/image.hpp"
#include "vistrel/engine/video_utils/video_utils.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/parallel.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine::snapshot_compaction {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::snapshot_compaction";
constexpr std::size_t kGroup = 100;

CompactionError fail(std::string message, CompactionErrorKind kind = CompactionErrorKind::failed) {
  return CompactionError{kind, {}, std::move(message)};
}

// What one snapshot file turned out to be.
// Not an aggregate: it travels through co_await results (see docs/runtime.md).
struct Snapshot {
  Snapshot() = default;
  enum class State { ok, missing, unreadable, undecodable } state = State::ok;
  std::string bytes;
  std::uint32_t width = 0, height = 0;
  std::string why;
};

// Reads the file and decodes it fully (strictly), so that a damaged JPEG is never fed: the
// MJPEG demuxer may merge or drop it, which would shift every later offset.
Snapshot load_snapshot(const std::string& path) {
  Snapshot s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    s.state = errno == ENOENT ? Snapshot::State::missing : Snapshot::State::unreadable;
    s.why = std::error_code(errno, std::generic_category()).message();
    return s;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    s.state = Snapshot::State::unreadable;
    s.why = "cannot open";
    return s;
  }
  s.bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) {
    s.state = Snapshot::State::unreadable;
    s.why = "read error";
    return s;
  }
  const auto u = [&](std::size_t i) { return static_cast<unsigned char>(s.bytes[i]); };
  if (s.bytes.size() < 3 || u(0) != 0xFF || u(1) != 0xD8 || u(2) != 0xFF) {
    s.state = Snapshot::State::undecodable;
    s.why = "not a JPEG";
    return s;
  }
  auto img = video_utils::check_jpeg(s.bytes);
  if (!img) {
    s.state = Snapshot::State::undecodable;
    s.why = img.error();
    return s;
  }
  s.width = img->width;
  s.height = img->height;
  return s;
}

asio::awaitable<Snapshot> load_snapshot_async(const std::string& path) {
  auto job = [&path]() { return load_snapshot(path); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

asio::awaitable<void> clear_snapshot_paths(const db::DatabaseManager& database, const std::vector<std::int64_t>& ids) {
  for (std::size_t i = 0; i < ids.size(); i += kGroup) {
    db::ClearSnapshotPaths clear;
    clear.frame_ids.assign(ids.begin() + i, ids.begin() + std::min(ids.size(), i + kGroup));
    db::WriteOp op{std::move(clear)};
    auto r = co_await database.submit(std::move(op));
    (void)r;  // a failure leaves the path; the next pass finds the file missing again
  }
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

asio::awaitable<std::string> drain(asio::posix::stream_descriptor& d) {
  std::string out;
  std::array<char, 8192> buf;
  constexpr std::size_t kCap = 1u << 20;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0 && out.size() < kCap) out.append(buf.data(), std::min(n, kCap - out.size()));
    if (ec) {
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      break;
    }
  }
  co_return out;
}

struct FeedState {
  std::vector<std::pair<std::int64_t, std::uint32_t>> written;
  std::vector<std::int64_t> missing;
  std::vector<std::int64_t> undecodable;
  std::size_t handled = 0;
};

struct EncodeRun {
  FeedState feed;
  core::ExitStatus status;
  std::string stderr_text;
};

asio::awaitable<boost::system::error_code> write_frame(asio::posix::stream_descriptor& in, const std::string& bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(in, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return ec;
}

// Feeds entries [start, end) whose JPEGs have the size of the first one (`first`, loaded by the
// size probe); a JPEG of another size ends the batch before it (the encoder cannot change size
// mid-stream). The next JPEG is read and decoded while the encoder takes the current one.
asio::awaitable<void> feed_frames(asio::posix::stream_descriptor& in, const std::vector<SnapshotEntry>& batch,
                                  std::size_t start, Snapshot first, std::chrono::milliseconds pause, FeedState& st) {
  st.handled = start;
  const std::uint32_t width = first.width, height = first.height;
  std::optional<Snapshot> next(std::move(first));
  std::uint32_t offset = 0;
  for (std::size_t i = start; i < batch.size(); ++i) {
    const SnapshotEntry& e = batch[i];
    Snapshot s;
    if (next) {
      s = std::move(*next);
      next.reset();
    } else {
      s = co_await load_snapshot_async(e.snapshot_path);
    }
    if (s.state == Snapshot::State::ok && (s.width != width || s.height != height)) break;
    st.handled = i + 1;
    if (s.state == Snapshot::State::missing) {
      log::debug(kTarget, "snapshot file missing, clearing DB pointer: {}", e.snapshot_path);
      st.missing.push_back(e.frame_id);
      continue;
    }
    if (s.state == Snapshot::State::unreadable) {
      log::warn(kTarget, "failed to read snapshot {}: {}", e.snapshot_path, s.why);
      continue;
    }
    if (s.state == Snapshot::State::undecodable) {
      log::warn(kTarget, "snapshot compaction: skipping undecodable snapshot {}", e.snapshot_path);
      st.undecodable.push_back(e.frame_id);
      continue;
    }
    boost::system::error_code ec;
    if (i + 1 < batch.size()) {
      auto both = co_await (write_frame(in, s.bytes) && load_snapshot_async(batch[i + 1].snapshot_path));
      ec = std::get<0>(both);
      next = std::move(std::get<1>(both));
    } else {
      ec = co_await write_frame(in, s.bytes);
    }
    if (ec) {
      log::error(kTarget, "failed to write frame to ffmpeg: {}", ec.message());
      break;
    }
    st.written.emplace_back(e.frame_id, offset++);
    if (pause.count() > 0) co_await runtime::sleep_for(pause);
  }
  boost::system::error_code ignored;
  in.close(ignored);  // end of input: ffmpeg finishes the chunk
}

// Runs the encoder over the entries. Cancelled (a stop), the Child's destructor kills the
// process group and reaps it.
asio::awaitable<std::expected<EncodeRun, CompactionError>> run_encoder(core::Command command,
                                                                       const std::vector<SnapshotEntry>& batch,
                                                                       std::size_t start, Snapshot first,
                                                                       std::chrono::milliseconds pause) {
  auto permit = co_await core::ffmpeg::ffmpeg_child_gate().enter();
  if (!permit) co_return std::unexpected(fail("ffmpeg child gate closed", CompactionErrorKind::io));
  command.stdin_to(core::Stdio::pipe()).stdout_to(core::Stdio::pipe()).stderr_to(core::Stdio::pipe());
  auto spawned = core::spawn(command);
  if (!spawned) co_return std::unexpected(fail(spawned.error().to_string(), CompactionErrorKind::io));
  core::Child child = std::move(*spawned);
  auto stdin_fd = child.take_stdin();
  if (!stdin_fd) co_return std::unexpected(fail("ffmpeg stdin not available"));
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor in(ex, stdin_fd.release());
  asio::posix::stream_descriptor out(ex, child.take_stdout().release());
  asio::posix::stream_descriptor err(ex, child.take_stderr().release());
  EncodeRun run;
  std::tuple<std::string, std::string> streams;
  try {
    streams = co_await (feed_frames(in, batch, start, std::move(first), pause, run.feed) && drain(out) && drain(err));
  } catch (const asio::multiple_exceptions& all) {
    runtime::rethrow_first(all);  // a stop aborts all three branches
  }
  run.stderr_text = core::utf8_lossy(std::get<1>(streams));
  if (child.wait_fd() >= 0) {
    int fd = ::dup(child.wait_fd());
    if (fd >= 0) {
      asio::posix::stream_descriptor exit_fd(ex, fd);
      boost::system::error_code ec;
      co_await exit_fd.async_wait(asio::posix::stream_descriptor::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    }
  }
  auto status = child.wait();
  if (!status) {
    log::error(kTarget, "Failed to wait for FFmpeg process: {}", status.error().to_string());
    co_return std::unexpected(fail(status.error().to_string(), CompactionErrorKind::io));
  }
  run.status = *status;
  co_return run;
}

// The chunk's video packets as ffprobe counts them; nothing when it cannot tell.
asio::awaitable<std::expected<std::uint64_t, std::string>> count_packets(const std::string& ffmpeg,
                                                                         const std::string& chunk) {
  core::Command cmd(video_utils::locate_ffprobe(ffmpeg));
  cmd.args({"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries", "stream=nb_read_packets", "-of",
            "csv=p=0", chunk});
  auto out = co_await core::ffmpeg::run_ffmpeg_child(std::move(cmd));
  if (!out) co_return std::unexpected(out.error().to_string());
  if (!out->status.success()) co_return std::unexpected(trimmed(core::utf8_lossy(out->stderr_data)));
  const std::string text = trimmed(out->stdout_data);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || p != text.data() + text.size()) {
    co_return std::unexpected(fmt::format("unexpected packet count '{}'", text));
  }
  co_return n;
}

// Deletes the JPEGs of the frames the chunk now holds and reports them, in written order.
void delete_compacted(const std::vector<SnapshotEntry>& batch,
                      const std::vector<std::pair<std::int64_t, std::uint32_t>>& confirmed, const std::string& out_text,
                      double fps, std::uint64_t source_bytes, std::uint64_t output_bytes, BatchResult& result) {
  std::unordered_map<std::int64_t, const SnapshotEntry*> by_id;
  for (const auto& e : batch) by_id.emplace(e.frame_id, &e);
  std::uint32_t deleted = 0;
  for (const auto& [id, off] : confirmed) {
    const std::string& path = by_id.at(id)->snapshot_path;
    std::error_code rm;
    if (fs::remove(path, rm)) {
      ++deleted;
    } else if (rm) {
      log::debug(kTarget, "failed to delete compacted snapshot {}: {}", path, rm.message());
    }
    result.frames.push_back(CompactedFrame{out_text, id, off, fps});
  }
  const double src_mb = static_cast<double>(source_bytes) / 1048576.0;
  const double out_mb = static_cast<double>(output_bytes) / 1048576.0;
  const double ratio = (source_bytes == 0 || output_bytes == 0)
                           ? 0.0
                           : static_cast<double>(source_bytes) / static_cast<double>(output_bytes);
  log::info(kTarget, "snapshot compaction: {} frames, {:.1f}MB \u2192 {:.1f}MB ({:.1f}x), {} JPEGs deleted",
            confirmed.size(), src_mb, out_mb, ratio, deleted);
}

}  // namespace

std::string_view kind_name(CompactionErrorKind k) {
  switch (k) {
    case CompactionErrorKind::failed:
      return "failed";
    case CompactionErrorKind::io:
      return "io";
    case CompactionErrorKind::database:
      return "database";
    case CompactionErrorKind::stopped:
      return "stopped";
  }
  return "failed";
}

double batch_frame_rate(const std::vector<SnapshotEntry>& batch, db::UtcTime now) {
  if (batch.size() < 2) return 0.5;
  auto at = [&](const std::string& text) {
    auto p = db::parse_rfc3339(text);
    return p ? p->instant : now;
  };
  const auto span_ns = at(batch.back().timestamp) - at(batch.front().timestamp);
  long long span = std::chrono::duration_cast<std::chrono::seconds>(span_ns).count();
  if (span < 1) span = 1;
  const double rate = static_cast<double>(batch.size()) / static_cast<double>(span);
  return std::clamp(rate, 0.1, 30.0);
}

std::string rate_text(double rate) {
  std::array<char, 64> buf;
  auto [p, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), rate, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", rate);
  // fixed gives the shortest round-trip digits in plain notation
  return std::string(buf.data(), p);
}

std::string safe_device_name(std::string_view device) {
  std::string out;
  for (char c : device.substr(0, 64)) {
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += keep ? c : '_';
  }
  return out;
}

std::string chunk_file_name(std::string_view device, std::int64_t millis) {
  return fmt::format("compact_{}_{}.mp4", safe_device_name(device), millis);
}

std::vector<std::string> encoder_arguments(const std::string& ffmpeg, double rate, std::string_view crf,
                                           const std::string& output) {
  return {"-n",
          "19",
          ffmpeg,
          "-f",
          "image2pipe",
          "-vcodec",
          "mjpeg",
          "-r",
          rate_text(rate),
          "-i",
          "-",
          "-vf",
          "scale=trunc(iw/2)*2:trunc(ih/2)*2",
          "-vcodec",
          "libx265",
          "-tag:v",
          "hvc1",
          "-preset",
          "ultrafast",
          "-crf",
          std::string(crf),
          "-x265-params",
          "pools=1:frame-threads=1:bframes=0",
          "-threads",
          "1",
          "-movflags",
          "frag_keyframe+empty_moov+default_base_moof",
          "-pix_fmt",
          "yuv420p",
          output};
}

asio::awaitable<std::expected<BatchResult, CompactionError>> compact_batch(std::shared_ptr<db::DatabaseManager> db,
                                                                           std::string device,
                                                                           std::vector<SnapshotEntry> batch,
                                                                           std::string video_quality,
                                                                           BatchOptions options) {
  BatchResult result;
  if (batch.empty()) co_return result;
  const fs::path out_dir = fs::path(batch.front().snapshot_path).parent_path();
  if (out_dir.empty()) co_return std::unexpected(fail("snapshot has no parent dir"));
  const double fps =
      batch_frame_rate(batch, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));

  std::uint64_t source_bytes = 0;
  for (const auto& e : batch) {
    std::error_code ec;
    auto n = fs::file_size(e.snapshot_path, ec);
    if (!ec) source_bytes += n;
  }

  // Size probe: the first snapshot that decodes fixes the chunk's size. Only files that are
  // gone lose their path; one that is there but does not decode keeps path and file.
  std::vector<std::int64_t> missing;
  std::optional<std::size_t> first;
  Snapshot probed;
  for (std::size_t i = 0; i < batch.size() && !first; ++i) {
    Snapshot s = co_await load_snapshot_async(batch[i].snapshot_path);
    switch (s.state) {
      case Snapshot::State::ok:
        first = i;
        probed = std::move(s);
        break;
      case Snapshot::State::missing:
        missing.push_back(batch[i].frame_id);
        break;
      case Snapshot::State::undecodable:
        log::warn(kTarget, "snapshot compaction: skipping undecodable snapshot {}", batch[i].snapshot_path);
        result.undecodable.push_back(batch[i].frame_id);
        break;
      case Snapshot::State::unreadable:
        log::warn(kTarget, "failed to read snapshot {}: {}", batch[i].snapshot_path, s.why);
        break;
    }
  }
  if (!first) {
    log::debug(kTarget, "snapshot compaction: clearing {} stale snapshot_path entries for {} (files missing)",
               missing.size(), device);
    co_await clear_snapshot_paths(*db, missing);
    result.handled = batch.size();
    co_return result;
  }

  auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  fs::path output = out_dir / chunk_file_name(device, now_ms);
  for (std::error_code ec; fs::exists(fs::symlink_status(output, ec));) {
    output = out_dir / chunk_file_name(device, ++now_ms);  // ffmpeg would refuse an existing file
  }
  const std::string out_text = core::utf8_lossy(output.native());
  log::info(kTarget, "compacting {} frames for {} into {} (fps={:.2f}, {}x{}, source={:.1f}MB)", batch.size(), device,
            out_text, fps, probed.width, probed.height, static_cast<double>(source_bytes) / 1048576.0);

  auto ffmpeg = core::ffmpeg::ffmpeg_path_cached();
  if (!ffmpeg) co_return std::unexpected(fail("ffmpeg not found"));
  core::Command command("nice");
  command.args(encoder_arguments(ffmpeg->string(), fps, core::video::video_quality_crf(video_quality), out_text));

  auto encoded = co_await runtime::with_cancellation(
      options.stop, run_encoder(std::move(command), batch, *first, std::move(probed), options.feed_pause));
  if (!encoded) {
    remove_quietly(out_text);
    co_return std::unexpected(fail("stopped before the chunk was finished", CompactionErrorKind::stopped));
  }
  if (!*encoded) {
    remove_quietly(out_text);
    co_return std::unexpected(std::move(encoded->error()));
  }
  EncodeRun run = std::move(**encoded);
  result.handled = run.feed.handled;
  missing.insert(missing.end(), run.feed.missing.begin(), run.feed.missing.end());
  result.undecodable.insert(result.undecodable.end(), run.feed.undecodable.begin(), run.feed.undecodable.end());
  co_await clear_snapshot_paths(*db, missing);

  log::debug(kTarget, "FFmpeg process exited with status: {}", run.status.to_string());
  const std::string stderr_text = trimmed(run.stderr_text);
  if (!run.status.success() && !stderr_text.empty()) {
    log::error(kTarget, "FFmpeg failed (exit {}): {}", run.status.to_string(), stderr_text);
  }

  const auto& written = run.feed.written;
  if (written.empty()) {
    remove_quietly(out_text);
    co_return result;
  }
  std::error_code ec;
  const auto output_bytes = fs::file_size(output, ec);
  if (ec) co_return std::unexpected(fail("ffmpeg did not produce output file"));
  if (output_bytes == 0) {
    remove_quietly(out_text);
    co_return std::unexpected(fail("ffmpeg produced empty MP4"));
  }
  if (!run.status.success()) {
    remove_quietly(out_text);
    co_return std::unexpected(fail(fmt::format("ffmpeg exited with {}: {}", run.status.to_string(), stderr_text)));
  }
  auto counted = co_await runtime::with_cancellation(options.stop, count_packets(ffmpeg->string(), out_text));
  if (!counted) {
    remove_quietly(out_text);
    co_return std::unexpected(fail("stopped before the chunk was verified", CompactionErrorKind::stopped));
  }
  if (!*counted) {
    remove_quietly(out_text);
    co_return std::unexpected(fail(fmt::format("failed to count the chunk's frames: {}", counted->error())));
  }
  if (**counted != written.size()) {
    remove_quietly(out_text);
    co_return std::unexpected(fail(fmt::format("chunk holds {} of {} frames", **counted, written.size())));
  }

  db::WriteOp insert{db::InsertVideoChunk{out_text, device, fps}};
  auto chunk = co_await db->submit(std::move(insert));
  if (!chunk) {
    remove_quietly(out_text);
    co_return std::unexpected(fail(chunk.error().to_string(), CompactionErrorKind::database));
  }
  const std::int64_t chunk_id = chunk->id;

  for (std::size_t i = 0; i < written.size(); i += kGroup) {
    db::AttachFramesToVideoChunk attach;
    attach.frames.assign(written.begin() + i, written.begin() + std::min(written.size(), i + kGroup));
    attach.video_chunk_id = chunk_id;
    db::WriteOp op{std::move(attach)};
    auto r = co_await db->submit(std::move(op));
    if (!r) log::warn(kTarget, "snapshot compaction: queue submit failed for batch: {}", r.error().to_string());
    if (options.group_pause.count() > 0) co_await runtime::sleep_for(options.group_pause);
  }

  // The attach replies no rows: what points at the chunk now is what the database says.
  auto read_back = [chunk_id](db::Connection& conn) -> db::DbResult<std::unordered_map<std::int64_t, std::int64_t>> {
    std::unordered_map<std::int64_t, std::int64_t> at;
    auto st = conn.prepare("SELECT id, offset_index FROM frames WHERE video_chunk_id = ?");
    if (!st) return std::unexpected(st.error());
    st->bind_int64(1, chunk_id);
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id = st->get<std::int64_t>(0);
      auto off = st->get<std::int64_t>(1);
      if (!id || !off) return std::unexpected(!id ? id.error() : off.error());
      at.emplace(*id, *off);
    }
    return at;
  };
  auto pool = db->read_pool();
  auto pointed = co_await pool->with_connection(std::move(read_back));
  if (!pointed)
    log::warn(kTarget, "snapshot compaction: cannot read back chunk {}: {}", chunk_id, pointed.error().to_string());

  std::vector<std::pair<std::int64_t, std::uint32_t>> confirmed;
  if (pointed) {
    for (const auto& [id, off] : written) {
      auto it = pointed->find(id);
      if (it != pointed->end() && it->second == static_cast<std::int64_t>(off)) confirmed.emplace_back(id, off);
    }
  }
  if (confirmed.empty()) {
    // A chunk no frame points at goes, row and file; the guard keeps one that somehow has frames.
    std::string sql =
        "DELETE FROM video_chunks WHERE id = ? AND NOT EXISTS (SELECT 1 FROM frames WHERE video_chunk_id = ?)";
    std::vector<db::SqlParam> params{db::SqlParam(chunk_id), db::SqlParam(chunk_id)};
    auto gone = co_await db->execute_queued(std::move(sql), std::move(params));
    if (gone && *gone == 1) remove_quietly(out_text);
    co_return result;
  }

  delete_compacted(batch, confirmed, out_text, fps, source_bytes, output_bytes, result);
  co_return result;
}

}  // namespace vistrel::engine::snapshot_compaction
