#pragma once
// The agent-context parts of the activity summary: recording status, the most important
// memories and a bounded mix of screen and audio snippets. Each part fails alone (logged, left
// absent); every outside value reaches SQL as a bound parameter.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::engine::routes::activity_summary {

struct RecordingStatus {
  std::optional<std::string> last_frame_at;
  std::optional<std::string> last_audio_at;
  std::optional<std::int64_t> frames_in_range;
  std::optional<std::int64_t> audio_segments_in_range;
  bool recent_capture = false;
  friend bool operator==(const RecordingStatus&, const RecordingStatus&) = default;
};

struct ActivityMemory {
  std::int64_t id = 0;
  std::string content;
  std::string source;
  std::vector<std::string> tags;
  double importance = 0;
  std::string created_at;
  friend bool operator==(const ActivityMemory&, const ActivityMemory&) = default;
};

struct ActivitySnippet {
  std::string source;  // "screen" or "audio"
  std::string text;
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  std::optional<std::string> speaker;
  std::string timestamp;
  friend bool operator==(const ActivitySnippet&, const ActivitySnippet&) = default;
};

void write_json(std::string& out, const RecordingStatus& v);
void write_json(std::string& out, const ActivityMemory& v);
void write_json(std::string& out, const ActivitySnippet& v);

// One of the handler's key texts, in the handler's order.
struct KeyText {
  std::string text;
  std::string app_name;
  std::string window_name;
  std::string time;
};

struct ActivityContextInputs {
  ActivityContextInputs() = default;  // not an aggregate: safe to pass to a co_await
  std::string start;                  // "%Y-%m-%dT%H:%M:%SZ" UTC
  std::string end;
  std::optional<std::string> app_name;
  std::optional<std::string> q;
  bool include_recording = false;
  bool include_memories = false;
  bool include_snippets = false;
  std::uint32_t max_snippets = 0;
  std::uint32_t max_snippet_chars = 0;
  std::uint32_t max_memories = 0;
  std::vector<KeyText> key_texts;
};

struct ActivityContext {
  std::optional<RecordingStatus> recording;
  std::optional<std::vector<ActivityMemory>> memories;
  std::optional<std::vector<ActivitySnippet>> snippets;
};

// The three parts, run concurrently; a part not asked for or that failed is absent.
boost::asio::awaitable<ActivityContext> build_activity_context(std::shared_ptr<const db::DatabaseManager> db,
                                                               ActivityContextInputs inputs);

// A text of at most `max` characters stays; a longer one keeps its first max - 32 characters
// followed by "...(truncated N chars)".
std::string truncate_with_marker(std::string_view text, std::size_t max);
// Appends the snippet unless its lower-cased, trimmed text is under 20 bytes or equals that of
// one already listed.
void add_distinct_snippet(std::vector<ActivitySnippet>& list, ActivitySnippet snippet);
// A text for LIKE with ESCAPE '\': '\', '%' and '_' escaped.
std::string escape_like(std::string_view text);

}  // namespace vistrel::engine::routes::activity_summary
