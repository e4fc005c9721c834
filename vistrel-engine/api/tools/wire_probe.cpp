// wire-probe body|query <Type> '<text>': what a route would answer for a body or query string.
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/query.hpp"

namespace api = vistrel::engine::api;

namespace {

using Probe = std::function<int(std::string_view)>;

template <class T>
Probe body_probe(std::string_view name) {
  return [name](std::string_view text) {
    auto r = api::parse_json_body<T>(text);
    if (!r) {
      fmt::print("{} {}\n", r.error().status(), r.error().body_text());
      return 1;
    }
    fmt::print("accepted: {}\n", name);
    return 0;
  };
}

template <class T>
Probe query_probe(std::string_view name) {
  return [name](std::string_view text) {
    auto r = api::read_query<T>(text);
    if (!r) {
      fmt::print("{} {}\n", r.error().status(), r.error().body_text());
      return 1;
    }
    fmt::print("accepted: {}\n", name);
    return 0;
  };
}

#define BODY(T) \
  { #T, body_probe<api::T>(#T) }
#define QUERY(T) \
  { #T, query_probe<api::T>(#T) }

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, Probe, std::less<>> bodies{
      BODY(StartSessionRequest), BODY(SettingsRequest),    BODY(ExtendSessionRequest),   BODY(SetPowerModeRequest),
      BODY(AddContentRequest),   BODY(MergeVideosRequest), BODY(GetTagsBatchRequest),    BODY(AddTagsRequest),
      BODY(RemoveTagsRequest),   BODY(EvictMediaRequest),  BODY(DeleteTimeRangeRequest), BODY(DeleteDeviceDataRequest),
      BODY(RawSqlQuery),         BODY(SetupRequest),       BODY(SyncDownloadRequest),    BODY(EnableRequest),
      BODY(RunPipeBody),         BODY(TestRequest),        BODY(StoreReviewRequest),     BODY(SlackSendRequest),
      BODY(EvalRequestBody),     BODY(McpServerConfig),    BODY(InstallRequest),         BODY(FavoriteRequest)};
  const std::map<std::string, Probe, std::less<>> queries{QUERY(SearchQuery),
                                                          QUERY(KeywordSearchRequest),
                                                          QUERY(ActivitySummaryQuery),
                                                          QUERY(NextValidFrameQuery),
                                                          QUERY(ElementsQuery),
                                                          QUERY(StoragePreviewQuery),
                                                          QUERY(FrameElementsQuery),
                                                          QUERY(FrameTextQuery),
                                                          QUERY(GetFrameQuery),
                                                          QUERY(BackupQuery),
                                                          QUERY(ValidateMediaParams),
                                                          QUERY(GetUnnamedSpeakersRequest),
                                                          QUERY(GetSimilarSpeakersRequest),
                                                          QUERY(ListMeetingsRequest),
                                                          QUERY(ListMemoriesQuery),
                                                          QUERY(SearchSpeakersRequest),
                                                          QUERY(EventsQuery),
                                                          QUERY(StoreListQuery),
                                                          QUERY(ListPipesQuery),
                                                          QUERY(PipeExecutionsQuery),
                                                          QUERY(CalendarEventsQuery),
                                                          QUERY(GoogleCalendarEventsQuery),
                                                          QUERY(GmailMessagesQuery),
                                                          QUERY(OAuthCallbackQuery),
                                                          QUERY(InstanceQuery),
                                                          QUERY(PairStatusQuery)};
  if (argc != 4) {
    fmt::print(stderr, "usage: wire-probe body|query <Type> '<text>'\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  const auto& table = mode == "body" ? bodies : queries;
  if (mode != "body" && mode != "query") {
    fmt::print(stderr, "unknown mode '{}': expected body or query\n", mode);
    return 2;
  }
  const auto it = table.find(std::string_view(argv[2]));
  if (it == table.end()) {
    fmt::print(stderr, "unknown {} type '{}'; known:", mode, argv[2]);
    for (const auto& [name, _] : table) fmt::print(stderr, " {}", name);
    fmt::print(stderr, "\n");
    return 2;
  }
  return it->second(argv[3]);
}
