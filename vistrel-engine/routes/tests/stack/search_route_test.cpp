#include <atomic>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "vistrel/db/text.hpp"
#include "vistrel/engine/middleware/pipe_token_registry.hpp"
#include "vistrel/engine/routes/search.hpp"
#include "vistrel/engine/server/analytics.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/pipes/permissions.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/matchers.hpp"

#include "../route_harness.hpp"

using vistrel::testing::IsOk;

namespace vistrel::engine::routes::test {
namespace {

using nlohmann::ordered_json;

// Local time for the whole program: answers without timezone=utc come back in Berlin time.
struct BerlinTime : ::testing::Environment {
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
};
const auto* const kBerlin = ::testing::AddGlobalTestEnvironment(new BerlinTime);

// Records the analytics events while alive (analytics on).
class EventCounter {
 public:
  EventCounter() {
    analytics::set_sink([this](std::string_view name, const nlohmann::json& props) {
      if (name == "search_performed") {
        count++;
        last = props;
      }
    });
    analytics::set_enabled(true);
  }
  ~EventCounter() {
    analytics::set_enabled(false);
    analytics::set_sink({});
  }
  std::atomic<int> count{0};
  nlohmann::json last;
};

int count_type(const ordered_json& body, std::string_view type) {
  int n = 0;
  for (const auto& item : body["data"])
    if (item["type"] == type) n++;
  return n;
}

TEST(SearchRoute, RepeatIsServedFromTheCacheUntilTheQueryChanges) {
  RouteHarness h;
  EventCounter events;
  auto first = h.get(utc_form("/search?q=alpha&content_type=ocr&start_time=2024-05-01T09:00:00.100Z"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["pagination"]["total"], 1);
  EXPECT_EQ(events.count, 1);
  EXPECT_EQ(events.last["query_length"], 5);
  EXPECT_EQ(events.last["content_type"], "OCR");
  EXPECT_EQ(events.last["has_date_filter"], true);
  EXPECT_EQ(events.last["has_app_filter"], false);

  // A new matching frame: only a query that reaches the database sees it.
  h.sql(
      "INSERT INTO frames (id, timestamp, app_name, window_name, device_name, full_text) VALUES "
      "(50, '2024-05-01T10:30:00+00:00', 'Editor', 'w', 'monitor_1', 'alpha second frame')");
  auto repeat = h.get(utc_form("/search?q=alpha&content_type=ocr&start_time=2024-05-01T09:00:00.100Z"));
  EXPECT_EQ(repeat.body, first.body);
  EXPECT_EQ(events.count, 1) << "a cache hit sends no analytics event";

  // The key holds whole seconds only: another fraction of the same second is the same entry.
  auto same_second = h.get(utc_form("/search?q=alpha&content_type=ocr&start_time=2024-05-01T09:00:00.900Z"));
  EXPECT_EQ(same_second.body, first.body);

  // include_frames never reads the cache (and never fills it).
  auto with_frames = h.get("/search?q=alpha&content_type=ocr&start_time=2024-05-01T09:00:00.100Z&include_frames=true");
  ASSERT_EQ(with_frames.status, 200) << with_frames.body;
  EXPECT_EQ(with_frames.json()["pagination"]["total"], 2);
  EXPECT_EQ(events.count, 2);

  auto next_second = h.get("/search?q=alpha&content_type=ocr&start_time=2024-05-01T09:00:01Z");
  EXPECT_EQ(next_second.json()["pagination"]["total"], 2);
  EXPECT_EQ(events.count, 3);

  // Analytics off: the search is answered and nothing is sent.
  analytics::set_enabled(false);
  EXPECT_EQ(h.get("/search?q=alpha&content_type=ocr&start_time=2024-05-01T09:00:02Z").status, 200);
  EXPECT_EQ(events.count, 3);
}

// The handler's bytes with timezone=utc; without it the timezone layer's form: the same document
// in local time, written compact with every object's members sorted by name.
TEST(SearchRoute, AnswerIsLocalTimeUnlessUtcIsAsked) {
  RouteHarness h(false);
  h.sql(
      "INSERT INTO frames (id, timestamp, app_name, window_name, device_name, full_text, browser_url) VALUES "
      "(80, '2024-05-01T12:00:00.250+00:00', 'Term', 'shell', 'monitor_1', 'omega line', 'https://o.test'),"
      "(81, '2024-01-15T08:30:00+00:00', 'Term', 'shell', 'monitor_1', 'omega winter', NULL)");
  auto utc = h.get(utc_form("/search?q=omega&content_type=ocr"));
  ASSERT_EQ(utc.status, 200) << utc.body;
  EXPECT_EQ(
      utc.body,
      R"({"data":[{"type":"OCR","content":{"frame_id":80,"text":"omega line","timestamp":"2024-05-01T12:00:00.250Z",)"
      R"("file_path":"","offset_index":0,"app_name":"Term","window_name":"shell","tags":[],"frame":null,)"
      R"("frame_name":"","browser_url":"https://o.test","focused":null,"device_name":"monitor_1","text_source":null}},)"
      R"({"type":"OCR","content":{"frame_id":81,"text":"omega winter","timestamp":"2024-01-15T08:30:00Z",)"
      R"("file_path":"","offset_index":0,"app_name":"Term","window_name":"shell","tags":[],"frame":null,)"
      R"("frame_name":"","browser_url":null,"focused":null,"device_name":"monitor_1","text_source":null}}],)"
      R"("pagination":{"limit":20,"offset":0,"total":2}})");
  // The second answer comes from the cache: the cached response keeps the handler's form.
  auto local = h.get("/search?q=omega&content_type=ocr");
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(local.content_type, "application/json");
  EXPECT_EQ(
      local.body,
      R"({"data":[{"content":{"app_name":"Term","browser_url":"https://o.test","device_name":"monitor_1",)"
      R"("file_path":"","focused":null,"frame":null,"frame_id":80,"frame_name":"","offset_index":0,"tags":[],)"
      R"("text":"omega line","text_source":null,"timestamp":"2024-05-01T14:00:00.250+02:00","window_name":"shell"},)"
      R"("type":"OCR"},{"content":{"app_name":"Term","browser_url":null,"device_name":"monitor_1",)"
      R"("file_path":"","focused":null,"frame":null,"frame_id":81,"frame_name":"","offset_index":0,"tags":[],)"
      R"("text":"omega winter","text_source":null,"timestamp":"2024-01-15T09:30:00+01:00","window_name":"shell"},)"
      R"("type":"OCR"}],"pagination":{"limit":20,"offset":0,"total":2}})");
  EXPECT_EQ(h.get(utc_form("/search?q=omega&content_type=ocr")).body, utc.body);
}

TEST(SearchRoute, CacheKeyBytesSeparateNeighbouringMembers) {
  api::SearchQuery a, b;
  a.app_name = "ab";
  b.app_name = "a";
  b.window_name = "b";
  EXPECT_NE(search::search_cache_key_bytes(a), search::search_cache_key_bytes(b));
  api::SearchQuery c, d;
  c.q = "";
  EXPECT_NE(search::search_cache_key_bytes(c), search::search_cache_key_bytes(d)) << "empty text vs absent";
  api::SearchQuery e, f;
  e.start_time = db::test::utc("2024-05-01T10:00:00.250Z");
  f.start_time = db::test::utc("2024-05-01T10:00:00.750Z");
  EXPECT_EQ(search::search_cache_key(e), search::search_cache_key(f));
  f.include_frames = true;
  EXPECT_EQ(search::search_cache_key(e), search::search_cache_key(f)) << "include_frames is not part of the key";
}

TEST(SearchRoute, PipeRequiringThePrivacyFilterIsRefusedUntilAFilterExists) {
  auto registry = std::make_shared<PipeTokenRegistry>();
  RouteHarness h(HarnessOptions{.tweak = [&](server::ApiServer& s) { s.pipe_permission_registry = registry; }});
  pipes::PipePermissions perms;
  perms.pipe_name = "digest";
  perms.use_default_allowlist = true;
  perms.privacy_filter = true;
  h.fx().run(registry->register_token("vl_pipe_digest", perms));
  EventCounter events;
  // The pipe layer attaches the permissions; the search sees filter_pii although it was not asked.
  auto r = h.get(utc_form("/search?q=alpha"), {"Authorization: Bearer vl_pipe_digest"});
  EXPECT_EQ(r.status, 503);
  // No enclave is configured here: the search fails closed.
  EXPECT_EQ(
      r.body,
      R"({"error":"privacy_filter_unavailable","message":"privacy filter request failed: no enclave host configured"})");
  EXPECT_EQ(events.count, 0);
  EXPECT_EQ(h.state()->search_cache->size(), 0u) << "an error is never cached";
  // The same search without the pipe's token is answered.
  EXPECT_EQ(h.get(utc_form("/search?q=alpha")).status, 200);
}

TEST(SearchRoute, AskedFilterIsRefusedToo) {
  RouteHarness h;
  auto r = h.get("/search?q=alpha&filter_pii=true");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json()["error"], "privacy_filter_unavailable");
}

TEST(SearchRoute, FoldsAccessibilityIntoScreenTextAndDropsOwnWindows) {
  RouteHarness h;
  h.sql(R"SQL(
INSERT INTO frames (id, timestamp, app_name, window_name, device_name, full_text, accessibility_text) VALUES
 (60, '2024-05-01T12:00:00.200+00:00', 'Mail', 'Inbox', 'monitor_1', 'zeta short', 'zeta much longer accessibility text'),
 (61, '2024-05-01T12:00:00.700+00:00', 'Mail', 'Inbox', 'monitor_1', 'zeta second', NULL),
 (62, '2024-05-01T12:05:00+00:00', 'Vistrel', 'Settings', 'monitor_1', 'zeta own window', 'zeta own window'),
 (63, '2024-05-01T12:06:00+00:00', 'my VISTREL app', 'x', 'monitor_1', 'zeta own window', NULL);
)SQL");
  auto r = h.get("/search?q=zeta&content_type=all&limit=50");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = r.json();
  EXPECT_EQ(count_type(body, "UI"), 0) << body.dump();
  std::vector<std::string> texts;
  for (const auto& item : body["data"]) {
    ASSERT_EQ(item["type"], "OCR");
    EXPECT_EQ(item["content"]["app_name"], "Mail");
    texts.push_back(item["content"]["text"]);
  }
  // Both screen-text frames of the second stay; the accessibility hit of frame 60 is gone.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"zeta second", "zeta short"}));
  // The count is the database's own and still counts the dropped rows.
  EXPECT_GE(body["pagination"]["total"].get<std::int64_t>(), 4);
}

api::OCRContent ocr(std::string app, std::string text, std::string ts) {
  api::OCRContent o;
  o.app_name = std::move(app);
  o.text = std::move(text);
  o.timestamp = db::test::utc(ts);
  return o;
}
api::UiContent ui(std::string app, std::string text, std::string ts) {
  api::UiContent u;
  u.app_name = std::move(app);
  u.text = std::move(text);
  u.timestamp = db::test::utc(ts);
  return u;
}

TEST(SearchRoute, FoldingRules) {
  struct Case {
    const char* name;
    std::vector<api::ContentItem> in;
    std::vector<std::string> texts;  // of what remains, in order ("UI:" for accessibility items)
  };
  const std::vector<Case> cases = {
      {"longer accessibility text replaces",
       {ocr("A", "short", "2024-05-01T10:00:00.9Z"), ui("A", "much longer", "2024-05-01T10:00:00.1Z")},
       {"much longer"}},
      {"shorter accessibility text is only removed",
       {ocr("A", "a long screen text", "2024-05-01T10:00:00Z"), ui("A", "tiny", "2024-05-01T10:00:00Z")},
       {"a long screen text"}},
      {"the last longer one wins, measured against the original",
       {ocr("A", "abc", "2024-05-01T10:00:00Z"), ui("A", "abcdefgh", "2024-05-01T10:00:00Z"),
        ui("A", "abcd", "2024-05-01T10:00:00Z")},
       {"abcd"}},
      {"other app or other second stays",
       {ocr("A", "x", "2024-05-01T10:00:00Z"), ui("B", "yyyy", "2024-05-01T10:00:00Z"),
        ui("A", "zzzz", "2024-05-01T10:00:01Z")},
       {"x", "UI:yyyy", "UI:zzzz"}},
      {"only the first screen text of the pair is noted",
       {ocr("A", "one", "2024-05-01T10:00:00Z"), ocr("A", "two", "2024-05-01T10:00:00Z"),
        ui("A", "longer text", "2024-05-01T10:00:00Z")},
       {"longer text", "two"}},
  };
  for (auto c : cases) {
    search::fold_accessibility_items(c.in);
    std::vector<std::string> got;
    for (const auto& item : c.in) {
      if (auto* o = std::get_if<api::OCRContent>(&item))
        got.push_back(o->text);
      else
        got.push_back("UI:" + std::get<api::UiContent>(item).text);
    }
    EXPECT_EQ(got, c.texts) << c.name;
  }
}

TEST(SearchRoute, FrameImagesAreJpegsFromTheChunk) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  RouteHarness h;
  auto chunk = h.data_dir() / "chunk.mp4";
  std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=1 -frames:v 3 -pix_fmt yuv420p '" +
                    chunk.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  h.sql("INSERT INTO video_chunks (id, file_path, device_name, fps) VALUES (9, '" + chunk.string() +
        "', 'monitor_1', 1.0);"
        "INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, app_name, window_name, device_name, "
        "full_text) VALUES (70, 9, 0, '2024-05-01T13:00:00+00:00', 'Term', 't', 'monitor_1', 'theta frame'),"
        "(71, 9, 2, '2024-05-01T13:00:02+00:00', 'Term', 't', 'monitor_1', 'theta frame two');");
  auto r = h.get("/search?q=theta&content_type=ocr&include_frames=true");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = r.json();
  ASSERT_EQ(body["data"].size(), 2u);
  for (const auto& item : body["data"]) {
    ASSERT_TRUE(item["content"].contains("frame")) << item.dump();
    EXPECT_TRUE(item["content"]["frame"].get<std::string>().starts_with("/9j/"));
  }
  // One unreadable chunk: no image at all, still 200.
  h.sql(
      "INSERT INTO frames (id, offset_index, timestamp, app_name, window_name, device_name, full_text, "
      "snapshot_path) VALUES (72, 0, '2024-05-01T13:00:03+00:00', 'Term', 't', 'monitor_1', 'theta gone', "
      "'/nonexistent/x.jpg');");
  auto partial = h.get("/search?q=theta&content_type=ocr&include_frames=true");
  ASSERT_EQ(partial.status, 200) << partial.body;
  for (const auto& item : partial.json()["data"]) EXPECT_FALSE(item["content"].contains("frame")) << item.dump();
}

TEST(SearchRoute, CloudNoteOnlyWhenAsked) {
  RouteHarness h;
  auto plain = h.get("/search?q=alpha");
  EXPECT_FALSE(plain.json().contains("cloud"));
  auto asked =
      h.get("/search?q=alpha&include_cloud=true&start_time=2024-05-01T00:00:00Z&end_time=2024-05-02T00:00:00Z");
  ASSERT_EQ(asked.status, 200);
  auto cloud = asked.json()["cloud"];
  EXPECT_EQ(cloud["cloudSearchAvailable"], false);
  EXPECT_EQ(cloud["cloudHasRelevantData"], true);
  EXPECT_TRUE(cloud["cloudQueryHint"].is_null());
  EXPECT_EQ(cloud["status"], "disabled");
}

// The 30 s budget, on virtual time: a database that answers after 31 s gives 408.
TEST(SearchRoute, SlowDatabaseTimesOutWith408) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  db::test::TestRuntime rt(clock);
  search::SearchBackend slow;
  std::atomic<bool> count_dropped{false};
  slow.search = [](const db::SearchParams&) -> boost::asio::awaitable<db::DbResult<std::vector<db::SearchResult>>> {
    co_await runtime::sleep_for(std::chrono::seconds(31));
    co_return std::vector<db::SearchResult>{};
  };
  slow.count = [](const db::CountParams&) -> boost::asio::awaitable<db::DbResult<std::int64_t>> {
    co_await runtime::sleep_for(std::chrono::seconds(31));
    co_return 0;
  };
  search::SearchOptions opts;
  opts.backend = slow;
  auto state = std::make_shared<server::AppState>();
  state->search_cache = std::make_shared<server::SearchCache>(10, std::chrono::seconds(60), clock);
  api::SearchQuery q;
  q.q = "alpha";
  auto task = rt.rt().spawn("search", search::search(q, state, std::nullopt, opts));
  // Both sleeps and the deadline are armed.
  ASSERT_TRUE(clock->wait_for_timers(3));
  clock->advance(std::chrono::seconds(30));
  auto joined = rt.run(task.join());
  ASSERT_THAT(joined, IsOk());
  const auto& r = *joined;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 408);
  const std::string msg = r.error().body["error"];
  EXPECT_EQ(msg, "search query timed out after 30s \xE2\x80\x94 try a narrower time range or add filters");
  EXPECT_EQ(db::utf8_char_count(msg), 75u);
  EXPECT_EQ(state->search_cache->size(), 0u);
}

TEST(SearchRoute, CountFailureIsA500WithItsText) {
  db::test::TestRuntime rt;
  search::SearchBackend backend;
  backend.search = [](const db::SearchParams&) -> boost::asio::awaitable<db::DbResult<std::vector<db::SearchResult>>> {
    co_return std::vector<db::SearchResult>{};
  };
  backend.count = [](const db::CountParams&) -> boost::asio::awaitable<db::DbResult<std::int64_t>> {
    co_return std::unexpected(db::DbError::protocol("count broke"));
  };
  search::SearchOptions opts;
  opts.backend = backend;
  auto state = std::make_shared<server::AppState>();
  auto r = rt.run(search::search(api::SearchQuery{}, state, std::nullopt, opts));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 500);
  EXPECT_NE(r.error().body["error"].get<std::string>().find("count broke"), std::string::npos) << r.error().body.dump();
  EXPECT_TRUE(r.error().body["error"].get<std::string>().starts_with("failed to perform search operations: "));
}

}  // namespace
}  // namespace vistrel::engine::routes::test
