// The WebSocket streams under load, each against a raw baseline run in the same process:
//   1. 100 /ws/events clients while the bus carries 1,000 events/s, against a bare Beast server
//      writing the same texts to the same kind of clients: delivered fraction, p99 latency and
//      the throughput ratio;
//   2. one 10,000-frame database request on /stream/frames, time to its last batch, against
//      timeline_range_query alone on the same database;
//   3. 100 /ws/metrics clients: the process's CPU share, beside a bare Beast server sending the
//      same text to the same kind of clients on the same period.
//
//   build/bench/ws_streams_bench [--seconds 10] [--runs 3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/routes/api_handlers.hpp"
#include "vistrel/engine/routes/websocket.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/server/server.hpp"
#include "vistrel/engine/vision/hot_frame_cache.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace {

using namespace vistrel;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 100;
constexpr int kEventsPerSecond = 1000;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// CPU seconds of this process's threads, leaving out the benchmark's own client threads. The
// scheduler's run time in nanoseconds (schedstat), not the 10 ms ticks of stat: over a window of
// a few seconds a tick per thread is a sizeable share of one per cent.
double server_cpu_seconds(const std::set<pid_t>& clients) {
  double total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    pid_t tid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (clients.count(tid)) continue;
    std::ifstream in(entry.path() / "schedstat");
    double run_ns = 0;
    if (in >> run_ns) total += run_ns / 1e9;
  }
  return total;
}

// Clients on their own threads: they count the messages that carry a stamp and their latency.
struct Clients {
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> sockets;
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> received{0};
  std::mutex mu;
  std::vector<double> latencies_ms;
  std::set<pid_t> tids;
  asio::io_context io;

  void open(std::uint16_t port, const std::string& target) {
    for (int i = 0; i < kClients; ++i) {
      auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
      ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
      ws->handshake("127.0.0.1", target);
      sockets.push_back(std::move(ws));
    }
  }
  void start() {
    for (auto& s : sockets)
      threads.emplace_back([this, ws = s.get()] {
        {
          std::lock_guard lk(mu);
          tids.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
        }
        std::vector<double> mine;
        beast::flat_buffer buf;
        for (;;) {
          beast::error_code ec;
          buf.clear();
          ws->read(buf, ec);
          if (ec) break;
          std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
          auto at = text.find("\"t\":");
          if (at == std::string_view::npos) continue;
          std::int64_t sent = std::atoll(text.data() + at + 4);
          mine.push_back(static_cast<double>(now_ns() - sent) / 1e6);
          received.fetch_add(1, std::memory_order_relaxed);
        }
        std::lock_guard lk(mu);
        latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
      });
  }
  void stop() {
    for (auto& s : sockets) {
      beast::error_code ec;
      s->next_layer().shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : threads) t.join();
    threads.clear();
    sockets.clear();
  }
  double p99() {
    if (latencies_ms.empty()) return 0;
    std::sort(latencies_ms.begin(), latencies_ms.end());
    return latencies_ms[latencies_ms.size() * 99 / 100];
  }
};

std::string event_text(std::uint64_t i) {
  return fmt::format(R"({{"name":"bench_event","data":{{"i":{},"payload":"{}","t":{}}}}})", i, std::string(64, 'x'),
                     now_ns());
}

// Sends 1,000 events/s for `seconds`, each through `publish`; returns how many were sent.
template <class F>
std::uint64_t pace(int seconds, F publish) {
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  const std::uint64_t total = static_cast<std::uint64_t>(seconds) * kEventsPerSecond;
  while (sent < total) {
    auto due = start + std::chrono::microseconds(sent * 1'000'000 / kEventsPerSecond);
    std::this_thread::sleep_until(due);
    publish(sent);
    ++sent;
  }
  return sent;
}

// A bare Beast server: accepts the clients, then writes each text to every one of them.
class BareServer {
 public:
  BareServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void accept_all() {
    std::thread t([this] {
      for (int i = 0; i < kClients; ++i) {
        auto s = std::make_shared<Session>(asio::make_strand(io_));
        acceptor_.accept(s->ws.next_layer());
        s->ws.accept();
        sessions_.push_back(s);
      }
    });
    accept_thread_ = std::move(t);
  }
  void run() {
    accept_thread_.join();
    guard_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void broadcast(const std::string& text) {
    auto shared = std::make_shared<const std::string>(text);
    for (auto& s : sessions_) asio::post(s->strand, [s, shared] { s->push(shared); });
  }
  ~BareServer() {
    for (auto& s : sessions_)
      asio::post(s->strand, [s] {
        beast::error_code ec;
        s->ws.next_layer().close(ec);
      });
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(asio::strand<asio::io_context::executor_type> st) : strand(st), ws(tcp::socket(st)) {}
    asio::strand<asio::io_context::executor_type> strand;
    websocket::stream<tcp::socket> ws;
    std::deque<std::shared_ptr<const std::string>> queue;
    bool writing = false;
    void push(std::shared_ptr<const std::string> t) {
      queue.push_back(std::move(t));
      if (!writing) write_next();
    }
    void write_next() {
      if (queue.empty()) {
        writing = false;
        return;
      }
      writing = true;
      ws.text(true);
      auto self = shared_from_this();
      ws.async_write(asio::buffer(*queue.front()), [self](beast::error_code ec, std::size_t) {
        self->queue.pop_front();
        if (ec) {
          self->queue.clear();
          self->writing = false;
          return;
        }
        self->write_next();
      });
    }
  };
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
};

// A bare Beast server for the metrics clients: each connection on its own strand, a timer due at
// once from its handshake and then every period (so the ticks of the 100 connections are spread
// as the clients arrive, as they are on the engine), the same text written as one message, with
// the engine's socket settings (no delay, one frame per message) and as many threads.
class BareTicker {
 public:
  explicit BareTicker(std::string text)
      : text_(std::move(text)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void accept_all() {
    guard_.emplace(io_.get_executor());
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    accept_thread_ = std::thread([this] {
      for (int i = 0; i < kClients; ++i) {
        auto strand = asio::make_strand(io_);
        tcp::socket socket(strand);
        acceptor_.accept(socket);
        socket.set_option(tcp::no_delay(true));
        auto s = std::make_shared<Session>(beast::tcp_stream(std::move(socket)));
        s->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        s->ws.auto_fragment(false);
        s->ws.accept();
        asio::co_spawn(strand, tick(s, text_), asio::detached);
      }
    });
  }
  void wait_accepted() { accept_thread_.join(); }
  ~BareTicker() {
    if (accept_thread_.joinable()) accept_thread_.join();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

 private:
  struct Session {
    explicit Session(beast::tcp_stream s) : ws(std::move(s)) {}
    websocket::stream<beast::tcp_stream> ws;
  };
  static asio::awaitable<void> tick(std::shared_ptr<Session> s, const std::string& text) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    for (;;) {
      timer.expires_at(next);
      auto [wait_ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (wait_ec) co_return;
      next += engine::routes::websocket::kMetricsPeriod;
      std::string message = text;
      s->ws.text(true);
      auto [ec, n] = co_await s->ws.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
    }
  }
  std::string text_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
};

// The share of one core this process spends, client threads left out, over `seconds` with 100
// metrics clients connected to `port` (served by `start_serving` once they are connected).
template <class F>
double metrics_cpu_percent(std::uint16_t port, const std::string& target, int seconds, F start_serving) {
  Clients c;
  c.open(port, target);
  start_serving();
  c.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::set<pid_t> clients;
  {
    std::lock_guard lk(c.mu);
    clients = c.tids;
  }
  const double cpu0 = server_cpu_seconds(clients);
  const auto wall0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = server_cpu_seconds(clients) - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  c.stop();
  return 100.0 * cpu / wall;
}

struct EventsResult {
  double delivered = 0;  // fraction of sent × clients
  double per_second = 0;
  double p99_ms = 0;
};

EventsResult run_events_ours(std::uint16_t port, int seconds) {
  Clients c;
  const std::size_t before = events::EventManager::instance().receiver_count();
  c.open(port, "/ws/events");
  while (events::EventManager::instance().receiver_count() < before + kClients)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  c.start();
  auto start = Clock::now();
  std::uint64_t sent = pace(seconds, [](std::uint64_t i) {
    (void)events::EventManager::instance().send(
        "bench_event", nlohmann::ordered_json{{"i", i}, {"payload", std::string(64, 'x')}, {"t", now_ns()}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::uint64_t got = c.received.load();
  c.stop();
  return {static_cast<double>(got) / static_cast<double>(sent * kClients), static_cast<double>(got) / wall, c.p99()};
}

EventsResult run_events_bare(int seconds) {
  BareServer bare;
  bare.accept_all();
  Clients c;
  c.open(bare.port(), "/");
  bare.run();
  c.start();
  auto start = Clock::now();
  std::uint64_t sent = pace(seconds, [&](std::uint64_t i) { bare.broadcast(event_text(i)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::uint64_t got = c.received.load();
  c.stop();
  return {static_cast<double>(got) / static_cast<double>(sent * kClients), static_cast<double>(got) / wall, c.p99()};
}

// Time from the request to the last of `expected` frames on /stream/frames.
double frame_stream_ms(std::uint16_t port, std::size_t expected) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws.read_message_max(64 * 1024 * 1024);
  ws.handshake("127.0.0.1", "/stream/frames");
  beast::flat_buffer buf;
  ws.read(buf);  // the first keep-alive
  auto start = Clock::now();
  ws.write(asio::buffer(
      std::string(R"({"start_time":"2024-04-30T00:00:00Z","end_time":"2024-04-30T23:59:59Z","limit":10000})")));
  std::size_t frames = 0;
  while (frames < expected) {
    buf.clear();
    ws.read(buf);
    std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
    if (!text.starts_with("[")) continue;
    std::size_t pos = 0;
    while ((pos = text.find("{\"timestamp\":", pos)) != std::string_view::npos) {
      ++frames;
      ++pos;
    }
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  beast::error_code ec;
  ws.next_layer().close(ec);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  int runs = 3;
  std::string part = "all";  // or events, frames, metrics
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--part") == 0) part = argv[i + 1];
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  auto dir = std::filesystem::temp_directory_path() / fmt::format("vistrel-ws-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto path = (dir / "db.sqlite").string();
  auto rt = runtime::Runtime::create({});
  if (!rt) return 1;
  auto opened = (*rt)->block_on(db::DatabaseManager::open(path));
  if (!opened || !*opened) return 1;
  std::shared_ptr<db::DatabaseManager> database = std::move(**opened);
  {
    // 10,000 frames of a past day, one OCR row each.
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(raw,
                 "BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 10000) "
                 "INSERT INTO frames (id, timestamp, app_name, window_name, device_name, full_text, snapshot_path) "
                 "SELECT i + 1, strftime('%Y-%m-%dT%H:%M:%S+00:00', '2024-04-30 08:00:00', '+' || i || ' seconds'), "
                 "'Chrome', 'window', 'monitor_1', 'some text on the screen ' || i, '/snap/' || i || '.jpg' FROM n; "
                 "COMMIT;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }

  engine::server::ApiServer s;
  s.data_dir = dir.string();
  s.video_quality = "balanced";
  s.db = database;
  s.database_path = path;
  s.hot_frame_cache = std::make_shared<engine::HotFrameCache>();
  engine::server::HandlerRegistry handlers;
  engine::routes::add_api_handlers(handlers);
  engine::server::ApiRouterHooks hooks;
  hooks.middleware = engine::middleware::middleware_hook();
  auto built = (*rt)->block_on(engine::server::build_api_router(s, handlers, std::move(hooks)));
  if (!built || !*built) return 1;
  auto state = (*built)->state;
  auto server = engine::server::HttpServer::bind((*rt)->executor(), {.address = "127.0.0.1", .port = 0},
                                                 std::move((*built)->router));
  if (!server) return 1;
  auto serving = (*rt)->spawn("bench-accept", (*server)->serve());
  const std::uint16_t port = (*server)->local_address().port;

  // 1. Events: ours and bare in turn.
  if (part == "all" || part == "events") {
    EventsResult ours = run_events_ours(port, seconds);
    EventsResult bare = run_events_bare(seconds);
    fmt::print("ws events ours: delivered {:.4f}, {:.0f} msgs/s, p99 {:.2f} ms\n", ours.delivered, ours.per_second,
               ours.p99_ms);
    fmt::print("ws events bare: delivered {:.4f}, {:.0f} msgs/s, p99 {:.2f} ms\n", bare.delivered, bare.per_second,
               bare.p99_ms);
    fmt::print("ws events ours/bare: {:.3f}\n", ours.per_second / bare.per_second);
  }

  // 2. The 10,000-frame request against the query alone, alternating.
  if (part == "all" || part == "frames") {
    std::vector<double> stream_ms, raw_ms;
    const auto from = db::parse_rfc3339("2024-04-30T00:00:00Z")->instant;
    const auto until = db::parse_rfc3339("2024-04-30T23:59:59Z")->instant;
    for (int r = 0; r < runs; ++r) {
      stream_ms.push_back(frame_stream_ms(port, 10000));
      auto start = Clock::now();
      auto rows = (*rt)->block_on(database->timeline_range_query(from, until));
      raw_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!rows || !*rows || (**rows).frames.size() != 10000) {
        fmt::print(stderr, "the query returned no 10,000 rows\n");
        return 1;
      }
    }
    fmt::print("frame stream: {:.1f} ms to the last batch, timeline_range_query alone {:.1f} ms (medians of {})\n",
               median(stream_ms), median(raw_ms), runs);
    fmt::print("frame stream ours/raw: {:.3f}\n", median(stream_ms) / median(raw_ms));
  }

  // 3. 100 metrics clients for a few seconds, ours and then a bare Beast server ticking the same
  // kind of clients; both windows count every thread of the process but the clients'.
  if (part == "all" || part == "metrics") {
    const int window = std::max(seconds, 5);
    // The same window without clients: what the server's threads cost when idle.
    const double idle0 = server_cpu_seconds({});
    const auto idle_wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(window));
    const double idle =
        (server_cpu_seconds({}) - idle0) / std::chrono::duration<double>(Clock::now() - idle_wall0).count();
    const double ours = metrics_cpu_percent(port, "/ws/metrics", window, [] {});
    double bare = 0;
    {
      BareTicker ticker(engine::routes::websocket::metrics_message(*state));
      ticker.accept_all();
      bare = metrics_cpu_percent(ticker.port(), "/", window, [&] { ticker.wait_accepted(); });
    }
    fmt::print(
        "ws metrics cpu %: {:.3f} (of one core, the server's threads with {} clients; idle {:.3f}; "
        "a bare Beast server ticking the same clients {:.3f})\n",
        ours, kClients, 100.0 * idle, bare);
  }

  (*server)->stop();
  (void)(*rt)->block_on(serving.join());
  server->reset();
  state.reset();
  (void)(*rt)->block_on(database->close());
  std::filesystem::remove_all(dir);
  return 0;
}
