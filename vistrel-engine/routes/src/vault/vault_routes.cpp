#include <cmath>

#include <fmt/format.h>

#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/routes/vault.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/vault/manager.hpp"

#include "../common.hpp"

namespace vistrel::engine::routes::vault {

namespace {

using server::Request;
using server::Response;
using vistrel::vault::VaultErrorKind;
using vistrel::vault::VaultManager;

constexpr std::string_view kTarget = "vistrel_engine::routes::vault";

std::shared_ptr<VaultManager> manager_of(const Request& req) {
  auto state = req.state<server::AppState>();
  return state ? state->vault_manager : nullptr;
}

Response success() { return Response::json(200, R"({"success":true})"); }

Response too_many(std::chrono::seconds wait) {
  Response r = error_response(429, fmt::format("too many wrong passwords; try again in {} s", wait.count()));
  r.headers.set("Retry-After", std::to_string(wait.count()));
  return r;
}

template <class Body, bool Lock>
boost::asio::awaitable<Response> migrate(Request req) {
  auto vault = manager_of(req);
  if (!vault) co_return error_response(503, "vault unavailable");
  auto body = co_await api::read_json_body<Body>(req);
  if (!body) co_return body.error().into_response();
  if (auto wait = vault->password_retry_after()) co_return too_many(*wait);
  // On success the progress receiver is dropped; the migration runs on.
  std::optional<vistrel::vault::VaultError> failed;
  if constexpr (Lock) {
    auto r = co_await vault->lock(std::move(body->password));
    if (!r) failed = std::move(r.error());
  } else {
    auto r = co_await vault->unlock(std::move(body->password));
    if (!r) failed = std::move(r.error());
  }
  if (!failed) co_return success();
  const auto& e = *failed;
  if (e.kind == VaultErrorKind::WrongPassword) {
    log::warn(kTarget, "vault {}: wrong password", Lock ? "lock" : "unlock");
    co_return error_response(403, e.to_string());
  }
  if (auto wait = vault->password_retry_after();
      wait && e.kind == VaultErrorKind::Other && e.message.starts_with("too many wrong passwords")) {
    co_return too_many(*wait);
  }
  co_return error_response(400, e.to_string());
}

boost::asio::awaitable<Response> vault_status(Request req) {
  auto vault = manager_of(req);
  if (!vault) co_return error_response(503, "vault unavailable");
  std::string out;
  auto w = api::json_write_object_begin(out);
  api::json_write_key(w, "state");
  out += vault_state_json(vault->status());
  api::json_write_field_bool(w, "set_up", vault->is_set_up());
  api::json_write_field_opt_string(w, "last_error", vault->last_error());
  api::json_write_object_end(w);
  co_return Response::json(200, std::move(out));
}

boost::asio::awaitable<Response> vault_setup(Request req) {
  auto vault = manager_of(req);
  if (!vault) co_return error_response(503, "vault unavailable");
  auto body = co_await api::read_json_body<api::SetupRequest>(req);
  if (!body) co_return body.error().into_response();
  auto r = co_await vault->setup(std::move(body->password));
  if (!r) co_return error_response(400, r.error().to_string());
  co_return success();
}

}  // namespace

std::string vault_state_json(const vistrel::vault::VaultState& state) {
  if (const auto* m = std::get_if<vistrel::vault::VaultMigrating>(&state)) {
    if (!std::isfinite(m->progress)) return R"({"migrating":{"progress":null}})";
    std::string out = R"({"migrating":{)";
    auto w = api::ObjectWriter{out};
    api::json_write_field_f32(w, "progress", m->progress);
    out += "}}";
    return out;
  }
  return fmt::format("\"{}\"", vistrel::vault::vault_state_name(state));
}

void add_vault_handlers(server::HandlerRegistry& handlers) {
  handlers.add("vistrel_engine::routes::vault::vault_status", vault_status);
  handlers.add("vistrel_engine::routes::vault::vault_setup", vault_setup);
  handlers.add("vistrel_engine::routes::vault::vault_lock", migrate<api::LockRequest, true>);
  handlers.add("vistrel_engine::routes::vault::vault_unlock", migrate<api::UnlockRequest, false>);
}

}  // namespace vistrel::engine::routes::vault
