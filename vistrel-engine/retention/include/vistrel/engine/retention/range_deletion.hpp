#pragma once
// Deleting the local data of a time range: one write transaction per range that deletes the
// rows and the chunk rows nothing uses any more, and hands back the files they named. Files
// are removed by the caller after the commit, and only inside the data folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/error.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/time.hpp"

namespace vistrel::engine::retention {

using db::UtcTime;

struct TimeRangeDeletion {
  std::uint64_t frames_deleted = 0;
  std::uint64_t ocr_deleted = 0;
  std::uint64_t audio_transcriptions_deleted = 0;
  std::uint64_t audio_chunks_deleted = 0;
  std::uint64_t video_chunks_deleted = 0;
  std::uint64_t ui_events_deleted = 0;
  // Local files whose rows are gone with the commit.
  std::vector<std::string> video_files, audio_files, snapshot_files;

  std::uint64_t rows_deleted() const {
    return frames_deleted + ocr_deleted + audio_transcriptions_deleted + ui_events_deleted;
  }
};

struct DeleteOptions {
  // Only media stored in the cloud archive is given up: snapshots and video chunks without a
  // cloud copy keep their files, and transcripts of audio still on disk stay.
  bool archived_only = false;
  // Untranscribed audio chunks still pending and recorded after this stay (the transcriber may
  // still be at them); none when unset means now minus 7 days.
  std::optional<UtcTime> pending_kept_after;
};

// Where the recorded frames and transcripts begin (UI events are not counted); none when both
// tables are empty.
boost::asio::awaitable<db::DbResult<std::optional<UtcTime>>> oldest_timestamp(const db::DatabaseManager& db);

// Deletes the frames (with their screen text and elements), transcripts and UI events of
// [start, end] (both ends included) and the chunk rows left without frames or transcripts,
// all in one transaction. Elements shared with a frame outside the range move to the lowest
// such frame. Untranscribed audio chunks recorded in the range go too, unless still pending
// and recent.
boost::asio::awaitable<db::DbResult<TimeRangeDeletion>> delete_time_range_batch(const db::DatabaseManager& db,
                                                                                UtcTime start, UtcTime end,
                                                                                DeleteOptions options = {});

struct OrphanCleanup {
  std::uint64_t video_chunks = 0, audio_chunks = 0;
  std::vector<std::string> video_files, audio_files;
};

// Deletes those of the given chunk rows that no frame (video) or transcript (audio) uses any
// more, in one transaction; chunk rows not named are never touched, so a chunk just written
// and not yet referenced survives.
boost::asio::awaitable<db::DbResult<OrphanCleanup>> cleanup_orphaned_chunks(const db::DatabaseManager& db,
                                                                            std::vector<std::int64_t> video_ids,
                                                                            std::vector<std::int64_t> audio_ids);

struct FileRemovalFailure {
  std::string path;
  std::string error;
};

struct FileRemoval {
  std::uint64_t removed = 0;  // a file already missing counts as removed
  std::uint64_t already_gone = 0;
  std::vector<FileRemovalFailure> failures;
};

// Removes each file that lies inside `data_dir` (symbolic links are removed, never followed);
// an empty or "cloud://" path is skipped, anything else is refused and reported. Blocking.
// A failure logs at warn "{who}: failed to {verb} file {path}: {error}".
FileRemoval remove_data_files(const std::filesystem::path& data_dir, const std::vector<std::string>& paths,
                              std::string_view verb = "delete", std::string_view who = "retention");

// The stored form of a time; a time before the epoch binds as the epoch.
std::string bind_time(UtcTime t);
// `now` minus `days` days; the epoch when that lies before it (any 32-bit count of days).
UtcTime days_before(UtcTime now, std::uint32_t days);

}  // namespace vistrel::engine::retention

namespace vistrel::engine::retention {

// Which chunks an eviction frees: those whose frames (transcripts) all lie in the range, or
// those with one in the range and none after it (a walk from the oldest data, whose earlier
// windows are done already).
enum class ChunkRule { WhollyInside, EndsInside };

// Marks the media of [start, end] as gone, keeping every row: chunk rows get an empty path and
// `evicted_at`, snapshots a null path; chunks already evicted or only in the cloud are left.
// Untranscribed audio recorded in the range is freed too, unless still pending and recent.
// The paths handed back are removed by the caller after the commit.
boost::asio::awaitable<db::DbResult<db::MediaEviction>> evict_media_in_range(const db::DatabaseManager& db,
                                                                             UtcTime start, UtcTime end,
                                                                             ChunkRule rule = ChunkRule::EndsInside,
                                                                             DeleteOptions options = {});

}  // namespace vistrel::engine::retention
