#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/query.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/pipes_api/pipes_api.hpp"
#include "vistrel/pipes/favorites.hpp"
#include "vistrel/pipes/manager.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::pipes_api {

namespace {

using server::Request;
using server::Response;
using awaitable_response = boost::asio::awaitable<Response>;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kTarget = "vistrel_engine::pipes_api";
// The recent executions shown beside each pipe of the list.
constexpr std::uint32_t kRecentPerPipe = 5;

std::shared_ptr<pipes::PipeManager> manager_of(const Request& req) { return req.state<pipes::PipeManager>(); }

Response no_manager() { return api::error_json_with_status(503, "pipes are not available"); }

std::string path_id(const Request& req) { return std::string(req.param("id").value_or("")); }

Response error_reply(const pipes::PipeRegistryError& e) {
  return api::error_json_with_status(status_of(e.kind), e.to_string());
}

template <class T>
Response error_reply(const pipes::PipeRegistryResult<T>& r) {
  return error_reply(r.error());
}

Response success() { return Response::json(200, R"({"success":true})"); }

OrderedJson executions_value(const std::vector<pipes::PipeExecution>& rows) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& e : rows) arr.push_back(pipe_execution_value(e));
  return arr;
}

// {"data": value, ...} with every object's members in ascending order.
Response data_reply(OrderedJson data, OrderedJson extra = OrderedJson::object()) {
  extra["data"] = std::move(data);
  return Response::json(200, core::to_json_text(extra, core::JsonKeyOrder::sorted));
}

// ---- handlers ----

awaitable_response list_pipes(Request req) {
  auto query = api::read_query<api::ListPipesQuery>(req);
  if (!query) co_return query.error().into_response();
  auto mgr = manager_of(req);
  if (!mgr) co_return no_manager();
  const bool with_executions = query->include_executions.value_or(false);
  auto held = co_await mgr->lock();
  co_await mgr->discover_new_pipes();
  auto statuses = co_await mgr->list_pipes();
  std::map<std::string, std::vector<pipes::PipeExecution>> recent;
  if (with_executions && mgr->execution_store()) {
    // A store failure shows as empty lists, the listing goes on.
    auto got = co_await mgr->execution_store()->list_recent_executions(kRecentPerPipe);
    if (got)
      recent = std::move(*got);
    else
      log::debug(kTarget, "recent executions unavailable: {}", got.error().to_string());
  }
  const std::uint64_t total = statuses.size();
  std::string out;
  core::JsonWriter w(out);
  w.begin_object().key("data").begin_array();
  if (!with_executions) {
    for (const auto& s : statuses) pipes::write_pipe_status(w, s, pipes::PipeStatusOrder::sorted);
  } else {
    std::vector<std::pair<pipes::PipeStatus, std::vector<pipes::PipeExecution>>> pairs;
    pairs.reserve(statuses.size());
    for (auto& s : statuses) {
      // Each pipe takes its entry; entries of pipes no longer listed are dropped.
      auto node = recent.extract(s.config.name);
      pairs.emplace_back(std::move(s), node ? std::move(node.mapped()) : std::vector<pipes::PipeExecution>{});
    }
    for (const auto& v : pipes_with_recent_executions(std::move(pairs))) w.json(v, core::JsonKeyOrder::sorted);
  }
  w.end_array().member("total", total).end_object();
  co_return Response::json(200, std::move(out));
}

awaitable_response get_pipe(Request req) {
  auto mgr = manager_of(req);
  if (!mgr) co_return no_manager();
  const std::string id = path_id(req);
  auto held = co_await mgr->lock();
  co_await mgr->discover_new_pipes();
  auto status = co_await mgr->get_pipe(id);
  if (!status) co_return api::error_json_with_status(404, fmt::format("pipe '{}' not found", id));
  std::string out;
  core::JsonWriter w(out);
  w.begin_object().key("data");
  pipes::write_pipe_status(w, *status, pipes::PipeStatusOrder::sorted);
  w.end_object();
  co_return Response::json(200, std::move(out));
}

awaitable_response install_pipe(Request req) {
  auto body = co_await api::read_json_body<api::InstallRequest>(req);
  if (!body) co_return body.error().into_response();
  auto mgr = manager_of(req);
  if (!mgr) co_return no_manager();
  auto held = co_await mgr->lock();
  auto name = co_await mgr->install_pipe(std::move(body->source));
  if (!name) co_return error_reply(name);
  OrderedJson o = OrderedJson::object();
  o["name"] = *name;
  o["success"] = true;
  co_return Response::json(200, core::to_json_text(o, core::JsonKeyOrder::sorted));
}

awaitable_response delete_pipe(Request req) {
  auto mgr = manager_of(req);
  if (!mgr) co_return no_manager();
  auto held = co_await mgr->lock();
  auto done = co_await mgr->delete_pipe(path_id(req));
  co_return done ? success() : error_reply(done);
}

awaitable_response enable_pipe(Request req) {
  auto body = co_await api::read_json_body<api::EnableRequest>(req);
  if (!body) co_return body.error().into_response();
  auto mgr = manager_of(req);
  if (!mgr) co_return no_manager();
  auto held = co_await mgr->lock();
  auto done = co_await mgr->set_pipe_enabled(path_id(req), body->enabled);
  co_return done ? success() : error_reply(done);
}

awaitable_response update_pipe_config(Request req) {
  auto body = co_await api::read_json_body<api::PipeConfigPatch>(req);
  if (!body) co_return body.error().into_response();
  auto mgr = manager_of(req);
  if (!mgr) co_return no_manager();
  // The manager reads an unordered map; the members' document order does not matter to it.
  nlohmann::json patch(body->members);
  auto held = co_await mgr->lock();
  auto done = co_await mgr->update_pipe_config(path_id(req), std::move(patch));
  co_return done ? success() : error_reply(done);
}

awaitable_response stop_pipe(Request req) {
  auto mgr = manager_of(req);
  if (!mgr) co_return no_manager();
  auto held = co_await mgr->lock();
  auto done = co_await mgr->stop_pipe(path_id(req));
  co_return done ? success() : error_reply(done);
}

awaitable_response list_favorites(Request req) {
  auto mgr = manager_of(req);
  if (!mgr) co_return no_manager();
  std::filesystem::path dir;
  {
    auto held = co_await mgr->lock();
    dir = mgr->pipes_dir();
  }
  co_return data_reply(OrderedJson(pipes::read_favorites(dir)));
}

awaitable_response set_favorite(Request req) {
  auto body = co_await api::read_json_body<api::FavoriteRequest>(req);
  if (!body) co_return body.error().into_response();
  auto mgr = manager_of(req);
  if (!mgr) co_return no_manager();
  std::filesystem::path dir;
  {
    auto held = co_await mgr->lock();
    dir = mgr->pipes_dir();
  }
  // One locked read-change-write, so two marks at once both land.
  auto saved = co_await pipes::mark_favorite(dir, path_id(req), body->favorite);
  if (!saved) co_return error_reply(saved);
  OrderedJson extra = OrderedJson::object();
  extra["success"] = true;
  co_return data_reply(OrderedJson(*saved), std::move(extra));
}

awaitable_response pipe_logs(Request req) {
  auto mgr = manager_of(req);
  if (!mgr) co_return no_manager();
  auto held = co_await mgr->lock();
  auto runs = co_await mgr->get_recent_runs(path_id(req));
  OrderedJson arr = OrderedJson::array();
  for (const auto& run : runs) arr.push_back(OrderedJson::parse(pipes::pipe_run_log_json(run)));
  co_return data_reply(std::move(arr));
}

awaitable_response list_executions(Request req) {
  auto query = api::read_query<api::PipeExecutionsQuery>(req);
  if (!query) co_return query.error().into_response();
  auto mgr = manager_of(req);
  if (!mgr) co_return no_manager();
  // A negative limit lifts the bound: as unsigned it is past any row count.
  const auto limit = static_cast<std::uint32_t>(api::pipe_executions_limit(*query));
  auto held = co_await mgr->lock();
  auto rows = co_await mgr->get_pipe_executions(path_id(req), limit);
  if (!rows) co_return api::error_json_500(rows.error().to_string());
  co_return data_reply(executions_value(*rows));
}

}  // namespace

OrderedJson pipe_execution_value(const pipes::PipeExecution& e) {
  auto opt = [](const auto& v) -> OrderedJson { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  OrderedJson o = OrderedJson::object();
  o["id"] = e.id;
  o["pipe_name"] = e.pipe_name;
  o["status"] = e.status;
  o["trigger_type"] = e.trigger_type;
  o["pid"] = opt(e.pid);
  o["model"] = opt(e.model);
  o["provider"] = opt(e.provider);
  o["started_at"] = opt(e.started_at);
  o["finished_at"] = opt(e.finished_at);
  o["stdout"] = e.stdout_text;
  o["stderr"] = e.stderr_text;
  o["exit_code"] = opt(e.exit_code);
  o["error_type"] = opt(e.error_type);
  o["error_message"] = opt(e.error_message);
  o["duration_ms"] = opt(e.duration_ms);
  o["session_path"] = opt(e.session_path);
  return o;
}

std::vector<OrderedJson> pipes_with_recent_executions(
    std::vector<std::pair<pipes::PipeStatus, std::vector<pipes::PipeExecution>>> pipes) {
  std::vector<OrderedJson> out;
  out.reserve(pipes.size());
  for (auto& [status, executions] : pipes) {
    OrderedJson v = pipes::pipe_status_value(status);
    if (v.is_object()) v["recent_executions"] = executions_value(executions);
    out.push_back(std::move(v));
  }
  return out;
}

std::uint16_t status_of(pipes::PipeRegistryErrorKind kind) noexcept {
  using K = pipes::PipeRegistryErrorKind;
  switch (kind) {
    case K::invalid_name:
    case K::invalid:
      return 400;
    case K::not_found:
      return 404;
    case K::conflict:
      return 409;
    case K::too_large:
      return 413;
    case K::upstream:
      return 502;
    case K::unavailable:
      return 503;
    case K::io:
      return 500;
  }
  return 500;
}

void add_pipes_handlers(server::HandlerRegistry& handlers) {
  handlers.add("list_pipes_handler", list_pipes);
  handlers.add("install_pipe_handler", install_pipe);
  handlers.add("list_favorite_pipes_handler", list_favorites);
  handlers.add("get_pipe_handler", get_pipe);
  handlers.add("delete_pipe_handler", delete_pipe);
  handlers.add("enable_pipe_handler", enable_pipe);
  handlers.add("favorite_pipe_handler", set_favorite);
  handlers.add("pipe_logs_handler", pipe_logs);
  handlers.add("update_pipe_config_handler", update_pipe_config);
  handlers.add("stop_pipe_handler", stop_pipe);
  handlers.add("list_pipe_executions_handler", list_executions);
}

}  // namespace vistrel::engine::pipes_api
