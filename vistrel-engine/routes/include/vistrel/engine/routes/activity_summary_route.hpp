#pragma once
// GET /activity-summary: apps, windows, key texts, edited files, audio and active time of a
// range, with the recording status, memories, snippets and guidance of the agent context.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/api/query.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/routes/activity_summary.hpp"

namespace vistrel::engine::server {
struct AppState;
}

namespace vistrel::engine::routes::activity_summary {

struct AppUsage {
  std::string name;
  std::int64_t frame_count = 0;
  double minutes = 0;
  std::string first_seen;
  std::string last_seen;
};
struct WindowActivity {
  std::string app_name;
  std::string window_name;
  std::string browser_url;
  double minutes = 0;
  std::int64_t frame_count = 0;
};
struct EditedFile {
  std::string path;
  std::int64_t frame_count = 0;
};
struct SpeakerSummary {
  std::string name;
  std::int64_t segment_count = 0;
};
struct AudioSegment {
  std::string transcription;
  std::string speaker;
  std::string device;
  std::string timestamp;
};
struct AudioSummary {
  std::int64_t segment_count = 0;
  std::vector<SpeakerSummary> speakers;
  std::vector<AudioSegment> top_transcriptions;
};
struct ActivityGuidance {
  std::vector<std::string> searched_endpoints;
  std::optional<std::string> next_best_query;
};

struct ActivitySummaryResponse {
  std::vector<AppUsage> apps;
  std::vector<WindowActivity> windows;
  std::vector<KeyText> key_texts;  // `time` is written as "timestamp"
  std::vector<EditedFile> edited_files;
  AudioSummary audio_summary;
  std::int64_t total_frames = 0;
  double total_active_minutes = 0;
  std::string time_range_start;  // "%Y-%m-%dT%H:%M:%SZ"
  std::string time_range_end;
  std::string data_status;
  std::string query_status;
  std::optional<RecordingStatus> recording;
  std::optional<std::vector<ActivityMemory>> memories;
  std::optional<std::vector<ActivitySnippet>> snippets;
  std::optional<ActivityGuidance> guidance;
};

void write_json(std::string& out, const ActivitySummaryResponse& v);

boost::asio::awaitable<api::HandlerResult<ActivitySummaryResponse>> get_activity_summary(
    std::shared_ptr<server::AppState> state, api::ActivitySummaryQuery query);

}  // namespace vistrel::engine::routes::activity_summary
