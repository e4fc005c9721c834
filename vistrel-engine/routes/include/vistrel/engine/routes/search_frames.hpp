#pragma once
// The HTTP frames of GET /search, /search/keyword and /activity-summary over a given body: read
// the query string (a refusal answers 400 before the body runs), await the body, write its value
// or its error pair unchanged.
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/api/query.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/routes/activity_summary_route.hpp"
#include "vistrel/engine/server/http.hpp"
#include "vistrel/pipes/permissions.hpp"

namespace vistrel::engine::server {
struct AppState;
}

namespace vistrel::engine::routes::search {

// The permissions are those the pipe-permission layer attached for the request's pipe token;
// null for callers that are not a pipe.
using SearchBody = std::function<boost::asio::awaitable<api::HandlerResult<api::SearchResponse>>(
    api::SearchQuery, std::shared_ptr<server::AppState>, std::shared_ptr<const pipes::PipePermissions>)>;
using KeywordSearchBody = std::function<boost::asio::awaitable<api::HandlerResult<api::JsonValue>>(
    std::shared_ptr<server::AppState>, api::KeywordSearchRequest)>;
using ActivitySummaryBody =
    std::function<boost::asio::awaitable<api::HandlerResult<activity_summary::ActivitySummaryResponse>>(
        std::shared_ptr<server::AppState>, api::ActivitySummaryQuery)>;

server::Handler search_frame(SearchBody body);
server::Handler keyword_search_frame(KeywordSearchBody body);
server::Handler activity_summary_frame(ActivitySummaryBody body);

}  // namespace vistrel::engine::routes::search
