#pragma once
// A stretch of the record as one MP4 (H.264, AAC 48 kHz): every frame between two instants shown
// until the next one, one audio device's chunks mixed in at their time. Snapshots and chunk
// frames are extracted to PNGs in a private work folder "<data>/tmp/.tmpXXXXXX" (removed on every
// way out); the mux writes "<output>.partial-<random><ext>", renamed over the output once it is
// complete, so a failed export leaves an existing output as it was. A cancel kills the child
// that runs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/time.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::engine::meeting_export {

using db::UtcTime;

inline constexpr std::size_t kFrameCap = 30000;
inline constexpr std::size_t kAudioInputCap = 800;
inline constexpr std::uint32_t kMaxSide = 2560;
inline constexpr double kMinFrameSeconds = 0.04;

struct ExportResult {
  std::string output_path;
  std::size_t frame_count = 0;
  std::size_t audio_chunk_count = 0;
  double duration_secs = 0;
  std::uint64_t file_size_bytes = 0;
};

enum class ExportErrorKind { no_ffmpeg, range, database, no_frames, too_many_frames, no_size, io, ffmpeg, cancelled };
std::string_view kind_name(ExportErrorKind kind);

struct ExportError {
  ExportErrorKind kind = ExportErrorKind::io;
  std::string context;  // "exporting meeting {id}"
  std::string message;  // the fixed text
  std::string cause;    // what below failed, when anything did
  // "[context: ]message[: cause]"
  std::string to_string() const;
};
static_assert(runtime::ComponentError<ExportError>);

struct ExportOptions {
  ExportOptions() = default;       // no aggregate: g++ 12 destroys an aggregate co_await argument twice
  std::filesystem::path data_dir;  // empty: the database's folder
  runtime::CancellationToken cancel;
};

boost::asio::awaitable<std::expected<ExportResult, ExportError>> export_range_video(
    std::shared_ptr<db::DatabaseManager> db, std::string output_path, UtcTime start, UtcTime end,
    ExportOptions options = {});
// The meeting's range; a meeting without an end (or with an empty one) runs until now.
boost::asio::awaitable<std::expected<ExportResult, ExportError>> run_export(std::shared_ptr<db::DatabaseManager> db,
                                                                            std::string output_path,
                                                                            std::int64_t meeting_id,
                                                                            ExportOptions options = {});

// ---- the pieces, each on its own ----

struct TargetSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const TargetSize&) const = default;
};
// Longer side at most 2560 (rounded, halves away from zero), then each side down to even, >= 2.
TargetSize export_target_size(std::uint32_t width, std::uint32_t height);
// ffprobe's "WxH" answer.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_probed_size(std::string_view text);
std::string size_filter(TargetSize size);
// "eq(n\,3)+eq(n\,10)" over offsets sorted ascending without duplicates.
std::string select_expression(const std::vector<std::int64_t>& offsets);

struct TimelineFrame {
  std::string png;
  UtcTime timestamp{};
};
struct AudioInput {
  std::string path;
  UtcTime start{};
  double duration = 0;
};

// (t - origin) in whole milliseconds, as seconds.
double offset_seconds(UtcTime t, UtcTime origin);
// Last frame's offset + 1 s or the end of the latest audio, at least 0.04 s.
double export_duration(const std::vector<TimelineFrame>& timeline, const std::vector<AudioInput>& audio,
                       UtcTime origin);
// "frames.txt": file/duration pairs, then the last file once more.
std::string concat_list(const std::vector<TimelineFrame>& timeline, UtcTime origin, double duration);
// One delayed input per chunk, mixed by amix when there are two or more.
std::string audio_filter_graph(const std::vector<AudioInput>& audio, UtcTime origin);
// Every argument of the mux after the program, output last.
std::vector<std::string> mux_arguments(const std::string& concat_path, const std::vector<AudioInput>& audio,
                                       UtcTime origin, const std::string& output);
// Only one device's chunks: inputs first (not output devices), then the most chunks, then the
// label that appeared last. Logs when anything was dropped.
std::vector<AudioInput> keep_one_audio_device(std::vector<AudioInput> inputs);

}  // namespace vistrel::engine::meeting_export
