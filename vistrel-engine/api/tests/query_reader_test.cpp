// (type, query string) -> typed value or the exact 400 body.
#include <functional>

#include <gtest/gtest.h>

#include "vistrel/engine/api/query.hpp"
#include "vistrel/testing/matchers.hpp"

#include "../fuzz/fuzz_types.hpp"

using vistrel::testing::IsOk;

namespace api = vistrel::engine::api;

namespace {

const std::string kPrefix = "Failed to deserialize query string: ";
const std::string kInvalidTimeEmpty =
    "invalid time '': expected ISO 8601 (e.g. 2024-01-15T10:00:00Z) or relative (e.g. 16h ago, 2d ago, now)";

// An empty `want` means accepted.
struct Row {
  const char* name;
  std::function<std::optional<std::string>(std::optional<std::string_view>)> read;
  std::optional<std::string_view> query;
  std::string want;
};

template <class T>
auto reader() {
  return [](std::optional<std::string_view> q) -> std::optional<std::string> {
    if (q) api::fuzz::write_query_seed<T>(*q);
    auto r = api::read_query<T>(q);
    if (r) return std::nullopt;
    return r.error().body_text();
  };
}

}  // namespace

TEST(QueryReader, RejectionTable) {
  const std::vector<Row> rows = {
      {"search no query", reader<api::SearchQuery>(), std::nullopt, ""},
      {"flag 2", reader<api::SearchQuery>(), "include_frames=2",
       kPrefix + "expected one of true/false/1/0/yes/no/on/off, got `2`"},
      {"flag TRUE!", reader<api::SearchQuery>(), "include_frames=TRUE!%20%20",
       kPrefix + "expected one of true/false/1/0/yes/no/on/off, got `true!`"},
      {"opt flag maybe", reader<api::SearchQuery>(), "focused=maybe",
       kPrefix + "expected one of true/false/1/0/yes/no/on/off, got `maybe`"},
      {"speaker ids blank", reader<api::SearchQuery>(), "speaker_ids=3,%204",
       kPrefix + "invalid digit found in string"},
      {"min_length empty", reader<api::SearchQuery>(),
       "min_length=", kPrefix + "cannot parse integer from empty string"},
      {"content type OCR", reader<api::SearchQuery>(), "content_type=OCR",
       kPrefix +
           "unknown variant `OCR`, expected one of `All`, `all`, `ocr`, `audio`, `input`, `accessibility`, `memory`"},
      {"two q", reader<api::SearchQuery>(), "q=a&q=b", kPrefix + "duplicate field `q`"},
      {"limit=x before two q", reader<api::SearchQuery>(), "limit=x&q=a&q=b", kPrefix + "duplicate field `q`"},
      {"limit=x after two q", reader<api::SearchQuery>(), "q=a&q=b&limit=x", kPrefix + "duplicate field `q`"},
      {"limit=x alone", reader<api::SearchQuery>(), "limit=x", kPrefix + "invalid digit found in string"},
      {"two limits", reader<api::SearchQuery>(), "limit=1&limit=2", kPrefix + "duplicate field `limit`"},
      {"limit too large", reader<api::SearchQuery>(), "limit=4294967296",
       kPrefix + "number too large to fit in target type"},
      {"max u64", reader<api::SearchQuery>(), "max_content_length=18446744073709551615", ""},
      {"unknown name", reader<api::SearchQuery>(), "page=3", ""},
      {"keyword no query", reader<api::KeywordSearchRequest>(), "", kPrefix + "missing field `query`"},
      {"keyword bare ?", reader<api::KeywordSearchRequest>(), "", kPrefix + "missing field `query`"},
      {"keyword empty query", reader<api::KeywordSearchRequest>(), "query=", ""},
      {"keyword bool 1", reader<api::KeywordSearchRequest>(), "query=&fuzzy_match=1",
       kPrefix + "provided string was not `true` or `false`"},
      {"keyword bool True", reader<api::KeywordSearchRequest>(), "query=&fuzzy_match=True",
       kPrefix + "provided string was not `true` or `false`"},
      {"keyword bare bool", reader<api::KeywordSearchRequest>(), "query=&fuzzy_match",
       kPrefix + "provided string was not `true` or `false`"},
      {"keyword limit -1", reader<api::KeywordSearchRequest>(), "query=&limit=-1",
       kPrefix + "invalid digit found in string"},
      {"keyword stops at first", reader<api::KeywordSearchRequest>(), "query=a&limit=x&query=b",
       kPrefix + "invalid digit found in string"},
      {"keyword order", reader<api::KeywordSearchRequest>(), "query=&order=asc",
       kPrefix + "unknown variant `asc`, expected `ascending` or `descending`"},
      {"activity empty start", reader<api::ActivitySummaryQuery>(), "start_time=", kPrefix + kInvalidTimeEmpty},
      {"activity missing end", reader<api::ActivitySummaryQuery>(), "start_time=now",
       kPrefix + "missing field `end_time`"},
      {"activity neither", reader<api::ActivitySummaryQuery>(), "", kPrefix + "missing field `start_time`"},
      {"activity max u64+1", reader<api::ActivitySummaryQuery>(),
       "start_time=now&end_time=now&max_snippet_chars=18446744073709551616",
       kPrefix + "number too large to fit in target type"},
      {"elements empty then now", reader<api::ElementsQuery>(), "start_time=&start_time=now",
       kPrefix + "duplicate field `start_time`"},
      {"elements empty start", reader<api::ElementsQuery>(), "start_time=", ""},
      {"unnamed speakers", reader<api::GetUnnamedSpeakersRequest>(), "", kPrefix + "missing field `limit`"},
      {"unnamed trailing comma", reader<api::GetUnnamedSpeakersRequest>(), "limit=1&offset=0&speaker_ids=1,",
       kPrefix + "cannot parse integer from empty string"},
      {"i32 too small", reader<api::NextValidFrameQuery>(), "frame_id=1&limit=-2147483649",
       kPrefix + "number too small to fit in target type"},
      {"float empty", reader<api::ListMemoriesQuery>(),
       "min_importance=", kPrefix + "cannot parse float from empty string"},
      {"float bad", reader<api::ListMemoriesQuery>(), "min_importance=1.2.3", kPrefix + "invalid float literal"},
      {"float inf", reader<api::ListMemoriesQuery>(), "min_importance=-Infinity", ""},
      {"pair status", reader<api::PairStatusQuery>(), "", kPrefix + "missing field `id`"},
      {"lone plus", reader<api::StoreListQuery>(), "limit=%2B", kPrefix + "invalid digit found in string"},
  };
  for (const auto& row : rows) {
    const auto got = row.read(row.query);
    if (row.want.empty()) {
      EXPECT_FALSE(got.has_value()) << row.name << ": " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("accepted"), row.want) << row.name;
    }
  }
}

TEST(QueryReader, SearchValues) {
  auto none = api::read_query<api::SearchQuery>(std::nullopt);
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(none->limit, 20u);
  EXPECT_EQ(none->offset, 0u);
  EXPECT_EQ(none->content_type, api::ContentType::All);
  EXPECT_FALSE(none->include_frames || none->include_cloud || none->filter_pii);
  EXPECT_FALSE(none->q || none->tags || none->focused);

  auto q = api::read_query<api::SearchQuery>(
      "include_frames=YES&filter_pii=1&include_cloud=&focused=No&on_screen=&tags=work,%20home%20,,x"
      "&speaker_ids=-7&content_type=All&limit=007&offset=%2B5&q=a+b%20c%2Bd");
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_TRUE(q->include_frames);
  EXPECT_TRUE(q->filter_pii);
  EXPECT_FALSE(q->include_cloud);
  EXPECT_EQ(q->focused, false);
  EXPECT_FALSE(q->on_screen);
  EXPECT_EQ(q->tags, (std::vector<std::string>{"work", "home", "x"}));
  EXPECT_EQ(q->speaker_ids, (std::vector<std::int64_t>{-7}));
  EXPECT_EQ(q->limit, 7u);
  EXPECT_EQ(q->offset, 5u);
  EXPECT_EQ(q->q, "a b c+d");

  auto blank_on = api::read_query<api::SearchQuery>("include_frames=%20on&tags=,");
  ASSERT_THAT(blank_on, IsOk());
  EXPECT_TRUE(blank_on->include_frames);
  EXPECT_FALSE(blank_on->tags);

  auto ff = api::read_query<api::SearchQuery>("q=%FF&Q=ignored");
  ASSERT_THAT(ff, IsOk());
  EXPECT_EQ(ff->q, "\xEF\xBF\xBD");

  auto kw = api::read_query<api::KeywordSearchRequest>("query=&app_names=Safari,,Mail");
  ASSERT_THAT(kw, IsOk());
  EXPECT_EQ(kw->app_names, (std::vector<std::string>{"Safari", "", "Mail"}));
  EXPECT_EQ(kw->order, api::Order::descending);

  auto exec = api::read_query<api::PipeExecutionsQuery>("limit=500");
  ASSERT_THAT(exec, IsOk());
  EXPECT_EQ(api::pipe_executions_limit(*exec), 100);
}

TEST(QueryReader, OpenMap) {
  EXPECT_TRUE(api::read_query_map(std::nullopt).empty());
  const std::string_view query = "code=a&state=s&code=b&x";
  api::fuzz::write_seed("fuzz_query_string",
                        std::string(1, static_cast<char>(api::fuzz::kQueryOpenMap)) + std::string(query));
  const auto m = api::read_query_map(query);
  EXPECT_EQ(m.at("code"), "b");
  EXPECT_EQ(m.at("state"), "s");
  EXPECT_EQ(m.at("x"), "");
}

TEST(QueryReader, RejectionResponse) {
  const auto r = api::read_query<api::KeywordSearchRequest>(std::nullopt);
  ASSERT_FALSE(r);
  const auto resp = r.error().into_response();
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.bytes(), "Failed to deserialize query string: missing field `query`");
}
