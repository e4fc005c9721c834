#pragma once
// GET /search (mixed results with a shared 60 s cache and a 30 s query budget) and
// GET /search/keyword (frames only, with matched-word positions or grouped into runs).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/error.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/engine/api/query.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/runtime/clock.hpp"

namespace vistrel::engine::server {
struct AppState;
class HandlerRegistry;
}  // namespace vistrel::engine::server

namespace vistrel::engine::routes::search {

// What the calling pipe's permissions say about the privacy filter; attached to the request by
// the pipe-permission layer, absent for requests that do not come from a pipe.
struct CallerPipePrivacy {
  bool privacy_filter = false;
};

// The bytes the cache entry is stored under (each member in a fixed order, optional ones with a
// presence word) and their zero-key SipHash-1-3.
std::string search_cache_key_bytes(const api::SearchQuery& q);
std::uint64_t search_cache_key(const api::SearchQuery& q);

// The database calls of the search, replaceable in tests.
struct SearchBackend {
  std::function<boost::asio::awaitable<db::DbResult<std::vector<db::SearchResult>>>(const db::SearchParams&)> search;
  std::function<boost::asio::awaitable<db::DbResult<std::int64_t>>(const db::CountParams&)> count;
  // Both in one call, when the backend can run them together more cheaply; else the two above
  // run side by side.
  std::function<boost::asio::awaitable<db::DbResult<std::pair<std::vector<db::SearchResult>, std::int64_t>>>(
      const db::SearchParams&, const db::CountParams&)>
      search_and_count;
};

struct SearchOptions {
  SearchOptions() = default;             // not an aggregate: safe to pass to a co_await
  std::optional<SearchBackend> backend;  // none: the state's database
  runtime::Duration deadline = std::chrono::seconds(30);
};

// Folds accessibility items into the screen-text item of the same second and app.
void fold_accessibility_items(std::vector<api::ContentItem>& items);

// The body of GET /search.
boost::asio::awaitable<api::HandlerResult<api::SearchResponse>> search(api::SearchQuery query,
                                                                       std::shared_ptr<server::AppState> state,
                                                                       std::optional<CallerPipePrivacy> pipe,
                                                                       SearchOptions options = {});

// One JPEG frame of a media file as standard Base64, extracted by ffmpeg at offset ÷ frame rate.
boost::asio::awaitable<std::expected<std::string, std::string>> extract_frame_base64(std::string file_path,
                                                                                     std::int64_t offset_index);

// The body of GET /search/keyword: the JSON array, or 500 {"error": ...}.
boost::asio::awaitable<api::HandlerResult<api::JsonValue>> keyword_search_handler(
    std::shared_ptr<server::AppState> state, api::KeywordSearchRequest request);

// Registers GET /search, /search/keyword, /activity-summary and /health.
void add_search_summary_health_handlers(server::HandlerRegistry& handlers);

}  // namespace vistrel::engine::routes::search
