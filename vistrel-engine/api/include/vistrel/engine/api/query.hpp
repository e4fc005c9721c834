#pragma once
// The query-string reader: one member table per query type (wire name, kind, presence) drives
// the reading; the first bad pair refuses the request with a plain-text 400.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/engine/api/enums.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/api/time_param.hpp"

namespace vistrel::engine::api {

// The reader's one failure: 400, "text/plain; charset=utf-8",
// "Failed to deserialize query string: <message>".
struct QueryStringRejection {
  std::string message;

  std::uint16_t status() const { return 400; }
  std::string body_text() const;
  // Also logs the rejection at trace level.
  server::Response into_response() const;
};

// application/x-www-form-urlencoded pairs: "+" is a space, percent escapes decoded, invalid
// UTF-8 replaced by U+FFFD, empty pieces skipped.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

// ---- value kinds ----
enum class QueryKind : std::uint8_t {
  text,
  u32,
  u64,
  i32,
  i64,
  float_,
  boolean,
  instant,
  text_list,
  integer_list,
  flag,
  opt_flag,
  tag_list,
  content_type,
  order,
};
enum class QueryPresence : std::uint8_t { optional, defaulted, required };

std::expected<std::uint32_t, std::string> parse_query_u32(std::string_view v);
std::expected<std::uint64_t, std::string> parse_query_u64(std::string_view v);
std::expected<std::int32_t, std::string> parse_query_i32(std::string_view v);
std::expected<std::int64_t, std::string> parse_query_i64(std::string_view v);
std::expected<double, std::string> parse_query_float(std::string_view v);
std::expected<bool, std::string> parse_query_bool(std::string_view v);
std::expected<std::string, std::string> parse_query_text(std::string_view v);
std::expected<std::vector<std::string>, std::string> parse_query_text_list(std::string_view v);
// Optional instant: "" is none.
std::expected<std::optional<Instant>, std::string> deserialize_time_param(std::string_view v);
// Required instant: "" goes to the parser too.
std::expected<Instant, std::string> deserialize_time_param_required(std::string_view v);
std::expected<std::vector<std::int64_t>, std::string> deserialize_id_list(std::string_view v);
std::expected<bool, std::string> deserialize_flag(std::string_view v);
std::expected<std::optional<bool>, std::string> deserialize_opt_flag(std::string_view v);
// Pieces trimmed, empty ones dropped; none when nothing remains.
std::expected<std::optional<std::vector<std::string>>, std::string> deserialize_tag_list(std::string_view v);
std::expected<ContentType, std::string> parse_query_content_type(std::string_view v);
std::expected<Order, std::string> parse_query_order(std::string_view v);

// ---- member tables ----
template <class T>
struct QueryField {
  std::string_view name;
  QueryKind kind = QueryKind::text;
  QueryPresence presence = QueryPresence::optional;
  std::string_view default_text;  // defaulted members: the default as written in the docs
  std::expected<void, std::string> (*read)(std::string_view value, T& out) = nullptr;
  bool deferred = false;  // read after every other pair (the paging pair of SearchQuery)
};

template <class T>
std::span<const QueryField<T>> query_fields();

// Reads the raw query (without "?"); nullopt reads like an empty one.
template <class T>
std::expected<T, QueryStringRejection> read_query(std::optional<std::string_view> query);
template <class T>
std::expected<T, QueryStringRejection> read_query(const server::Request& request) {
  return read_query<T>(request.query ? std::optional<std::string_view>(*request.query) : std::nullopt);
}

// The open map of GET /mcp-servers/:id/oauth/callback: every pair, a later value winning.
std::map<std::string, std::string> read_query_map(std::optional<std::string_view> query);

// The path parameter `name` as a signed 64-bit integer, or the path reader's plain-text 400
// "Invalid URL: Cannot parse `<text>` to a `i64`".
std::expected<std::int64_t, server::Response> read_path_i64(const server::Request& request, std::string_view name);

// ---- query types ----

struct SearchQuery {
  std::optional<std::string> q;
  ContentType content_type = ContentType::All;
  std::optional<Instant> start_time;
  std::optional<Instant> end_time;
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  std::optional<std::string> frame_name;
  bool include_frames = false;
  std::optional<std::uint64_t> min_length;
  std::optional<std::uint64_t> max_length;
  std::optional<std::vector<std::int64_t>> speaker_ids;
  std::optional<bool> focused;
  std::optional<bool> on_screen;
  std::optional<std::string> browser_url;
  std::optional<std::string> speaker_name;
  bool include_cloud = false;
  std::optional<std::uint64_t> max_content_length;
  std::optional<std::string> device_name;
  std::optional<std::string> machine_id;
  bool filter_pii = false;
  std::optional<std::vector<std::string>> tags;
  // PaginationQuery, read last.
  std::uint32_t limit = 20;
  std::uint32_t offset = 0;
};

struct KeywordSearchRequest {
  std::string query;
  std::uint32_t limit = 20;
  std::uint32_t offset = 0;
  std::optional<Instant> start_time;
  std::optional<Instant> end_time;
  bool fuzzy_match = false;
  Order order = Order::descending;
  std::optional<std::vector<std::string>> app_names;
  bool group = false;
};

struct ActivitySummaryQuery {
  Instant start_time{};
  Instant end_time{};
  std::optional<std::string> app_name;
  std::optional<std::string> q;
  bool include_recording = true;
  bool include_memories = true;
  bool include_snippets = true;
  bool include_guidance = true;
  std::uint32_t max_snippets = 8;
  std::uint64_t max_snippet_chars = 500;
  std::uint32_t max_memories = 5;
};

struct NextValidFrameQuery {
  std::int64_t frame_id = 0;
  std::string direction = "forward";
  std::int32_t limit = 50;
};

struct ElementsQuery {
  std::optional<std::string> q;
  std::optional<std::int64_t> frame_id;
  std::optional<std::string> source;
  std::optional<std::string> role;
  std::optional<Instant> start_time;
  std::optional<Instant> end_time;
  std::optional<std::string> app_name;
  std::optional<bool> on_screen;
  std::uint32_t limit = 50;
  std::uint32_t offset = 0;
};

struct StoragePreviewQuery {
  std::optional<std::uint32_t> older_than_days;
  std::optional<Instant> start;
  std::optional<Instant> end;
};

struct FrameElementsQuery {
  std::optional<std::string> source;
};
struct FrameTextQuery {
  std::optional<std::string> query;
};
struct GetFrameQuery {
  bool redact_pii = false;
};
struct BackupQuery {
  std::optional<std::string> path;
};
struct ValidateMediaParams {
  std::string file_path;
};

struct GetUnnamedSpeakersRequest {
  std::uint32_t limit = 0;
  std::uint32_t offset = 0;
  std::optional<std::vector<std::int64_t>> speaker_ids;
};

struct GetSimilarSpeakersRequest {
  std::int64_t speaker_id = 0;
  std::uint32_t limit = 0;
};

struct ListMeetingsRequest {
  std::optional<Instant> start_time;
  std::optional<Instant> end_time;
  std::uint32_t limit = 20;
  std::uint32_t offset = 0;
  std::optional<std::string> q;
};

struct ListMemoriesQuery {
  std::optional<std::string> q;
  std::optional<std::string> source;
  std::optional<std::string> tags;
  std::optional<double> min_importance;
  std::optional<std::string> start_time;  // texts, passed on as written
  std::optional<std::string> end_time;
  std::uint32_t limit = 20;
  std::uint32_t offset = 0;
  std::optional<std::string> order_by;
  std::optional<std::string> order_dir;
};

struct SearchSpeakersRequest {
  std::optional<std::string> name;
};
struct EventsQuery {
  std::optional<bool> images;
};

struct StoreListQuery {
  std::optional<std::string> q;
  std::optional<std::string> category;
  std::optional<std::string> sort;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> offset;
};

struct ListPipesQuery {
  std::optional<bool> include_executions;
};
struct PipeExecutionsQuery {
  std::optional<std::int32_t> limit;
};

struct CalendarEventsQuery {
  std::optional<std::int64_t> hours_back;
  std::optional<std::int64_t> hours_ahead;
};

struct GoogleCalendarEventsQuery {
  std::optional<std::int64_t> hours_back;
  std::optional<std::int64_t> hours_ahead;
  std::optional<std::string> instance;
};

struct GmailMessagesQuery {
  std::optional<std::string> q;
  std::optional<std::uint32_t> max_results;  // "maxResults"
  std::optional<std::string> page_token;     // "pageToken"
  std::optional<std::string> instance;
};

struct OAuthCallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> realm_id;  // "realmId"
};

struct InstanceQuery {
  std::optional<std::string> instance;
};
struct PairStatusQuery {
  std::string id;
};

// Route fall-backs the catalogue fixes.
inline std::int32_t pipe_executions_limit(const PipeExecutionsQuery& q) {
  const std::int32_t v = q.limit.value_or(20);
  return v > 100 ? 100 : v;
}
inline std::uint32_t gmail_max_results(const GmailMessagesQuery& q) {
  const std::uint32_t v = q.max_results.value_or(20);
  return v > 500 ? 500 : v;
}

}  // namespace vistrel::engine::api
