#include "vistrel/engine/meeting_export/export.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <sys/stat.h>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/ffmpeg/child_gate.hpp"
#include "vistrel/core/ffmpeg/locator.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/core/uuid.hpp"
#include "vistrel/core/video/export_names.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/engine/video_utils/video_utils.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::engine::meeting_export {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::meeting_export";

ExportError fail(ExportErrorKind kind, std::string message, std::string cause = {}) {
  return {kind, "", std::move(message), std::move(cause)};
}

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::int64_t offset_millis(UtcTime t, UtcTime origin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - origin).count();
}

struct FrameRow {
  std::int64_t id = 0;
  std::string file_path;
  std::int64_t offset_index = 0;
  UtcTime timestamp{};
  bool is_snapshot = false;
};

struct AudioRow {
  std::int64_t id = 0;
  std::string file_path;
  UtcTime timestamp{};
};

template <class Row, class Read>
db::DbResult<std::vector<Row>> all_rows(db::Connection& conn, std::string_view sql, const std::string& start,
                                        const std::string& end, Read read) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  st->bind_text(1, start).bind_text(2, end);
  std::vector<Row> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto row = read(*st);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

db::DbResult<UtcTime> read_instant(const db::Statement& st, int i) {
  auto text = st.get<std::string>(i);
  if (!text) return std::unexpected(text.error());
  auto t = db::parse_utc_datetime_text(*text);
  if (!t) return std::unexpected(db::DbError::decode("timestamp", *text));
  return *t;
}

// The work folder and the partial output, gone on every way out.
struct Cleanup {
  fs::path work;
  fs::path partial;
  ~Cleanup() {
    std::error_code ec;
    if (!partial.empty()) fs::remove(partial, ec);
    if (!work.empty()) fs::remove_all(work, ec);
  }
};

class Exporter {
 public:
  Exporter(std::shared_ptr<db::DatabaseManager> db, ExportOptions options)
      : db_(std::move(db)), options_(std::move(options)) {}

  asio::awaitable<std::expected<ExportResult, ExportError>> run(std::string output, UtcTime start, UtcTime end);

 private:
  // Runs one child through the ffmpeg gate; a cancel kills it.
  asio::awaitable<std::expected<core::Output, ExportError>> child(core::Command cmd) {
    if (options_.cancel.is_cancelled()) co_return std::unexpected(fail(ExportErrorKind::cancelled, "export cancelled"));
    auto out = co_await runtime::with_cancellation(options_.cancel, core::ffmpeg::run_ffmpeg_child(std::move(cmd)));
    if (!out) co_return std::unexpected(fail(ExportErrorKind::cancelled, "export cancelled"));
    if (!*out) co_return std::unexpected(fail(ExportErrorKind::ffmpeg, "", out->error().to_string()));
    co_return std::move(**out);
  }

  asio::awaitable<std::expected<std::string, ExportError>> ffprobe_text(std::vector<std::string> args) {
    core::Command cmd(ffprobe_);
    cmd.args(std::move(args));
    auto out = co_await child(std::move(cmd));
    if (!out) {
      if (out.error().kind == ExportErrorKind::cancelled) co_return std::unexpected(out.error());
      co_return std::unexpected(fail(ExportErrorKind::ffmpeg, "failed to spawn ffprobe", out.error().cause));
    }
    if (!out->status.success()) {
      co_return std::unexpected(
          fail(ExportErrorKind::ffmpeg, "ffprobe failed: " + trimmed(core::utf8_lossy(out->stderr_data))));
    }
    co_return core::utf8_lossy(out->stdout_data);
  }

  asio::awaitable<std::expected<void, ExportError>> ffmpeg_step(std::vector<std::string> args, std::string_view step) {
    core::Command cmd(ffmpeg_);
    cmd.args(std::move(args));
    auto out = co_await child(std::move(cmd));
    if (!out) {
      if (out.error().kind == ExportErrorKind::cancelled) co_return std::unexpected(out.error());
      co_return std::unexpected(
          fail(ExportErrorKind::ffmpeg, fmt::format("failed to spawn ffmpeg for {}", step), out.error().cause));
    }
    if (!out->status.success()) {
      co_return std::unexpected(
          fail(ExportErrorKind::ffmpeg,
               fmt::format("ffmpeg {} failed: {}", step, trimmed(core::utf8_lossy(out->stderr_data)))));
    }
    co_return std::expected<void, ExportError>{};
  }

  std::shared_ptr<db::DatabaseManager> db_;
  ExportOptions options_;
  std::string ffmpeg_, ffprobe_;
};

asio::awaitable<std::expected<ExportResult, ExportError>> Exporter::run(std::string output, UtcTime start,
                                                                        UtcTime end) {
  // 1. Tools.
  auto found = core::ffmpeg::ffmpeg_path_cached();
  if (!found) co_return std::unexpected(fail(ExportErrorKind::no_ffmpeg, "ffmpeg not found"));
  ffmpeg_ = found->string();
  ffprobe_ = video_utils::locate_ffprobe(ffmpeg_);

  // 2. Range.
  const std::string start_text = db::format_utc_millis(start), end_text = db::format_utc_millis(end);
  if (!(start < end)) {
    co_return std::unexpected(
        fail(ExportErrorKind::range, fmt::format("non-positive export range ({} .. {})", start_text, end_text)));
  }
  log::info(kTarget, "exporting range {} .. {} to {}", start_text, end_text, output);
  const std::string from = db::format_db_timestamp(start), to = db::format_db_timestamp(end);

  // 3. Frames, capped before any child runs.
  auto frame_query = [&from, &to](db::Connection& conn) {
    return all_rows<FrameRow>(
        conn,
        "SELECT frames.id, COALESCE(frames.snapshot_path, video_chunks.file_path) as file_path, frames.offset_index, "
        "frames.timestamp, CASE WHEN frames.snapshot_path IS NOT NULL AND frames.snapshot_path != '' THEN 1 ELSE 0 "
        "END as is_snapshot FROM frames LEFT JOIN video_chunks ON frames.video_chunk_id = video_chunks.id WHERE "
        "frames.timestamp >= ?1 AND frames.timestamp <= ?2 AND COALESCE(frames.snapshot_path, video_chunks.file_path) "
        "IS NOT NULL ORDER BY frames.timestamp ASC",
        from, to, [](const db::Statement& st) -> db::DbResult<FrameRow> {
          FrameRow r;
          VISTREL_TRY(r.id, st.get<std::int64_t>(0));
          VISTREL_TRY(r.file_path, st.get<std::string>(1));
          VISTREL_TRY(auto offset, st.get<std::optional<std::int64_t>>(2));
          r.offset_index = offset.value_or(0);
          VISTREL_TRY(r.timestamp, read_instant(st, 3));
          VISTREL_TRY(auto snap, st.get<std::int64_t>(4));
          r.is_snapshot = snap != 0;
          return r;
        });
  };
  auto pool = db_->read_pool();
  auto frames = co_await pool->with_connection(std::move(frame_query));
  if (!frames)
    co_return std::unexpected(fail(ExportErrorKind::database, "failed to query frames", frames.error().to_string()));
  if (frames->empty()) {
    co_return std::unexpected(
        fail(ExportErrorKind::no_frames,
             fmt::format("no screen frames indexed for this range ({} .. {}) — the recording may be missing from the "
                         "database or not yet indexed",
                         start_text, end_text)));
  }
  if (frames->size() > kFrameCap) {
    co_return std::unexpected(
        fail(ExportErrorKind::too_many_frames,
             fmt::format("export range has {} frames, exceeding the cap of {}", frames->size(), kFrameCap)));
  }

  // 4. Audio.
  auto audio_query = [&from, &to](db::Connection& conn) {
    return all_rows<AudioRow>(
        conn,
        "SELECT ac.id, ac.file_path, ac.timestamp FROM audio_chunks ac WHERE ac.timestamp >= ?1 AND ac.timestamp <= "
        "?2 AND ac.file_path NOT LIKE 'cloud://%' ORDER BY ac.timestamp ASC",
        from, to, [](const db::Statement& st) -> db::DbResult<AudioRow> {
          AudioRow r;
          VISTREL_TRY(r.id, st.get<std::int64_t>(0));
          VISTREL_TRY(r.file_path, st.get<std::string>(1));
          VISTREL_TRY(r.timestamp, read_instant(st, 2));
          return r;
        });
  };
  auto audio_rows = co_await pool->with_connection(std::move(audio_query));
  if (!audio_rows) {
    co_return std::unexpected(
        fail(ExportErrorKind::database, "failed to query audio chunks", audio_rows.error().to_string()));
  }

  // 5. Target size from the first source that answers.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> source;
  for (const auto& row : *frames) {
    // Named: g++ 12 cannot keep an initializer list's array across a co_await.
    std::vector<std::string> args{"-v",  "error",         "-select_streams",
                                  "v:0", "-show_entries", "stream=width,height",
                                  "-of", "csv=s=x:p=0",   row.file_path};
    auto probed = co_await ffprobe_text(std::move(args));
    if (!probed && probed.error().kind == ExportErrorKind::cancelled) co_return std::unexpected(probed.error());
    if (probed) source = parse_probed_size(*probed);
    if (source) break;
  }
  if (!source) {
    co_return std::unexpected(
        fail(ExportErrorKind::no_size, "could not read dimensions from any frame source in range"));
  }
  const TargetSize size = export_target_size(source->first, source->second);
  log::info(kTarget, "export target dims {}x{}", size.width, size.height);

  // 6. The work folder, private, under the data folder.
  Cleanup cleanup;
  fs::path data_dir = options_.data_dir.empty() ? fs::path(db_->path()).parent_path() : options_.data_dir;
  const fs::path frames_dir = [&]() -> fs::path {
    std::error_code ec;
    fs::create_directories(data_dir / "tmp", ec);
    std::string tmpl = (data_dir / "tmp" / ".tmpXXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    cleanup.work = tmpl;
    return cleanup.work / "frames";
  }();
  if (cleanup.work.empty()) {
    co_return std::unexpected(fail(ExportErrorKind::io, "failed to create temp dir", os_text(errno)));
  }
  if (::mkdir(frames_dir.c_str(), 0700) != 0) {
    co_return std::unexpected(fail(ExportErrorKind::io, "failed to create frames dir", os_text(errno)));
  }

  // 7-9. PNGs of the frames.
  const std::string filter = size_filter(size);
  std::vector<std::optional<std::string>> slots(frames->size());
  std::vector<std::string> chunk_order;
  std::map<std::string, std::vector<std::size_t>> chunks;
  for (std::size_t i = 0; i < frames->size(); ++i) {
    const FrameRow& row = (*frames)[i];
    if (!row.is_snapshot) {
      auto [it, fresh] = chunks.try_emplace(row.file_path);
      if (fresh) chunk_order.push_back(row.file_path);
      it->second.push_back(i);
      continue;
    }
    const std::string png = (frames_dir / fmt::format("s_{:06}.png", i)).string();
    std::vector<std::string> args{"-nostdin", "-y",   "-loglevel", "error", "-i", row.file_path, "-frames:v", "1",
                                  "-vf",      filter, "-c:v",      "png",   png};
    auto done = co_await ffmpeg_step(std::move(args), "snapshot extraction");
    if (!done) {
      if (done.error().kind == ExportErrorKind::cancelled) co_return std::unexpected(done.error());
      log::warn(kTarget, "skipping snapshot frame {} ({}): {}", row.id, row.file_path, done.error().to_string());
      continue;
    }
    slots[i] = png;
  }
  for (std::size_t c = 0; c < chunk_order.size(); ++c) {
    const std::string& chunk = chunk_order[c];
    const auto& members = chunks[chunk];
    std::vector<std::int64_t> offsets;
    for (std::size_t i : members) offsets.push_back((*frames)[i].offset_index);
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    const std::string pattern = (frames_dir / fmt::format("c{}_%05d.png", c)).string();
    std::vector<std::string> args{"-nostdin", "-y",  "-loglevel", "error",
                                  "-i",       chunk, "-vf",       "select=" + select_expression(offsets) + "," + filter,
                                  "-vsync",   "0",   "-c:v",      "png",
                                  pattern};
    auto done = co_await ffmpeg_step(std::move(args), "batch frame extraction");
    if (!done) {
      if (done.error().kind == ExportErrorKind::cancelled) co_return std::unexpected(done.error());
      log::warn(kTarget, "skipping chunk {} ({} frames): {}", chunk, offsets.size(), done.error().to_string());
      continue;
    }
    for (std::size_t i : members) {
      const auto j = std::lower_bound(offsets.begin(), offsets.end(), (*frames)[i].offset_index) - offsets.begin() + 1;
      const fs::path png = frames_dir / fmt::format("c{}_{:05}.png", c, j);
      struct stat st {};
      if (::stat(png.c_str(), &st) == 0) slots[i] = png.string();
    }
  }

  // 10. Timeline.
  std::vector<TimelineFrame> timeline;
  for (std::size_t i = 0; i < frames->size(); ++i) {
    if (slots[i]) timeline.push_back({std::move(*slots[i]), (*frames)[i].timestamp});
  }
  if (timeline.empty())
    co_return std::unexpected(fail(ExportErrorKind::no_frames, "no frames could be extracted in range"));

  // 11. Audio inputs.
  std::vector<AudioInput> inputs;
  for (const auto& row : *audio_rows) {
    if (inputs.size() >= kAudioInputCap) {
      log::warn(kTarget, "audio input cap {} reached; remaining chunks dropped", kAudioInputCap);
      break;
    }
    struct stat st {};
    if (::stat(row.file_path.c_str(), &st) != 0) {
      log::warn(kTarget, "audio chunk file missing, skipping: {}", row.file_path);
      continue;
    }
    std::vector<std::string> args{
        "-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", row.file_path};
    auto probed = co_await ffprobe_text(std::move(args));
    if (!probed && probed.error().kind == ExportErrorKind::cancelled) co_return std::unexpected(probed.error());
    std::expected<double, std::string> duration = std::unexpected(std::string());
    if (!probed) {
      duration = std::unexpected(probed.error().to_string());
    } else {
      const std::string answer = trimmed(*probed);
      char* stop = nullptr;
      const double v = answer.empty() ? 0 : std::strtod(answer.c_str(), &stop);
      if (answer.empty() || stop != answer.c_str() + answer.size()) {
        duration = std::unexpected(fmt::format("unexpected ffprobe duration output: {:?}", answer));
      } else {
        duration = v;
      }
    }
    if (!duration) {
      log::warn(kTarget, "audio chunk unreadable, skipping {}: {}", row.file_path, duration.error());
      continue;
    }
    if (!(*duration > 0)) {
      log::warn(kTarget, "audio chunk has zero duration, skipping: {}", row.file_path);
      continue;
    }
    inputs.push_back({row.file_path, row.timestamp, *duration});
  }

  // 12. One device.
  inputs = keep_one_audio_device(std::move(inputs));

  // 13. Time axis.
  UtcTime origin = timeline.front().timestamp;
  for (const auto& a : inputs) origin = std::min(origin, a.start);
  const double duration = export_duration(timeline, inputs, origin);

  // 14. Concat list.
  const fs::path list = cleanup.work / "frames.txt";
  {
    const std::string text = concat_list(timeline, origin, duration);
    auto write_list = [&list, &text] { return core::write_file_atomic(list, text); };
    if (auto failed = co_await runtime::spawn_blocking(std::move(write_list))) {
      co_return std::unexpected(fail(ExportErrorKind::io, "failed to write concat list", failed->to_string()));
    }
  }

  // 15. The output's folder.
  const fs::path out_path(output);
  const fs::path parent = out_path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      co_return std::unexpected(fail(
          ExportErrorKind::io, fmt::format("failed to create output dir {}", parent.string()), os_text(ec.value())));
    }
  }

  // 16. Mux into a partial file beside the output; its extension keeps ffmpeg's choice of muxer.
  cleanup.partial =
      fs::path(output + ".partial-" + core::random_uuid_v4().substr(0, 8) + out_path.extension().string());
  std::vector<std::string> args = mux_arguments(list.string(), inputs, origin, cleanup.partial.string());
  VISTREL_CO_TRY_VOID(co_await ffmpeg_step(std::move(args), inputs.empty() ? "mux (silent)" : "mux"));

  // 17. Check, then put it in place.
  const fs::path partial = cleanup.partial;
  auto finish = [&partial, &out_path]() -> std::expected<std::uint64_t, ExportError> {
    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0 || st.st_size == 0)
      return std::unexpected(fail(ExportErrorKind::io, "export produced an empty file"));
    if (::rename(partial.c_str(), out_path.c_str()) != 0)
      return std::unexpected(
          fail(ExportErrorKind::io, fmt::format("failed to move the export to {}", out_path.string()), os_text(errno)));
    return static_cast<std::uint64_t>(st.st_size);
  };
  auto bytes = co_await runtime::spawn_blocking(std::move(finish));
  if (!bytes) co_return std::unexpected(bytes.error());
  cleanup.partial.clear();
  log::info(kTarget, "export complete: {} frames, {} audio chunks, {:.1f}s, {} bytes -> {}", timeline.size(),
            inputs.size(), duration, *bytes, output);
  ExportResult result;
  result.output_path = std::move(output);
  result.frame_count = timeline.size();
  result.audio_chunk_count = inputs.size();
  result.duration_secs = duration;
  result.file_size_bytes = *bytes;
  co_return result;
}

}  // namespace

std::string_view kind_name(ExportErrorKind kind) {
  switch (kind) {
    case ExportErrorKind::no_ffmpeg:
      return "no_ffmpeg";
    case ExportErrorKind::range:
      return "range";
    case ExportErrorKind::database:
      return "database";
    case ExportErrorKind::no_frames:
      return "no_frames";
    case ExportErrorKind::too_many_frames:
      return "too_many_frames";
    case ExportErrorKind::no_size:
      return "no_size";
    case ExportErrorKind::io:
      return "io";
    case ExportErrorKind::ffmpeg:
      return "ffmpeg";
    case ExportErrorKind::cancelled:
      return "cancelled";
  }
  return "io";
}

std::string ExportError::to_string() const {
  std::string s = context.empty() ? message : (message.empty() ? context : context + ": " + message);
  if (!cause.empty()) s += (s.empty() ? "" : ": ") + cause;
  return s;
}

TargetSize export_target_size(std::uint32_t width, std::uint32_t height) {
  double w = width, h = height;
  const double larger = std::max(w, h);
  if (larger > kMaxSide) {
    w = std::round(w * kMaxSide / larger);
    h = std::round(h * kMaxSide / larger);
  }
  auto even = [](double v) {
    auto n = static_cast<std::uint32_t>(v);
    n -= n % 2;
    return std::max<std::uint32_t>(n, 2);
  };
  return {even(w), even(h)};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_probed_size(std::string_view text) {
  const std::string t = trimmed(text);
  const auto x = t.find('x');
  if (x == std::string::npos) return std::nullopt;
  auto w = parse_u32(trimmed(std::string_view(t).substr(0, x)));
  auto h = parse_u32(trimmed(std::string_view(t).substr(x + 1)));
  if (!w || !h) return std::nullopt;
  return std::pair{*w, *h};
}

std::string size_filter(TargetSize s) {
  return fmt::format(
      "scale={0}:{1}:force_original_aspect_ratio=decrease,pad={0}:{1}:(ow-iw)/2:(oh-ih)/2:color=black,"
      "setsar=1",
      s.width, s.height);
}

std::string select_expression(const std::vector<std::int64_t>& offsets) {
  std::string out;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (i) out += '+';
    out += fmt::format("eq(n\\,{})", offsets[i]);
  }
  return out;
}

double offset_seconds(UtcTime t, UtcTime origin) { return static_cast<double>(offset_millis(t, origin)) / 1000.0; }

double export_duration(const std::vector<TimelineFrame>& timeline, const std::vector<AudioInput>& audio,
                       UtcTime origin) {
  double d = timeline.empty() ? 0 : offset_seconds(timeline.back().timestamp, origin) + 1.0;
  for (const auto& a : audio) d = std::max(d, offset_seconds(a.start, origin) + a.duration);
  return std::max(d, kMinFrameSeconds);
}

std::string concat_list(const std::vector<TimelineFrame>& timeline, UtcTime origin, double duration) {
  std::string out;
  for (std::size_t i = 0; i < timeline.size(); ++i) {
    const double own = offset_seconds(timeline[i].timestamp, origin);
    double d = 0;
    if (i + 1 < timeline.size()) {
      const double next = offset_seconds(timeline[i + 1].timestamp, origin);
      d = i == 0 ? next : next - own;
    } else {
      d = timeline.size() == 1 ? duration : duration - own;
    }
    d = std::max(d, kMinFrameSeconds);
    out += fmt::format("file '{}'\nduration {:.6f}\n", core::video::escape_concat_path(timeline[i].png), d);
  }
  if (!timeline.empty()) out += fmt::format("file '{}'\n", core::video::escape_concat_path(timeline.back().png));
  return out;
}

std::string audio_filter_graph(const std::vector<AudioInput>& audio, UtcTime origin) {
  const std::size_t n = audio.size();
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto ms = std::max<std::int64_t>(offset_millis(audio[i].start, origin), 0);
    out += fmt::format("[{}:a]aresample=async=1,adelay={}:all=1", i + 1, ms);
    out += n == 1 ? std::string("[aout]") : fmt::format("[a{}];", i);
  }
  if (n >= 2) {
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("[a{}]", i);
    out += fmt::format("amix=inputs={}:normalize=0:dropout_transition=0[aout]", n);
  }
  return out;
}

std::vector<std::string> mux_arguments(const std::string& concat_path, const std::vector<AudioInput>& audio,
                                       UtcTime origin, const std::string& output) {
  std::vector<std::string> a{"-nostdin", "-y", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", concat_path};
  for (const auto& in : audio) {
    a.push_back("-i");
    a.push_back(in.path);
  }
  if (!audio.empty()) {
    a.push_back("-filter_complex");
    a.push_back(audio_filter_graph(audio, origin));
    for (std::string s : {"-map",    "0:v:0",    "-map", "[aout]", "-c:v",      "libx264",   "-pix_fmt", "yuv420p",
                          "-preset", "veryfast", "-crf", "23",     "-vsync",    "vfr",       "-c:a",     "aac",
                          "-b:a",    "160k",     "-ar",  "48000",  "-movflags", "+faststart"})
      a.push_back(std::move(s));
  } else {
    for (std::string s : {"-map", "0:v:0", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "veryfast", "-crf",
                          "23", "-vsync", "vfr", "-movflags", "+faststart"})
      a.push_back(std::move(s));
  }
  a.push_back(output);
  return a;
}

std::vector<AudioInput> keep_one_audio_device(std::vector<AudioInput> inputs) {
  struct Device {
    std::string label;
    bool output = false;
    std::size_t count = 0;
  };
  std::vector<Device> devices;  // in order of first appearance
  std::vector<std::size_t> device_of;
  for (const auto& in : inputs) {
    auto [label, output] = core::video::export_audio_device_label(in.path);
    auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.label == label; });
    if (it == devices.end()) {
      devices.push_back({std::move(label), output, 0});
      it = devices.end() - 1;
    }
    ++it->count;
    device_of.push_back(static_cast<std::size_t>(it - devices.begin()));
  }
  if (devices.size() < 2) return inputs;
  std::size_t best = 0;
  for (std::size_t i = 1; i < devices.size(); ++i) {
    const Device& d = devices[i];
    const Device& b = devices[best];
    // Later ties win: the comparison is "not worse".
    if (d.output != b.output ? !d.output : d.count >= b.count) best = i;
  }
  std::vector<AudioInput> kept;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (device_of[i] == best) kept.push_back(std::move(inputs[i]));
  }
  log::info(kTarget, "recording captured on {} audio devices; using only '{}' ({} of {} chunks) to avoid echo",
            devices.size(), devices[best].label, kept.size(), inputs.size());
  return kept;
}

asio::awaitable<std::expected<ExportResult, ExportError>> export_range_video(std::shared_ptr<db::DatabaseManager> db,
                                                                             std::string output_path, UtcTime start,
                                                                             UtcTime end, ExportOptions options) {
  Exporter exporter(std::move(db), std::move(options));
  co_return co_await exporter.run(std::move(output_path), start, end);
}

asio::awaitable<std::expected<ExportResult, ExportError>> run_export(std::shared_ptr<db::DatabaseManager> db,
                                                                     std::string output_path, std::int64_t meeting_id,
                                                                     ExportOptions options) {
  auto meeting = co_await db->get_meeting_by_id(meeting_id);
  if (!meeting) {
    co_return std::unexpected(fail(ExportErrorKind::database, fmt::format("failed to load meeting {}", meeting_id),
                                   meeting.error().to_string()));
  }
  auto start = db::parse_rfc3339(meeting->meeting_start);
  if (!start) {
    co_return std::unexpected(fail(ExportErrorKind::range, fmt::format("bad meeting_start: {}", meeting->meeting_start),
                                   "not an RFC 3339 date-time"));
  }
  UtcTime end{};
  if (meeting->meeting_end && !meeting->meeting_end->empty()) {
    auto parsed = db::parse_rfc3339(*meeting->meeting_end);
    if (!parsed) {
      co_return std::unexpected(fail(ExportErrorKind::range, fmt::format("bad meeting_end: {}", *meeting->meeting_end),
                                     "not an RFC 3339 date-time"));
    }
    end = parsed->instant;
  } else {
    auto ex = co_await asio::this_coro::executor;
    end = runtime::clock_for(ex).system_now();
  }
  auto r = co_await export_range_video(std::move(db), std::move(output_path), start->instant, end, std::move(options));
  if (!r)
    co_return std::unexpected(
        runtime::with_context(std::move(r.error()), fmt::format("exporting meeting {}", meeting_id)));
  co_return r;
}

}  // namespace vistrel::engine::meeting_export
