// Timezone-layer throughput on a 1 MB search-shaped JSON reply, against nlohmann's parse plus
// dump of the same bytes.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/timezone/timezone.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace mw = vistrel::engine::middleware;
namespace srv = vistrel::engine::server;

static std::string search_shaped(std::size_t target) {
  std::string out = R"({"data":[)";
  for (int i = 0; out.size() < target; ++i) {
    if (i) out += ',';
    out += fmt::format(
        R"({{"type":"OCR","content":{{"frame_id":{0},"text":"Quarterly report draft {0} with some words of screen text","timestamp":"2024-05-01T12:{1:02}:{2:02}.123456+00:00","file_path":"/data/monitor_1/{0}.mp4","offset_index":{0},"app_name":"Editor","window_name":"report-{0}.md","tags":[],"frame":null,"browser_url":null,"focused":true,"device_name":"monitor_1"}}}})",
        i, (i / 60) % 60, i % 60);
  }
  out += R"(],"pagination":{"limit":1000,"offset":0,"total":99999}})";
  return out;
}

int main() {
  auto rt = vistrel::runtime::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  if (!rt) return 1;
  const std::string body = search_shaped(1 << 20);
  const int rounds = 20;
  auto localize = [](nlohmann::ordered_json& d) { vistrel::engine::timezone::localize_timestamps_in_value(d); };
  auto localize_text = [](std::string_view s) { return vistrel::engine::timezone::localize_timestamp_text(s); };
  srv::Handler reply = [&body](srv::Request) -> boost::asio::awaitable<srv::Response> {
    co_return srv::Response::json(200, body);
  };
  std::size_t sink = 0;
  // Seconds for `rounds` replies through `layered`.
  auto time_layer = [&](const srv::Handler& layered) -> double {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      auto r = (*rt)->block_on(layered(srv::Request::make(srv::Method::get, "/search")));
      if (!r) std::exit(1);
      sink += r->bytes().size();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  // The engine's form (straight from the text), then the form over a parsed document.
  const double layer_s = time_layer(mw::timezone_text_layer(localize_text)(reply));
  const double doc_s = time_layer(mw::timezone_layer(localize)(reply));
  auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) sink += nlohmann::json::parse(body).dump().size();
  auto t2 = std::chrono::steady_clock::now();
  const double mb = static_cast<double>(body.size()) * rounds / 1e6;
  const double plain_s = std::chrono::duration<double>(t2 - t1).count();
  std::printf("timezone layer: %.1f MB/s; over a document: %.1f MB/s; nlohmann parse+dump: %.1f MB/s (%zu bytes out)\n",
              mb / layer_s, mb / doc_s, mb / plain_s, sink);
  std::printf("timezone layer / parse+dump: %.2f\n", plain_s / layer_s);
  return 0;
}
