#include "entries.hpp"

namespace vistrel::engine::apidocs {

using namespace core::openapi;

namespace {

constexpr std::string_view kActivitySummaryDescription =
    "Rich activity summary for a time range, with optional agent-context fields.\n"
    "\n"
    "By default, returns app usage, window/tab activity, sampled screen text, edited\n"
    "files, an audio summary, recording health, memories, bounded snippets, and a\n"
    "`data_status` / `query_status` / `guidance` triple so agents can tell\n"
    "\"nothing was recorded\" from \"query didn't match\".\n"
    "\n"
    "Pass `include_recording=false`, `include_memories=false`,\n"
    "`include_snippets=false` or `include_guidance=false` to slim the payload.";

Schema activity_summary_query() {
  return record({
      {"start_time", date_time()},
      {"end_time", date_time()},
      {"app_name", nullable(string())},
      {"q", nullable(string())},
      {"include_recording", boolean()},
      {"include_memories", boolean()},
      {"include_snippets", boolean()},
      {"include_guidance", boolean()},
      {"max_snippets", integer()},
      {"max_snippet_chars", integer()},
      {"max_memories", integer()},
  });
}

Schema activity_summary_response() {
  return record({
      {"apps", array(ref("AppUsage"))},
      {"windows", array(ref("WindowActivity"))},
      {"key_texts", array(ref("KeyText"))},
      {"edited_files", array(ref("EditedFile"))},
      {"audio_summary", ref("AudioSummary")},
      {"total_frames", integer()},
      {"total_active_minutes", number()},
      {"time_range", ref("TimeRange")},
      {"data_status", string()},
      {"query_status", string()},
      optional("recording", ref("RecordingStatus")),
      optional("memories", nullable(array(ref("ActivityMemory")))),
      optional("snippets", nullable(array(ref("ActivitySnippet")))),
      optional("guidance", ref("ActivityGuidance")),
  });
}

Schema app_usage() {
  return record({
      {"name", string()},
      {"frame_count", integer()},
      {"minutes", number()},
      {"first_seen", string()},
      {"last_seen", string()},
  });
}

Schema window_activity() {
  return record({
      {"app_name", string()},
      {"window_name", string()},
      {"browser_url", string()},
      {"minutes", number()},
      {"frame_count", integer()},
  });
}

Schema key_text() {
  return record({
      {"text", string()},
      {"app_name", string()},
      {"window_name", string()},
      {"timestamp", string()},
  });
}

Schema edited_file() {
  return record({
      {"path", string()},
      {"frame_count", integer()},
  });
}

Schema audio_summary() {
  return record({
      {"segment_count", integer()},
      {"speakers", array(ref("SpeakerSummary"))},
      {"top_transcriptions", array(ref("AudioSegment"))},
  });
}

Schema speaker_summary() {
  return record({
      {"name", string()},
      {"segment_count", integer()},
  });
}

Schema audio_segment() {
  return record({
      {"transcription", string()},
      {"speaker", string()},
      {"device", string()},
      {"timestamp", string()},
  });
}

Schema time_range() {
  return record({
      {"start", string()},
      {"end", string()},
  });
}

Schema recording_status() {
  return record({
      {"last_frame_at", nullable(string())},
      {"last_audio_at", nullable(string())},
      {"frames_in_range", integer()},
      {"audio_segments_in_range", integer()},
      {"recent_capture", boolean()},
  });
}

Schema activity_guidance() {
  return record({
      {"searched_endpoints", array(string())},
      {"next_best_query", nullable(string())},
  });
}

Schema activity_memory() {
  return record({
      {"id", integer()},
      {"content", string()},
      {"source", string()},
      {"tags", array(string())},
      {"importance", number()},
      {"created_at", string()},
  });
}

Schema activity_snippet() {
  return record({
      {"source", string()},
      {"text", string()},
      {"app_name", nullable(string())},
      {"window_name", nullable(string())},
      {"speaker", nullable(string())},
      {"timestamp", string()},
  });
}

Schema meeting_retranscribe_request() {
  return record({
      {"engine", nullable(string())},
      {"vocabulary", nullable(array(ref("MeetingRetranscribeVocabularyEntry")))},
      {"prompt", nullable(string())},
  });
}

Schema meeting_retranscribe_vocabulary_entry() {
  return record({
      {"word", string()},
      {"replacement", nullable(string())},
  });
}

Schema meeting_retranscribe_response() {
  return record({
      {"meeting_id", integer()},
      {"engine", string()},
      {"chunks_found", integer()},
      {"chunks_processed", integer()},
      {"batches_processed", integer()},
      {"seconds_processed", number()},
      {"replaced_segments", integer()},
  });
}

}  // namespace

void register_activity_summary_schemas(core::SchemaRegistry& registry) {
  registry.add("ActivitySummaryQuery", activity_summary_query);
  registry.add("ActivitySummaryResponse", activity_summary_response);
  registry.add("AppUsage", app_usage);
  registry.add("WindowActivity", window_activity);
  registry.add("KeyText", key_text);
  registry.add("EditedFile", edited_file);
  registry.add("AudioSummary", audio_summary);
  registry.add("SpeakerSummary", speaker_summary);
  registry.add("AudioSegment", audio_segment);
  registry.add("TimeRange", time_range);
  registry.add("RecordingStatus", recording_status);
  registry.add("ActivityGuidance", activity_guidance);
  registry.add("ActivityMemory", activity_memory);
  registry.add("ActivitySnippet", activity_snippet);
  registry.add("MeetingRetranscribeRequest", meeting_retranscribe_request);
  registry.add("MeetingRetranscribeVocabularyEntry", meeting_retranscribe_vocabulary_entry);
  registry.add("MeetingRetranscribeResponse", meeting_retranscribe_response);
}

void register_activity_summary_operations(server::OperationRegistry& registry) {
  add_operation(registry, "vistrel_engine::routes::activity_summary::get_activity_summary",
                {.description = kActivitySummaryDescription,
                 .query = activity_summary_query,
                 .response = ref("ActivitySummaryResponse")});
  add_operation(
      registry, "vistrel_engine::routes::retranscribe::retranscribe_meeting_handler",
      {.path = {integer()}, .body = "MeetingRetranscribeRequest", .response = ref("MeetingRetranscribeResponse")});
}

}  // namespace vistrel::engine::apidocs
