#include <functional>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "vistrel/db/queries.hpp"
#include "vistrel/db/testing/search_fixture.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/testing/matchers.hpp"

#include "../src/query_exec.hpp"

using vistrel::testing::IsOk;

namespace vistrel::db {
namespace {

using test::SearchFixture;
using test::utc;

// "O1" frame text, "A1" recorded audio chunk, "A-3" meeting segment, "U2" accessibility,
// "I1" input event, "M1" memory.
std::vector<std::string> ids(const std::vector<SearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, OCRResult>) out.push_back(fmt::format("O{}", v.frame_id));
          if constexpr (std::is_same_v<T, AudioResult>) out.push_back(fmt::format("A{}", v.audio_chunk_id));
          if constexpr (std::is_same_v<T, UiContent>) out.push_back(fmt::format("U{}", v.id));
          if constexpr (std::is_same_v<T, UiEventRecord>) out.push_back(fmt::format("I{}", v.id));
          if constexpr (std::is_same_v<T, MemoryRecord>) out.push_back(fmt::format("M{}", v.id));
        },
        h.hit);
  }
  return out;
}

using V = std::vector<std::string>;

class Search : public ::testing::Test {
 protected:
  void SetUp() override { fx.seed(); }
  DbResult<std::vector<SearchResult>> search(const SearchParams& p) { return fx.run(fx.db().search(p)); }
  V hits(const SearchParams& p) {
    auto r = search(p);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? ids(*r) : V{};
  }
  std::int64_t count(const CountParams& p) {
    auto r = fx.run(fx.db().count_search_results(p));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : -1;
  }
  SearchFixture fx;
};

SearchParams sp(ContentType t, std::string q = "", std::uint32_t limit = 100) {
  SearchParams p;
  p.content_type = t;
  p.query = std::move(q);
  p.limit = limit;
  return p;
}

TEST_F(Search, DispatchRules) {
  struct Case {
    std::string name;
    SearchParams p;
    V expected;
  };
  std::vector<Case> cases;
  {
    auto p = sp(ContentType::Audio);
    p.browser_url = "example";
    cases.push_back({"browser_url with Audio returns frames", p, {"O1"}});
  }
  {
    auto p = sp(ContentType::All);
    p.focused = false;
    cases.push_back({"focused runs frame text alone", p, {"O2"}});
  }
  {
    auto p = sp(ContentType::Ocr, "alpha");
    cases.push_back({"ocr full text", p, {"O1"}});
  }
  {
    auto p = sp(ContentType::Ocr);
    p.tags = {"work", "urgent"};
    cases.push_back({"ocr needs every tag", p, {"O1"}});
  }
  {
    auto p = sp(ContentType::Ocr);
    p.tags = {"work"};
    cases.push_back({"ocr one tag", p, {"O2", "O1"}});
  }
  {
    auto p = sp(ContentType::Ocr);
    p.app_name = "Chrome";
    cases.push_back({"ocr app as FTS column filter", p, {"O1"}});
  }
  {
    auto p = sp(ContentType::Ocr);
    p.start_time = utc("2024-05-01T10:01:00Z");
    p.end_time = utc("2024-05-01T10:02:00Z");
    cases.push_back({"ocr time range inclusive", p, {"O3", "O2"}});
  }
  {
    auto p = sp(ContentType::Ocr);
    p.device_name = "monitor_2";
    cases.push_back({"ocr device substring", p, {"O3"}});
  }
  {
    auto p = sp(ContentType::Ocr);
    p.min_length = 11;
    p.max_length = 16;
    cases.push_back({"ocr length bounds", p, {"O5", "O4"}});
  }
  {
    auto p = sp(ContentType::Ocr);
    p.frame_name = "two";
    cases.push_back({"ocr frame name", p, {"O2"}});
  }
  {
    auto p = sp(ContentType::Ocr);
    p.machine_id = "m1";
    cases.push_back({"ocr machine", p, {"O1"}});
  }
  {
    auto p = sp(ContentType::Ocr, "", 2);
    p.offset = 1;
    cases.push_back({"ocr paged in SQL", p, {"O4", "O3"}});
  }
  {
    auto p = sp(ContentType::Input);
    p.tags = {"work"};
    cases.push_back({"tags with input", p, {}});
  }
  {
    auto p = sp(ContentType::Accessibility);
    p.tags = {"work"};
    cases.push_back({"tags with accessibility", p, {}});
  }
  {
    auto p = sp(ContentType::Audio);
    p.app_name = "Chrome";
    cases.push_back({"audio with app", p, {}});
  }
  {
    auto p = sp(ContentType::Audio);
    p.window_name = "";
    cases.push_back({"audio with an empty window (given)", p, {}});
  }
  cases.push_back({"audio without hallucinations and cloud", sp(ContentType::Audio), {"A5", "A-4", "A-3", "A4", "A1"}});
  cases.push_back({"audio full text and meeting substring", sp(ContentType::Audio, "alpha"), {"A-3", "A1"}});
  {
    auto p = sp(ContentType::Audio);
    p.speaker_ids = std::vector<std::int64_t>{};
    cases.push_back({"empty speaker ids filter nothing", p, {"A5", "A-4", "A-3", "A4", "A1"}});
  }
  {
    auto p = sp(ContentType::Audio);
    p.speaker_ids = std::vector<std::int64_t>{1};
    cases.push_back({"speaker ids drop meetings", p, {"A1"}});
  }
  {
    auto p = sp(ContentType::Audio);
    p.speaker_name = "alice";
    cases.push_back({"speaker name", p, {"A1"}});
  }
  {
    auto p = sp(ContentType::Audio);
    p.speaker_name = "speaker_01";
    cases.push_back({"speaker name via diarization label", p, {"A4"}});
  }
  {
    auto p = sp(ContentType::Audio);
    p.tags = {"work"};
    cases.push_back({"audio tags", p, {"A1"}});
  }
  {
    auto p = sp(ContentType::Audio);
    p.device_name = "Desk";
    cases.push_back({"audio device also filters segments", p, {"A-4"}});
  }
  {
    auto p = sp(ContentType::Audio, "", 2);
    p.offset = 1;
    cases.push_back({"audio paged after the merge", p, {"A-4", "A-3"}});
  }
  cases.push_back({"input", sp(ContentType::Input), {"I3", "I2", "I1", "I4"}});
  cases.push_back({"input like", sp(ContentType::Input, "alpha"), {"I1"}});
  {
    auto p = sp(ContentType::Input);
    p.app_name = "Slack";
    cases.push_back({"input app", p, {"I3", "I2"}});
  }
  cases.push_back({"accessibility text", sp(ContentType::Accessibility), {"U5", "U3", "U2"}});
  {
    auto p = sp(ContentType::Accessibility);
    p.on_screen = true;
    cases.push_back({"accessibility elements on screen", p, {"U5", "U2"}});
  }
  {
    auto p = sp(ContentType::Accessibility, "settings");
    p.on_screen = false;
    cases.push_back({"accessibility elements off screen", p, {"U3"}});
  }
  cases.push_back({"memory", sp(ContentType::Memory, "alpha"), {"M1"}});
  cases.push_back({"memory order and unparsable dates", sp(ContentType::Memory), {"M2", "M1", "M3"}});
  {
    auto p = sp(ContentType::All, "", 100);
    p.app_name = "Chrome";
    cases.push_back({"all with app: frames and accessibility only", p, {"O1"}});
  }
  {
    auto p = sp(ContentType::All, "alpha");
    cases.push_back({"all merges newest first", p, {"A-3", "A1", "O1"}});
  }
  {
    auto p = sp(ContentType::All, "alpha");
    p.tags = {"work"};
    cases.push_back({"all with tags: no accessibility, no meetings", p, {"A1", "O1"}});
  }
  {
    auto p = sp(ContentType::All, "", 0);
    cases.push_back({"all limit 0", p, {}});
  }
  {
    auto p = sp(ContentType::All, "", 10);
    p.offset = 1000;
    cases.push_back({"all offset past the end", p, {}});
  }
  {
    auto p = sp(ContentType::All, "omega", 4294967295u);
    p.offset = 7;
    cases.push_back({"all saturating window", p, {}});
  }
  {
    auto p = sp(ContentType::All, "omega", 4294967295u);
    cases.push_back({"equal times keep frame, audio, accessibility", p, {"O5", "A5", "U5"}});
  }
  for (const auto& c : cases) EXPECT_EQ(hits(c.p), c.expected) << c.name;
}

TEST_F(Search, RecordShapes) {
  auto r = search(sp(ContentType::Audio));
  ASSERT_THAT(r, IsOk());
  std::map<std::int64_t, AudioResult> by_id;
  for (auto& h : *r) {
    auto a = std::get<AudioResult>(h.hit);
    by_id[a.audio_chunk_id] = a;
  }
  const auto& live = by_id.at(-3);
  EXPECT_EQ(live.file_path, "live://meeting/7/transcript/3");
  EXPECT_EQ(live.tags, (V{"meeting", "live"}));
  EXPECT_EQ(live.meeting_id, 7);
  EXPECT_EQ(live.device_name, "openai");  // no device name: the provider
  EXPECT_EQ(live.device_type, DeviceType::Output);
  EXPECT_EQ(live.speaker.name, "Bob");
  EXPECT_EQ(live.speaker_source, "live");
  EXPECT_FALSE(by_id.at(-4).speaker_source);  // blank name: no speaker
  EXPECT_EQ(by_id.at(-4).device_type, DeviceType::Input);
  const auto& alice = by_id.at(1);
  EXPECT_EQ(alice.speaker.id, 1);
  EXPECT_EQ(alice.speaker.name, "Alice");
  EXPECT_EQ(alice.tags, V{"work"});
  EXPECT_EQ(alice.timestamp, utc("2024-05-01T10:00:30Z"));
  const auto& diarized = by_id.at(4);
  EXPECT_EQ(diarized.speaker, Speaker{});  // a diarization label names no stored speaker
  EXPECT_EQ(diarized.speaker_label, "SPEAKER_01");
  EXPECT_TRUE(diarized.speaker_provisional);
  EXPECT_EQ(diarized.provider, "pyannote");
  EXPECT_EQ(diarized.device_type, DeviceType::Output);

  auto ocr = search(sp(ContentType::Ocr, "alpha"));
  ASSERT_THAT(ocr, IsOk());
  const auto& o = std::get<OCRResult>((*ocr)[0].hit);
  auto tags = o.tags;
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (V{"urgent", "work"}));
  EXPECT_EQ(o.file_path, "/v/1.mp4");
  EXPECT_EQ(o.ocr_engine, "Tesseract");
  EXPECT_EQ(o.focused, true);
  EXPECT_EQ(o.browser_url, "https://example.com/report");

  auto input = search(sp(ContentType::Input));
  ASSERT_THAT(input, IsOk());
  std::map<std::int64_t, UiEventRecord> ev;
  for (auto& h : *input) {
    auto e = std::get<UiEventRecord>(h.hit);
    ev[e.id] = e;
  }
  EXPECT_EQ(ev.at(1).element.role, "AXButton");
  EXPECT_FALSE(ev.at(2).element.role);
  EXPECT_EQ(ev.at(2).event_type, UiEventType::Click);  // "drag" is unknown
  EXPECT_EQ(ev.at(2).timestamp, utc("2024-05-01T10:00:20Z"));
  EXPECT_EQ(ev.at(3).timestamp, utc("2024-05-01T10:00:30.5Z"));
  EXPECT_EQ(ev.at(3).event_type, UiEventType::Key);
  EXPECT_EQ(ev.at(4).timestamp, UtcTime{});
}

TEST_F(Search, UiEventIntegersReadAtFullWidth) {
  ASSERT_TRUE(
      fx.raw().execute_batch("UPDATE ui_events SET app_pid = 3000000000, x = -70000, key_code = 4294967297 "
                             "WHERE id = 1"));
  auto input = search(sp(ContentType::Input));
  ASSERT_TRUE(input) << input.error().to_string();
  for (auto& h : *input) {
    auto e = std::get<UiEventRecord>(h.hit);
    if (e.id != 1) continue;
    EXPECT_EQ(e.app_pid, 3000000000);
    EXPECT_EQ(e.x, -70000);
    EXPECT_EQ(e.key_code, 4294967297);
    return;
  }
  ADD_FAILURE() << "event 1 not found";
}

TEST_F(Search, FtsSpecialCharactersStayLiteral) {
  for (std::string q : {"alpha\"", "\"alpha", "alpha OR", "NOT alpha", "alpha NEAR report", "al*pha", "(alpha",
                        "alpha:", "\\alpha", "ünïcödé ✓", "AND", "-alpha", "^alpha"}) {
    for (auto t : {ContentType::All, ContentType::Ocr, ContentType::Audio, ContentType::Accessibility,
                   ContentType::Memory, ContentType::Input}) {
      auto p = sp(t, q);
      auto r = search(p);
      EXPECT_TRUE(r) << q << " " << as_str(t) << ": " << r.error().to_string();
      CountParams c;
      c.content_type = t;
      c.query = q;
      auto n = fx.run(fx.db().count_search_results(c));
      EXPECT_TRUE(n) << q << " " << as_str(t) << ": " << n.error().to_string();
      p.on_screen = true;
      EXPECT_TRUE(search(p)) << q;
    }
  }
  // Operator words are words: "OR" is required, not an operator.
  EXPECT_EQ(hits(sp(ContentType::Ocr, "alpha OR")), V{});
  EXPECT_EQ(hits(sp(ContentType::Ocr, "alpha\" report")), V{"O1"});
}

TEST_F(Search, EmptyMatchIsNoQuery) {
  auto transcriptions = [](V v) {
    std::erase_if(v, [](const std::string& s) { return s.starts_with("A-"); });
    return v;
  };
  for (std::string q : {"  ", "\"", "\\\""}) {
    for (auto t :
         {ContentType::Ocr, ContentType::Accessibility, ContentType::Memory, ContentType::All, ContentType::Audio}) {
      for (bool elements : {false, true}) {
        auto p = sp(t, q);
        auto base = sp(t);
        if (elements) p.on_screen = base.on_screen = true;
        auto got = hits(p);
        auto want = hits(base);
        if (t == ContentType::Audio || t == ContentType::All) {
          // The meeting segments match the raw text with LIKE; the transcriptions must agree.
          EXPECT_EQ(transcriptions(got), transcriptions(want)) << "[" << q << "] " << as_str(t);
        } else {
          EXPECT_EQ(got, want) << "[" << q << "] " << as_str(t) << " elements " << elements;
        }
      }
      CountParams c, cb;
      c.content_type = cb.content_type = t;
      c.query = q;
      if (t != ContentType::Audio && t != ContentType::All) {
        EXPECT_EQ(count(c), count(cb)) << "[" << q << "]";
      }
      EXPECT_GE(count(c), 0);
      c.on_screen = cb.on_screen = true;
      if (t == ContentType::Accessibility) {
        EXPECT_EQ(count(c), count(cb));
      }
    }
    // Input matches the raw text with LIKE, so its hits may differ, but it never errs.
    EXPECT_TRUE(search(sp(ContentType::Input, q))) << "[" << q << "]";
    CountParams ci;
    ci.content_type = ContentType::Input;
    ci.query = q;
    EXPECT_GE(count(ci), 0) << "[" << q << "]";
  }
}

TEST_F(Search, CountDispatch) {
  struct Case {
    std::string name;
    CountParams p;
    std::int64_t expected;
  };
  auto cp = [](ContentType t, std::string q = "") {
    CountParams p;
    p.content_type = t;
    p.query = std::move(q);
    return p;
  };
  // 5 frames; 5 transcriptions (the count keeps hallucinations and cloud rows); 2 segments.
  std::vector<Case> cases;
  cases.push_back({"ocr", cp(ContentType::Ocr), 5});
  cases.push_back({"ocr alpha", cp(ContentType::Ocr, "alpha"), 1});
  cases.push_back({"accessibility frames", cp(ContentType::Accessibility), 3});
  cases.push_back({"audio", cp(ContentType::Audio), 7});
  cases.push_back({"audio alpha: fts plus segment substring", cp(ContentType::Audio, "alpha"), 3});
  cases.push_back({"all", cp(ContentType::All), 12});
  cases.push_back({"input", cp(ContentType::Input), 4});
  cases.push_back({"memory", cp(ContentType::Memory, "alpha"), 1});
  {
    auto p = cp(ContentType::Audio);
    p.browser_url = "example";
    cases.push_back({"browser_url with audio counts frames", p, 1});
  }
  {
    auto p = cp(ContentType::All);
    p.app_name = "Chrome";
    cases.push_back({"all with app counts frames only", p, 1});
  }
  {
    auto p = cp(ContentType::All);
    p.frame_name = "frame";
    cases.push_back({"all with frame_name still adds audio", p, 2 + 7});
  }
  {
    auto p = cp(ContentType::All);
    p.on_screen = true;
    p.tags = {"work"};
    cases.push_back({"all on_screen with tags counts audio only", p, 1});
  }
  {
    auto p = cp(ContentType::All);
    p.on_screen = true;
    cases.push_back({"all on_screen: elements plus audio", p, 2 + 7});
  }
  {
    auto p = cp(ContentType::All);
    p.on_screen = true;
    p.app_name = "Slack";
    cases.push_back({"all on_screen with app: elements only", p, 1});
  }
  {
    auto p = cp(ContentType::All);
    p.on_screen = true;
    p.app_name = "Slack";
    p.tags = {"x"};
    cases.push_back({"all on_screen with app and tags", p, 0});
  }
  {
    auto p = cp(ContentType::Accessibility);
    p.tags = {"work"};
    cases.push_back({"tags with accessibility", p, 0});
  }
  {
    auto p = cp(ContentType::Input);
    p.tags = {"work"};
    cases.push_back({"tags with input", p, 0});
  }
  {
    auto p = cp(ContentType::Audio);
    p.speaker_ids = std::vector<std::int64_t>{1};
    cases.push_back({"speaker ids leave segments out", p, 1});
  }
  {
    auto p = cp(ContentType::Audio);
    p.speaker_name = "bob";
    cases.push_back({"speaker name keeps segments", p, 1});
  }
  {
    auto p = cp(ContentType::Audio);
    p.speaker_name = "alice";
    p.tags = {"work"};
    cases.push_back({"speaker name and tags number ?8", p, 1});
  }
  {
    auto p = cp(ContentType::Ocr);
    p.tags = {"work"};
    cases.push_back({"ocr tags", p, 2});
  }
  {
    auto p = cp(ContentType::Accessibility, "settings");
    p.on_screen = false;
    cases.push_back({"elements off screen", p, 1});
  }
  for (const auto& c : cases) EXPECT_EQ(count(c.p), c.expected) << c.name;
}

TEST_F(Search, CountAgreesWithSearch) {
  for (auto t : {ContentType::Ocr, ContentType::Input, ContentType::Memory, ContentType::Accessibility}) {
    for (std::string q : {"", "alpha", "omega"}) {
      CountParams c;
      c.content_type = t;
      c.query = q;
      EXPECT_EQ(count(c), static_cast<std::int64_t>(hits(sp(t, q)).size())) << as_str(t) << " " << q;
    }
  }
}

// A record larger than the newest-frames window: small pages are first looked for among the
// newest frames, larger ones run over everything; both must give the same rows.
TEST(SearchLargeRecord, SmallPagesAgreeWithTheWholeSearch) {
  SearchFixture fx;
  fx.sql(R"SQL(
INSERT INTO video_chunks (id, file_path, device_name, fps) VALUES (1, '/v/1.mp4', 'cam_alpha', 1.0);
WITH RECURSIVE n(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM n WHERE id < 5000)
INSERT INTO frames (id, video_chunk_id, timestamp, name, app_name, window_name, focused, device_name, full_text,
                    accessibility_text)
SELECT id, CASE WHEN id % 7 = 0 THEN 1 END,
       strftime('%Y-%m-%dT%H:%M:%S+00:00', '2024-05-01 00:00:00', '+' || (id * 2) || ' seconds'),
       'frame-' || (id % 3), CASE WHEN id % 5 = 0 THEN 'Chrome' ELSE 'Mail' END, 'w', id % 4 = 0, 'monitor_1',
       'common' || CASE WHEN id % 10 = 0 THEN ' tenth' ELSE '' END || CASE WHEN id % 1000 = 0 THEN ' sparse' ELSE '' END
         || CASE WHEN id > 4900 THEN ' recent' ELSE '' END,
       CASE WHEN id % 3 = 0 THEN 'ax text' END
FROM n;
-- Ties: a run of equal times across the window's oldest edge, one among the newest, and an
-- old frame carrying the newest time.
UPDATE frames SET timestamp = (SELECT timestamp FROM frames WHERE id = 995) WHERE id BETWEEN 995 AND 1005;
UPDATE frames SET timestamp = (SELECT timestamp FROM frames WHERE id = 4990) WHERE id BETWEEN 4990 AND 4996;
UPDATE frames SET timestamp = (SELECT timestamp FROM frames WHERE id = 5000) WHERE id = 12;
INSERT INTO ocr_text (frame_id, text, text_json, ocr_engine) VALUES
 (4999, 'first', '[1]', 'eng1'), (4999, 'second', '[2]', 'eng2'), (4000, 'only', '[3]', 'eng3');
INSERT INTO tags (id, name) VALUES (1, 'x'), (2, 'y');
INSERT INTO vision_tags (vision_id, tag_id) SELECT id, 1 FROM frames WHERE id % 6 = 0;
INSERT INTO vision_tags (vision_id, tag_id) SELECT id, 2 FROM frames WHERE id % 9 = 0 OR id = 4999;
UPDATE frames SET full_text = NULL WHERE id = 4998;
)SQL");

  struct Case {
    const char* name;
    std::function<void(SearchParams&)> set;
  };
  const std::vector<Case> filters = {
      {"none", [](SearchParams&) {}},
      {"start", [](SearchParams& p) { p.start_time = utc("2024-05-01T02:00:00Z"); }},
      {"end", [](SearchParams& p) { p.end_time = utc("2024-05-01T01:00:00Z"); }},
      {"end at a tie", [](SearchParams& p) { p.end_time = utc("2024-05-01T02:46:20Z"); }},
      {"focused", [](SearchParams& p) { p.focused = true; }},
      {"frame name", [](SearchParams& p) { p.frame_name = "frame-2"; }},
      {"machine", [](SearchParams& p) { p.machine_id = "none"; }},
      {"min length", [](SearchParams& p) { p.min_length = 12; }},
      {"max length", [](SearchParams& p) { p.max_length = 6; }},
      {"device", [](SearchParams& p) { p.device_name = "alpha"; }},
      {"tags",
       [](SearchParams& p) {
         p.tags = {"x", "y"};
       }},
      {"app", [](SearchParams& p) { p.app_name = "Chrome"; }},
  };
  const std::pair<std::uint32_t, std::uint32_t> pages[] = {{20, 0},   {20, 20}, {1, 0},    {7, 393},
                                                           {20, 381}, {0, 0},   {20, 4000}};
  for (auto type : {ContentType::Ocr, ContentType::Accessibility, ContentType::All}) {
    for (std::string q : {"common", "tenth", "sparse", "recent", "missing", ""}) {
      for (const auto& f : filters) {
        SearchParams whole = sp(type, q, 5000);
        f.set(whole);
        auto all = fx.run(fx.db().search(whole));
        ASSERT_TRUE(all) << all.error().to_string();
        for (auto [limit, offset] : pages) {
          SearchParams p = whole;
          p.limit = limit;
          p.offset = offset;
          auto page = fx.run(fx.db().search(p));
          ASSERT_TRUE(page) << page.error().to_string();
          std::vector<SearchResult> want;
          for (std::size_t i = offset; i < all->size() && want.size() < limit; ++i) want.push_back((*all)[i]);
          EXPECT_EQ(ids(*page), ids(want))
              << as_str(type) << " q=" << q << " " << f.name << " " << limit << "/" << offset;
          EXPECT_TRUE(*page == want) << as_str(type) << " q=" << q << " " << f.name << " " << limit << "/" << offset;
        }
      }
    }
  }

  // The same totals whether the full-text index answers alone or joined with the frames.
  for (std::string q : {"common", "tenth", "sparse", "missing"}) {
    CountParams bare;
    bare.content_type = ContentType::Ocr;
    bare.query = q;
    CountParams joined = bare;
    joined.start_time = utc("2000-01-01T00:00:00Z");
    auto a = fx.run(fx.db().count_search_results(bare));
    auto b = fx.run(fx.db().count_search_results(joined));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b) << q;
    SearchParams s = sp(ContentType::Ocr, q, 6000);
    auto hits = fx.run(fx.db().search(s));
    ASSERT_THAT(hits, IsOk());
    EXPECT_EQ(*a, static_cast<std::int64_t>(hits->size())) << q;
  }
}

// A small page runs every part on one connection in order; a large one runs them side by side.
// Both give the same hits (the merged kinds: a small page is a slice of a large one), and the
// search with its count gives the count's own total.
TEST_F(Search, OneConnectionPagesAgreeWithSideBySideSearch) {
  struct Filter {
    const char* name;
    std::function<void(SearchParams&)> set;
  };
  const std::vector<Filter> filters = {
      {"none", [](SearchParams&) {}},
      {"on screen", [](SearchParams& p) { p.on_screen = true; }},
      {"off screen", [](SearchParams& p) { p.on_screen = false; }},
      {"tags", [](SearchParams& p) { p.tags = {"work"}; }},
      {"app", [](SearchParams& p) { p.app_name = "Slack"; }},
      {"speaker", [](SearchParams& p) { p.speaker_name = "ali"; }},
      {"range",
       [](SearchParams& p) {
         p.start_time = utc("2024-05-01T10:00:20Z");
         p.end_time = utc("2024-05-01T10:04:10Z");
       }},
  };
  for (auto type : {ContentType::All, ContentType::Ocr, ContentType::Audio, ContentType::Input,
                    ContentType::Accessibility, ContentType::Memory}) {
    for (std::string q : {"", "alpha", "words"}) {
      for (const auto& f : filters) {
        SearchParams whole = sp(type, q, 1000);
        f.set(whole);
        auto all = search(whole);
        ASSERT_TRUE(all) << all.error().to_string();
        CountParams c;
        c.content_type = type;
        c.query = q;
        c.on_screen = whole.on_screen;
        c.tags = whole.tags;
        c.app_name = whole.app_name;
        c.speaker_name = whole.speaker_name;
        c.start_time = whole.start_time;
        c.end_time = whole.end_time;
        const std::int64_t total = count(c);
        for (auto [limit, offset] : {std::pair<std::uint32_t, std::uint32_t>{2, 0}, {2, 1}, {20, 0}}) {
          SearchParams p = whole;
          p.limit = limit;
          p.offset = offset;
          std::vector<SearchResult> want;
          if (type == ContentType::Input || type == ContentType::Memory) {
            // One statement paged in SQL, then ordered by parsed time: not a slice of a larger page.
            auto page = search(p);
            ASSERT_THAT(page, IsOk());
            want = *page;
          } else {
            for (std::size_t i = offset; i < all->size() && want.size() < limit; ++i) want.push_back((*all)[i]);
          }
          auto both = fx.run(fx.db().search_and_count(p, c));
          ASSERT_TRUE(both) << both.error().to_string();
          const std::string shown = fmt::format("{} q={} {} {}/{}", as_str(type), q, f.name, limit, offset);
          EXPECT_EQ(ids(both->first), ids(want)) << shown;
          EXPECT_TRUE(both->first == want) << shown;
          EXPECT_EQ(both->second, total) << shown;
        }
      }
    }
  }
}

TEST(SearchNoDb, TaggedInputRunsNothing) {
  SearchFixture fx;
  auto pool = fx.db().read_pool();
  pool->close();  // any statement would now fail with pool_closed
  SearchParams p;
  p.content_type = ContentType::Input;
  p.tags = {"work"};
  auto r = fx.run(fx.db().search(p));
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->empty());
  p.content_type = ContentType::Accessibility;
  EXPECT_TRUE(fx.run(fx.db().search(p)));
  CountParams c;
  c.content_type = ContentType::Input;
  c.tags = {"x"};
  EXPECT_EQ(fx.run(fx.db().count_search_results(c)), 0);
  p.content_type = ContentType::All;
  auto failed = fx.run(fx.db().search(p));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DbErrorKind::pool_closed);
}

TEST(SearchNoDb, ClosedHeavySemaphore) {
  SearchFixture fx;
  fx.db().heavy_read_semaphore()->close();
  SearchParams p;
  auto r = fx.run(fx.db().search(p));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DbErrorKind::protocol);
  EXPECT_EQ(r.error().message, "heavy_read_semaphore closed");
  auto t = fx.run(fx.db().timeline_range_query(utc("2024-05-01T00:00:00Z"), utc("2024-05-02T00:00:00Z")));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "heavy_read_semaphore closed");
}

// Cancellation interrupts the running statement and gives the connection back.
TEST(SearchCancel, InterruptsAndReturnsEverything) {
  namespace asio = boost::asio;
  SearchFixture fx;
  fx.seed();
  auto pool = fx.db().read_pool();
  auto heavy = fx.db().heavy_read_semaphore();
  std::size_t open_before = pool->size();

  // A statement that would run for minutes, under a branch of a joint wait with a heavy permit.
  auto long_branch = [](std::shared_ptr<ConnectionPool> p,
                        std::shared_ptr<runtime::Semaphore> sem) -> asio::awaitable<DbResult<void>> {
    auto permit = co_await detail::heavy_permit(sem);
    if (!permit) co_return std::unexpected(permit.error());
    auto job = [](Connection& c) -> DbResult<std::int64_t> {
      return query_one<std::int64_t>(
          c, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT COUNT(*) FROM n");
    };
    auto r = co_await detail::run_read(p, std::move(job));
    if (!r) co_return std::unexpected(r.error());
    co_return DbResult<void>{};
  };
  auto body = [&]() -> asio::awaitable<bool> {
    std::vector<asio::awaitable<DbResult<void>>> branches;
    branches.push_back(long_branch(pool, heavy));
    branches.push_back(long_branch(pool, heavy));
    auto all = detail::join_all(std::move(branches));
    auto r = co_await runtime::timeout(std::chrono::milliseconds(200), std::move(all));
    co_return !r && r.error().kind == runtime::ErrorKind::timed_out;
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(fx.run(body()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(heavy->available_permits(), 2u);
  EXPECT_EQ(pool->size(), pool->idle_count());
  EXPECT_LE(pool->size(), std::max<std::size_t>(open_before, 2));

  // A search cancelled while it waits for a heavy permit leaves nothing behind either.
  auto held = heavy->try_acquire(2);
  ASSERT_THAT(held, IsOk());
  auto cancelled = [&]() -> asio::awaitable<bool> {
    SearchParams p;
    auto r = co_await runtime::timeout(std::chrono::milliseconds(100), fx.db().search(p));
    co_return !r;
  };
  EXPECT_TRUE(fx.run(cancelled()));
  held->release();
  EXPECT_EQ(heavy->available_permits(), 2u);
  EXPECT_EQ(pool->size(), pool->idle_count());
  SearchParams p;
  EXPECT_TRUE(fx.run(fx.db().search(p)));
}

TEST(SearchHelpers, WindowAndOrder) {
  EXPECT_EQ(saturating_window(4294967295u, 5), 4294967295u);
  EXPECT_EQ(saturating_window(20, 1000), 1020u);
  MemoryRecord bad;
  bad.created_at = "yesterday";
  EXPECT_EQ(search_result_time(SearchResult{bad}), UtcTime{});
  EXPECT_EQ(parse_ui_event_time("2024-05-01t10:00:00+02:00"), utc("2024-05-01T08:00:00Z"));
  EXPECT_EQ(parse_ui_event_time("2024-05-01 10:00:00.25 UTC"), utc("2024-05-01T10:00:00.25Z"));
  EXPECT_EQ(parse_ui_event_time("2024-05-01 10:00"), UtcTime{});
  EXPECT_EQ(ui_event_type_or_click("app_switch"), UiEventType::AppSwitch);
  EXPECT_EQ(ui_event_type_or_click("Click"), UiEventType::Click);
  EXPECT_EQ(tags_json({"a", "b\"c"}), R"(["a","b\"c"])");
  EXPECT_EQ(tags_json({std::string("\xff")}), "[]");
}

}  // namespace
}  // namespace vistrel::db
