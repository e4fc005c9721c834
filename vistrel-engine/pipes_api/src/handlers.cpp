#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/query.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/pipes_api/pipes_api.hpp"
#include "vistrel/pipes/favorites.hpp"
#include "vistrel/pipes/manager.hpp"
#include "vistrel/pipes/pipe_name.hpp"
#include "vistrel/pipes/run_output.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::engine::pipes_api {

namespace {

using server::Request;
using server::Response;
using awaitable_response = boost::asio::awaitable<Response>;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kTarget = "vistrel_engine::pipes_api";
// The recent executions shown beside each pipe of the list.
constexpr std::uint32_t kRecentPerPipe = 5;
// The session route looks among this many newest executions of the pipe.
constexpr std::uint32_t kSessionSearchRows = 100;
// A session file larger than this is not sent.
constexpr std::uint64_t kMaxSessionFileBytes = std::uint64_t{32} << 20;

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

awaitable_response clear_history(Request req) {
  auto mgr = manager_of(req);
  if (!mgr) co_return no_manager();
  auto held = co_await mgr->lock();
  auto done = co_await mgr->clear_pipe_history(path_id(req));
  co_return done ? success() : error_reply(done);
}

// The session file of a row, read only where the agent keeps this pipe's sessions: the row's
// path comes from the agent's output, so it could name any file of the user.
struct SessionRead {
  std::uint16_t status = 200;
  std::string text;
};

SessionRead read_session_file(const std::filesystem::path& pipe_folder, const std::string& session_path) {
  namespace fs = std::filesystem;
  const SessionRead none{404, "no session file for this execution"};
  auto dir = pipes::pi_session_dir(pipe_folder.string());
  if (!dir) return none;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(*dir, ec);
  if (ec) return none;
  const fs::path file = fs::weakly_canonical(fs::path(session_path), ec);
  if (ec || file.extension() != ".jsonl") return none;
  auto [end, at] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (end != root.end() || at == file.end()) return none;

  auto failed = [](std::string why) { return SessionRead{404, "failed to read session file: " + why}; };
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed(std::error_code(errno, std::generic_category()).message());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(std::error_code(errno, std::generic_category()).message());
  if (!S_ISREG(st.st_mode)) return none;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSessionFileBytes) {
    return {413, fmt::format("session file too large ({} bytes, limit {})", st.st_size, kMaxSessionFileBytes)};
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(std::error_code(errno, std::generic_category()).message());
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxSessionFileBytes) {
      return {413, fmt::format("session file too large (over {} bytes)", kMaxSessionFileBytes)};
    }
  }
  if (!core::is_valid_utf8(text)) return failed("stream did not contain valid UTF-8");
  return {200, std::move(text)};
}

awaitable_response get_session(Request req) {
  auto exec_id = api::parse_query_i64(req.param("exec_id").value_or(""));
  if (!exec_id) co_return api::QueryStringRejection{exec_id.error()}.into_response();
  auto mgr = manager_of(req);
  if (!mgr) co_return no_manager();
  const std::string id = path_id(req);
  auto held = co_await mgr->lock();
  auto rows = co_await mgr->get_pipe_executions(id, kSessionSearchRows);
  if (!rows) co_return api::error_json_500(rows.error().to_string());
  auto row = std::find_if(rows->begin(), rows->end(), [&](const auto& e) { return e.id == *exec_id; });
  if (row == rows->end()) co_return api::error_json_with_status(404, "execution not found");
  if (!row->session_path || !pipes::is_valid_pipe_name(id))
    co_return api::error_json_with_status(404, "no session file for this execution");
  auto read = [folder = mgr->pipes_dir() / id, path = *row->session_path] { return read_session_file(folder, path); };
  auto got = co_await runtime::spawn_blocking(std::move(read));
  if (got.status != 200) co_return api::error_json_with_status(got.status, std::move(got.text));
  co_return data_reply(OrderedJson(std::move(got.text)));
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
  handlers.add("clear_pipe_history_handler", clear_history);
  handlers.add("get_pipe_session_handler", get_session);
}

}  // namespace vistrel::engine::pipes_api
