// POST /export: a meeting, or a range of time, as one MP4 under the data folder's exports folder.
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "vistrel/db/text.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/time_param.hpp"
#include "vistrel/engine/meeting_export/export.hpp"
#include "vistrel/engine/routes/meetings/meetings.hpp"

#include "common.hpp"
#include "handlers.hpp"

namespace vistrel::engine::routes::meetings {

namespace fs = std::filesystem;

namespace {

// `path` lies below `folder` (both normal and absolute), not on it.
bool strictly_inside(const fs::path& path, const fs::path& folder) {
  const fs::path rel = path.lexically_relative(folder);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

fs::path absolute_folder(const fs::path& data_dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(data_dir, ec);
  if (ec) abs = data_dir;
  return (abs / "exports").lexically_normal();
}

Response export_reply(const meeting_export::ExportResult& r) {
  return api::write_json_response([&](std::string& out) {
    auto w = api::json_write_object_begin(out);
    api::json_write_field_str(w, "output_path", r.output_path);
    api::json_write_field_u64(w, "frame_count", r.frame_count);
    api::json_write_field_u64(w, "audio_chunk_count", r.audio_chunk_count);
    api::json_write_field_f64(w, "duration_secs", r.duration_secs);
    api::json_write_field_u64(w, "file_size_bytes", r.file_size_bytes);
    api::json_write_object_end(w);
  });
}

Response result_reply(const api::HandlerResult<meeting_export::ExportResult>& r) {
  if (!r) return api::error_pair_into_response(r.error());
  return export_reply(*r);
}

}  // namespace

fs::path default_export_path(const fs::path& data_dir, std::string_view prefix, db::UtcTime now) {
  using namespace std::chrono;
  const auto day = floor<days>(now);
  const year_month_day ymd(day);
  const hh_mm_ss hms(floor<seconds>(now - day));
  const auto name = fmt::format("{}_{:04}{:02}{:02}_{:02}{:02}{:02}.mp4", prefix, static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  return data_dir / "exports" / name;
}

std::expected<fs::path, std::string> confine_export_path(const fs::path& data_dir, std::string_view given) {
  const fs::path folder = absolute_folder(data_dir);
  auto refuse = [&] {
    return std::unexpected(fmt::format("output_path must name a .mp4 file inside {}: {}", folder.string(), given));
  };
  if (given.find('\0') != std::string_view::npos) return refuse();
  const fs::path asked{std::string(given)};
  for (const auto& part : asked) {
    if (part == "..") return refuse();
  }
  const std::string name = asked.filename().string();
  if (name.size() <= 4 || !name.ends_with(".mp4")) return refuse();
  const fs::path target = (asked.is_absolute() ? asked : folder / asked).lexically_normal();
  if (!strictly_inside(target, folder)) return refuse();
  // Symbolic links on the way (a linked subfolder, a linked file) must not lead out of the folder.
  std::error_code ec;
  const fs::path real_folder = fs::weakly_canonical(folder, ec);
  if (ec) return refuse();
  const fs::path real_target = fs::weakly_canonical(target, ec);
  if (ec || !strictly_inside(real_target, real_folder)) return refuse();
  return target;
}

boost::asio::awaitable<Response> export_handler(Request req) {
  auto state = req.state<AppState>();
  auto body = co_await api::read_json_body<api::ExportRequest>(req);
  if (!body) co_return body.error().into_response();

  std::optional<std::string> given;
  if (body->output_path) {
    const auto trimmed = db::trim_white_space(*body->output_path);
    if (!trimmed.empty()) given = std::string(trimmed);
  }
  const db::UtcTime now = co_await utc_now();
  auto output_for = [&](std::string prefix) -> std::expected<fs::path, std::string> {
    if (given) return confine_export_path(state->data_dir, *given);
    return default_export_path(state->data_dir, prefix, now);
  };

  meeting_export::ExportOptions options;
  options.data_dir = state->data_dir;

  if (body->meeting_id) {
    auto path = output_for(fmt::format("meeting_{}", *body->meeting_id));
    if (!path) co_return api::error_json_400(path.error());
    auto done = co_await meeting_export::run_export(state->db, path->string(), *body->meeting_id, options);
    co_return result_reply(api::export_error_reply(std::move(done)));
  }
  if (!body->start) {
    if (body->end) co_return api::error_json_400("end requires start (give the range a beginning)");
    co_return api::error_json_400("provide either meeting_id or start/end");
  }
  auto start = time::parse_time_param(*body->start, now);
  if (!start) co_return api::error_json_400("start: " + start.error());
  db::UtcTime end = now;
  if (body->end) {
    auto parsed = time::parse_time_param(*body->end, now);
    if (!parsed) co_return api::error_json_400("end: " + parsed.error());
    end = *parsed;
  }
  auto path = output_for("export");
  if (!path) co_return api::error_json_400(path.error());
  auto done = co_await meeting_export::export_range_video(state->db, path->string(), *start, end, options);
  co_return result_reply(api::export_error_reply(std::move(done)));
}

}  // namespace vistrel::engine::routes::meetings
