#pragma once
// The engine's HTTP server on 127.0.0.1:0 over a real SQLite database (the search fixture), with
// every handler of this library bound, and a small libcurl client. A suite that links
// routes_a/through_middleware.cpp serves through the engine's middleware stack by default.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/db/testing/search_fixture.hpp"
#include "vistrel/engine/routes/api_handlers.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/server/server.hpp"

namespace vistrel::engine::routes::test {

using MiddlewareHook = decltype(server::ApiRouterHooks::middleware);

// The request layers this program's harnesses serve through unless their options say otherwise;
// empty (the bare router) until the suite sets it.
inline MiddlewareHook& program_middleware() {
  static MiddlewareHook hook;
  return hook;
}

// The target asking for UTC: the timezone layer then passes the handler's bytes unchanged.
inline std::string utc_form(std::string target) {
  target += target.find('?') == std::string::npos ? "?timezone=utc" : "&timezone=utc";
  return target;
}

struct Reply {
  long status = 0;
  std::string content_type;
  std::string body;
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
};

struct HarnessOptions {
  bool seed = true;                                    // fill the search fixture's rows
  std::function<void(server::ApiServer&)> tweak;       // the server record before the router is built
  std::function<void(server::ApiRouterHooks&)> hooks;  // the router builder (a middleware, ...)
  // The request layers (the engine's: auth as the server record says, off unless `tweak` turns
  // it on), unless `hooks` sets a middleware of its own; empty serves the bare router.
  MiddlewareHook middleware = program_middleware();
  db::DbConfig config = db::test::test_config();
  std::function<void(server::HandlerRegistry&)> handlers;  // none: add_api_handlers
};

class RouteHarness {
 public:
  explicit RouteHarness(HarnessOptions o = {}) : fx_(std::move(o.config)) {
    if (o.seed) fx_.seed();
    server::ApiServer s;
    s.data_dir = data_.path().string();
    s.video_quality = "balanced";
    s.db = fx_.db().shared_from_this();
    s.database_path = s.db->path();
    if (o.tweak) o.tweak(s);
    server::HandlerRegistry handlers;
    if (o.handlers) {
      o.handlers(handlers);
    } else {
      add_api_handlers(handlers);
    }
    server::ApiRouterHooks hooks;
    if (o.hooks) o.hooks(hooks);
    if (o.middleware && !hooks.middleware) hooks.middleware = std::move(o.middleware);
    auto built = fx_.run(server::build_api_router(s, handlers, std::move(hooks)));
    if (!built) throw std::runtime_error(built.error().message);
    state_ = built->state;
    auto bound = server::HttpServer::bind(fx_.rt().rt().executor(), {.address = "127.0.0.1", .port = 0},
                                          std::move(built->router));
    if (!bound) throw std::runtime_error(bound.error().message);
    server_ = std::move(*bound);
    serving_ = fx_.rt().rt().spawn("routes-test-accept", server_->serve());
    base_ = "http://127.0.0.1:" + std::to_string(server_->local_address().port);
  }
  explicit RouteHarness(bool seed, std::function<void(server::ApiServer&)> tweak = {})
      : RouteHarness(HarnessOptions{.seed = seed, .tweak = std::move(tweak)}) {}
  RouteHarness(bool seed, std::function<void(server::ApiRouterHooks&)> hooks)
      : RouteHarness(HarnessOptions{.seed = seed, .hooks = std::move(hooks)}) {}
  ~RouteHarness() {
    server_->stop();
    fx_.run(serving_.join());
    server_.reset();
    state_.reset();
  }

  db::test::SearchFixture& fx() { return fx_; }
  db::Connection& raw() { return fx_.raw(); }
  void sql(std::string_view s) { fx_.sql(s); }
  template <class T>
  T scalar(std::string_view s) {
    return db::test::scalar<T>(fx_.raw(), s);
  }
  const std::filesystem::path& data_dir() const { return data_.path(); }
  std::shared_ptr<server::AppState> state() const { return state_; }
  std::uint16_t port() const { return server_->local_address().port; }

  Reply request(const std::string& method, const std::string& target, const std::string& body = {},
                const std::string& content_type = "application/json",
                const std::vector<std::string>& extra_headers = {}) {
    Reply out;
    CURL* c = curl_easy_init();
    std::string url = base_ + target;
    curl_slist* headers = nullptr;
    if (method != "GET") headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
    for (const auto& hdr : extra_headers) headers = curl_slist_append(headers, hdr.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method != "GET") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t sz, std::size_t n, void* ud) -> std::size_t {
          static_cast<std::string*>(ud)->append(p, sz * n);
          return sz * n;
        });
    CURLcode rc = curl_easy_perform(c);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " for " << method << " " << target;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    char* ct = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) out.content_type = ct;
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return out;
  }
  Reply get(const std::string& target, const std::vector<std::string>& headers = {}) {
    return request("GET", target, {}, "application/json", headers);
  }
  Reply post(const std::string& target, const std::string& body) { return request("POST", target, body); }
  Reply del(const std::string& target, const std::string& body) { return request("DELETE", target, body); }

 private:
  db::test::TempDir data_;
  db::test::SearchFixture fx_;
  std::shared_ptr<server::AppState> state_;
  std::unique_ptr<server::HttpServer> server_;
  runtime::JoinHandle<void> serving_;
  std::string base_;
};

// The same server without the fixture's rows; `tweak` comes first.
class ServerHarness : public RouteHarness {
 public:
  explicit ServerHarness(std::function<void(server::ApiServer&)> tweak = {},
                         db::DbConfig config = db::test::test_config())
      : RouteHarness(HarnessOptions{.seed = false, .tweak = std::move(tweak), .config = std::move(config)}) {}
};

}  // namespace vistrel::engine::routes::test
