#pragma once
// The record rules of a restricted pipe in the routes that hand out records: the filter of the
// calling pipe (none for other callers, and for pipes whose rules limit no records), and its use
// on search pages, activity summaries, element lists and single frames.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/db/error.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/routes/activity_summary_route.hpp"
#include "vistrel/engine/server/http.hpp"
#include "vistrel/pipes/record_filter.hpp"

namespace vistrel::db {
class Connection;
}

namespace vistrel::engine::routes::pipe_records {

std::optional<pipes::PipeRecordFilter> record_filter_of(const server::Request& req);

// What the rules look at in a frame row.
struct FrameFacts {
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  std::optional<db::UtcTime> timestamp;
};
db::DbResult<std::map<std::int64_t, FrameFacts>> frame_facts(db::Connection& conn,
                                                             const std::vector<std::int64_t>& frame_ids);
bool frame_allowed(const pipes::PipeRecordFilter& filter, const FrameFacts& frame);

// The search's content type as a record-rule content type ("ocr", "audio", ...; "" for all).
std::string_view content_type_text(db::ContentType type) noexcept;

// Drops the items the rules exclude; the total then counts the items kept.
void filter_search_page(const pipes::PipeRecordFilter& filter, api::SearchResponse& page);
// Drops excluded apps, windows and texts (and the totals follow the apps kept).
void filter_activity_summary(const pipes::PipeRecordFilter& filter, activity_summary::ActivitySummaryResponse& r);

// Wraps a /frames/:frame_id route: for a restricted pipe, a frame it may not read answers 403.
server::Handler guard_frame_route(server::Handler inner);

}  // namespace vistrel::engine::routes::pipe_records
