// MCP tool calls through the client against the same exchanges done by hand, in one process:
//   HTTP: 200 calls (initialize, the notification, tools/call) to a loopback fake against the
//         same three POSTs sent with libcurl directly;
//   stdio: calls to a trivial stdio server against spawning it and writing the lines by hand.
// Prints "mcp http ours/raw: X.XX" and "mcp stdio ours/raw: X.XX" (time ratios).
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "vistrel/connect/mcp/client.hpp"
#include "vistrel/connect/testing/fake_upstream.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/runtime.hpp"

#include "bench_timing.hpp"

namespace {

using namespace vistrel;
using json = nlohmann::json;

constexpr int kHttpCalls = 200;
constexpr int kStdioCalls = 20;

// A stdio server that answers every request with an empty result.
constexpr const char* kTrivialServer =
    "import sys,json\n"
    "for l in sys.stdin:\n"
    "  m=json.loads(l)\n"
    "  if 'id' in m: print(json.dumps({'jsonrpc':'2.0','id':m['id'],'result':{}}),flush=True)\n";

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void raw_http(const std::string& url) {
  CURL* c = curl_easy_init();
  curl_slist* h = nullptr;
  h = curl_slist_append(h, "Content-Type: application/json");
  h = curl_slist_append(h, "Accept: application/json, text/event-stream");
  const std::string bodies[] = {
      R"({"id":"1","jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"vistrel","version":"0.4.15"},"protocolVersion":"2024-11-05"}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})",
      R"({"id":"2","jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"echo"}})"};
  for (int i = 0; i < kHttpCalls; ++i)
    for (const auto& b : bodies) {
      curl_easy_reset(c);
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, b.c_str());
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
      curl_easy_perform(c);
    }
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
}

void raw_stdio(const std::string& script) {
  for (int i = 0; i < kStdioCalls; ++i) {
    core::Command cmd("python3");
    cmd.arg(script).stdin_to(core::Stdio::pipe()).stdout_to(core::Stdio::pipe()).stderr_to(core::Stdio::null());
    auto child = core::spawn(cmd);
    if (!child) std::abort();
    const std::string lines =
        "{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{}}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\",\"params\":{}}\n"
        "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{}}}\n";
    (void)!::write(child->stdin_fd(), lines.data(), lines.size());
    int answers = 0;
    char buf[4096];
    while (answers < 2) {
      ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t k = 0; k < n; ++k) answers += buf[k] == '\n';
    }
    ::killpg(child->pid(), SIGKILL);
    (void)child->wait();
  }
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  connect::testing::FakeUpstream fake;
  fake.handle("POST", "/mcp", [](const connect::testing::FakeRequest& r) {
    auto m = json::parse(r.body);
    if (!m.contains("id")) return connect::testing::FakeReply{.status = 202};
    return connect::testing::FakeReply{
        .body = json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", json::object()}}.dump()};
  });
  const std::string url = fake.url("/mcp");
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("mcp-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string script = (dir / "trivial.py").string();
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    std::fputs(kTrivialServer, f);
    std::fclose(f);
  }
  auto rt = std::move(*runtime::Runtime::create({.worker_threads = 2}));
  connect::McpRegistry::Options o;
  o.data_dir = dir;
  auto registry = std::make_shared<connect::McpRegistry>(std::move(o));
  connect::McpServerConfig http;
  http.id = "h";
  http.name = "h";
  http.url = url;
  connect::McpServerConfig stdio;
  stdio.id = "s";
  stdio.name = "s";
  stdio.transport = connect::McpTransport::stdio;
  stdio.command = "python3";
  stdio.args = std::vector<std::string>{script};
  (void)rt->block_on(connect::upsert_mcp_server(registry, http, std::nullopt));
  (void)rt->block_on(connect::upsert_mcp_server(registry, stdio, std::nullopt));

  auto calls = [&](std::string id, int n) {
    return [&, id, n] {
      auto loop = [&]() -> boost::asio::awaitable<int> {
        int ok = 0;
        for (int i = 0; i < n; ++i)
          ok += (co_await connect::call_mcp_server_tool(registry, id, "echo", json::object())).has_value();
        co_return ok;
      };
      auto r = rt->block_on(loop());
      if (!r || *r != n) std::abort();
    };
  };
  std::vector<double> ours_http, raw_http_t, ours_stdio, raw_stdio_t;
  for (int round = 0; round < 3; ++round) {
    ours_http.push_back(bench::seconds(calls("h", kHttpCalls)));
    raw_http_t.push_back(bench::seconds([&] { raw_http(url); }));
    ours_stdio.push_back(bench::seconds(calls("s", kStdioCalls)));
    raw_stdio_t.push_back(bench::seconds([&] { raw_stdio(script); }));
  }
  fmt::print("mcp http: {} calls, ours {:.3f} s, raw {:.3f} s\n", kHttpCalls, bench::median(ours_http),
             bench::median(raw_http_t));
  fmt::print("mcp http ours/raw: {:.2f}\n", bench::median(ours_http) / bench::median(raw_http_t));
  fmt::print("mcp stdio: {} calls, ours {:.3f} s, raw {:.3f} s\n", kStdioCalls, bench::median(ours_stdio),
             bench::median(raw_stdio_t));
  fmt::print("mcp stdio ours/raw: {:.2f}\n", bench::median(ours_stdio) / bench::median(raw_stdio_t));
  registry.reset();
  rt.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
