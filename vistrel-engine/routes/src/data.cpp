// Data management: device deletion, media eviction, storage preview and the database backup.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/core/window_pattern.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/migrate.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/query.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/server/frame_path_cache.hpp"
#include "vistrel/engine/video_utils/video_utils.hpp"
#include "vistrel/engine/vision/hot_frame_cache.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

#include "common.hpp"
#include "handlers_impl.hpp"

namespace vistrel::engine::routes::data {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::data";
constexpr std::string_view kDefaultBackupName = "backup.sqlite";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Frame paths cached for serving, and frames extracted from chunks, may name removed media.
void forget_frame_paths(const server::AppState& state) {
  if (state.frame_source_cache) state.frame_source_cache->clear();
  video_utils::purge_extracted_frames();
}

bool removable(const std::string& path) { return !path.empty() && !path.starts_with("cloud://"); }

enum class MediaKind { video, audio, snapshot };

// Removes one file; its size when it was removed, nothing otherwise.
std::optional<std::uint64_t> remove_media_file(const std::string& path, MediaKind kind) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) {
    fs::remove(path, ec);
    return std::nullopt;
  }
  if (!fs::remove(path, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (kind == MediaKind::video) log::warn(kTarget, "failed to evict video file {}: {}", path, ec.message());
    if (kind == MediaKind::audio) log::warn(kTarget, "failed to evict audio file {}: {}", path, ec.message());
    return std::nullopt;
  }
  return size;
}

}  // namespace

// ---- POST /data/delete-device ----

boost::asio::awaitable<Response> delete_device_data_handler(Request req) {
  auto state = req.state<server::AppState>();
  auto body = co_await api::read_json_body<api::DeleteDeviceDataRequest>(req);
  if (!body) co_return body.error().into_response();
  if (core::trim_unicode_whitespace(body->machine_id).empty()) co_return error_response(400, "machine_id is required");
  log::info(kTarget, "deleting local data for machine_id: {}", body->machine_id);
  std::string machine = body->machine_id;
  auto r = co_await state->db->delete_by_machine_id(machine);
  if (!r) co_return error_response(500, fmt::format("failed to delete device data: {}", r.error().to_string()));

  // The rows are gone; their files go now, outside the transaction.
  auto remove_all = [](const std::vector<std::string>& paths, MediaKind kind) {
    std::uint64_t n = 0;
    for (const auto& p : paths)
      if (removable(p) && remove_media_file(p, kind)) ++n;
    return n;
  };
  api::DeleteTimeRangeResponse out;
  auto files = [&]() {
    out.video_files_deleted = remove_all(r->video_paths, MediaKind::video);
    out.audio_files_deleted = remove_all(r->audio_paths, MediaKind::audio);
  };
  auto forget = [&state] { forget_frame_paths(*state); };
  co_await runtime::spawn_blocking(files);
  co_await runtime::spawn_blocking(forget);
  out.frames_deleted = r->frames;
  out.ocr_deleted = r->ocr;
  out.audio_transcriptions_deleted = r->audio_transcriptions;
  out.audio_chunks_deleted = r->audio_chunks;
  out.video_chunks_deleted = r->video_chunks;
  out.ui_events_deleted = r->ui_events;
  log::info(kTarget, "deleted device data for {}: frames={}, ocr={}, audio={}", machine, out.frames_deleted,
            out.ocr_deleted, out.audio_transcriptions_deleted);
  co_return api::delete_counts_into_response(out);
}

// ---- POST /data/evict-media ----

boost::asio::awaitable<Response> evict_media_handler(Request req) {
  auto state = req.state<server::AppState>();
  auto body = co_await api::read_json_body<api::EvictMediaRequest>(req);
  if (!body) co_return body.error().into_response();
  if (!(body->start < body->end)) co_return error_response(400, "start must be before end");
  auto start = body->start, end = body->end;
  auto r = co_await state->db->evict_media_in_range(start, end);
  if (!r) co_return error_response(500, fmt::format("failed to evict media: {}", r.error().to_string()));

  std::uint64_t video_files = 0, audio_files = 0, snapshot_files = 0, bytes = 0;
  auto files = [&]() {
    auto remove_all = [&](const std::vector<std::string>& paths, MediaKind kind, std::uint64_t& count) {
      for (const auto& p : paths)
        if (auto size = remove_media_file(p, kind)) {
          ++count;
          bytes = saturating_add(bytes, *size);
        }
    };
    remove_all(r->video_paths, MediaKind::video, video_files);
    remove_all(r->audio_paths, MediaKind::audio, audio_files);
    remove_all(r->snapshot_paths, MediaKind::snapshot, snapshot_files);
  };
  auto forget = [&state] { forget_frame_paths(*state); };
  co_await runtime::spawn_blocking(files);
  co_await runtime::spawn_blocking(forget);
  if (state->hot_frame_cache) state->hot_frame_cache->remove_range(start, end);

  std::string out;
  auto w = api::json_write_object_begin(out);
  api::json_write_field_u64(w, "video_chunks_evicted", r->video_chunks);
  api::json_write_field_u64(w, "audio_chunks_evicted", r->audio_chunks);
  api::json_write_field_u64(w, "snapshots_evicted", r->snapshots);
  api::json_write_field_u64(w, "video_files_deleted", video_files);
  api::json_write_field_u64(w, "audio_files_deleted", audio_files);
  api::json_write_field_u64(w, "snapshot_files_deleted", snapshot_files);
  api::json_write_field_u64(w, "bytes_freed", bytes);
  api::json_write_object_end(w);
  co_return Response::json(200, std::move(out));
}

// ---- GET /data/storage-preview ----

boost::asio::awaitable<Response> storage_preview_handler(Request req) {
  auto state = req.state<server::AppState>();
  auto q = api::read_query<api::StoragePreviewQuery>(req);
  if (!q) co_return q.error().into_response();
  db::UtcTime start{}, end{};
  if (q->older_than_days) {
    // In seconds: the day count times 86,400 fits in 64 bits, in nanoseconds it may not.
    auto now_s = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
    std::int64_t end_s = now_s - static_cast<std::int64_t>(*q->older_than_days) * 86'400;
    if (end_s <= 0) co_return error_response(400, "start must be before end");
    start = db::UtcTime{};
    end = db::UtcTime{std::chrono::seconds(end_s)};
  } else if (q->start && q->end) {
    start = *q->start;
    end = *q->end;
  } else {
    co_return error_response(400, "provide older_than_days or both start and end");
  }
  if (!(start < end)) co_return error_response(400, "start must be before end");
  auto r = co_await state->db->preview_media_in_range(start, end);
  if (!r) co_return error_response(500, fmt::format("failed to estimate: {}", r.error().to_string()));
  std::uint64_t count = 0, bytes = 0;
  for (const auto* list : {&r->video_paths, &r->audio_paths, &r->snapshot_paths})
    for (const auto& p : *list) {
      auto job = [&p]() -> std::optional<std::uint64_t> {
        std::error_code ec;
        auto size = fs::file_size(p, ec);
        if (ec) return std::nullopt;
        return size;
      };
      auto size = co_await runtime::spawn_blocking(std::move(job));
      if (!size) continue;
      ++count;
      bytes = saturating_add(bytes, *size);
    }
  std::string out;
  auto w = api::json_write_object_begin(out);
  api::json_write_field_u64(w, "file_count", count);
  api::json_write_field_u64(w, "bytes", bytes);
  api::json_write_object_end(w);
  co_return Response::json(200, std::move(out));
}

// ---- POST /data/backup ----

namespace {

// A plain file name inside the backups folder: never a path that leaves it.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

enum class Made { created, exists, failed };
struct Destination {
  Made made = Made::failed;
  std::string error;
};

// Creates the folder (0700) and the destination file exclusively (0600), so that a failed copy
// only ever removes a file this request made.
Destination create_destination(const std::string& folder, const std::string& path) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT || (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST))
      return {Made::failed, fmt::format("{}: {}", folder, std::strerror(errno))};
    if (::lstat(folder.c_str(), &st) != 0) return {Made::failed, fmt::format("{}: {}", folder, std::strerror(errno))};
  }
  if (!S_ISDIR(st.st_mode)) return {Made::failed, fmt::format("{}: Not a directory", folder)};
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST || errno == ELOOP) return {Made::exists, {}};
    return {Made::failed, fmt::format("{}: {}", path, std::strerror(errno))};
  }
  ::close(fd);
  return {Made::created, {}};
}

}  // namespace

boost::asio::awaitable<Response> backup_handler(Request req) {
  auto state = req.state<server::AppState>();
  auto q = api::read_query<api::BackupQuery>(req);
  if (!q) co_return q.error().into_response();
  std::string name = q->path.value_or(std::string(kDefaultBackupName));
  if (!plain_file_name(name)) co_return error_response(400, fmt::format("invalid backup path: {}", name));
  std::string folder = (fs::path(state->data_dir) / "backups").string();
  std::string dest = (fs::path(folder) / name).string();

  auto make = [&folder, &dest]() { return create_destination(folder, dest); };
  auto made = co_await runtime::spawn_blocking(std::move(make));
  if (made.made == Made::exists) co_return error_response(409, fmt::format("destination already exists: {}", dest));
  if (made.made == Made::failed) co_return error_response(500, fmt::format("backup failed: {}", made.error));

  log::info(kTarget, "starting database backup to {}", dest);
  std::string target = dest;
  auto r = co_await state->db->backup_to(target);
  if (!r) {
    std::error_code ec;
    fs::remove(dest, ec);
    co_return error_response(500, fmt::format("backup failed: {}", r.error().to_string()));
  }
  std::error_code ec;
  std::uint64_t size = fs::file_size(dest, ec);
  if (ec) size = 0;
  log::info(kTarget, "database backup complete: {} ({} bytes)", dest, size);
  std::string out;
  auto w = api::json_write_object_begin(out);
  api::json_write_field_bool(w, "success", true);
  api::json_write_field_str(w, "path", dest);
  api::json_write_field_u64(w, "size_bytes", size);
  api::json_write_object_end(w);
  co_return Response::json(200, std::move(out));
}

}  // namespace vistrel::engine::routes::data
