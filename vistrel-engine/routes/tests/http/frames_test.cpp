// GET /frames/:frame_id and its text routes over HTTP.
#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/engine/routes/frame_text.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/matchers.hpp"

#include "../route_harness.hpp"

using vistrel::testing::IsOk;

namespace vistrel::engine::routes::test {
namespace {

namespace fs = std::filesystem;

class FrameTextRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    h.sql(R"SQL(
UPDATE frames SET accessibility_tree_json = '[
 {"role":"AXLink","text":"https://a.example","bounds":{"left":0.125,"top":0.25,"width":0.5,"height":0.0625}},
 {"role":"link","text":"  https://spaced.example  ","bounds":{"width":0.25,"height":0.125}},
 {"role":"AXLINK","text":"example.com","bounds":{"left":0,"top":0,"width":0.5,"height":0.5}},
 {"role":"AXLink","text":"www.no-height.example","bounds":{"left":0,"top":0,"width":0.5}},
 {"role":"AXLink","text":"http://zero.example","bounds":{"left":0,"top":0,"width":0,"height":0.5}},
 {"role":"AXLink","text":"http://text-width.example","bounds":{"left":0,"top":0,"width":"1","height":0.5}},
 {"role":"AXButton","text":"https://button.example","bounds":{"left":0,"top":0,"width":0.5,"height":0.5}},
 "not a node"]' WHERE id = 1;
UPDATE frames SET accessibility_tree_json = '[
 {"role":"AXStaticText","text":"gamma settings","bounds":{"left":0.5,"top":0.5,"width":0.25,"height":0.25}},
 {"role":"AXStaticText","text":"  ","bounds":{"left":0,"top":0,"width":0.5,"height":0.5}},
 {"role":"AXStaticText","text":"panel big","bounds":{"left":0,"top":0,"width":0.5,"height":0.5}},
 {"role":"AXStaticText","text":"no box"},
 {"role":"AXLink","text":"plain words","bounds":{"left":0,"top":0,"width":0.125,"height":0.125}}]' WHERE id = 3;
)SQL");
  }
  RouteHarness h;
};

TEST_F(FrameTextRoutes, OcrWordsThenLinks) {
  auto r = h.get("/frames/1/text");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["frame_id"], 1);
  auto& p = j["text_positions"];
  ASSERT_EQ(p.size(), 3u) << r.body;
  EXPECT_EQ(p[0]["text"], "alpha");  // the stored word; the blank one is dropped
  EXPECT_EQ(
      p[1].dump(),
      R"({"text":"https://a.example","confidence":1.0,"bounds":{"left":0.125,"top":0.25,"width":0.5,"height":0.0625}})");
  EXPECT_EQ(
      p[2].dump(),
      R"({"text":"  https://spaced.example  ","confidence":1.0,"bounds":{"left":-1.0,"top":-1.0,"width":0.25,"height":0.125}})");
  EXPECT_EQ(h.get("/frames/1/ocr").body, r.body);
}

TEST_F(FrameTextRoutes, AccessibilityFallbacks) {
  auto all = h.get("/frames/3/text").json()["text_positions"];
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["text"], "gamma settings");
  EXPECT_EQ(all[1]["text"], "panel big");
  EXPECT_EQ(all[2]["text"], "plain words");  // not an address: an ordinary node here
  auto one = h.get("/frames/3/text?query=PANEL").json()["text_positions"];
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["text"], "panel big");
  auto words = h.get("/frames/3/ocr?query=gamma%20panel").json()["text_positions"];
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0]["text"], "panel big");  // largest box first
  EXPECT_EQ(h.get("/frames/777/text").body, R"({"frame_id":777,"text_positions":[]})");
  EXPECT_EQ(h.get("/frames/2/text").body, R"({"frame_id":2,"text_positions":[]})");  // unreadable words
  EXPECT_EQ(h.get("/frames/abc/text").status, 400);
}

TEST(FrameImageRoute, StoredSnapshotComesBackAsJpeg) {
  RouteHarness h;
  auto path = (h.data_dir() / "snap5.jpg").string();
  std::string bytes = "\xff\xd8\xff\xe0 not really decoded \xff\xd9";
  std::ofstream(path, std::ios::binary) << bytes;
  h.sql(fmt::format("UPDATE frames SET snapshot_path = '{}' WHERE id = 5", path));
  auto r = h.get("/frames/5");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "image/jpeg");
  EXPECT_EQ(r.body, bytes);
  EXPECT_EQ(h.get("/frames/x").status, 400);
}

// The limit runs on the runtime's clock: a virtual one here, so the test never waits 5 s.
TEST(FrameImageRoute, SlowBodyAnswers408) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  auto rt =
      runtime::Runtime::create(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .clock = clock});
  ASSERT_THAT(rt, IsOk());
  std::atomic<bool> dropped{false};
  server::HandlerRegistry handlers;
  handlers.add("vistrel_engine::routes::frames::get_frame_data",
               frames::make_get_frame_data([&dropped](std::int64_t, bool, std::shared_ptr<server::AppState>)
                                               -> boost::asio::awaitable<server::Response> {
                 struct Flag {
                   std::atomic<bool>* f;
                   ~Flag() { f->store(true); }
                 } flag{&dropped};
                 co_await runtime::sleep_for(std::chrono::hours(1));
                 co_return server::Response::text(200, "late");
               }));
  server::ApiServer s;
  s.data_dir = "/nonexistent";
  auto built = (*rt)->block_on(server::build_api_router(s, handlers));
  ASSERT_TRUE(built && *built);
  auto bound =
      server::HttpServer::bind((*rt)->executor(), {.address = "127.0.0.1", .port = 0}, std::move((*built)->router));
  ASSERT_THAT(bound, IsOk());
  auto serving = (*rt)->spawn("frames-test-accept", (*bound)->serve());
  std::string url = fmt::format("http://127.0.0.1:{}/frames/42", (*bound)->local_address().port);

  std::atomic<bool> done{false};
  Reply reply;
  std::thread client([&] {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t sz, std::size_t n, void* ud) -> std::size_t {
          static_cast<std::string*>(ud)->append(p, sz * n);
          return sz * n;
        });
    curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(c);
    done = true;
  });
  // Virtual time moves in small steps until the answer arrives.
  for (int i = 0; i < 2000 && !done; ++i) {
    clock->advance(std::chrono::milliseconds(250));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  client.join();
  EXPECT_EQ(reply.status, 408);
  EXPECT_EQ(reply.body, R"({"error":"Request timed out","frame_id":42})");
  EXPECT_TRUE(dropped.load());
  (*bound)->stop();
  (void)(*rt)->block_on(serving.join());
  bound->reset();
  (*built)->state.reset();
}

}  // namespace
}  // namespace vistrel::engine::routes::test
