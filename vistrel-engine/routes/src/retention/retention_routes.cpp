#include <mutex>

#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/enums.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/retention/state.hpp"
#include "vistrel/engine/routes/retention.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::routes::retention {

namespace {

using engine::retention::RetentionMode;
using engine::retention::RetentionState;
using server::Request;
using server::Response;

constexpr std::string_view kTarget = "vistrel_engine::retention";
constexpr std::uint32_t kDefaultDays = 14;

// The slot, made once per process when the start-up did not provide one.
std::shared_ptr<RetentionStateSlot> slot_of(server::AppState& state) {
  static std::mutex made;
  std::lock_guard lock(made);
  if (!state.retention_state) state.retention_state = std::make_shared<RetentionStateSlot>(state.data_dir);
  return state.retention_state;
}

Response settings_reply(bool enabled, std::uint32_t days, RetentionMode mode) {
  return api::write_json_response([&](std::string& out) {
    auto w = api::json_write_object_begin(out);
    api::json_write_field_bool(w, "success", true);
    api::json_write_field_bool(w, "enabled", enabled);
    api::json_write_field_u32(w, "retention_days", days);
    api::json_write_field_str(w, "mode", api::wire_text(mode));
    api::json_write_object_end(w);
  });
}

boost::asio::awaitable<Response> retention_configure(Request req) {
  auto state = req.state<server::AppState>();
  auto body = co_await api::read_json_body<api::RetentionConfigureRequest>(req);
  if (!body) co_return body.error().into_response();
  const std::uint32_t days = body->retention_days.value_or(kDefaultDays);
  if (days == 0) co_return api::error_json_400("retention_days must be at least 1");
  auto slot = slot_of(*state);

  std::lock_guard lock(slot->mutex());
  auto& st = slot->state();
  if (!st) {
    const RetentionMode mode = body->mode.value_or(RetentionMode::Media);
    if (!body->enabled.value_or(true)) co_return settings_reply(false, days, mode);
    RetentionState fresh;
    fresh.retention_days = days;
    fresh.mode = mode;
    fresh.trigger = std::make_shared<runtime::Notify>();
    fresh.generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    // A held task (vault lock, shutdown) starts when it is resumed.
    if (!slot->halted())
      fresh.task = engine::retention::spawn_retention_task(state->db, slot, fresh.trigger, fresh.generation);
    st = std::move(fresh);
    log::info(kTarget, "retention: initialized with {}d retention", days);
    co_return settings_reply(true, st->retention_days, st->mode);
  }

  bool changed = false;
  if (body->retention_days && *body->retention_days != st->retention_days) {
    st->retention_days = *body->retention_days;
    changed = true;
  }
  if (body->mode && *body->mode != st->mode) {
    st->mode = *body->mode;
    changed = true;
  }
  if (body->enabled.value_or(true)) {
    if (!st->enabled) {
      st->enabled = true;
      st->trigger = std::make_shared<runtime::Notify>();
      if (!slot->halted())
        st->task = engine::retention::spawn_retention_task(state->db, slot, st->trigger, st->generation);
      log::info(kTarget, "retention: re-enabled with {}d ({})", st->retention_days,
                engine::retention::mode_log_name(st->mode));
    } else if (changed) {
      st->generation->fetch_add(1);
      st->trigger->notify_one();
      log::info(kTarget, "retention: settings changed to {}d ({})", st->retention_days,
                engine::retention::mode_log_name(st->mode));
    }
  } else if (st->enabled) {
    st->task.abort();
    st->enabled = false;
    log::info(kTarget, "retention: disabled");
  }
  co_return settings_reply(st->enabled, st->retention_days, st->mode);
}

boost::asio::awaitable<Response> retention_run(Request req) {
  auto state = req.state<server::AppState>();
  auto slot = slot_of(*state);
  std::lock_guard lock(slot->mutex());
  auto& st = slot->state();
  if (!st) co_return api::error_json_400("retention not configured");
  if (!st->enabled) co_return api::error_json_400("retention is disabled");
  st->generation->fetch_add(1);
  st->trigger->notify_one();
  log::info(kTarget, "retention: manual run triggered");
  co_return Response::json(200, R"({"success":true})");
}

boost::asio::awaitable<Response> retention_status(Request req) {
  auto state = req.state<server::AppState>();
  auto slot = slot_of(*state);
  std::lock_guard lock(slot->mutex());
  const auto& st = slot->state();
  co_return api::write_json_response([&](std::string& out) {
    auto w = api::json_write_object_begin(out);
    api::json_write_field_bool(w, "enabled", st && st->enabled);
    api::json_write_field_u32(w, "retention_days", st ? st->retention_days : kDefaultDays);
    api::json_write_field_str(w, "mode", api::wire_text(st ? st->mode : RetentionMode::Media));
    api::json_write_field_opt_datetime(w, "last_cleanup", st ? st->last_cleanup : std::nullopt);
    api::json_write_field_opt_string(w, "last_error", st ? st->last_error : std::nullopt);
    api::json_write_field_u64(w, "total_deleted", st ? st->total_deleted : 0);
    api::json_write_object_end(w);
  });
}

}  // namespace

void add_retention_handlers(server::HandlerRegistry& handlers) {
  handlers.add("vistrel_engine::retention::retention_configure", retention_configure);
  handlers.add("vistrel_engine::retention::retention_run", retention_run);
  handlers.add("vistrel_engine::retention::retention_status", retention_status);
}

}  // namespace vistrel::engine::routes::retention
