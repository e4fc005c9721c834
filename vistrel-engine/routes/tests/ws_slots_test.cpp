// WebSocket connection slots: the counter under contention, and the limit on a real server.
#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "vistrel/engine/routes/streaming.hpp"
#include "vistrel/engine/server/server.hpp"

#include "routes_fixture.hpp"

namespace vistrel::engine::routes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using streaming::WsConnectionGuard;

TEST(WsSlots, TwoHundredThreadsGetExactlyOneHundredGuards) {
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  std::mutex mu;
  std::vector<WsConnectionGuard> held;
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 200; ++i)
    threads.emplace_back([&] {
      while (go.load() == 0) std::this_thread::yield();
      if (auto g = streaming::ws_connection_slot_acquire(count)) {
        std::lock_guard lk(mu);
        held.push_back(std::move(*g));
      }
    });
  go = 1;
  for (auto& t : threads) t.join();
  EXPECT_EQ(held.size(), 100u);
  EXPECT_EQ(count->load(), 100u);
  held.clear();
  EXPECT_EQ(count->load(), 0u);
}

TEST(WsSlots, ALastSlotIsTakenOnceAndComesBack) {
  vistrel::testing::ScopedLogCapture logs;
  auto count = std::make_shared<std::atomic<std::size_t>>(99);
  auto last = streaming::ws_connection_slot_acquire(count);
  ASSERT_TRUE(last);
  EXPECT_FALSE(streaming::ws_connection_slot_acquire(count));
  EXPECT_EQ(count->load(), 100u);
  EXPECT_EQ(logs->count(log::Level::error, "WebSocket connection limit reached (100/100), rejecting new connection"),
            1u);
  WsConnectionGuard moved = std::move(*last);
  last.reset();
  EXPECT_EQ(count->load(), 100u);  // a moved-from guard holds nothing
  { WsConnectionGuard gone = std::move(moved); }
  EXPECT_EQ(count->load(), 99u);
  EXPECT_TRUE(streaming::ws_connection_slot_acquire(count));
  EXPECT_EQ(count->load(), 99u);
}

class WsSlotsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server::Router r;
    auto count = count_;
    ASSERT_TRUE(
        r.route("/ws/health", server::MethodRouter(server::Method::get, "health_ws_handler",
                                                   [count](server::Request) -> asio::awaitable<server::Response> {
                                                     co_return streaming::websocket_with_slot(count, echo_task());
                                                   })));
    auto s = server::HttpServer::bind(rt_.rt().executor(), server::ServerConfig{.address = "127.0.0.1", .port = 0},
                                      std::move(r));
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    serving_ = rt_.rt().spawn("ws-slots-accept", server_->serve());
  }
  void TearDown() override {
    clients_.clear();
    if (server_) {
      server_->stop();
      rt_.run(serving_.join());
    }
  }
  static server::UpgradeTask echo_task() {
    return [](server::WebSocket ws) -> asio::awaitable<void> {
      for (;;) {
        auto m = co_await ws.read();
        if (!m) break;
        if (!co_await ws.send_text(m->data)) break;
      }
    };
  }
  tcp::socket connect() {
    tcp::socket s(io_);
    s.connect({asio::ip::make_address("127.0.0.1"), server_->local_address().port});
    return s;
  }
  websocket::stream<tcp::socket>& open_client() {
    clients_.emplace_back(connect());
    clients_.back().handshake("127.0.0.1", "/ws/health");
    return clients_.back();
  }
  std::string raw_upgrade(std::string key = "dGhlIHNhbXBsZSBub25jZQ==") {
    tcp::socket s = connect();
    std::string req =
        "GET /ws/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
        key + "\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string reply;
    beast::error_code ec;
    std::array<char, 4096> buf;
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      reply.append(buf.data(), n);
      if (ec || reply.find("\r\n\r\n") != std::string::npos) {
        if (reply.find("Content-Length") == std::string::npos || ec) break;
        auto head = reply.find("\r\n\r\n");
        auto cl = std::stoul(reply.substr(reply.find("Content-Length: ") + 16));
        if (reply.size() >= head + 4 + cl) break;
      }
    }
    return reply;
  }
  bool wait_for_count(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (count_->load() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return count_->load() == n;
  }

  test::TestRuntime rt_;
  std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::unique_ptr<server::HttpServer> server_;
  runtime::JoinHandle<void> serving_;
  asio::io_context io_;
  std::list<websocket::stream<tcp::socket>> clients_;
};

TEST_F(WsSlotsServer, TheHundredAndFirstUpgradeGets503AndEndedConnectionsFreeTheirSlots) {
  for (int i = 0; i < 100; ++i) open_client();
  EXPECT_EQ(count_->load(), 100u);

  std::string reply = raw_upgrade();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << reply;
  EXPECT_NE(reply.find("text/plain"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nToo many WebSocket connections")) << reply;
  EXPECT_EQ(count_->load(), 100u);

  // A client that closes properly frees its slot.
  clients_.front().close(websocket::close_code::normal);
  clients_.pop_front();
  ASSERT_TRUE(wait_for_count(99));
  auto& fresh = open_client();
  fresh.write(asio::buffer(std::string("ping")));
  beast::flat_buffer buf;
  fresh.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "ping");
  EXPECT_EQ(count_->load(), 100u);

  // A connection that fails (reset, no close frame) frees its slot too.
  beast::get_lowest_layer(clients_.front()).set_option(asio::socket_base::linger(true, 0));
  beast::get_lowest_layer(clients_.front()).close();
  clients_.pop_front();
  ASSERT_TRUE(wait_for_count(99));

  // An upgrade that fails its handshake takes a slot only until it is refused.
  reply = raw_upgrade("not-a-key");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
  EXPECT_TRUE(wait_for_count(99));
  open_client();
  EXPECT_EQ(count_->load(), 100u);
  EXPECT_TRUE(raw_upgrade().starts_with("HTTP/1.1 503"));

  clients_.clear();
  EXPECT_TRUE(wait_for_count(0));
}

}  // namespace
}  // namespace vistrel::engine::routes
