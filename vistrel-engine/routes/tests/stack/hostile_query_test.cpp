// Query text from outside reaches full-text expressions and substring filters on every search
// route. Whatever it holds, the route answers 200 (possibly empty) and keeps serving; only a
// query string that cannot be read is refused (400), before any SQL runs.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../route_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

using nlohmann::ordered_json;

struct HostileText {
  std::string name;
  std::string encoded;  // as it goes into the query string
};

// A word of the frame and input event added below: the long queries repeat it, so that they find
// rows and their filters are really evaluated.
const std::string kLongWord(1999, 'q');

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

const std::vector<HostileText>& hostile_texts() {
  static const std::vector<HostileText> texts = {
      {"NUL before a word", "%00x"},
      {"NUL alone", "%00"},
      {"NUL inside a word", "al%00pha"},
      {"control characters", "%01alpha%1F%7F"},
      {"lone double quote", "%22"},
      {"unbalanced quotes", "%22alpha%20report"},
      {"escaped quote", "%5C%22alpha%5C"},
      {"single quote", "it's%27"},
      {"star", "*"},
      {"prefix star", "alph*"},
      {"caret", "%5Ealpha"},
      {"NEAR(", "NEAR(alpha"},
      {"NEAR group", "NEAR(alpha%20report,%202)"},
      {"column filter", "frames_fts:text"},
      {"column filter on a real column", "text:alpha"},
      {"AND alone", "AND"},
      {"OR alone", "OR"},
      {"trailing OR", "alpha%20OR"},
      {"NOT", "NOT%20alpha"},
      {"open parenthesis", "(alpha"},
      {"LIKE wildcards", "%25_%25"},
      {"60,000 characters in 30 words", repeated(kLongWord + "+", 30)},
      {"one word of 60,000 characters", repeated("x", 60000)},
      {"invalid UTF-8", "%FF%FEalpha"},
      {"truncated UTF-8 sequence", "alpha%C3"},
      {"emoji", "%F0%9F%98%80"},
      {"CJK", "%E6%9D%B1%E4%BA%AC%E9%83%BD"},
  };
  return texts;
}

// Each route that turns outside text into a MATCH operand or a LIKE filter; {} is the text.
const std::vector<std::string>& routes() {
  static const std::vector<std::string> r = {
      "/search?q={}",
      "/search?q={}&content_type=ocr",
      "/search?q={}&content_type=audio",
      "/search?q={}&content_type=input",
      "/search?q={}&content_type=accessibility",
      "/search?q={}&content_type=accessibility&on_screen=true",
      "/search?q={}&content_type=all&on_screen=false",
      "/search?q={}&content_type=memory",
      "/search?q=alpha&content_type=ocr&app_name={}",
      "/search?content_type=all&window_name={}",
      "/search?q=alpha&browser_url={}",
      "/search?content_type=input&app_name={}",
      "/search/keyword?query={}",
      "/search/keyword?query={}&fuzzy_match=true",
      "/search/keyword?query={}&group=true",
      "/search/keyword?query={}&fuzzy_match=true&group=true",
      "/elements?q={}",
      "/activity-summary?start_time=2024-05-01T09:00:00Z&end_time=2024-05-01T12:00:00Z&q={}",
      "/frames/5/text?query={}",
  };
  return r;
}

void add_long_word_rows(RouteHarness& h) {
  h.sql(fmt::format(R"SQL(
INSERT INTO frames (id, timestamp, app_name, window_name, device_name, full_text)
VALUES (60, '2024-05-01T10:30:00+00:00', 'Editor', 'a', 'monitor_1', '{0} b c');
INSERT INTO ui_events (id, timestamp, event_type, app_name, window_title, text_content)
VALUES (60, '2024-05-01T10:30:00+00:00', 'text', 'Editor', 'a', '{0}');
)SQL",
                    kLongWord));
}

TEST(HostileQueries, EveryRouteAnswersWithoutAServerError) {
  RouteHarness h;
  add_long_word_rows(h);
  for (const auto& route : routes()) {
    for (const auto& text : hostile_texts()) {
      const std::string target = fmt::format(fmt::runtime(route), text.encoded);
      auto r = h.get(utc_form(target));
      const std::string shown = fmt::format("{} with {}", route, text.name);
      EXPECT_EQ(r.status, 200) << shown << ": " << r.body.substr(0, 300);
      if (r.status == 200) {
        EXPECT_NO_THROW((void)r.json()) << shown;
      }
    }
  }
  // Still serving, with the same answers as before.
  auto after = h.get(utc_form("/search?q=alpha%20report&content_type=ocr"));
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.json()["pagination"]["total"], 1);
  ASSERT_EQ(after.json()["data"].size(), 1u);
  EXPECT_EQ(after.json()["data"][0]["content"]["frame_id"], 1);
}

// What the sanitised text still means: NUL, quotes and backslashes are removed from a word, and
// a query left with no word sets no text condition.
TEST(HostileQueries, SanitisedTextStillMatchesItsWords) {
  RouteHarness h;
  add_long_word_rows(h);
  struct Case {
    std::string target;
    std::vector<std::int64_t> frame_ids;
  };
  const std::vector<Case> cases = {
      {"/search?q=al%00pha&content_type=ocr", {1}},
      {"/search?q=%22alpha%22%20%00report&content_type=ocr", {1}},
      {"/search/keyword?query=al%00pha", {1}},
      {"/search/keyword?query=%00alph&fuzzy_match=true", {1}},
      // Nothing usable: no text condition, every frame of the route.
      {"/search/keyword?query=%22%00%5C&order=ascending", {1, 2, 3, 4, 60, 5}},
      {"/search?q=%22%00&content_type=ocr", {5, 60, 4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    auto r = h.get(utc_form(c.target));
    ASSERT_EQ(r.status, 200) << c.target << ": " << r.body;
    auto body = r.json();
    const auto& items = body.is_array() ? body : body["data"];
    std::vector<std::int64_t> ids;
    for (const auto& item : items)
      ids.push_back(item.contains("frame_id") ? item["frame_id"].get<std::int64_t>()
                                              : item["content"]["frame_id"].get<std::int64_t>());
    EXPECT_EQ(ids, c.frame_ids) << c.target;
  }
  // A transcript filter too long for LIKE finds no transcript; the snippets are still there.
  auto summary = h.get(fmt::format(
      "/activity-summary?start_time=2024-05-01T09:00:00Z&end_time=2024-05-01T12:00:00Z&q={}", repeated("x", 60000)));
  ASSERT_EQ(summary.status, 200) << summary.body.substr(0, 300);
  ASSERT_TRUE(summary.json().contains("snippets")) << summary.body.substr(0, 300);
  EXPECT_EQ(summary.json()["snippets"].size(), 0u);
  // A memory search on a NUL-split word finds the memory.
  auto mem = h.get(utc_form("/search?q=%00alpha&content_type=memory"));
  ASSERT_EQ(mem.status, 200) << mem.body;
  EXPECT_EQ(mem.json()["pagination"]["total"], 1);
}

// Numbers and times that do not parse are refused before the body runs, as plain text.
TEST(HostileQueries, UnreadableParametersKeepTheirRefusal) {
  RouteHarness h;
  std::vector<std::string> targets;
  for (const std::string base : {"/search?q=alpha", "/search/keyword?query=alpha", "/elements?q=alpha"}) {
    for (const std::string bad :
         {"limit=abc", "limit=-1", "limit=", "offset=x1", "offset=4294967296", "start_time=not-a-time", "end_time=%00"})
      targets.push_back(base + "&" + bad);
  }
  targets.push_back("/activity-summary?start_time=not-a-time&end_time=now");
  targets.push_back("/activity-summary?start_time=2024-05-01T09:00:00Z&end_time=%00");
  for (const auto& target : targets) {
    auto r = h.get(target);
    EXPECT_EQ(r.status, 400) << target << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << target << ": " << r.body;
    EXPECT_EQ(r.content_type.rfind("text/plain", 0), 0u) << target << ": " << r.content_type;
  }
}

}  // namespace
}  // namespace vistrel::engine::routes::test
