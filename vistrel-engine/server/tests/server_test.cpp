// The server on real sockets (127.0.0.1, port 0), with Beast and libcurl clients.
#include "vistrel/engine/server/server.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "vistrel/engine/server/testing/test_support.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vistrel::engine::server::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::asio::awaitable;

// Counts how often it was destroyed while holding a counter (a stand-in for a slot guard).
struct Guard {
  std::shared_ptr<std::atomic<int>> released;
  explicit Guard(std::shared_ptr<std::atomic<int>> r) : released(std::move(r)) {}
  Guard(Guard&& o) noexcept : released(std::move(o.released)) {}
  Guard(const Guard&) = delete;
  ~Guard() {
    if (released) ++*released;
  }
};

Handler text(std::string body) {
  return [body](Request) -> awaitable<Response> { co_return Response::text(200, body); };
}

Router test_router(std::shared_ptr<std::atomic<int>> released, std::filesystem::path file) {
  Router r;
  auto add = [&](std::string path, MethodRouter m) { EXPECT_TRUE(r.route(path, std::move(m))); };
  add("/echo", MethodRouter(Method::get, "echo", [](Request req) -> awaitable<Response> {
        co_return Response::text(200, req.peer.to_string());
      }));
  Handler read_all = [](Request req) -> awaitable<Response> {
    auto body = co_await req.read_body();
    if (!body) {
      co_return Response::text(body.error().kind == BodyErrorKind::too_large ? 413 : 400,
                               "Failed to buffer the request body: " + body.error().message);
    }
    co_return Response::text(200, fmt::format("got {}", body->size()));
  };
  add("/upload", MethodRouter(Method::post, "upload", read_all));
  add("/v1/chat/completions", MethodRouter(
                                  Method::post, "chat",
                                  [](Request req) -> awaitable<Response> {
                                    std::uint64_t total = 0;
                                    for (;;) {
                                      auto piece = co_await req.read_body_chunk();
                                      if (!piece) co_return Response::text(413, piece.error().message);
                                      if (!*piece) break;
                                      total += (*piece)->size();
                                    }
                                    co_return Response::text(200, fmt::format("got {}", total));
                                  },
                                  kChatCompletionsBodyLimit));
  add("/ignore", MethodRouter(Method::post, "ignore", text("ignored")));
  add("/head", MethodRouter(Method::get, "head", text("hello")));
  add("/stream", MethodRouter(Method::get, "stream", [](Request) -> awaitable<Response> {
        auto n = std::make_shared<int>(0);
        co_return Response::stream(200, "text/plain", [n]() -> awaitable<std::optional<std::string>> {
          if (*n == 3) co_return std::nullopt;
          co_return std::string(1, static_cast<char>('a' + (*n)++));
        });
      }));
  add("/file", MethodRouter(Method::get, "file", [file](Request) -> awaitable<Response> {
        co_return Response::file(file, "application/octet-stream");
      }));
  add("/ws", MethodRouter(Method::get, "ws", [released](Request) -> awaitable<Response> {
        co_return Response::websocket([guard = Guard(released)](WebSocket ws) -> awaitable<void> {
          auto [reader, writer] = std::move(ws).split();
          for (;;) {
            auto msg = co_await reader.read();
            if (!msg) break;
            if (!co_await writer.send_text("echo: " + msg->data)) break;
          }
        });
      }));
  return r;
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override { start(ServerConfig{.address = "127.0.0.1", .port = 0}); }
  void TearDown() override { shutdown(); }

  void start(ServerConfig cfg) {
    file_ = std::filesystem::temp_directory_path() / fmt::format("vistrel-http-{}.bin", ::getpid());
    std::ofstream(file_, std::ios::binary) << std::string(10000, 'f');
    auto s = HttpServer::bind(test_runtime().executor(), cfg, test_router(released_, file_));
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    serving_ = test_runtime().spawn("http-test-accept", server_->serve());
  }
  void shutdown() {
    if (!server_) return;
    server_->stop();
    run(serving_.join());
    server_.reset();
    std::filesystem::remove(file_);
  }

  tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), server_->local_address().port}; }

  // A connected client socket whose reads give up after 5 s instead of hanging the test.
  tcp::socket connect() {
    tcp::socket s(ioc_);
    s.connect(endpoint());
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  }

  // Sends raw bytes and reads until the server closes.
  std::string raw_exchange(const std::string& bytes) {
    tcp::socket s = connect();
    asio::write(s, asio::buffer(bytes));
    std::string out;
    beast::error_code ec;
    std::array<char, 4096> buf{};
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      out.append(buf.data(), n);
      if (ec) break;
    }
    return out;
  }

  asio::io_context ioc_;
  std::shared_ptr<std::atomic<int>> released_ = std::make_shared<std::atomic<int>>(0);
  std::filesystem::path file_;
  std::unique_ptr<HttpServer> server_;
  runtime::JoinHandle<void> serving_;
};

struct CurlResult {
  long status = 0;
  std::string body;
  std::vector<std::string> header_lines;
};

CurlResult curl_post(const std::string& url, std::size_t size, bool expect_continue) {
  struct Source {
    std::size_t left;
  } src{size};
  CurlResult out;
  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, expect_continue ? "Expect: 100-continue" : "Expect:");
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_READDATA, &src);
  curl_easy_setopt(
      c, CURLOPT_READFUNCTION, +[](char* buf, std::size_t sz, std::size_t n, void* ud) -> std::size_t {
        auto* s = static_cast<Source*>(ud);
        std::size_t k = std::min(sz * n, s->left);
        std::memset(buf, 'x', k);
        s->left -= k;
        return k;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t sz, std::size_t n, void* ud) -> std::size_t {
        static_cast<std::string*>(ud)->append(p, sz * n);
        return sz * n;
      });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.header_lines);
  curl_easy_setopt(
      c, CURLOPT_HEADERFUNCTION, +[](char* p, std::size_t sz, std::size_t n, void* ud) -> std::size_t {
        static_cast<std::vector<std::string>*>(ud)->emplace_back(p, sz * n);
        return sz * n;
      });
  CURLcode rc = curl_easy_perform(c);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return out;
}

TEST_F(Server, HundredRequestsOnOneConnectionAndHandlersSeeThePeer) {
  tcp::socket s = connect();
  const std::string me = s.local_endpoint().address().to_string() + ":" + std::to_string(s.local_endpoint().port());
  beast::flat_buffer buf;
  for (int i = 0; i < 100; ++i) {
    http::request<http::empty_body> req{http::verb::get, "/echo", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    http::response<http::string_body> res;
    http::read(s, buf, res);
    ASSERT_EQ(res.result_int(), 200) << i;
    ASSERT_EQ(res.body(), me);
    ASSERT_TRUE(res.keep_alive());
  }
  EXPECT_EQ(server_->open_connections(), 1u);
}

TEST_F(Server, HeadKeepsContentLengthAndSendsNoBody) {
  tcp::socket s = connect();
  beast::flat_buffer buf;
  for (auto verb : {http::verb::head, http::verb::get}) {
    http::request<http::empty_body> req{verb, "/head", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    http::response_parser<http::string_body> p;
    p.skip(verb == http::verb::head);
    http::read(s, buf, p);
    EXPECT_EQ(p.get().result_int(), 200);
    EXPECT_EQ(p.get()[http::field::content_length], "5");
    EXPECT_EQ(p.get().body(), verb == http::verb::head ? "" : "hello");
  }
}

TEST_F(Server, StreamedAndFileBodies) {
  tcp::socket s = connect();
  beast::flat_buffer buf;
  http::request<http::empty_body> req{http::verb::get, "/stream", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req);
  http::response<http::string_body> res;
  http::read(s, buf, res);
  EXPECT_EQ(res.body(), "abc");
  EXPECT_TRUE(res.chunked());
  http::request<http::empty_body> req2{http::verb::get, "/file", 11};
  req2.set(http::field::host, "127.0.0.1");
  http::write(s, req2);
  http::response<http::string_body> res2;
  http::read(s, buf, res2);
  EXPECT_EQ(res2.body(), std::string(10000, 'f'));
}

TEST_F(Server, AnUnreadBodyIsDrainedAndTheConnectionReused) {
  tcp::socket s = connect();
  beast::flat_buffer buf;
  http::request<http::string_body> post{http::verb::post, "/ignore", 11};
  post.set(http::field::host, "127.0.0.1");
  post.body() = std::string(100000, 'b');
  post.prepare_payload();
  http::write(s, post);
  http::response<http::string_body> res;
  http::read(s, buf, res);
  EXPECT_EQ(res.body(), "ignored");
  EXPECT_TRUE(res.keep_alive());
  http::request<http::empty_body> get{http::verb::get, "/echo", 11};
  get.set(http::field::host, "127.0.0.1");
  http::write(s, get);
  http::response<http::string_body> res2;
  http::read(s, buf, res2);
  EXPECT_EQ(res2.result_int(), 200);
}

TEST_F(Server, ContinueUploadAndBodyLimits) {
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->local_address().port);
  CurlResult r = curl_post(base + "/upload", 5000, true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "got 5000");
  EXPECT_THAT(r.header_lines, ::testing::Contains(::testing::StartsWith("HTTP/1.1 100")));

  r = curl_post(base + "/upload", kDefaultBodyLimit, false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "got 2097152");
  r = curl_post(base + "/upload", kDefaultBodyLimit + 1, false);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  // Refused on its declared length before the client is told to send it.
  r = curl_post(base + "/upload", 3 * 1024 * 1024, true);
  EXPECT_EQ(r.status, 413);
  EXPECT_THAT(r.header_lines, ::testing::Not(::testing::Contains(::testing::StartsWith("HTTP/1.1 100"))));

  // The chat-completions route reads 40 MiB in chunks.
  r = curl_post(base + "/v1/chat/completions", 40u * 1024 * 1024, false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "got 41943040");
}

TEST_F(Server, MalformedRequestsAreRefused) {
  struct BadCase {
    std::string request;
    std::string status_line;
    std::string body_part;
  };
  const std::vector<BadCase> cases = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400", R"({"error":"bad request: )"},
      {"GET /echo HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400", R"({"error":"bad request: )"},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", "request target is not in origin or absolute form"},
      {"GET example.com:80 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400",
       "request target is not in origin or absolute form"},
      {"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nab\r\n0\r\n\r\n", "HTTP/1.1 400",
       R"({"error":"bad request: )"},
      {"POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nab\r\n0\r\n\r\n", "HTTP/1.1 400",
       R"({"error":"bad request: )"},
      {"GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 431", ""},
      {"GET http://localhost/echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "HTTP/1.1 200",
       "127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    std::string reply = raw_exchange(c.request);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply.substr(0, 200);
    EXPECT_THAT(reply, ::testing::HasSubstr(c.body_part));
  }
}

TEST_F(Server, WebSocketEchoAndAFailedUpgradeReleasesItsTask) {
  {
    websocket::stream<tcp::socket> ws(connect());
    ws.handshake("127.0.0.1", "/ws");
    for (std::string m : {"hi", "again"}) {
      ws.write(asio::buffer(m));
      beast::flat_buffer buf;
      ws.read(buf);
      EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo: " + m);
    }
    ws.close(websocket::close_code::normal);
  }
  // The task ends when the client closes, and releases what it holds.
  for (int i = 0; i < 200 && released_->load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(released_->load(), 1);

  std::string reply = raw_exchange(
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: not-a-key\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
  EXPECT_THAT(reply, ::testing::HasSubstr("invalid WebSocket upgrade"));
  EXPECT_EQ(released_->load(), 2);  // destroyed before the 400 was written
  reply = raw_exchange("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
  EXPECT_EQ(released_->load(), 3);
}

TEST_F(Server, StopEndsAnOpenWebSocketWithoutACloseFrame) {
  websocket::stream<tcp::socket> ws(connect());
  ws.handshake("127.0.0.1", "/ws");
  ws.write(asio::buffer(std::string("hi")));
  beast::flat_buffer buf;
  ws.read(buf);
  // A client that stays quiet: before the fix the server's stop left its task running.
  server_->stop();
  run(serving_.join());
  for (int i = 0; i < 300 && released_->load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(released_->load(), 1);
  beast::error_code ec;
  buf.clear();
  ws.read(buf, ec);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, websocket::error::closed) << "the server sent a close frame";
  for (int i = 0; i < 300 && server_->open_connections() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server_->open_connections(), 0u);
  server_.reset();
  std::filesystem::remove(file_);
}

TEST_F(Server, StopClosesIdleConnectionsAndFreesThePort) {
  tcp::socket s = connect();
  http::request<http::empty_body> req{http::verb::get, "/echo", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  ASSERT_TRUE(res.keep_alive());
  const auto port = server_->local_address().port;
  server_->stop();
  run(serving_.join());
  std::array<char, 16> b{};
  beast::error_code ec;
  s.read_some(asio::buffer(b), ec);
  EXPECT_EQ(ec, asio::error::eof);
  server_.reset();
  auto again =
      HttpServer::bind(test_runtime().executor(), ServerConfig{.address = "127.0.0.1", .port = port}, Router{});
  EXPECT_TRUE(again) << (again ? "" : again.error().message);
}

TEST_F(Server, IdleConnectionsTimeOut) {
  shutdown();
  start(ServerConfig{.address = "127.0.0.1", .port = 0, .idle_timeout = std::chrono::milliseconds(150)});
  tcp::socket s = connect();
  std::array<char, 16> b{};
  beast::error_code ec;
  s.read_some(asio::buffer(b), ec);
  EXPECT_EQ(ec, asio::error::eof);  // closed by the server, not our 5 s read limit
}

TEST(ServerBind, ABusyPortIsAnError) {
  auto first = HttpServer::bind(test_runtime().executor(), ServerConfig{.address = "127.0.0.1", .port = 0}, Router{});
  ASSERT_THAT(first, IsOk());
  // A second listener with the same address and port while the first is listening.
  auto second =
      HttpServer::bind(test_runtime().executor(),
                       ServerConfig{.address = "127.0.0.1", .port = (*first)->local_address().port}, Router{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ServerErrorKind::bind);
  auto bad =
      HttpServer::bind(test_runtime().executor(), ServerConfig{.address = "not-an-address", .port = 0}, Router{});
  EXPECT_FALSE(bad);
}

// A server bound from inside a task is handed that task's strand. Its connections still run side
// by side: each handler here holds its thread until both requests are inside a handler, which
// cannot happen while every connection queues behind the one strand.
TEST(ServerBind, ConnectionsOfAServerBoundInsideATaskRunSideBySide) {
  struct Meeting {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  Router r;
  ASSERT_TRUE(r.route("/meet", MethodRouter(Method::get, "meet", [meeting](Request) -> awaitable<Response> {
                        std::unique_lock lk(meeting->m);
                        ++meeting->inside;
                        meeting->cv.notify_all();
                        const bool both =
                            meeting->cv.wait_for(lk, std::chrono::seconds(3), [&] { return meeting->inside >= 2; });
                        co_return Response::text(200, both ? "together" : "alone");
                      })));
  auto server = run([&r]() -> awaitable<std::unique_ptr<HttpServer>> {
    auto task_strand = co_await asio::this_coro::executor;
    auto bound = HttpServer::bind(task_strand, ServerConfig{.address = "127.0.0.1", .port = 0}, std::move(r));
    if (!bound) co_return nullptr;
    co_return std::move(*bound);
  }());
  ASSERT_TRUE(server);
  auto serving = test_runtime().spawn("http-test-accept", server->serve());
  const tcp::endpoint ep{asio::ip::make_address("127.0.0.1"), server->local_address().port};
  std::array<std::string, 2> bodies;
  std::vector<std::thread> clients;
  for (auto& body : bodies)
    clients.emplace_back([&ep, &body] {
      asio::io_context ioc;
      tcp::socket s(ioc);
      s.connect(ep);
      http::request<http::empty_body> req{http::verb::get, "/meet", 11};
      req.set(http::field::host, "127.0.0.1");
      http::write(s, req);
      beast::flat_buffer buf;
      http::response<http::string_body> res;
      http::read(s, buf, res);
      body = res.body();
    });
  for (auto& t : clients) t.join();
  EXPECT_THAT(bodies, ::testing::ElementsAre("together", "together"));
  server->stop();
  run(serving.join());
}

}  // namespace
}  // namespace vistrel::engine::server::test
