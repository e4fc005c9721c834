#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <sys/stat.h>

#include "vistrel/db/backlog.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/routes/retranscribe.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"

#include "../common.hpp"

namespace vistrel::engine::routes::retranscribe {

namespace {

using server::Request;
using server::Response;

constexpr std::string_view kTarget = "vistrel_engine::routes::retranscribe";
constexpr std::string_view kNotWaiting = "audio chunk is no longer waiting for background transcription";

struct Window {
  db::UtcTime now{};
  db::BacklogWindow bounds;
};

// Now is read once per request, from the runtime's wall clock.
boost::asio::awaitable<Window> backlog_window() {
  auto ex = co_await boost::asio::this_coro::executor;
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(runtime::clock_for(ex).system_now());
  co_return Window{now, db::BacklogWindow{now - kBacklogMaxAge, now - kBacklogMinAge, kBacklogMaxAttempts}};
}

api::BacklogItem backlog_item(const db::BacklogChunkRow& row, db::UtcTime now) {
  api::BacklogItem item;
  item.audio_chunk_id = row.id;
  item.captured_at = row.timestamp;
  item.age_seconds =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - row.timestamp).count());
  item.file_path = row.file_path;
  // Metadata only: the file is never opened.
  struct stat st {};
  if (::stat(row.file_path.c_str(), &st) == 0) {
    item.file_size_bytes = static_cast<std::uint64_t>(st.st_size);
    item.likely_empty = *item.file_size_bytes < kLikelyEmptyBytes;
  }
  return item;
}

boost::asio::awaitable<Response> reconciliation_backlog_handler(Request req) {
  auto state = req.state<server::AppState>();
  const Window w = co_await backlog_window();
  auto summary = co_await db::count_backlog_chunks(*state->db, w.bounds);
  if (!summary) {
    log::error(kTarget, "failed to query audio reconciliation backlog summary: {}", summary.error().to_string());
    co_return error_response(500, "db query failed: " + summary.error().to_string());
  }
  auto rows = co_await db::list_backlog_chunks(*state->db, w.bounds, kBacklogListLimit);
  if (!rows) {
    log::error(kTarget, "failed to query audio reconciliation backlog items: {}", rows.error().to_string());
    co_return error_response(500, "db query failed: " + rows.error().to_string());
  }
  // The file look-ups are metadata calls, at most one per listed item.
  auto items_job = [&rows, now = w.now] {
    std::vector<api::BacklogItem> items;
    items.reserve(rows->size());
    for (const auto& row : *rows) items.push_back(backlog_item(row, now));
    return items;
  };
  std::vector<api::BacklogItem> items = co_await runtime::spawn_blocking(std::move(items_job));
  const std::uint64_t pending = summary->count > 0 ? static_cast<std::uint64_t>(summary->count) : 0;
  // The reply object is a generic one: its members in key order, "items" before "pending".
  co_return api::write_json_response([&](std::string& out) {
    auto o = api::json_write_object_begin(out);
    api::json_write_key(o, "items");
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      api::write_json(out, items[i]);
    }
    out += ']';
    api::json_write_field_u64(o, "pending", pending);
    api::json_write_object_end(o);
  });
}

boost::asio::awaitable<Response> drop_backlog_chunk_handler(Request req) {
  auto id = path_i64(req, "audio_chunk_id");
  if (!id) co_return std::move(id.error());
  auto state = req.state<server::AppState>();
  const Window w = co_await backlog_window();
  auto dropped = co_await db::drop_backlog_chunk(*state->db, *id, w.bounds);
  if (!dropped) {
    const auto& f = dropped.error();
    if (f.stage == db::BacklogDropStage::verify) {
      log::error(kTarget, "failed to verify audio reconciliation chunk {}: {}", *id, f.error.to_string());
      co_return error_response(500, "db query failed: " + f.error.to_string());
    }
    log::error(kTarget, "failed to drop audio reconciliation chunk {}: {}", *id, f.error.to_string());
    co_return error_response(500, "db delete failed: " + f.error.to_string());
  }
  if (!*dropped) co_return error_response(409, std::string(kNotWaiting));
  co_return api::json_value_into_response(api::serialize_backlog_drop_reply(*id));
}

}  // namespace

void add_backlog_handlers(server::HandlerRegistry& handlers) {
  handlers.add("reconciliation_backlog_handler", reconciliation_backlog_handler);
  handlers.add("delete_backlog_chunk_handler", drop_backlog_chunk_handler);
}

}  // namespace vistrel::engine::routes::retranscribe
