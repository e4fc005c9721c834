// Every row of the route table through the real server on 127.0.0.1:0 with the API key on.
#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "vistrel/engine/server/server.hpp"

#include "mw_support.hpp"

namespace vistrel::engine::middleware::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The rows that need no credential, by method and route (frame images: from loopback only).
const std::set<std::string> kExemptRows = {
    "GET /health",
    "GET /audio/device/status",
    "GET /ws/health",
    "GET /frames/:frame_id",
    "GET /pipes/store",
    "GET /pipes/store/check-updates",
    "GET /pipes/store/:slug",
    "GET /mcp-servers/:id/oauth/callback",
};

struct Row {
  std::string method;
  std::string pattern;
  std::string target;  // parameters filled with "1"
};

std::vector<Row> golden_rows() {
  const char* src = std::getenv("VISTREL_TEST_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/vistrel-engine/server/tests/route_table.golden");
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    Row r;
    ls >> r.method >> r.pattern;
    if (r.method == "*" || r.method.empty()) continue;  // mounted groups, not routes
    std::string target;
    std::istringstream segs(r.pattern);
    std::string seg;
    while (std::getline(segs, seg, '/')) {
      if (seg.empty()) continue;
      target += "/" + (seg[0] == ':' ? std::string("1") : seg);
    }
    r.target = target.empty() ? "/" : target;
    rows.push_back(std::move(r));
  }
  return rows;
}

struct Reply {
  unsigned status = 0;
  std::string body;
};

class AuthTable : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = layered_router(true);
    server::test::run(router_.state->pipe_permission_registry->register_token(std::string(kPipeToken), {}));
    auto s = server::HttpServer::bind(server::test::test_runtime().executor(),
                                      server::ServerConfig{.address = "127.0.0.1", .port = 0}, router_.router);
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    serving_ = server::test::test_runtime().spawn("auth-table-accept", server_->serve());
    port_ = server_->local_address().port;
  }
  void TearDown() override {
    socket_.reset();
    server_->stop();
    server::test::run(serving_.join());
    server_.reset();
  }

  Reply send(const std::string& method, const std::string& target,
             const std::vector<std::pair<std::string, std::string>>& headers, bool default_host = true) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        if (!socket_) {
          socket_.emplace(ioc_);
          socket_->connect({asio::ip::make_address("127.0.0.1"), port_});
          timeval tv{5, 0};
          ::setsockopt(socket_->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        http::request<http::string_body> req;
        req.method_string(method);
        req.target(target);
        req.version(11);
        if (default_host) req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        for (const auto& [n, v] : headers) req.set(n, v);
        http::write(*socket_, req);
        beast::flat_buffer buf;
        http::response_parser<http::string_body> parser;
        parser.skip(method == "HEAD");
        http::read(*socket_, buf, parser);
        auto res = parser.release();
        if (!res.keep_alive()) socket_.reset();
        return {res.result_int(), res.body()};
      } catch (const std::exception&) {
        socket_.reset();  // the server closed an idle connection: once more on a new one
      }
    }
    ADD_FAILURE() << method << " " << target << ": no answer";
    return {};
  }

  static constexpr std::string_view kPipeToken = "vl_pipe_00112233445566778899aabbccddeeff";
  server::ApiRouter router_;
  std::unique_ptr<server::HttpServer> server_;
  runtime::JoinHandle<void> serving_;
  std::uint16_t port_ = 0;
  asio::io_context ioc_;
  std::optional<tcp::socket> socket_;
};

TEST_F(AuthTable, EveryRowWithoutWithKeyAndWithPipeToken) {
  const auto rows = golden_rows();
  ASSERT_GT(rows.size(), 100u);
  const std::string refusal = refusal_body();
  const std::string bearer = "Bearer " + std::string(kKey);
  for (const auto& row : rows) {
    const std::string id = row.method + " " + row.pattern;
    const bool exempt = kExemptRows.count(id) > 0;
    auto bare = send(row.method, row.target, {});
    if (exempt) {
      EXPECT_NE(bare.body, refusal) << id;
    } else {
      EXPECT_EQ(bare.status, 403u) << id;
      EXPECT_EQ(bare.body, refusal) << id;
    }
    EXPECT_NE(send(row.method, row.target, {{"authorization", bearer}}).body, refusal) << id;
    auto piped = send(row.method, row.target, {{"authorization", "Bearer " + std::string(kPipeToken)}});
    EXPECT_NE(piped.body, refusal) << id;
  }
  // Unknown paths and wrong methods.
  EXPECT_EQ(send("GET", "/no/such/route", {}).body, refusal);
  EXPECT_EQ(send("DELETE", "/health", {}).body, refusal);
  EXPECT_EQ(send("POST", "/frames/1", {}).body, refusal);
  EXPECT_EQ(send("POST", "/pipes/store/1", {}).body, refusal);
  EXPECT_EQ(send("GET", "/frames/next-valid", {}).body, refusal);
}

TEST_F(AuthTable, HostAndOriginOnEveryRowAndPreflight) {
  const std::string bearer = "Bearer " + std::string(kKey);
  const std::string port = std::to_string(port_);
  for (const auto& row : golden_rows()) {
    for (const std::string& method : {row.method, std::string("OPTIONS")}) {
      const std::string id = method + " " + row.pattern;
      EXPECT_EQ(send(method, row.target, {{"authorization", bearer}, {"origin", "https://evil.example"}}).status, 403u)
          << id;
      EXPECT_EQ(send(method, row.target, {{"authorization", bearer}, {"host", "evil.example:" + port}}, false).status,
                403u)
          << id;
      for (const std::string& host : {"localhost:" + port, "127.0.0.1:" + port}) {
        auto ok = send(method, row.target, {{"authorization", bearer}, {"host", host}}, false);
        EXPECT_NE(ok.status, 403u) << id << " " << host;
        if (method == "OPTIONS") {
          EXPECT_EQ(ok.status, 200u) << id;
        }
      }
    }
  }
  auto upgrade = [&](std::string target, std::vector<std::pair<std::string, std::string>> extra) {
    extra.push_back({"connection", "Upgrade"});
    extra.push_back({"upgrade", "websocket"});
    extra.push_back({"sec-websocket-version", "13"});
    extra.push_back({"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="});
    auto r = send("GET", target, extra);
    socket_.reset();  // an accepted upgrade leaves the connection to the WebSocket
    return r;
  };
  EXPECT_EQ(upgrade("/ws/events?token=" + std::string(kKey), {{"origin", "https://evil.example"}}).status, 403u);
  EXPECT_NE(upgrade("/ws/events?token=" + std::string(kKey), {}).status, 403u);
  EXPECT_EQ(upgrade("/ws/events", {}).status, 403u);
}

TEST_F(AuthTable, QueryTokenOnlyOnUpgradesAndFrameImages) {
  const std::string q = "?token=" + std::string(kKey);
  EXPECT_NE(send("GET", "/frames/1" + q, {}).body, refusal_body());
  for (const char* target : {"/search", "/frames/1/text", "/frames/1/metadata", "/ws/events", "/health/x"})
    EXPECT_EQ(send("GET", std::string(target) + q, {}).status, 403u) << target;
  // Frame images from another machine need the credential (in-process, peer set).
  auto remote = local_request(server::Method::get, "/frames/1");
  remote.peer = {"192.0.2.7", 50000};
  EXPECT_EQ(call(router_, std::move(remote)).bytes(), refusal_body());
}

}  // namespace
}  // namespace vistrel::engine::middleware::test
