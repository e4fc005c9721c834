// (body type, content type, body) -> status and exact text, through the whole reader.
#include <functional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "vistrel/engine/api/body.hpp"
#include "vistrel/testing/matchers.hpp"

#include "../fuzz/fuzz_types.hpp"

using vistrel::testing::IsOk;

namespace api = vistrel::engine::api;
namespace server = vistrel::engine::server;

namespace {

struct Outcome {
  int status = 0;
  std::string text;
};

template <class T>
Outcome run(std::string_view content_type, std::string body, std::size_t limit = server::kDefaultBodyLimit) {
  auto req = server::Request::make(server::Method::post, "/x", std::move(body));
  if (!content_type.empty()) req.headers.set("Content-Type", std::string(content_type));
  req.set_body_limit(limit);
  boost::asio::io_context io;
  auto job = [&req]() -> boost::asio::awaitable<Outcome> {
    auto r = co_await api::read_json_body<T>(req);
    if (!r) co_return Outcome{r.error().status(), r.error().body_text()};
    co_return Outcome{200, "ok"};
  };
  auto fut = boost::asio::co_spawn(io, std::move(job), boost::asio::use_future);
  io.run();
  return fut.get();
}

using Runner = std::function<Outcome(std::string_view, std::string)>;
template <class T>
Runner runner() {
  return [](std::string_view ct, std::string body) {
    api::fuzz::write_body_seed<T>(body);
    return run<T>(ct, std::move(body));
  };
}

constexpr std::string_view kJson = "application/json";
const std::string kData = "Failed to deserialize the JSON body into the target type: ";
const std::string kSyntax = "Failed to parse the request body as JSON: ";

struct Row {
  const char* name;
  Runner run;
  std::string_view content_type;
  std::string body;
  int status;
  std::string text;
};

std::string nested(int levels) {
  std::string s = "{\"password\":\"p\",\"x\":";
  // The body itself is one level.
  for (int i = 1; i < levels; ++i) s += '[';
  for (int i = 1; i < levels; ++i) s += ']';
  return s + "}";
}

}  // namespace

TEST(BodyReader, Table) {
  const std::vector<Row> rows = {
      {"charset accepted", runner<api::SetupRequest>(), "application/json; charset=utf-8", R"({"password":"p"})", 200,
       "ok"},
      {"+json accepted", runner<api::SetupRequest>(), "application/vnd.api+JSON", R"({"password":"p"})", 200, "ok"},
      {"text/json refused", runner<api::SetupRequest>(), "text/json", R"({"password":"p"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"missing content type", runner<api::SetupRequest>(), "", R"({"password":"p"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"bad media type", runner<api::SetupRequest>(), "application/", R"({"password":"p"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"empty body", runner<api::SetupRequest>(), kJson, "", 400,
       kSyntax + "EOF while parsing a value at line 1 column 0"},
      {"extra members ignored", runner<api::SetupRequest>(), kJson, R"({"password":"p","n":[1,2],"o":{"a":1}})", 200,
       "ok"},
      {"array form", runner<api::SetupRequest>(), kJson, R"(["p"])", 200, "ok"},
      {"empty array", runner<api::SetupRequest>(), kJson, "[]", 422,
       kData + "invalid length 0, expected struct SetupRequest with 1 element at line 1 column 2"},
      {"two-element array", runner<api::SetupRequest>(), kJson, R"(["p","q"])", 400,
       kSyntax + "trailing characters at line 1 column 6"},
      {"duplicate member", runner<api::SetupRequest>(), kJson, R"({"password":"a","password":"b"})", 422,
       kData + "duplicate field `password` at line 1 column 27"},
      {"duplicate inside ignored member", runner<api::SetupRequest>(), kJson, R"({"password":"a","x":{"k":1,"k":2}})",
       422, kData + "x: duplicate field `k` at line 1 column 31"},
      {"bare string hides its text", runner<api::SetupRequest>(), kJson, R"("hunter2")", 422,
       kData + "invalid type: string, expected struct SetupRequest at line 1 column 9"},
      {"missing member", runner<api::SetupRequest>(), kJson, "{}", 422,
       kData + "missing field `password` at line 1 column 2"},
      {"trailing bytes", runner<api::SetupRequest>(), kJson, R"({"password":"p"} x)", 400,
       kSyntax + "trailing characters at line 1 column 18"},
      {"trailing white space", runner<api::SetupRequest>(), kJson, "{\"password\":\"p\"} \n\t", 200, "ok"},
      {"trailing comma", runner<api::SetupRequest>(), kJson, R"({"password":"p",})", 400,
       kSyntax + "trailing comma at line 1 column 17"},
      {"127 levels nest", runner<api::SetupRequest>(), kJson, nested(127), 200, "ok"},
      {"128th level fails", runner<api::SetupRequest>(), kJson, nested(128), 400,
       kSyntax +
           "x[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]"
           "[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]"
           "[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]"
           "[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]: recursion limit exceeded at line "
           "1 column 147"},
      {"wrong type with path", runner<api::EnableRequest>(), kJson, R"({"enabled":"yes"})", 422,
       kData + "enabled: invalid type: string, expected a boolean at line 1 column 16"},
      {"cut inside tags", runner<api::AddTagsRequest>(), kJson, R"({"tags":["a")", 400,
       kSyntax + "tags: EOF while parsing a list at line 1 column 12"},
      {"tags as string", runner<api::AddTagsRequest>(), kJson, R"({"tags":"a"})", 422,
       kData + "tags: invalid type: string, expected a sequence at line 1 column 11"},
      {"empty tags", runner<api::AddTagsRequest>(), kJson, R"({"tags":[]})", 200, "ok"},
      {"frame id with fraction", runner<api::GetTagsBatchRequest>(), kJson, R"({"frame_ids":[1,2.5]})", 422,
       kData + "frame_ids[1]: invalid type: floating point `2.5`, expected i64 at line 1 column 19"},
      {"negative frame id", runner<api::GetTagsBatchRequest>(), kJson, R"({"frame_ids":[-3]})", 200, "ok"},
      {"negative additionalSecs", runner<api::ExtendSessionRequest>(), kJson, R"({"additionalSecs":-1})", 422,
       kData + "additionalSecs: invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {"snake case name", runner<api::ExtendSessionRequest>(), kJson, R"({"additional_secs":5})", 422,
       kData + "missing field `additionalSecs` at line 1 column 21"},
      {"start session array short", runner<api::StartSessionRequest>(), kJson, R"(["timer"])", 422,
       kData + "invalid length 1, expected struct StartSessionRequest with 3 elements at line 1 column 9"},
      {"start session array nulls", runner<api::StartSessionRequest>(), kJson, R"(["timer",null,null])", 200, "ok"},
      {"settings empty", runner<api::SettingsRequest>(), kJson, "{}", 200, "ok"},
      {"settings null mode", runner<api::SettingsRequest>(), kJson, R"({"defaultMode":null})", 200, "ok"},
      {"settings Always", runner<api::SettingsRequest>(), kJson, R"({"defaultMode":"Always"})", 422,
       kData + "defaultMode: unknown variant `Always`, expected one of `ask`, `always`, `never` at line 1 column 23"},
      {"power Auto", runner<api::SetPowerModeRequest>(), kJson, R"({"mode":"Auto"})", 422,
       kData +
           "mode: unknown variant `Auto`, expected one of `auto`, `performance`, `battery_saver` at line 1 column 14"},
      {"power number", runner<api::SetPowerModeRequest>(), kJson, R"({"mode":1})", 422,
       kData + "mode: invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {"power escaped", runner<api::SetPowerModeRequest>(), kJson, R"({"mode":"\u0061uto"})", 200, "ok"},
      {"power missing", runner<api::SetPowerModeRequest>(), kJson, "{}", 422,
       kData + "missing field `mode` at line 1 column 2"},
      {"content transcription only", runner<api::AddContentRequest>(), kJson,
       R"({"device_name":"d","content":{"content_type":"t","data":{"transcription":"x"}}})", 422,
       kData + "content.data: data did not match any variant of untagged enum ContentData at line 1 column 77"},
      {"content frames empty", runner<api::AddContentRequest>(), kJson,
       R"({"device_name":"d","content":{"content_type":"frames","data":[]}})", 200, "ok"},
      {"content frames array form", runner<api::AddContentRequest>(), kJson,
       R"({"device_name":"d","content":{"content_type":"frames","data":[["/f.png",null,null,null,[{"text":"t"}],null]]}})",
       200, "ok"},
      {"content transcription", runner<api::AddContentRequest>(), kJson,
       R"({"device_name":"d","content":{"content_type":"transcription","data":{"transcription":"x","transcription_engine":"w"}}})",
       200, "ok"},
      {"content duplicate inside data", runner<api::AddContentRequest>(), kJson,
       R"({"device_name":"d","content":{"content_type":"t","data":{"a":1,"a":2}}})", 422,
       kData + "content.data: duplicate field `a` at line 1 column 67"},
      // Inside the buffered data the first fault in document order decides.
      {"content duplicate before a syntax error", runner<api::AddContentRequest>(), kJson,
       R"({"device_name":"d","content":{"content_type":"t","data":{"a":1,"a":2,}}})", 422,
       kData + "content.data: duplicate field `a` at line 1 column 67"},
      {"content syntax error inside data", runner<api::AddContentRequest>(), kJson,
       R"({"device_name":"d","content":{"content_type":"t","data":[{"file_path":"/a"},}}})", 400,
       kSyntax + "content.data[1]: expected value at line 1 column 77"},
      {"delete range defaults", runner<api::DeleteTimeRangeRequest>(), kJson, R"({"start":"2d ago","end":"now"})", 200,
       "ok"},
      {"delete range empty start", runner<api::DeleteTimeRangeRequest>(), kJson, R"({"start":"","end":"now"})", 422,
       kData + "start: invalid time '': expected ISO 8601 (e.g. 2024-01-15T10:00:00Z) or relative (e.g. 16h ago, 2d "
               "ago, now) at line 1 column 11"},
      {"evict yesterday", runner<api::EvictMediaRequest>(), kJson, R"({"start":"yesterday","end":"now"})", 422,
       kData + "start: invalid time 'yesterday': expected ISO 8601 (e.g. 2024-01-15T10:00:00Z) or relative (e.g. 16h "
               "ago, 2d ago, now) at line 1 column 20"},
      {"sync hours null", runner<api::SyncDownloadRequest>(), kJson, R"({"hours":null})", 422,
       kData + "hours: invalid type: null, expected u32 at line 1 column 13"},
      {"sync hours -1", runner<api::SyncDownloadRequest>(), kJson, R"({"hours":-1})", 422,
       kData + "hours: invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {"sync empty array", runner<api::SyncDownloadRequest>(), kJson, "[]", 200, "ok"},
      {"review rating 256", runner<api::StoreReviewRequest>(), kJson, R"({"rating":256})", 422,
       kData + "rating: invalid value: integer `256`, expected u8 at line 1 column 13"},
      {"slack array form", runner<api::SlackSendRequest>(), kJson, R"(["x"])", 422,
       kData + "invalid type: sequence, expected struct SlackSendRequest at line 1 column 0"},
      {"slack other member", runner<api::SlackSendRequest>(), kJson, R"({"username":"bot"})", 200, "ok"},
      {"credentials string", runner<api::TestRequest>(), kJson, R"({"credentials":"k"})", 422,
       kData + "credentials: invalid type: string, expected a map at line 1 column 18"},
      {"credentials duplicate", runner<api::TestRequest>(), kJson, R"({"credentials":{"a":1,"a":2}})", 422,
       kData + "credentials: duplicate field `a` at line 1 column 26"},
      {"raw sql extra member", runner<api::RawSqlQuery>(), kJson, R"({"query":"select 1","x":1})", 200, "ok"},
      {"raw sql array", runner<api::RawSqlQuery>(), kJson, R"(["select 1"])", 200, "ok"},
      {"raw sql query twice", runner<api::RawSqlQuery>(), kJson, R"({"query":"a","query":"b"})", 422,
       kData + "duplicate field `query` at line 1 column 21"},
      {"raw sql empty array", runner<api::RawSqlQuery>(), kJson, "[]", 422,
       kData + "invalid length 0, expected struct RawSqlQuery with 1 element at line 1 column 2"},
      {"raw sql two elements", runner<api::RawSqlQuery>(), kJson, R"(["a","b"])", 400,
       kSyntax + "trailing characters at line 1 column 6"},
  };
  for (const auto& row : rows) {
    const auto got = row.run(row.content_type, row.body);
    EXPECT_EQ(got.status, row.status) << row.name;
    EXPECT_EQ(got.text, row.text) << row.name;
  }
}

TEST(BodyReader, LimitAndContentTypeOrder) {
  const std::string big(2'097'153, ' ');
  EXPECT_EQ(run<api::SetupRequest>(kJson, big).status, 413);
  EXPECT_EQ(run<api::SetupRequest>(kJson, big).text, "Failed to buffer the request body: length limit exceeded");
  // The content type is decided first: a too-large body with the wrong type is 415.
  EXPECT_EQ(run<api::SetupRequest>("text/plain", big).status, 415);
}

TEST(BodyReader, ValuesRead) {
  auto del = api::parse_json_body<api::DeleteTimeRangeRequest>(
      R"({"start":"2024-01-15T12:00:00+02:00","end":"2024-01-15 10:00:00 UTC"})");
  ASSERT_THAT(del, IsOk());
  EXPECT_FALSE(del->local_only);
  EXPECT_EQ(del->start, del->end);

  auto slack = api::parse_json_body<api::SlackSendRequest>(R"({"text":"hi","channel":"#x","blocks":null})");
  ASSERT_THAT(slack, IsOk());
  EXPECT_EQ(slack->text, "hi");
  EXPECT_FALSE(slack->blocks);
  EXPECT_EQ(slack->other.dump(), R"({"channel":"#x"})");

  auto add = api::parse_json_body<api::AddContentRequest>(
      R"({"device_name":"d","content":{"content_type":"frames","data":[{"file_path":"/a","tags":["x"]}]}})");
  ASSERT_THAT(add, IsOk());
  const auto* frames = std::get_if<std::vector<api::FrameContent>>(&add->content.data);
  ASSERT_NE(frames, nullptr);
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ((*frames)[0].file_path, "/a");

  auto sync = api::parse_json_body<api::SyncDownloadRequest>("{}");
  ASSERT_THAT(sync, IsOk());
  EXPECT_EQ(sync->hours, 24u);
}

TEST(BodyReader, NestedRecordsNameTheirPath) {
  // A number as the word of the second vocabulary entry.
  vistrel::core::JsonReader r(R"({"vocabulary":[{"word":"a"},{"word":5}]})");
  std::optional<std::vector<api::VocabularyEntry>> vocab;
  auto res = vistrel::core::for_each_json_member(
      r, [&](vistrel::core::JsonReader& m, std::string_view) -> std::expected<void, api::JsonError> {
        auto v = api::json_tracked_read_opt_vocabulary(m);
        if (!v) return std::unexpected(v.error());
        vocab = *v;
        return {};
      });
  ASSERT_FALSE(res);
  EXPECT_EQ(api::body_rejection_from(res.error()).detail,
            "vocabulary[1].word: invalid type: integer `5`, expected a string at line 1 column 37");

  vistrel::core::JsonReader s(R"({"old_assignments":[{"transcription_id":1}]})");
  auto res2 = vistrel::core::for_each_json_member(
      s, [&](vistrel::core::JsonReader& m, std::string_view) -> std::expected<void, api::JsonError> {
        auto v = api::json_tracked_read_speaker_old_assignments(m);
        if (!v) return std::unexpected(v.error());
        return {};
      });
  ASSERT_FALSE(res2);
  EXPECT_EQ(api::body_rejection_from(res2.error()).detail,
            "old_assignments[0]: missing field `old_speaker_id` at line 1 column 42");

  vistrel::core::JsonReader one(R"(["w"])");
  api::VocabularyEntry entry;
  auto res3 = api::json_tracked_read_record(one, entry);
  ASSERT_FALSE(res3);
  EXPECT_EQ(res3.error().message, "invalid length 1, expected struct VocabularyEntry with 2 elements");
}

TEST(BodyReader, OptionalBodyDropsEveryRejection) {
  auto req = server::Request::make(server::Method::post, "/pipes/x/run", "not json");
  boost::asio::io_context io;
  auto job = [&req]() -> boost::asio::awaitable<bool> {
    auto r = co_await api::read_optional_json_body<api::RunPipeBody>(req);
    co_return r.has_value();
  };
  auto fut = boost::asio::co_spawn(io, std::move(job), boost::asio::use_future);
  io.run();
  EXPECT_FALSE(fut.get());
}

// The meeting bodies: every member of start, stop, update and export may be left out or null;
// the id lists and the split point are required; array forms follow the member order.
TEST(BodyReader, MeetingBodies) {
  const std::vector<Row> rows = {
      {"start empty", runner<api::StartMeetingRequest>(), kJson, "{}", 200, "ok"},
      {"start nulls", runner<api::StartMeetingRequest>(), kJson, R"({"app":null,"title":null,"id":null})", 200, "ok"},
      {"start array form", runner<api::StartMeetingRequest>(), kJson, R"(["Zoom","Standup",null,41])", 200, "ok"},
      {"start id as text", runner<api::StartMeetingRequest>(), kJson, R"({"id":"41"})", 422,
       kData + "id: invalid type: string, expected i64 at line 1 column 10"},
      {"start id twice", runner<api::StartMeetingRequest>(), kJson, R"({"id":1,"id":2})", 422,
       kData + "duplicate field `id` at line 1 column 13"},
      {"stop flag as text", runner<api::StopMeetingRequest>(), kJson, R"({"append_typed_text":"yes"})", 422,
       kData + "append_typed_text: invalid type: string, expected a boolean at line 1 column 26"},
      {"stop array form", runner<api::StopMeetingRequest>(), kJson, "[7,true]", 200, "ok"},
      {"update title null", runner<api::UpdateMeetingRequest>(), kJson, R"({"title":null})", 200, "ok"},
      {"update note number", runner<api::UpdateMeetingRequest>(), kJson, R"({"note":5})", 422,
       kData + "note: invalid type: integer `5`, expected a string at line 1 column 9"},
      {"bulk delete without ids", runner<api::BulkDeleteMeetingsRequest>(), kJson, "{}", 422,
       kData + "missing field `ids` at line 1 column 2"},
      {"bulk delete empty ids", runner<api::BulkDeleteMeetingsRequest>(), kJson, R"({"ids":[]})", 200, "ok"},
      {"merge id as text", runner<api::MergeMeetingsRequest>(), kJson, R"({"ids":[1,"2"]})", 422,
       kData + "ids[1]: invalid type: string, expected i64 at line 1 column 13"},
      {"merge array form", runner<api::MergeMeetingsRequest>(), kJson, "[[7,3]]", 200, "ok"},
      {"split without at", runner<api::SplitMeetingRequest>(), kJson, "{}", 422,
       kData + "missing field `at` at line 1 column 2"},
      {"export fractional id", runner<api::ExportRequest>(), kJson, R"({"meeting_id":1.5})", 422,
       kData + "meeting_id: invalid type: floating point `1.5`, expected i64 at line 1 column 17"},
      {"export empty", runner<api::ExportRequest>(), kJson, "{}", 200, "ok"},
  };
  for (const auto& row : rows) {
    const auto got = row.run(row.content_type, row.body);
    EXPECT_EQ(got.status, row.status) << row.name;
    EXPECT_EQ(got.text, row.text) << row.name;
  }
  auto start = api::parse_json_body<api::StartMeetingRequest>(R"(["Zoom","   ",null,41])");
  ASSERT_THAT(start, IsOk());
  EXPECT_EQ(start->app, "Zoom");
  EXPECT_EQ(start->title, "   ");
  EXPECT_FALSE(start->attendees);
  EXPECT_EQ(start->id, 41);
  auto update = api::parse_json_body<api::UpdateMeetingRequest>(R"(["a","b","c","d","e","f"])");
  ASSERT_THAT(update, IsOk());
  EXPECT_EQ(update->meeting_app, "c");
  EXPECT_EQ(update->note, "f");
}
