#include <mutex>

#include <fmt/format.h>

#include "vistrel/db/sqlite.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/archive/keys.hpp"
#include "vistrel/engine/archive/state.hpp"
#include "vistrel/engine/retention/range_deletion.hpp"
#include "vistrel/engine/routes/archive.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/sync/machine_id.hpp"
#include "vistrel/sync/manager.hpp"

namespace vistrel::engine::routes::archive {

namespace {

using engine::archive::ArchiveState;
using engine::archive::kDefaultRetentionDays;
using engine::archive::kNeverArchived;
using engine::archive::UtcTime;
using server::Request;
using server::Response;

constexpr std::string_view kTarget = "vistrel_engine::archive";

// The slot, made once per process when the start-up did not provide one.
std::shared_ptr<ArchiveStateSlot> slot_of(server::AppState& state) {
  static std::mutex made;
  std::lock_guard lock(made);
  if (!state.archive_state) state.archive_state = std::make_shared<ArchiveStateSlot>(state.data_dir);
  return state.archive_state;
}

UtcTime utc_now() { return std::chrono::time_point_cast<UtcTime::duration>(std::chrono::system_clock::now()); }

Response settings_reply(bool enabled, std::uint32_t days) {
  return api::write_json_response([&](std::string& out) {
    auto w = api::json_write_object_begin(out);
    api::json_write_field_bool(w, "success", true);
    api::json_write_field_bool(w, "enabled", enabled);
    api::json_write_field_u32(w, "retention_days", days);
    api::json_write_object_end(w);
  });
}

boost::asio::awaitable<Response> archive_init(Request req) {
  auto state = req.state<server::AppState>();
  auto body = co_await api::read_json_body<api::ArchiveInitRequest>(req);
  if (!body) co_return body.error().into_response();
  auto slot = slot_of(*state);
  // Held from the check to the store: of two inits at once, one starts the archive and the
  // other gets the 409.
  auto st = co_await slot->lock().write();
  if (*st) co_return api::error_json_with_status(409, "archive already initialized");
  const std::uint32_t days = body->retention_days.value_or(kDefaultRetentionDays);
  auto machine = [dir = slot->data_dir()] { return sync::load_or_create_machine_id(dir); };
  auto stored = co_await runtime::spawn_blocking(std::move(machine));
  if (!stored) {
    const auto error = stored.error().to_string();
    log::error(kTarget, "archive: {}", error);
    co_return api::error_json_500(error);
  }
  const std::string machine_id = std::move(*stored);
  auto host = [] { return sync::device_host_name(); };
  std::string device_name = co_await runtime::spawn_blocking(std::move(host));

  auto config = sync::sync_config_new(std::move(body->token), machine_id, std::move(device_name), "linux");
  auto manager = sync::SyncManager::create(std::move(config));
  if (!manager) {
    const auto error = manager.error().to_string();
    log::error(kTarget, "archive: failed to create sync manager: {}", error);
    co_return api::error_json_500(fmt::format("failed to create sync manager: {}", error));
  }
  auto store = state->secret_store ? state->secret_store->load() : nullptr;
  std::expected<sync::UnlockedKeys, std::string> keys = std::unexpected(std::string("the secret store is not open"));
  if (store) keys = co_await engine::archive::archive_keys(*store);
  if (!keys) {
    log::error(kTarget, "archive: failed to derive encryption keys: {}", keys.error());
    co_return api::error_json_500(fmt::format("failed to initialize encryption: {}", keys.error()));
  }
  // Named first: the key set is an aggregate (g++ 12 destroys one made inside a co_await twice).
  auto install = (*manager)->install_keys(std::move(*keys));
  co_await std::move(install);

  ArchiveState fresh;
  fresh.machine_id = machine_id;
  fresh.retention_days = days;
  fresh.sync_manager = *manager;
  fresh.trigger = std::make_shared<runtime::Notify>();
  if (!slot->halted())
    fresh.task = engine::archive::spawn_archive_task(state->db, fresh.sync_manager, machine_id, slot, fresh.trigger);
  *st = std::move(fresh);
  log::info(kTarget, "archive: initialized, retention={}d", days);
  co_return api::write_json_response([&](std::string& out) {
    auto w = api::json_write_object_begin(out);
    api::json_write_field_bool(w, "success", true);
    api::json_write_field_str(w, "machine_id", machine_id);
    api::json_write_object_end(w);
  });
}

boost::asio::awaitable<Response> archive_configure(Request req) {
  auto state = req.state<server::AppState>();
  auto body = co_await api::read_json_body<api::ArchiveConfigureRequest>(req);
  if (!body) co_return body.error().into_response();
  auto slot = slot_of(*state);
  auto st = co_await slot->lock().write();
  if (!*st) {
    if (body->enabled.value_or(false))
      co_return api::error_json_400("archive not initialized, call /archive/init first");
    log::info(kTarget, "archive: configure(disable) on uninitialized state — no-op");
    co_return settings_reply(false, body->retention_days.value_or(kDefaultRetentionDays));
  }
  auto& a = **st;
  if (body->retention_days) a.retention_days = *body->retention_days;
  if (body->enabled && *body->enabled && !a.enabled) {
    a.enabled = true;
    a.trigger = std::make_shared<runtime::Notify>();
    if (!slot->halted())
      a.task = engine::archive::spawn_archive_task(state->db, a.sync_manager, a.machine_id, slot, a.trigger);
    log::info(kTarget, "archive: re-enabled");
  } else if (body->enabled && !*body->enabled && a.enabled) {
    a.task.abort();
    a.enabled = false;
    log::info(kTarget, "archive: disabled");
  }
  co_return settings_reply(a.enabled, a.retention_days);
}

boost::asio::awaitable<Response> archive_run(Request req) {
  auto state = req.state<server::AppState>();
  auto slot = slot_of(*state);
  auto st = co_await slot->lock().read();
  if (!*st) co_return api::error_json_400("archive not initialized");
  if (!(*st)->enabled) co_return api::error_json_400("archive is disabled");
  (*st)->trigger->notify_one();
  log::info(kTarget, "archive: manual run triggered");
  co_return Response::json(200, R"({"success":true})");
}

// Rows of [watermark, cut-off) the next pass would upload.
boost::asio::awaitable<std::uint64_t> pending_count(const db::DatabaseManager& db, UtcTime from, UtcTime cutoff) {
  const std::string a = engine::retention::bind_time(from), b = engine::retention::bind_time(cutoff);
  auto pool = db.read_pool();
  auto job = [&a, &b](db::Connection& c) -> db::DbResult<std::uint64_t> {
    static constexpr std::string_view kCounts[] = {
        "SELECT COUNT(*) FROM frames WHERE timestamp >= ?1 AND timestamp < ?2",
        "SELECT COUNT(*) FROM audio_transcriptions WHERE timestamp >= ?1 AND timestamp < ?2",
        "SELECT COUNT(*) FROM frames WHERE timestamp >= ?1 AND timestamp < ?2 AND text_source = 'accessibility'",
        "SELECT COUNT(*) FROM ui_events WHERE timestamp >= ?1 AND timestamp < ?2",
    };
    std::uint64_t sum = 0;
    for (auto sql : kCounts) {
      VISTREL_TRY(auto n, db::query_one<std::int64_t>(c, sql, a, b));
      sum += static_cast<std::uint64_t>(n);
    }
    return sum;
  };
  auto r = co_await pool->with_connection(std::move(job));
  co_return r ? *r : 0;
}

boost::asio::awaitable<Response> archive_status(Request req) {
  auto state = req.state<server::AppState>();
  auto slot = slot_of(*state);
  api::ArchiveStatusResponse out;
  {
    // Kept while the counts run, so the task's updates wait for them.
    auto st = co_await slot->lock().read();
    if (*st) {
      const auto& a = **st;
      const UtcTime cutoff = engine::archive::archive_cutoff(utc_now(), a.retention_days);
      out.enabled = a.enabled;
      out.retention_days = a.retention_days;
      if (a.watermark != kNeverArchived) out.watermark = a.watermark;
      out.last_cleanup = a.last_cleanup;
      out.last_error = a.last_error;
      out.storage_used = a.storage_used;
      out.storage_limit = a.storage_limit;
      out.is_uploading = a.is_uploading;
      out.chunks_uploaded = a.chunks_uploaded;
      out.media_files_uploaded = a.media_files_uploaded;
      out.media_files_pending = a.media_files_pending;
      if (a.watermark < cutoff && state->db)
        out.pending_count = co_await pending_count(*state->db, a.watermark, cutoff);
    }
  }
  co_return api::write_json_response([&](std::string& s) { api::write_json(s, out); });
}

}  // namespace

void add_archive_handlers(server::HandlerRegistry& handlers) {
  handlers.add("vistrel_engine::archive::archive_init", archive_init);
  handlers.add("vistrel_engine::archive::archive_configure", archive_configure);
  handlers.add("vistrel_engine::archive::archive_run", archive_run);
  handlers.add("vistrel_engine::archive::archive_status", archive_status);
}

}  // namespace vistrel::engine::routes::archive
