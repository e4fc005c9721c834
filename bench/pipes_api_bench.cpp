// GET /pipes over 500 pipes through the engine's router and request layers (API key on), on one
// kept-alive loopback connection, against the same work in process: the manager lock, discovery,
// list_pipes and the reply's JSON. Same run, same manager.
// Prints "GET /pipes ours/in-process: X.XX" (p50 ratio) with the load average.
// BENCH_NO_LAYERS=1 serves without the request layers, to tell their share from the server's.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <curl/curl.h>
#include <fmt/format.h>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/middleware/pipe_token_registry.hpp"
#include "vistrel/engine/pipes_api/pipes_api.hpp"
#include "vistrel/engine/server/server.hpp"
#include "vistrel/pipes/manager.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"

#include "bench_timing.hpp"

namespace {

using namespace vistrel;
namespace fs = std::filesystem;

constexpr int kPipes = 500;
constexpr const char* kKey = "bench-key";

std::size_t collect(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

boost::asio::awaitable<std::string> in_process(std::shared_ptr<pipes::PipeManager> mgr) {
  auto held = co_await mgr->lock();
  co_await mgr->discover_new_pipes();
  auto statuses = co_await mgr->list_pipes();
  std::string out;
  core::JsonWriter w(out);
  w.begin_object().key("data").begin_array();
  for (const auto& s : statuses) pipes::write_pipe_status(w, s, pipes::PipeStatusOrder::sorted);
  w.end_array().member("total", static_cast<std::uint64_t>(statuses.size())).end_object();
  co_return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int rounds = bench::int_option(argc, argv, "--rounds", 60);
  const fs::path root = fs::temp_directory_path() / fmt::format("pipes-api-bench-{}", ::getpid());
  const fs::path pipes_dir = root / "pipes";
  for (int i = 0; i < kPipes; ++i) {
    const fs::path dir = pipes_dir / fmt::format("pipe-{:03}", i);
    fs::create_directories(dir);
    std::ofstream(dir / "pipe.md") << fmt::format(
        "---\nschedule: every {}h\nenabled: {}\ntitle: Pipe {}\n---\n\nSummarise hour {} of the record.\n", 1 + i % 12,
        i % 2 ? "true" : "false", i, i);
  }
  auto rt = std::move(*runtime::Runtime::create({.worker_threads = 2}));
  auto mgr = pipes::pipe_manager_new(pipes_dir, {}, nullptr, 0);
  (void)rt->block_on(mgr->load_pipes());

  engine::server::ApiServer s;
  s.data_dir = root.string();
  s.video_quality = "balanced";
  s.api_auth_enabled = true;
  s.api_key = std::string(kKey);
  s.pipe_permission_registry = std::make_shared<engine::PipeTokenRegistry>();
  s.pipe_manager = mgr;
  engine::server::HandlerRegistry handlers;
  engine::pipes_api::add_pipes_handlers(handlers);
  engine::server::ApiRouterHooks hooks;
  if (!std::getenv("BENCH_NO_LAYERS")) hooks.middleware = engine::middleware::middleware_hook();
  auto built = std::move(**rt->block_on(engine::server::build_api_router(s, handlers, std::move(hooks))));
  auto http = std::move(*engine::server::HttpServer::bind(rt->handle().executor(), {.address = "127.0.0.1", .port = 0},
                                                          std::move(built.router)));
  const auto port = http->local_address().port;
  auto serving = runtime::spawn(rt->handle(), "serve", http->serve());

  CURL* c = curl_easy_init();
  curl_slist* h = curl_slist_append(nullptr, fmt::format("Authorization: Bearer {}", kKey).c_str());
  const std::string url = fmt::format("http://127.0.0.1:{}/pipes", port);
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);

  std::vector<double> ours, raw;
  std::size_t ours_bytes = 0, raw_bytes = 0;
  for (int i = 0; i < rounds + 5; ++i) {
    body.clear();
    const double a = bench::seconds([&] { curl_easy_perform(c); });
    std::string text;
    const double b = bench::seconds([&] { text = *rt->block_on(in_process(mgr)); });
    if (i < 5) continue;  // warm-up
    ours.push_back(a);
    raw.push_back(b);
    ours_bytes = body.size();
    raw_bytes = text.size();
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  http->stop();
  (void)rt->block_on(serving.join());

  const double p50_ours = bench::percentile(ours, 0.5), p50_raw = bench::percentile(raw, 0.5);
  fmt::print("{} pipes, {} rounds, status {}, body {} bytes (in process {} bytes)\n", kPipes, rounds, status,
             ours_bytes, raw_bytes);
  fmt::print("p50 ours {:.2f} ms, in process {:.2f} ms\n", p50_ours * 1e3, p50_raw * 1e3);
  fmt::print("GET /pipes ours/in-process: {:.2f}\n", p50_ours / p50_raw);
  fmt::print("load: {}\n", bench::load_average());
  std::error_code ec;
  fs::remove_all(root, ec);
  return status == 200 && ours_bytes == raw_bytes ? 0 : 1;
}
