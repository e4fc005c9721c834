#pragma once
// Arguments and helpers of the read queries of DatabaseManager: the content search and its
// count, the timeline read, memories and single-record reads. The operations themselves are
// members of DatabaseManager (manager.hpp).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/error.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/time.hpp"

namespace vistrel::db {

// The arguments of DatabaseManager::search. An optional text is "given" when present, even
// if empty.
struct SearchParams {
  SearchParams() = default;  // not an aggregate: safe to pass to a co_await
  std::string query;
  ContentType content_type = ContentType::All;
  std::uint32_t limit = 20;
  std::uint32_t offset = 0;
  std::optional<UtcTime> start_time;
  std::optional<UtcTime> end_time;
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  std::optional<std::int64_t> min_length;
  std::optional<std::int64_t> max_length;
  std::optional<std::vector<std::int64_t>> speaker_ids;
  std::optional<std::string> frame_name;
  std::optional<std::string> browser_url;
  std::optional<bool> focused;
  std::optional<std::string> speaker_name;
  std::optional<bool> on_screen;
  std::optional<std::string> device_name;
  std::optional<std::string> machine_id;
  std::vector<std::string> tags;
};

// The arguments of DatabaseManager::count_search_results (no page, device or machine).
struct CountParams {
  CountParams() = default;  // not an aggregate: safe to pass to a co_await
  std::string query;
  ContentType content_type = ContentType::All;
  std::optional<UtcTime> start_time;
  std::optional<UtcTime> end_time;
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  std::optional<std::int64_t> min_length;
  std::optional<std::int64_t> max_length;
  std::optional<std::vector<std::int64_t>> speaker_ids;
  std::optional<std::string> frame_name;
  std::optional<std::string> browser_url;
  std::optional<bool> focused;
  std::optional<std::string> speaker_name;
  std::optional<bool> on_screen;
  std::vector<std::string> tags;
};

// The arguments of the audio search (recorded transcriptions and live meeting segments).
struct AudioSearchParams {
  AudioSearchParams() = default;  // not an aggregate: safe to pass to a co_await
  std::optional<std::string> query;
  std::optional<UtcTime> start_time;
  std::optional<UtcTime> end_time;
  std::optional<std::int64_t> min_length;
  std::optional<std::int64_t> max_length;
  std::optional<std::vector<std::int64_t>> speaker_ids;
  std::optional<std::string> speaker_name;
  std::optional<std::string> device_name;
  std::optional<std::string> machine_id;
  std::vector<std::string> tags;
  std::uint32_t limit = 20;
  std::uint32_t offset = 0;
};

// The filter of list_memories and count_memories; absent members add no condition.
struct MemoryFilter {
  MemoryFilter() = default;  // not an aggregate: safe to pass to a co_await
  std::optional<std::string> query;
  std::optional<std::string> source;
  std::optional<std::string> tag;
  std::optional<double> min_importance;
  std::optional<std::string> created_after;   // text comparison with created_at
  std::optional<std::string> created_before;  // text comparison with created_at
  std::vector<std::string> tags;              // every one must be in the memory's tags array
};

struct MemoryListArgs {
  MemoryListArgs() = default;  // not an aggregate: safe to pass to a co_await
  MemoryFilter filter;
  std::optional<std::string> order_by;   // "importance", else created_at
  std::optional<std::string> order_dir;  // "asc", else DESC
  std::uint32_t limit = 50;
  std::uint32_t offset = 0;
};

// One row of get_audio_with_transcriptions; the transcription columns are absent for a chunk
// without transcriptions.
struct AudioWithTranscriptionRow {
  std::int64_t id = 0;
  std::string file_path;
  std::optional<std::string> transcription;
  std::optional<std::string> transcription_engine;
  std::optional<std::int64_t> offset_index;
  std::optional<std::string> timestamp;  // the stored text
  std::optional<std::string> device;
  std::optional<bool> is_input_device;
  bool operator==(const AudioWithTranscriptionRow&) const = default;
};

// The two media tables whose rows can be evicted; each picks a fixed statement.
enum class EvictableTable { VideoChunks, AudioChunks };

// ---- pure helpers (exposed for tests) ----

// limit + offset, saturating at 4294967295.
std::uint32_t saturating_window(std::uint32_t limit, std::uint32_t offset);

// The sort key of one hit (memories: created_at as RFC 3339, else 1970-01-01T00:00:00Z).
UtcTime search_result_time(const SearchResult& r);
// Stable sort, newest first.
void sort_newest_first(std::vector<SearchResult>& hits);

// The stored time of a UI event: RFC 3339; then "... UTC" read as "%Y-%m-%d %H:%M:%S%.f";
// then the whole text as "%Y-%m-%d %H:%M:%S%.f" or "%Y-%m-%d %H:%M:%S"; else the Unix epoch.
UtcTime parse_ui_event_time(std::string_view text);
// Stored event type text; anything unknown reads as click.
UiEventType ui_event_type_or_click(std::string_view text);

// JSON array texts that are bound to json_each(); "[]" for an empty list.
std::string tags_json(const std::vector<std::string>& tags);
std::string ids_json(const std::vector<std::int64_t>& ids);

// The blocking statement of mark_media_evicted on the caller's transaction connection: slices
// of at most 500 ids; the total of changed rows, or the first error. `on_statement` (tests)
// sees the number of placeholders of each statement run.
DbResult<std::int64_t> mark_media_evicted_on(Connection& conn, EvictableTable table,
                                             const std::vector<std::int64_t>& ids, std::string_view evicted_at,
                                             const std::function<void(std::size_t)>& on_statement = {});

// The bounded retry of the meeting reads: 3 attempts, waits of 50 ms x attempt between them,
// only for fatal and unable-to-open errors, each logged as "db: {name} read connection error
// (attempt n/3), detaching connection: {error}". `attempt` runs one try (and detaches its
// connection on such an error). Exposed so tests can inject faults. Instantiated for a record,
// an optional record and a list of records.
inline constexpr int kMeetingReadAttempts = 3;
template <class T>
struct ReadAttempt {
  bool acquired = false;  // false: acquiring the connection failed (no further attempt)
  DbResult<T> result = std::unexpected(DbError::row_not_found());
};
using MeetingAttempt = ReadAttempt<MeetingRecord>;
template <class T>
boost::asio::awaitable<DbResult<T>> read_meeting_with_retry(
    std::string_view name, std::function<boost::asio::awaitable<ReadAttempt<T>>(int attempt)> attempt);
// get_meeting_by_id's own.
boost::asio::awaitable<DbResult<MeetingRecord>> read_meeting_with_retry(
    std::function<boost::asio::awaitable<MeetingAttempt>(int attempt)> attempt);

}  // namespace vistrel::db
