#pragma once
// The engine's server on 127.0.0.1:0 through the middleware stack, over a real SQLite database
// and a HotFrameCache, all on a virtual clock whose wall time is 2024-05-01T10:00:00Z; and a
// Beast WebSocket client that waits in real time, so a missing message fails instead of hanging.
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <dirent.h>
#include <gtest/gtest.h>

#include "vistrel/audio/metrics.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/routes/api_handlers.hpp"
#include "vistrel/engine/routes/streaming.hpp"
#include "vistrel/engine/routes/websocket.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/server/server.hpp"
#include "vistrel/engine/vision/hot_frame_cache.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/screen/metrics.hpp"
#include "vistrel/testing/log_capture.hpp"

#include "../routes_fixture.hpp"

namespace vistrel::engine::routes::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline UtcTime at(std::string_view rfc3339) { return db::parse_rfc3339(rfc3339)->instant; }

inline std::size_t open_fds() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

class WsClient {
 public:
  WsClient(std::uint16_t port, const std::string& target) : ws_(io_) {
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::ping) ++pings_;
    });
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.handshake("127.0.0.1", target);
  }
  // The next text message within `wait` (real time); none when nothing came or the stream ended.
  std::optional<std::string> next(std::chrono::milliseconds wait = 5s) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (queue_.empty() && !ended_) {
      start_read();
      auto left = until - std::chrono::steady_clock::now();
      if (left <= 0s) break;
      io_.restart();
      io_.run_for(std::min<std::chrono::steady_clock::duration>(left, 20ms));
    }
    if (queue_.empty()) return std::nullopt;
    std::string m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }
  // Lets the client process what arrives (pings, the end) for `d` without taking messages.
  void pump(std::chrono::milliseconds d) {
    start_read();
    io_.restart();
    io_.run_for(d);
  }
  void send(const std::string& text) {
    bool done = false;
    ws_.async_write(asio::buffer(text), [&](beast::error_code, std::size_t) { done = true; });
    io_.restart();
    while (!done) io_.run_one_for(1s);
  }
  void close() {
    beast::error_code ec;
    ws_.close(ws::close_code::normal, ec);
  }
  // Ends the connection without a close frame.
  void drop() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }
  bool wait_end(std::chrono::milliseconds wait = 5s) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (!ended_ && std::chrono::steady_clock::now() < until) pump(20ms);
    return ended_;
  }
  bool ended() const { return ended_; }
  const beast::error_code& error() const { return error_; }
  std::uint16_t close_code() const { return static_cast<std::uint16_t>(ws_.reason().code); }
  std::size_t pings() const { return pings_; }
  std::size_t queued() const { return queue_.size(); }

 private:
  void start_read() {
    if (reading_ || ended_) return;
    reading_ = true;
    buf_.clear();
    ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
      reading_ = false;
      if (ec) {
        ended_ = true;
        error_ = ec;
        return;
      }
      if (ws_.got_text()) queue_.push_back(beast::buffers_to_string(buf_.data()));
      start_read();
    });
  }

  asio::io_context io_;
  ws::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> queue_;
  bool reading_ = false;
  bool ended_ = false;
  beast::error_code error_;
  std::size_t pings_ = 0;
};

struct StreamsOptions {
  bool warm = true;  // mark the hot cache warm (empty) before serving
};

class StreamsHarness {
 public:
  explicit StreamsHarness(StreamsOptions o = {}) {
    clock_->set_system_time(std::chrono::time_point_cast<runtime::SystemTime::duration>(at("2024-05-01T10:00:00Z")));
    db_ = std::make_unique<DbFixture>(clock_);
    cache_ = std::make_shared<HotFrameCache>(clock_);
    if (o.warm) {
      db_->rt().run(
          cache_->warm_from([](UtcTime, UtcTime) -> asio::awaitable<std::expected<db::TimeSeriesChunk, std::string>> {
            co_return db::TimeSeriesChunk{};
          }));
    }
    server::ApiServer s;
    s.data_dir = dir_.path().string();
    s.video_quality = "balanced";
    s.db = db_->db();
    s.database_path = s.db->path();
    s.hot_frame_cache = cache_;
    s.audio_metrics = audio_metrics_;
    s.vision_metrics = vision_metrics_;
    server::HandlerRegistry handlers;
    add_api_handlers(handlers);
    server::ApiRouterHooks hooks;
    hooks.middleware = middleware::middleware_hook();
    hooks.clock = clock_;
    auto built = db_->rt().run(server::build_api_router(s, handlers, std::move(hooks)));
    if (!built) throw std::runtime_error(built.error().message);
    state_ = built->state;
    auto bound = server::HttpServer::bind(db_->rt().rt().executor(), {.address = "127.0.0.1", .port = 0},
                                          std::move(built->router));
    if (!bound) throw std::runtime_error(bound.error().message);
    server_ = std::move(*bound);
    serving_ = db_->rt().rt().spawn("streams-test-accept", server_->serve());
  }
  ~StreamsHarness() {
    stop_server();
    eventually([&] { return ws_count() == 0; });
    server_.reset();
    state_.reset();
    cache_.reset();
    db_.reset();
  }

  void stop_server() {
    server_->stop();
    if (serving_) (void)db_->rt().run(serving_.join());
  }
  std::uint16_t port() const { return server_->local_address().port; }
  std::unique_ptr<WsClient> open(const std::string& target) { return std::make_unique<WsClient>(port(), target); }
  // An /ws/events client whose bus subscription is in place.
  std::unique_ptr<WsClient> open_events(const std::string& target = "/ws/events") {
    const std::size_t before = events::EventManager::instance().receiver_count();
    auto c = open(target);
    eventually([&] { return events::EventManager::instance().receiver_count() > before; });
    return c;
  }
  std::size_t ws_count() const { return state_->ws_connection_count->load(); }
  runtime::VirtualClock& clock() { return *clock_; }
  HotFrameCache& cache() { return *cache_; }
  DbFixture& dbf() { return *db_; }
  server::AppState& state() { return *state_; }
  audio::AudioMetrics& audio_metrics() { return *audio_metrics_; }
  screen::VisionPipelineMetrics& vision_metrics() { return *vision_metrics_; }
  void sql(std::string_view s) { db_->sql(s); }
  // Moves virtual time on once the server's tasks have had a moment to reach their waits.
  void advance(runtime::Duration d) {
    std::this_thread::sleep_for(30ms);
    clock_->advance(d);
  }

  // A raw HTTP exchange (for refusals); the reply up to the end of its body.
  std::string raw(const std::string& request) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port()});
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    asio::write(s, asio::buffer(request));
    std::string reply;
    std::array<char, 4096> buf{};
    beast::error_code ec;
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      reply.append(buf.data(), n);
      if (ec) break;
      auto head = reply.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      auto cl = reply.find("content-length: ");
      if (cl == std::string::npos) cl = reply.find("Content-Length: ");
      if (cl == std::string::npos) break;
      if (reply.size() >= head + 4 + std::stoul(reply.substr(cl + 16))) break;
    }
    return reply;
  }
  std::string upgrade_request(const std::string& target) {
    return "GET " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  }

  // Frames one second apart from `from`, app `app`, ids from `first_id`.
  void seed_frames(int n, std::string_view from = "2024-05-01 09:00:00", int first_id = 1,
                   std::string_view app = "Chrome") {
    sql(
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0}) "
                    "INSERT INTO frames (id, timestamp, app_name, window_name, device_name, full_text, snapshot_path) "
                    "SELECT {1} + i, strftime('%Y-%m-%dT%H:%M:%S+00:00', '{2}', '+' || i || ' seconds'), '{3}', 'w', "
                    "'monitor_1', 'text ' || i, '/snap/' || i || '.jpg' FROM n;",
                    n, first_id, from, app));
  }

  // A frame captured into the hot cache.
  void capture(std::int64_t id, std::string_view when, std::string app = "Firefox") {
    capture::PairedCaptureResult r;
    r.frame_id = id;
    r.captured_at = at(when);
    r.app_name = std::move(app);
    r.window_name = "page";
    r.text = "live " + std::to_string(id);
    r.browser_url = "https://example.com";
    cache_->store_frame("monitor_1", r, CaptureTrigger{});
  }

 private:
  vistrel::testing::TempDir dir_{"vistrel-streams", vistrel::testing::TempDir::Env::untouched};
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<DbFixture> db_;
  std::shared_ptr<HotFrameCache> cache_;
  std::shared_ptr<audio::AudioMetrics> audio_metrics_ = audio::AudioMetrics::create();
  std::shared_ptr<screen::VisionPipelineMetrics> vision_metrics_ = screen::VisionPipelineMetrics::create();
  std::shared_ptr<server::AppState> state_;
  std::unique_ptr<server::HttpServer> server_;
  runtime::JoinHandle<void> serving_;
};

}  // namespace vistrel::engine::routes::test
