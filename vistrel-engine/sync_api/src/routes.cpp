#include "vistrel/engine/sync_api/routes.hpp"

#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "vistrel/db/time.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/query.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/sync_api/download.hpp"
#include "vistrel/engine/sync_api/events.hpp"
#include "vistrel/engine/sync_provider/provider.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/sync/chunk.hpp"
#include "vistrel/sync/machine_id.hpp"
#include "vistrel/sync/service.hpp"

namespace vistrel::engine::sync_api {
namespace {

using server::Request;
using server::Response;
using Step = boost::asio::awaitable<std::expected<void, std::string>>;

constexpr std::string_view kTarget = "vistrel_engine::sync_api";

Response error_reply(std::uint16_t status, std::string message) {
  return api::error_json_with_status(status, std::move(message));
}

Response ack(std::string_view message) {
  return api::write_json_response([&](std::string& out) {
    auto w = api::json_write_object_begin(out);
    api::json_write_field_bool(w, "success", true);
    api::json_write_field_str(w, "message", message);
    api::json_write_object_end(w);
  });
}

Response not_initialized() { return error_reply(400, "sync not initialized"); }

boost::asio::awaitable<db::UtcTime> utc_now() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return std::chrono::time_point_cast<db::UtcTime::duration>(runtime::clock_for(ex).system_now());
}

template <class T>
boost::asio::awaitable<T> copy_cell(const std::shared_ptr<runtime::RwLock<T>>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

boost::asio::awaitable<Response> sync_init(Request req) {
  auto state = req.state<server::AppState>();
  auto body = co_await api::read_json_body<api::SyncInitRequest>(req);
  if (!body) co_return body.error().into_response();
  if (body->sync_interval_secs && *body->sync_interval_secs == 0)
    co_return error_reply(400, std::string(sync::kSyncIntervalRouteError));
  auto slot = sync_slot_of(*state);
  // Held to the publish: a second init waits here and then sees the runtime.
  auto permit = co_await slot->init_gate().acquire();
  (void)permit;
  {
    auto rt = co_await slot->lock().read();
    if (rt->has_value()) co_return error_reply(409, "sync already initialized");
  }
  std::string machine_id;
  if (body->machine_id) {
    machine_id = std::move(*body->machine_id);
  } else {
    auto load = [dir = std::filesystem::path(state->data_dir)] { return sync::load_or_create_machine_id(dir); };
    auto stored = co_await runtime::spawn_blocking(std::move(load));
    if (!stored) {
      const auto text = fmt::format("failed to create sync manager: {}", stored.error().to_string());
      log::error(kTarget, "{}", text);
      co_return api::error_json_500(text);
    }
    machine_id = std::move(*stored);
  }
  auto host = [] { return sync::device_host_name(); };
  std::string device_name = co_await runtime::spawn_blocking(std::move(host));
  auto config = sync::sync_config_new(std::move(body->token), machine_id, std::move(device_name), "linux");
  auto made = sync::SyncManager::create(std::move(config));
  if (!made) {
    const auto text = fmt::format("failed to create sync manager: {}", made.error().to_string());
    log::error(kTarget, "{}", text);
    co_return api::error_json_500(text);
  }
  std::shared_ptr<sync::SyncManager> manager = std::move(*made);
  auto initialized = co_await manager->sync_initialize(std::move(body->password));
  if (!initialized) {
    const auto text = fmt::format("failed to initialize sync: {}", initialized.error().to_string());
    log::error(kTarget, "{}", text);
    co_return api::error_json_500(text);
  }
  const bool is_new_user = *initialized;

  sync::SyncServiceConfig service_config;
  service_config.blob_types = {sync::BlobType::ocr, sync::BlobType::transcripts, sync::BlobType::accessibility};
  service_config.interval_secs = body->sync_interval_secs.value_or(300);
  service_config.limit = 10;
  service_config.enabled = true;
  service_config.sync_on_start = true;
  auto provider = std::make_shared<sync_provider::EngineSyncProvider>(machine_id, state->db);
  auto service = std::make_shared<sync::SyncService>(manager, std::move(service_config), provider);
  auto started = sync::sync_service_start(std::move(service));
  if (!started) {
    const auto text = fmt::format("failed to initialize sync: {}", started.error().to_string());
    log::error(kTarget, "{}", text);
    co_return api::error_json_500(text);
  }
  log::info(kTarget, "sync initialized for {} user, machine_id: {}", is_new_user ? "new" : "existing", machine_id);

  SyncCells cells;
  runtime::CancellationToken download_stop;
  (void)runtime::spawn("sync_event_consumer", sync_event_consumer(std::move(started->events), cells));
  DownloadLoopInputs loop;
  loop.interval_secs = body->sync_interval_secs;
  loop.machine_id = machine_id;
  loop.data_dir = state->data_dir;
  loop.last_download_at = cells.last_download_at;
  loop.manager = manager;
  loop.provider = std::make_shared<sync_provider::EngineSyncProvider>(machine_id, state->db);
  loop.db = state->db;
  loop.pipe_manager = state->pipe_manager;
  loop.secret_store = state->secret_store;
  loop.stop = download_stop;
  loop.pause = slot->pause();
  loop.timing = slot->download_timing;
  (void)runtime::spawn("sync_download_loop", sync_download_loop(std::move(loop)));

  sync::SyncServiceHandle handle = started->handle;
  {
    auto rt = co_await slot->lock().write();
    rt->emplace(machine_id, manager, started->handle, cells, download_stop);
  }
  // Published while a vault lock holds the folder: the new service waits for the unlock too.
  if (slot->pause()->paused()) (void)co_await handle.pause();
  co_return api::write_json_response([&](std::string& out) {
    auto w = api::json_write_object_begin(out);
    api::json_write_field_bool(w, "success", true);
    api::json_write_field_bool(w, "is_new_user", is_new_user);
    api::json_write_field_str(w, "machine_id", machine_id);
    api::json_write_object_end(w);
  });
}

boost::asio::awaitable<Response> sync_status(Request req) {
  auto state = req.state<server::AppState>();
  auto slot = sync_slot_of(*state);
  auto rt = co_await slot->lock().read();
  bool enabled = false, is_syncing = false;
  std::optional<std::string> last_sync, last_error, machine_id, last_download_at;
  if (rt->has_value()) {
    const auto& r = **rt;
    enabled = true;
    is_syncing = co_await copy_cell(r.cells.is_syncing);
    last_sync = co_await copy_cell(r.cells.last_sync);
    last_error = co_await copy_cell(r.cells.last_error);
    last_download_at = co_await copy_cell(r.cells.last_download_at);
    machine_id = r.machine_id;
  }
  co_return api::write_json_response([&](std::string& out) {
    auto w = api::json_write_object_begin(out);
    api::json_write_field_bool(w, "enabled", enabled);
    api::json_write_field_bool(w, "is_syncing", is_syncing);
    api::json_write_field_opt_string(w, "last_sync", last_sync);
    api::json_write_field_opt_string(w, "last_error", last_error);
    api::json_write_field_opt_string(w, "machine_id", machine_id);
    api::json_write_field_opt_string(w, "last_download_at", last_download_at);
    api::json_write_object_end(w);
  });
}

boost::asio::awaitable<Response> sync_trigger(Request req) {
  auto state = req.state<server::AppState>();
  auto slot = sync_slot_of(*state);
  auto rt = co_await slot->lock().read();
  if (!rt->has_value()) co_return not_initialized();
  sync::SyncServiceHandle handle = (*rt)->service;
  auto sent = co_await handle.sync_now();
  if (!sent) {
    const auto text = fmt::format("failed to trigger sync: {}", sent.error().to_string());
    log::error(kTarget, "{}", text);
    co_return api::error_json_500(text);
  }
  co_return ack("sync triggered");
}

boost::asio::awaitable<Response> sync_lock(Request req) {
  auto state = req.state<server::AppState>();
  auto slot = sync_slot_of(*state);
  auto rt = co_await slot->lock().write();
  if (!rt->has_value()) co_return ack("sync was not initialized");
  SyncRuntime taken = std::move(**rt);
  rt->reset();
  auto stopped = co_await taken.service.stop();
  if (!stopped) log::error(kTarget, "failed to stop sync service: {}", stopped.error().to_string());
  taken.download_stop.cancel();
  co_await taken.manager->lock();
  log::info(kTarget, "sync locked and service stopped");
  co_return ack("sync locked");
}

// The window length: a JSON body when there is one, else `?hours=` (the command line sends no
// body), else 24.
boost::asio::awaitable<std::expected<std::uint32_t, Response>> download_hours(Request& req) {
  auto bytes = co_await req.read_body();
  if (!bytes) {
    const auto kind = bytes.error().kind == server::BodyErrorKind::too_large ? api::BodyRejectionKind::BodyTooLarge
                                                                             : api::BodyRejectionKind::BodyNotReadable;
    co_return std::unexpected(api::BodyRejection{kind, bytes.error().message}.into_response());
  }
  std::uint32_t hours = 24;
  if (bytes->empty()) {
    for (const auto& [name, value] : api::parse_query_pairs(req.query.value_or(""))) {
      if (name != "hours") continue;
      auto parsed = api::parse_query_u32(value);
      if (!parsed) co_return std::unexpected(api::QueryStringRejection{parsed.error()}.into_response());
      hours = *parsed;
    }
  } else {
    if (!api::is_json_content_type(req.headers))
      co_return std::unexpected(api::BodyRejection{api::BodyRejectionKind::WrongContentType, {}}.into_response());
    auto body = api::parse_json_body<api::SyncDownloadRequest>(*bytes);
    if (!body) co_return std::unexpected(body.error().into_response());
    hours = body->hours;
  }
  if (hours > kMaxDownloadHours)
    co_return std::unexpected(error_reply(400, fmt::format("hours must be at most {}", kMaxDownloadHours)));
  co_return hours;
}

boost::asio::awaitable<Response> sync_download(Request req) {
  auto state = req.state<server::AppState>();
  auto slot = sync_slot_of(*state);
  auto rt = co_await slot->lock().read();
  if (!rt->has_value()) co_return not_initialized();
  auto hours = co_await download_hours(req);
  if (!hours) co_return std::move(hours).error();
  const db::UtcTime now = co_await utc_now();
  const db::UtcTime since = now - std::chrono::hours(*hours);
  auto fetched = co_await fetch_window(*(*rt)->manager, db::format_db_timestamp(since), db::format_db_timestamp(now));
  if (!fetched) {
    const auto text = fetched.error().to_string();
    log::error(kTarget, "failed to download blobs: {}", text);
    co_return api::error_json_500(fmt::format("failed to download: {}", text));
  }
  if (!fetched->exhausted)
    log::warn(kTarget, "sync download: the window holds more blobs than one download takes; older than {} left out",
              fetched->oldest_end);
  sync_provider::EngineSyncProvider provider((*rt)->machine_id, state->db);
  std::uint64_t records = 0;
  std::uint64_t failed = fetched->failures.size();
  for (const auto& blob : fetched->blobs) {
    if (blob.blob_type == sync::BlobType::connection_config) continue;
    auto chunk =
        sync::read_sync_chunk(std::string_view(reinterpret_cast<const char*>(blob.data.data()), blob.data.size()));
    if (!chunk) {
      log::error(kTarget, "failed to deserialize chunk: {}", chunk.error().to_string());
      ++failed;
      continue;
    }
    if (chunk->schema_version > sync::kSyncChunkSchemaVersion) {
      log::warn(kTarget, "sync download: skipping chunk with schema_version {} (local: {})", chunk->schema_version,
                sync::kSyncChunkSchemaVersion);
      continue;
    }
    auto stats = co_await provider.import_chunk(*chunk);
    if (!stats) {
      log::error(kTarget, "failed to import chunk: {}", stats.error().to_string());
      ++failed;
      continue;
    }
    records += stats->imported();
  }
  log::info(kTarget, "sync download complete: {} blobs, {} records imported", fetched->listed, records);
  co_return api::write_json_response([&](std::string& out) {
    auto w = api::json_write_object_begin(out);
    api::json_write_field_bool(w, "success", failed == 0);
    api::json_write_field_u64(w, "blobs_downloaded", fetched->listed);
    api::json_write_field_u64(w, "records_imported", records);
    api::json_write_field_u64(w, "blobs_failed", failed);
    api::json_write_object_end(w);
  });
}

}  // namespace

std::shared_ptr<SyncStateSlot> sync_slot_of(server::AppState& state) {
  static std::mutex made;
  std::lock_guard lock(made);
  if (!state.sync_state) state.sync_state = std::make_shared<SyncStateSlot>();
  return state.sync_state;
}

void prepare_sync_state(server::AppState& state, const server::ApiServer& server) {
  auto slot = sync_slot_of(state);
  if (!server.sync_service) return;
  const auto& s = *server.sync_service;
  // The slot is new and nobody else holds it yet.
  auto rt = slot->lock().try_write();
  if (rt) (*rt)->emplace(s.machine_id, s.manager, s.handle, s.cells);
}

void add_sync_handlers(server::HandlerRegistry& handlers) {
  handlers.add("vistrel_engine::sync_api::sync_init", sync_init);
  handlers.add("vistrel_engine::sync_api::sync_status", sync_status);
  handlers.add("vistrel_engine::sync_api::sync_trigger", sync_trigger);
  handlers.add("vistrel_engine::sync_api::sync_lock", sync_lock);
  handlers.add("vistrel_engine::sync_api::sync_download", sync_download);
}

boost::asio::awaitable<void> halt_sync(std::shared_ptr<SyncStateSlot> slot) {
  if (!slot) co_return;
  auto rt = co_await slot->lock().write();
  if (!rt->has_value()) co_return;
  SyncRuntime taken = std::move(**rt);
  rt->reset();
  taken.download_stop.cancel();
  (void)co_await taken.service.stop();
}

std::shared_ptr<vault::VaultParticipant> make_sync_participant(std::shared_ptr<SyncStateSlot> slot) {
  auto each = [](std::shared_ptr<SyncStateSlot> s, bool pause) -> Step {
    s->pause()->set_paused(pause);
    std::optional<sync::SyncServiceHandle> handle;
    {
      auto rt = co_await s->lock().read();
      if (rt->has_value()) handle.emplace((*rt)->service);
    }
    if (handle) {
      // A service that has ended counts as paused.
      if (pause) {
        (void)co_await handle->pause();
      } else {
        (void)co_await handle->resume();
      }
    }
    co_return std::expected<void, std::string>{};
  };
  return vault::make_participant(
      "cloud sync", [slot, each]() -> Step { return each(slot, true); },
      [slot, each]() -> Step { return each(slot, false); });
}

}  // namespace vistrel::engine::sync_api
