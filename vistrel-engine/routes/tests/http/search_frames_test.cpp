// The frames of GET /search, /search/keyword and /activity-summary over stub bodies, through the
// engine's HTTP server with the pipe-permission layer in front.
#include "vistrel/engine/routes/search_frames.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/middleware/pipe_token_registry.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/server/router.hpp"
#include "vistrel/engine/server/server.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

namespace vistrel::engine::routes::test {
namespace {

namespace asio = boost::asio;
using activity_summary::ActivitySummaryResponse;
using api::HandlerResult;

runtime::Runtime& rt() {
  static std::unique_ptr<runtime::Runtime> r = [] {
    auto x = runtime::Runtime::create(
        {.worker_threads = 2, .blocking_threads = 2, .clock = std::make_shared<runtime::VirtualClock>()});
    if (!x) std::abort();
    return std::move(*x);
  }();
  return *r;
}

template <class T>
T run(asio::awaitable<T> aw) {
  auto r = rt().block_on(std::move(aw));
  if (!r) std::abort();
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct Reply {
  long status = 0;
  std::string content_type;
  std::string body;
};

// What the stub bodies saw and what they answer.
struct Stubs {
  std::mutex mu;
  int calls = 0;
  std::optional<api::SearchQuery> search_query;
  std::shared_ptr<const pipes::PipePermissions> perms;
  bool saw_state = false;
  HandlerResult<api::SearchResponse> search_answer = api::SearchResponse{};
  HandlerResult<api::JsonValue> keyword_answer = api::JsonValue::array();
  HandlerResult<ActivitySummaryResponse> summary_answer = ActivitySummaryResponse{};
};

class FrameServer {
 public:
  FrameServer() {
    state_ = std::make_shared<server::AppState>();
    state_->pipe_permission_registry = std::make_shared<PipeTokenRegistry>();
    auto stubs = stubs_;
    server::Router router;
    auto search = search::search_frame([stubs](api::SearchQuery q, std::shared_ptr<server::AppState> st,
                                               std::shared_ptr<const pipes::PipePermissions> perms)
                                           -> asio::awaitable<HandlerResult<api::SearchResponse>> {
      return search_body(stubs, std::move(q), std::move(st), std::move(perms));
    });
    auto keyword = search::keyword_search_frame(
        [stubs](std::shared_ptr<server::AppState>, api::KeywordSearchRequest) { return keyword_body(stubs); });
    auto summary = search::activity_summary_frame(
        [stubs](std::shared_ptr<server::AppState>, api::ActivitySummaryQuery) { return summary_body(stubs); });
    EXPECT_TRUE(router.route("/search", server::MethodRouter(server::Method::get, "search", search)));
    EXPECT_TRUE(router.route("/search/keyword", server::MethodRouter(server::Method::get, "keyword", keyword)));
    EXPECT_TRUE(router.route("/activity-summary", server::MethodRouter(server::Method::get, "summary", summary)));
    router.layer(middleware::pipe_permission_guard(state_));
    router.with_state(state_, "AppState");
    auto bound = server::HttpServer::bind(rt().executor(), {.address = "127.0.0.1", .port = 0}, std::move(router));
    if (!bound) throw std::runtime_error(bound.error().message);
    server_ = std::move(*bound);
    serving_ = rt().spawn("search-frames-accept", server_->serve());
    base_ = "http://127.0.0.1:" + std::to_string(server_->local_address().port);
  }
  ~FrameServer() {
    server_->stop();
    run(serving_.join());
  }

  Stubs& stubs() { return *stubs_; }
  server::AppState& state() { return *state_; }

  Reply get(const std::string& target, const std::string& bearer = {}) {
    Reply out;
    CURL* c = curl_easy_init();
    std::string url = base_ + target;
    curl_slist* headers = nullptr;
    if (!bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t sz, std::size_t n, void* ud) -> std::size_t {
          static_cast<std::string*>(ud)->append(p, sz * n);
          return sz * n;
        });
    CURLcode rc = curl_easy_perform(c);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " for " << target;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    char* ct = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) out.content_type = ct;
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return out;
  }

 private:
  static asio::awaitable<HandlerResult<api::SearchResponse>> search_body(
      std::shared_ptr<Stubs> s, api::SearchQuery q, std::shared_ptr<server::AppState> st,
      std::shared_ptr<const pipes::PipePermissions> perms) {
    std::lock_guard lock(s->mu);
    s->calls++;
    s->search_query = std::move(q);
    s->perms = std::move(perms);
    s->saw_state = st != nullptr;
    co_return s->search_answer;
  }
  static asio::awaitable<HandlerResult<api::JsonValue>> keyword_body(std::shared_ptr<Stubs> s) {
    std::lock_guard lock(s->mu);
    s->calls++;
    co_return s->keyword_answer;
  }
  static asio::awaitable<HandlerResult<ActivitySummaryResponse>> summary_body(std::shared_ptr<Stubs> s) {
    std::lock_guard lock(s->mu);
    s->calls++;
    co_return s->summary_answer;
  }

  std::shared_ptr<Stubs> stubs_ = std::make_shared<Stubs>();
  std::shared_ptr<server::AppState> state_;
  std::unique_ptr<server::HttpServer> server_;
  runtime::JoinHandle<void> serving_;
  std::string base_;
};

TEST(SearchFrames, EmptySearchIsDataThenPaginationWithoutCloud) {
  FrameServer fs;
  api::SearchResponse empty;
  empty.pagination = {.limit = 20, .offset = 5, .total = 0};
  fs.stubs().search_answer = empty;
  auto r = fs.get("/search?q=alpha&limit=20&offset=5");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"data":[],"pagination":{"limit":20,"offset":5,"total":0}})");
  ASSERT_TRUE(fs.stubs().search_query);
  EXPECT_EQ(fs.stubs().search_query->q, "alpha");
  EXPECT_EQ(fs.stubs().search_query->offset, 5u);
  EXPECT_TRUE(fs.stubs().saw_state) << "the shared state reaches the body";
}

TEST(SearchFrames, CloudMetadataKeepsANullHintAndNamesEachStatus) {
  FrameServer fs;
  const std::pair<api::CloudSearchStatus, const char*> statuses[] = {
      {api::CloudSearchStatus::available, "available"},
      {api::CloudSearchStatus::disabled, "disabled"},
      {api::CloudSearchStatus::not_initialized, "not_initialized"},
      {api::CloudSearchStatus::error, "error"},
  };
  for (const auto& [status, text] : statuses) {
    api::SearchResponse resp;
    resp.cloud = api::CloudSearchMetadata{.cloud_search_available = true,
                                          .cloud_has_relevant_data = false,
                                          .cloud_query_hint = std::nullopt,
                                          .status = status};
    fs.stubs().search_answer = resp;
    auto r = fs.get("/search");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, std::string(R"({"data":[],"pagination":{"limit":0,"offset":0,"total":0},"cloud":)") +
                          R"({"cloudSearchAvailable":true,"cloudHasRelevantData":false,"cloudQueryHint":null,)" +
                          R"("status":")" + text + R"("}})");
  }
  api::SearchResponse hinted;
  hinted.cloud = api::CloudSearchMetadata{.cloud_query_hint = "try \"cloud\""};
  fs.stubs().search_answer = hinted;
  auto r = fs.get("/search");
  EXPECT_NE(r.body.find(R"("cloudQueryHint":"try \"cloud\"")"), std::string::npos) << r.body;
}

TEST(SearchFrames, PipeTokenPermissionsReachTheSearchBody) {
  FrameServer fs;
  pipes::PipePermissions perms;
  perms.pipe_name = "daily-digest";
  perms.privacy_filter = true;
  run(fs.state().pipe_permission_registry->register_token("vl_pipe_digest0001", perms));

  auto with = fs.get("/search?q=x", "vl_pipe_digest0001");
  ASSERT_EQ(with.status, 200) << with.body;
  ASSERT_TRUE(fs.stubs().perms);
  EXPECT_EQ(fs.stubs().perms->pipe_name, "daily-digest");
  EXPECT_TRUE(fs.stubs().perms->privacy_filter);

  // No token, and a token nobody registered: no permissions.
  for (const std::string bearer : {"", "vl_pipe_unknown01"}) {
    auto r = fs.get("/search?q=x", bearer);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(fs.stubs().perms) << "bearer '" << bearer << "'";
  }
}

TEST(SearchFrames, BodyErrorPairPassesThroughUnchanged) {
  FrameServer fs;
  fs.stubs().search_answer =
      std::unexpected(api::ErrorPair{503, api::JsonValue{{"error", "privacy_filter_unavailable"}, {"b", 1}}});
  fs.stubs().keyword_answer = std::unexpected(api::ErrorPair{500, api::JsonValue{{"error", "boom"}}});
  fs.stubs().summary_answer = std::unexpected(api::ErrorPair{504, api::JsonValue{{"error", "slow"}}});
  const std::tuple<const char*, long, const char*> cases[] = {
      // The shared JSON response writer sorts object keys.
      {"/search", 503, R"({"b":1,"error":"privacy_filter_unavailable"})"},
      {"/search/keyword?query=a", 500, R"({"error":"boom"})"},
      {"/activity-summary?start_time=2024-05-01T00:00:00Z&end_time=2024-05-02T00:00:00Z", 504, R"({"error":"slow"})"},
  };
  for (const auto& [target, status, body] : cases) {
    auto r = fs.get(target);
    EXPECT_EQ(r.status, status) << target;
    EXPECT_EQ(r.body, body) << target;
  }
}

TEST(SearchFrames, UnreadableQueryStringIs400AndSkipsTheBody) {
  FrameServer fs;
  const char* targets[] = {
      "/search/keyword?query=a&limit=x",
      "/search?limit=x",
      "/search?content_type=pictures",
      "/activity-summary?start_time=yesterday&end_time=2024-05-02T00:00:00Z",
  };
  for (const char* target : targets) {
    auto r = fs.get(target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << target << ": " << r.body;
    EXPECT_EQ(r.content_type.rfind("text/plain", 0), 0u) << target << ": " << r.content_type;
  }
  EXPECT_EQ(fs.stubs().calls, 0);
}

TEST(SearchFrames, KeywordBodyValueIsWrittenAsBuilt) {
  FrameServer fs;
  fs.stubs().keyword_answer = api::JsonValue::array({api::JsonValue{{"frame_id", 7}, {"text", "a"}}});
  auto r = fs.get("/search/keyword?query=a&limit=3");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"([{"frame_id":7,"text":"a"}])");
}

const char* kSummaryRange = "/activity-summary?start_time=2024-05-01T00:00:00Z&end_time=2024-05-02T00:00:00Z";

TEST(SearchFrames, SummaryWithoutOptionalSectionsEndsAtQueryStatus) {
  FrameServer fs;
  ActivitySummaryResponse s;
  s.total_frames = 3;
  s.total_active_minutes = 1.5;
  s.time_range_start = "2024-05-01T00:00:00Z";
  s.time_range_end = "2024-05-02T00:00:00Z";
  s.data_status = "ok";
  s.query_status = "complete";
  fs.stubs().summary_answer = s;
  auto r = fs.get(kSummaryRange);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"apps":[],"windows":[],"key_texts":[],"edited_files":[],)"
                    R"("audio_summary":{"segment_count":0,"speakers":[],"top_transcriptions":[]},)"
                    R"("total_frames":3,"total_active_minutes":1.5,)"
                    R"("time_range":{"start":"2024-05-01T00:00:00Z","end":"2024-05-02T00:00:00Z"},)"
                    R"("data_status":"ok","query_status":"complete"})");
}

TEST(SearchFrames, SummaryWritesEachSuppliedSectionInOrderAndNonFiniteFloatsAsNull) {
  FrameServer fs;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  ActivitySummaryResponse s;
  s.apps = {{.name = "Editor", .frame_count = 2, .minutes = nan, .first_seen = "a", .last_seen = "b"}};
  s.windows = {{.app_name = "Editor", .window_name = "w", .browser_url = "", .minutes = inf, .frame_count = 2}};
  s.total_active_minutes = -inf;
  s.data_status = "ok";
  s.query_status = "complete";
  s.recording = activity_summary::RecordingStatus{.last_frame_at = "2024-05-01T10:00:00Z"};
  s.memories = std::vector<activity_summary::ActivityMemory>{
      {.id = 1, .content = "m", .source = "user", .tags = {"t"}, .importance = nan, .created_at = "c"}};
  s.snippets = std::vector<activity_summary::ActivitySnippet>{{.source = "screen", .text = "x", .timestamp = "t"}};
  s.guidance = activity_summary::ActivityGuidance{};
  fs.stubs().summary_answer = s;
  auto r = fs.get(kSummaryRange);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("NaN"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("nan"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("inf"), std::string::npos) << r.body;
  auto doc = nlohmann::ordered_json::parse(r.body);
  EXPECT_TRUE(doc["apps"][0]["minutes"].is_null());
  EXPECT_TRUE(doc["windows"][0]["minutes"].is_null());
  EXPECT_TRUE(doc["total_active_minutes"].is_null());
  EXPECT_TRUE(doc["memories"][0]["importance"].is_null());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  const std::vector<std::string> want = {"apps",
                                         "windows",
                                         "key_texts",
                                         "edited_files",
                                         "audio_summary",
                                         "total_frames",
                                         "total_active_minutes",
                                         "time_range",
                                         "data_status",
                                         "query_status",
                                         "recording",
                                         "memories",
                                         "snippets",
                                         "guidance"};
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(doc["recording"]["last_audio_at"].is_null());
  EXPECT_TRUE(doc["snippets"][0]["app_name"].is_null());
  EXPECT_EQ(doc["guidance"].dump(), R"({"searched_endpoints":[],"next_best_query":null})");
}

}  // namespace
}  // namespace vistrel::engine::routes::test
