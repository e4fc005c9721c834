// Serves the engine's full route table with whatever handlers exist (none yet: every route
// answers 501 naming its handler key). For checking the server by hand and for the benchmark.
//
//   http_server_demo --port 3030
//   curl -i localhost:3030/health
//   curl -s localhost:3030/openapi.json | jq '.paths|length'
#include <csignal>
#include <cstdio>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/engine/apidocs/apidocs.hpp"
#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/server/server.hpp"
#include "vistrel/engine/server/testing.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace srv = vistrel::engine::server;
namespace rt = vistrel::runtime;

int main(int argc, char** argv) {
  CLI::App app{"Serve the engine's route table"};
  std::string address = "127.0.0.1";
  std::uint16_t port = 3030;
  std::size_t threads = 0;
  bool trivial_health = false;
  bool with_managers = false;
  bool api_auth = false;
  bool layers = false;
  std::string api_key;
  app.add_option("--address", address, "Address to listen on");
  app.add_option("--port", port, "Port (0: any free port)");
  app.add_option("--threads", threads, "Runtime worker threads (0: one per core)");
  app.add_flag("--trivial-health", trivial_health, "Answer GET /health with a small JSON body");
  app.add_flag("--with-managers", with_managers, "Mount the pipes and power routers over stand-in managers");
  app.add_flag("--layers", layers, "Serve through the request layers (logging, guards, CORS, key, ...)");
  app.add_flag("--api-auth", api_auth, "Require the API key (implies --layers)");
  app.add_option("--api-key", api_key, "The API key that --api-auth asks for");
  CLI11_PARSE(app, argc, argv);

  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = threads});
  if (!runtime) {
    std::fprintf(stderr, "Error: %s\n", runtime.error().to_string().c_str());
    return 1;
  }
  (*runtime)->handle_signals({SIGINT, SIGTERM});

  srv::HandlerRegistry handlers;
  if (trivial_health)
    handlers.add("vistrel_engine::routes::health::health_check",
                 [](srv::Request) -> boost::asio::awaitable<srv::Response> {
                   std::string out;
                   vistrel::core::JsonWriter w(out);
                   w.begin_object().member("status", "healthy").member("frame_status", "ok").end_object();
                   co_return srv::Response::json(200, std::move(out));
                 });
  srv::ApiServer server;
  server.data_dir = "/tmp";
  if (with_managers) {
    server.pipe_manager = srv::testing::stand_in<vistrel::pipes::PipeManager>();
    server.power_manager = srv::testing::stand_in<vistrel::engine::PowerControl>();
  }

  server.api_auth_enabled = api_auth;
  if (!api_key.empty()) server.api_key = api_key;
  vistrel::engine::apidocs::register_documentation(srv::ApiSchemaRegistry::global(), srv::OperationRegistry::global());
  srv::ApiRouterHooks hooks;
  hooks.placeholder_operations = false;
  if (layers || api_auth) hooks.middleware = vistrel::engine::middleware::middleware_hook();

  auto result = (*runtime)->block_on([&]() -> boost::asio::awaitable<int> {
    auto built = co_await srv::build_api_router(server, handlers, std::move(hooks));
    if (!built) {
      std::fprintf(stderr, "Error: %s\n", built.error().message.c_str());
      co_return 1;
    }
    auto http = srv::HttpServer::bind((*runtime)->executor(), srv::ServerConfig{.address = address, .port = port},
                                      std::move(built->router));
    if (!http) {
      std::fprintf(stderr, "Error: %s\n", http.error().message.c_str());
      co_return 1;
    }
    std::printf("Server listening on %s\n", (*http)->local_address().to_string().c_str());
    std::fflush(stdout);
    auto serving = rt::spawn("http-accept", (*http)->serve());
    co_await rt::wait_for_shutdown();
    (*http)->stop();
    (void)co_await serving.join();
    co_return 0;
  }());
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().to_string().c_str());
    return 1;
  }
  return *result;
}
