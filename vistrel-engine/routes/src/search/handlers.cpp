// The HTTP frames of the search, keyword search, activity summary and health routes: read the
// query string (a refusal answers 400 before the body runs), await the body, write the result.
#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/api/query.hpp"
#include "vistrel/engine/routes/activity_summary_route.hpp"
#include "vistrel/engine/routes/health_route.hpp"
#include "vistrel/engine/routes/search.hpp"
#include "vistrel/engine/routes/search_frames.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/server/app_state.hpp"

#include "../pipe_records.hpp"

namespace vistrel::engine::routes::search {
namespace asio = boost::asio;
using server::Request;
using server::Response;
namespace {

// Free coroutines: the handler objects the router stores may be copied or dropped while a
// request is still running, so nothing here lives in a lambda's captures.
asio::awaitable<Response> run_search_frame(SearchBody body, Request req) {
  auto query = api::read_query<api::SearchQuery>(req);
  if (!query) co_return query.error().into_response();
  auto state = req.state<server::AppState>();
  std::shared_ptr<const pipes::PipePermissions> perms = req.extensions.get<pipes::PipePermissions>();
  auto result = co_await body(std::move(*query), std::move(state), std::move(perms));
  co_return api::record_into_response(result);
}

asio::awaitable<Response> run_keyword_frame(KeywordSearchBody body, Request req) {
  auto query = api::read_query<api::KeywordSearchRequest>(req);
  if (!query) co_return query.error().into_response();
  auto state = req.state<server::AppState>();
  auto result = co_await body(std::move(state), std::move(*query));
  co_return api::handler_result_into_response(result);
}

asio::awaitable<Response> run_activity_summary_frame(ActivitySummaryBody body, Request req) {
  auto query = api::read_query<api::ActivitySummaryQuery>(req);
  if (!query) co_return query.error().into_response();
  auto state = req.state<server::AppState>();
  auto filter = pipe_records::record_filter_of(req);
  auto result = co_await body(std::move(state), std::move(*query));
  if (filter && result) pipe_records::filter_activity_summary(*filter, *result);
  co_return api::record_into_response(result);
}

// The search body needs only whether the pipe asks for the privacy filter.
asio::awaitable<api::HandlerResult<api::SearchResponse>> search_for_caller(
    api::SearchQuery query, std::shared_ptr<server::AppState> state,
    std::shared_ptr<const pipes::PipePermissions> perms) {
  std::optional<CallerPipePrivacy> pipe;
  if (perms) pipe = CallerPipePrivacy{perms->privacy_filter};
  // A restricted pipe sees only the records its rules allow; a content type it may not read
  // gives an empty page.
  std::optional<pipes::PipeRecordFilter> records;
  if (perms) records.emplace(*perms);
  if (records && !records->restricts_records()) records.reset();
  if (records && query.content_type != db::ContentType::All &&
      !records->content_allowed(pipe_records::content_type_text(query.content_type))) {
    co_return api::SearchResponse{{}, api::PaginationInfo{query.limit, query.offset, 0}, std::nullopt};
  }
  auto result = co_await search(std::move(query), std::move(state), pipe);
  if (records && result) pipe_records::filter_search_page(*records, *result);
  co_return result;
}

asio::awaitable<api::HandlerResult<api::JsonValue>> keyword_body(std::shared_ptr<server::AppState> state,
                                                                 api::KeywordSearchRequest request) {
  auto result = co_await keyword_search_handler(std::move(state), std::move(request));
  co_return result;
}

asio::awaitable<api::HandlerResult<activity_summary::ActivitySummaryResponse>> summary_body(
    std::shared_ptr<server::AppState> state, api::ActivitySummaryQuery query) {
  auto result = co_await activity_summary::get_activity_summary(std::move(state), std::move(query));
  co_return result;
}

}  // namespace

server::Handler search_frame(SearchBody body) {
  return [body = std::move(body)](Request req) { return run_search_frame(body, std::move(req)); };
}
server::Handler keyword_search_frame(KeywordSearchBody body) {
  return [body = std::move(body)](Request req) { return run_keyword_frame(body, std::move(req)); };
}
server::Handler activity_summary_frame(ActivitySummaryBody body) {
  return [body = std::move(body)](Request req) { return run_activity_summary_frame(body, std::move(req)); };
}

void add_search_summary_health_handlers(server::HandlerRegistry& h) {
  h.add("vistrel_engine::routes::search::search", search_frame(search_for_caller));
  h.add("vistrel_engine::routes::search::keyword_search_handler", keyword_search_frame(keyword_body));
  h.add("vistrel_engine::routes::activity_summary::get_activity_summary", activity_summary_frame(summary_body));
  h.add("vistrel_engine::routes::health::health_check", health::health_check_handler());
}

}  // namespace vistrel::engine::routes::search
