// The HTTP frames of the search, keyword search, activity summary and health routes: read the
// query string (a refusal answers 400 before the body runs), await the body, write the result.
#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/api/query.hpp"
#include "vistrel/engine/routes/activity_summary_route.hpp"
#include "vistrel/engine/routes/health_route.hpp"
#include "vistrel/engine/routes/search.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/server/app_state.hpp"

namespace vistrel::engine::routes::search {
namespace asio = boost::asio;
using server::Request;
using server::Response;
namespace {

asio::awaitable<Response> search_handler(Request req) {
  auto query = api::read_query<api::SearchQuery>(req);
  if (!query) co_return query.error().into_response();
  std::optional<CallerPipePrivacy> pipe;
  if (auto p = req.state<CallerPipePrivacy>()) pipe = *p;
  auto state = req.state<server::AppState>();
  auto result = co_await search(std::move(*query), std::move(state), pipe);
  co_return api::record_into_response(result);
}

asio::awaitable<Response> keyword_handler(Request req) {
  auto query = api::read_query<api::KeywordSearchRequest>(req);
  if (!query) co_return query.error().into_response();
  auto state = req.state<server::AppState>();
  auto result = co_await keyword_search_handler(std::move(state), std::move(*query));
  co_return api::handler_result_into_response(result);
}

asio::awaitable<Response> activity_summary_handler(Request req) {
  auto query = api::read_query<api::ActivitySummaryQuery>(req);
  if (!query) co_return query.error().into_response();
  auto state = req.state<server::AppState>();
  auto result = co_await activity_summary::get_activity_summary(std::move(state), std::move(*query));
  if (!result) co_return api::error_pair_into_response(result.error());
  co_return api::record_into_response(*result);
}

asio::awaitable<Response> health_handler(Request req) {
  auto state = req.state<server::AppState>();
  auto snapshot = co_await health::health_check(std::move(state));
  co_return api::record_into_response(snapshot);
}

}  // namespace

void add_search_summary_health_handlers(server::HandlerRegistry& h) {
  h.add("vistrel_engine::routes::search::search", search_handler);
  h.add("vistrel_engine::routes::search::keyword_search_handler", keyword_handler);
  h.add("vistrel_engine::routes::activity_summary::get_activity_summary", activity_summary_handler);
  h.add("vistrel_engine::routes::health::health_check", health_handler);
}

}  // namespace vistrel::engine::routes::search
