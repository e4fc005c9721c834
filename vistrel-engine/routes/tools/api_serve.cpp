// api-serve: the local API over a data folder, without capture. Every route whose handler is
// built answers; the others keep their 501 placeholder.
//
//   api-serve --data-dir /tmp/vl --seed-frames 2000 &
//   VISTREL_SYNC_API_URL=http://127.0.0.1:4999/api/sync api-serve --data-dir /tmp/vl   (the archive
//        against `fake-cloud --port 4999`)
//   api-serve --data-dir /tmp/vl --pipe-token 'App(Slack)'   (serves through the engine's request
//        layers and prints a pipe token restricted by those allow rules)
//   VISTREL_API_BASE_URL=http://127.0.0.1:4010 api-serve --data-dir /tmp/vl --cloud-token t   (the
//        chat-completions relay against `fake-chat-upstream --port 4010`; without a token it answers 503)
//   api-serve --data-dir /tmp/vl --pipes   (the /pipes routes over <data>/pipes, executions in db.sqlite)
//   curl -s -X POST localhost:3030/raw_sql -H 'content-type: application/json'
//        -d '{"query":"SELECT count(*) AS n FROM frames LIMIT 1"}'   (one line)
#include <cstdlib>
#include <filesystem>

#include <CLI/CLI.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "vistrel/agents/executor.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/apidocs/apidocs.hpp"
#include "vistrel/engine/archive/state.hpp"
#include "vistrel/engine/mcp_servers_api/mcp_servers_api.hpp"
#include "vistrel/engine/meetings/meetings.hpp"
#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/middleware/pipe_token_registry.hpp"
#include "vistrel/engine/pipe_store/sqlite_store.hpp"
#include "vistrel/engine/pipes_api/pipes_api.hpp"
#include "vistrel/engine/retention/state.hpp"
#include "vistrel/engine/routes/api_handlers.hpp"
#include "vistrel/engine/routes/websocket.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/server/server.hpp"
#include "vistrel/engine/sync_api/routes.hpp"
#include "vistrel/engine/vision/hot_frame_cache.hpp"
#include "vistrel/pipes/manager.hpp"
#include "vistrel/pipes/permissions.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/secrets/keychain.hpp"
#include "vistrel/secrets/secret_store.hpp"

namespace {

using namespace vistrel;
namespace asio = boost::asio;

const char* const kApps[] = {"Chrome", "Slack", "Terminal", "Notes", "Mail"};
const char* const kWords[] = {"alpha", "report", "meeting", "budget", "design", "review", "deploy", "notes"};

// Frames one second apart from 2024-05-01, each with an OCR row and an OCR word element, in
// one transaction; only an empty database is seeded.
asio::awaitable<db::DbResult<std::int64_t>> seed_frames(const db::DatabaseManager& database, std::int64_t n) {
  VISTREL_CO_TRY(auto tx, co_await db::ImmediateTx::begin(database));
  auto job = [n](db::Connection& c) -> db::DbResult<std::int64_t> {
    VISTREL_TRY(auto have, db::query_one<std::int64_t>(c, "SELECT count(*) FROM frames"));
    if (have > 0) return 0;
    auto base = db::parse_rfc3339("2024-05-01T09:00:00Z")->instant;
    for (std::int64_t i = 0; i < n; ++i) {
      const char* app = kApps[i % 5];
      std::string text = fmt::format("{} {} frame {}", kWords[i % 8], kWords[(i / 8) % 8], i);
      auto ts = db::format_db_timestamp(base + std::chrono::seconds(i));
      VISTREL_TRY_VOID(c.execute(
          "INSERT INTO frames (timestamp, app_name, window_name, device_name, full_text) VALUES (?1, ?2, ?3, ?4, ?5)",
          ts, std::string(app), fmt::format("{} window", app), std::string("monitor_1"), text));
      std::int64_t id = c.last_insert_rowid();
      VISTREL_TRY_VOID(
          c.execute("INSERT INTO ocr_text (frame_id, text, text_json, app_name, ocr_engine, window_name) VALUES (?1, "
                    "?2, '[]', ?3, "
                    "'Tesseract', ?4)",
                    id, text, std::string(app), fmt::format("{} window", app)));
      VISTREL_TRY_VOID(
          c.execute("INSERT INTO elements (frame_id, source, role, text, sort_order) VALUES (?1, 'ocr', 'line', ?2, 0)",
                    id, text));
    }
    return n;
  };
  auto r = co_await tx.run(std::move(job));
  if (!r) co_return r;
  VISTREL_CO_TRY_VOID(co_await std::move(tx).commit());
  co_return r;
}

// "vl_pipe_" and 128 bits from the CSPRNG in hex.
std::optional<std::string> new_pipe_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  std::string token = "vl_pipe_";
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

asio::awaitable<int> serve(std::string data_dir, std::uint16_t port, std::int64_t seed,
                           std::vector<std::string> pipe_rules, std::optional<std::string> cloud_token,
                           bool with_pipes) {
  std::filesystem::create_directories(data_dir);
  auto opened = co_await db::DatabaseManager::open((std::filesystem::path(data_dir) / "db.sqlite").string());
  if (!opened) {
    fmt::print(stderr, "Error: {}\n", opened.error().to_string());
    co_return 1;
  }
  std::shared_ptr<db::DatabaseManager> database = std::move(*opened);
  if (seed > 0) {
    auto seeded = co_await seed_frames(*database, seed);
    if (!seeded) {
      fmt::print(stderr, "Error: {}\n", seeded.error().to_string());
      co_return 1;
    }
    if (*seeded > 0) fmt::print("seeded {} frames\n", *seeded);
  }
  engine::server::ApiServer s;
  // The data folder's secret store, opened as `record` opens it (the archive keeps its key there).
  auto store_key = secrets::secret_store_key(data_dir, false);
  if (!store_key) {
    fmt::print(stderr, "Error: {}\n", store_key.error().to_string());
    co_return 1;
  }
  auto store = co_await secrets::SecretStore::open(database->write_pool(), *store_key);
  if (!store) {
    fmt::print(stderr, "Error: {}\n", store.error().to_string());
    co_return 1;
  }
  s.secret_store = *store;
  s.data_dir = data_dir;
  s.video_quality = "balanced";
  s.db = database;
  s.database_path = database->path();
  // The signed-in user's token as the chat-completions relay sends it upstream.
  if (cloud_token) s.cloud_token->store(std::move(cloud_token));
  // The frame stream reads today's frames from a warmed cache, as under `record`.
  s.hot_frame_cache = std::make_shared<engine::HotFrameCache>();
  co_await s.hot_frame_cache->warm_from_db(database);
  if (with_pipes) {
    // The manager `record` builds: <data>/pipes, "pi" as the agent, runs recorded in the database.
    const auto pipes_dir = std::filesystem::path(data_dir) / "pipes";
    std::error_code ec;
    std::filesystem::create_directories(pipes_dir, ec);
    if (ec) {
      fmt::print(stderr, "Error: cannot create {}: {}\n", pipes_dir.string(), ec.message());
      co_return 1;
    }
    pipes::AgentExecutors executors;
    agents::PiExecutorOptions pi;
    pi.api_port = port;
    executors.emplace("pi", std::make_shared<agents::PiExecutor>(std::nullopt, std::move(pi)));
    s.pipe_manager =
        pipes::pipe_manager_new(pipes_dir, std::move(executors),
                                std::make_shared<engine::pipe_store::SqlitePipeExecutionStore>(database), port);
    co_await s.pipe_manager->load_pipes();
  }
  engine::server::HandlerRegistry handlers;
  engine::routes::add_api_handlers(handlers);
  engine::pipes_api::add_pipes_handlers(handlers);
  engine::routes::websocket::set_meeting_status_source(engine::meetings::meeting_status_source);
  engine::sync_api::add_sync_handlers(handlers);
  engine::mcp_servers_api::add_mcp_handlers(handlers);
  engine::apidocs::register_documentation(engine::server::ApiSchemaRegistry::global(),
                                          engine::server::OperationRegistry::global());
  engine::server::ApiRouterHooks hooks;
  hooks.placeholder_operations = false;
  hooks.prepare_state = [](engine::server::AppState& state, const engine::server::ApiServer& server) {
    engine::sync_api::prepare_sync_state(state, server);
  };
  auto mcp_live = std::make_shared<std::shared_ptr<engine::McpLiveServers>>();
  hooks.mcp_live_servers = [mcp_live](const engine::server::McpServersApiState& state) {
    *mcp_live = engine::mcp_servers_api::make_live_servers(state);
    return *mcp_live;
  };
  std::optional<std::string> pipe_token;
  if (!pipe_rules.empty()) {
    // A pipe's requests are restricted by the request layers, so they serve here too.
    pipe_token = new_pipe_token();
    if (!pipe_token) {
      fmt::print(stderr, "Error: no random bytes for the pipe token\n");
      co_return 1;
    }
    s.pipe_permission_registry = std::make_shared<engine::PipeTokenRegistry>();
    auto perms = pipes::build_pipe_permissions(
        "api-serve", pipes::PipePermissionsConfig::rules({std::move(pipe_rules), {}, {}, {}}), false);
    co_await s.pipe_permission_registry->register_token(*pipe_token, std::move(perms));
    hooks.middleware = engine::middleware::middleware_hook();
  }
  auto built = co_await engine::server::build_api_router(s, handlers, std::move(hooks));
  if (!built) {
    fmt::print(stderr, "Error: {}\n", built.error().message);
    co_return 1;
  }
  auto executor = co_await asio::this_coro::executor;
  auto server =
      engine::server::HttpServer::bind(executor, {.address = "127.0.0.1", .port = port}, std::move(built->router));
  if (!server) {
    fmt::print(stderr, "Error: {}\n", server.error().message);
    co_return 1;
  }
  // The signals are taken before the ready line, so a caller may stop the server as soon as it reads it.
  asio::signal_set signals(executor, SIGINT, SIGTERM);
  auto* srv = server->get();
  signals.async_wait([srv](const boost::system::error_code&, int) { srv->stop(); });
  if (pipe_token) fmt::print("pipe token: {}\n", *pipe_token);
  fmt::print("listening on {}\n", (*server)->local_address().to_string());
  std::fflush(stdout);
  co_await (*server)->serve();
  server->reset();
  if (*mcp_live) (void)(*mcp_live)->stop_stdio_servers();
  // The maintenance tasks write through their own transactions: they end before the database.
  if (auto slot = built->state->archive_state) co_await engine::archive::halt_archive_task(slot);
  if (auto slot = built->state->retention_state) co_await engine::retention::halt_retention_task(slot);
  co_await engine::sync_api::halt_sync(built->state->sync_state);
  built->state.reset();
  s.pipe_manager.reset();
  (void)co_await database->close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The local API over a data folder, without capture"};
  std::string data_dir;
  std::uint16_t port = 3030;
  std::int64_t seed = 0;
  app.add_option("--data-dir", data_dir, "data folder (db.sqlite inside)")->required();
  app.add_option("--port", port, "port on 127.0.0.1 (0: any free port)");
  app.add_option("--seed-frames", seed, "seed an empty database with this many frames")->check(CLI::NonNegativeNumber);
  std::vector<std::string> pipe_rules;
  app.add_option("--pipe-token", pipe_rules,
                 "register a pipe token with this allow rule (repeatable), e.g. 'App(Slack)', and print it")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  std::optional<std::string> cloud_token;
  app.add_option("--cloud-token", cloud_token, "the signed-in user's cloud token (the chat-completions relay's)");
  bool with_pipes = false;
  app.add_flag("--pipes", with_pipes, "serve the /pipes routes over <data-dir>/pipes");
  CLI11_PARSE(app, argc, argv);
  // Screens come from the scripted backend: nothing here captures.
  ::setenv("VISTREL_SCREEN_BACKEND", "scripted", 0);
  auto rt = vistrel::runtime::Runtime::create({});
  if (!rt) {
    fmt::print(stderr, "Error: {}\n", rt.error().to_string());
    return 1;
  }
  auto code = (*rt)->block_on(serve(data_dir, port, seed, std::move(pipe_rules), std::move(cloud_token), with_pipes));
  return code ? *code : 1;
}
