#pragma once
// The engine's HTTP server on 127.0.0.1:0 over the search fixture's database, with the search,
// keyword search, activity summary and health handlers bound, and a small libcurl client.
#include "support/search_fixture.hpp"
#include "vistrel/engine/routes/search.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/server/server.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace vistrel::engine::routes::test {

struct Reply {
  long status = 0;
  std::string content_type;
  std::string body;
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
};

class RouteHarness {
 public:
  // `hooks` adjusts the router builder (a middleware that attaches pipe permissions, ...).
  explicit RouteHarness(bool seed = true, std::function<void(server::ApiRouterHooks&)> hooks = {}) {
    if (seed) fx_.seed();
    server::ApiServer s;
    s.data_dir = data_.path().string();
    s.video_quality = "balanced";
    s.db = fx_.db().shared_from_this();
    s.database_path = s.db->path();
    server::HandlerRegistry handlers;
    search::add_search_summary_health_handlers(handlers);
    server::ApiRouterHooks h;
    if (hooks) hooks(h);
    auto built = fx_.run(server::build_api_router(s, handlers, std::move(h)));
    if (!built) throw std::runtime_error(built.error().message);
    state_ = built->state;
    auto bound = server::HttpServer::bind(fx_.rt().rt().executor(), {.address = "127.0.0.1", .port = 0},
                                          std::move(built->router));
    if (!bound) throw std::runtime_error(bound.error().message);
    server_ = std::move(*bound);
    serving_ = fx_.rt().rt().spawn("routes-a-accept", server_->serve());
    base_ = "http://127.0.0.1:" + std::to_string(server_->local_address().port);
  }
  ~RouteHarness() {
    server_->stop();
    fx_.run(serving_.join());
    server_.reset();
    state_.reset();
  }

  db::test::SearchFixture& fx() { return fx_; }
  void sql(std::string_view s) { fx_.sql(s); }
  const std::filesystem::path& data_dir() const { return data_.path(); }
  std::shared_ptr<server::AppState> state() const { return state_; }

  Reply get(const std::string& target) {
    Reply out;
    CURL* c = curl_easy_init();
    std::string url = base_ + target;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t sz, std::size_t n, void* ud) -> std::size_t {
      static_cast<std::string*>(ud)->append(p, sz * n);
      return sz * n;
    });
    CURLcode rc = curl_easy_perform(c);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " for GET " << target;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    char* ct = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) out.content_type = ct;
    curl_easy_cleanup(c);
    return out;
  }

 private:
  db::test::TempDir data_;
  db::test::SearchFixture fx_;
  std::shared_ptr<server::AppState> state_;
  std::unique_ptr<server::HttpServer> server_;
  runtime::JoinHandle<void> serving_;
  std::string base_;
};

}  // namespace vistrel::engine::routes::test
