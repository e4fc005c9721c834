// The real server on 127.0.0.1:0 with stub routes; a real HTTP client sees the rejections.
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/query.hpp"
#include "vistrel/engine/server/server.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace api = vistrel::engine::api;
namespace server = vistrel::engine::server;

namespace {

struct Reply {
  long status = 0;
  std::string content_type;
  std::string body;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

Reply fetch(const std::string& url, const char* content_type, const std::string* body) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Expect:");
  if (content_type) headers = curl_slist_append(headers, content_type);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    char* ct = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) r.content_type = ct;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

server::Response accepted() { return server::Response::json(200, R"({"ok":true})"); }

boost::asio::awaitable<server::Response> setup_handler(server::Request req) {
  auto body = co_await api::read_json_body<api::SetupRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return accepted();
}

boost::asio::awaitable<server::Response> keyword_handler(server::Request req) {
  auto q = api::read_query<api::KeywordSearchRequest>(req);
  if (!q) co_return q.error().into_response();
  co_return accepted();
}

}  // namespace

TEST(WireLoopback, RejectionsOverHttp) {
  boost::asio::io_context io;
  server::Router router;
  ASSERT_TRUE(router.route("/vault/setup", server::MethodRouter().post("setup", setup_handler)));
  ASSERT_TRUE(router.route("/search/keyword", server::MethodRouter().get("keyword", keyword_handler)));
  auto srv = server::HttpServer::bind(io.get_executor(), {.address = "127.0.0.1", .port = 0}, std::move(router));
  ASSERT_THAT(srv, IsOk());
  auto& s = **srv;
  boost::asio::co_spawn(io, s.serve(), boost::asio::detached);
  std::thread loop([&io] { io.run(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(s.local_address().port);
  const char* json = "Content-Type: application/json";

  const std::string ok = R"({"password":"p"})";
  EXPECT_EQ(fetch(base + "/vault/setup", json, &ok).status, 200);

  const auto r415 = fetch(base + "/vault/setup", "Content-Type: text/plain", &ok);
  EXPECT_EQ(r415.status, 415);
  EXPECT_EQ(r415.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r415.body, "Expected request with `Content-Type: application/json`");

  const std::string big(2'097'153, ' ');
  const auto r413 = fetch(base + "/vault/setup", json, &big);
  EXPECT_EQ(r413.status, 413);
  EXPECT_EQ(r413.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r413.body, "Failed to buffer the request body: length limit exceeded");
  // The limit itself still fits, and the content type is judged before the length.
  std::string at_limit = ok;
  at_limit.resize(2'097'152, ' ');
  EXPECT_EQ(fetch(base + "/vault/setup", json, &at_limit).status, 200);
  EXPECT_EQ(fetch(base + "/vault/setup", "Content-Type: text/plain", &big).status, 415);

  const std::string bad = "{";
  const auto r400 = fetch(base + "/vault/setup", json, &bad);
  EXPECT_EQ(r400.status, 400);
  EXPECT_EQ(r400.content_type, "text/plain; charset=utf-8");
  EXPECT_TRUE(r400.body.starts_with("Failed to parse the request body as JSON: ")) << r400.body;

  const std::string empty = "{}";
  const auto r422 = fetch(base + "/vault/setup", json, &empty);
  EXPECT_EQ(r422.status, 422);
  EXPECT_EQ(r422.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r422.body,
            "Failed to deserialize the JSON body into the target type: missing field `password` at line 1 column 2");

  const auto q400 = fetch(base + "/search/keyword?limit=1", nullptr, nullptr);
  EXPECT_EQ(q400.status, 400);
  EXPECT_EQ(q400.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(q400.body, "Failed to deserialize query string: missing field `query`");

  s.stop();
  loop.join();
}
