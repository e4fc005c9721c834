#include "vistrel/audio/transcription/handle_new_transcript.hpp"

#include <unordered_map>

#include "vistrel/audio/transcription/text_utils.hpp"
#include "vistrel/db/transcript_store.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::audio {
namespace {

constexpr std::string_view kTarget = "vistrel_audio::transcription::handle_new_transcript";

struct HandlerState {
  TranscriptHandlerInputs inputs;
  // Per device key: the text and chunk id of its last stored transcript.
  std::unordered_map<std::string, std::string> previous_transcripts;
  std::unordered_map<std::string, std::int64_t> previous_chunk_ids;

  explicit HandlerState(TranscriptHandlerInputs in) : inputs(std::move(in)) {}
};

db::TranscriptStoreInput store_input(const TranscriptionResult& r) {
  db::TranscriptStoreInput in;
  in.file_path = r.path;
  in.speaker_embedding = r.speaker_embedding;
  in.diarization_segments = r.diarization_segments;
  in.transcription = r.transcription;
  in.error = r.error;
  in.diarization_provider = r.diarization_provider;
  if (r.input.device) {
    in.device_name = r.input.device->name;
    in.device_type = r.input.device->device_type;
  }
  in.capture_time = r.input.capture_timestamp;
  in.start_time = r.start_time;
  in.end_time = r.end_time;
  return in;
}

// One result, from the counters to the listener. Runs as a task of its own so that stopping the
// handler never cuts a store short.
boost::asio::awaitable<void> handle_one(std::shared_ptr<HandlerState> st, TranscriptionResult result) {
  AudioMetrics& m = *st->inputs.metrics;
  m.last_transcription_attempt_ts.store(m.unix_secs_now(), std::memory_order_relaxed);
  if (result.transcription && result.transcription->empty()) {
    m.transcriptions_empty.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  if (result.error) {
    m.transcription_errors.fetch_add(1, std::memory_order_relaxed);
  } else {
    m.transcriptions_completed.fetch_add(1, std::memory_order_relaxed);
  }
  const AudioDevice device = result.input.device ? *result.input.device : AudioDevice{};
  const std::string key = format_audio_device(device);
  log::debug(kTarget, "device {} received transcription ({} chars)", key,
             result.transcription ? result.transcription->size() : 0);
  if (!result.transcription) co_return;

  const auto prev_text = st->previous_transcripts.find(key);
  std::optional<std::int64_t> prev_id;
  if (auto it = st->previous_chunk_ids.find(key); it != st->previous_chunk_ids.end()) prev_id = it->second;

  bool trimmed = false;
  if (prev_text != st->previous_transcripts.end()) {
    if (auto cut = trim_transcript_overlap(prev_text->second, *result.transcription)) {
      if (cut->second.empty()) {
        m.db_duplicates_blocked.fetch_add(1, std::memory_order_relaxed);
        log::info(kTarget, "device {} skipping duplicate transcript (entire content overlaps with previous)", key);
        co_return;
      }
      // The previous chunk keeps its text: the repeat is cut from the newer one only.
      if (cut->second != *result.transcription) {
        result.transcription = std::move(cut->second);
        trimmed = true;
        m.db_overlaps_trimmed.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  const std::string text = *result.transcription;
  const std::uint64_t words = split_unicode_whitespace(text).size();

  const auto engine = st->inputs.engine ? *st->inputs.engine : core::AudioTranscriptionEngine::Disabled;
  const db::TranscriptStoreInput in = store_input(result);
  auto answer = co_await db::store_transcription_result(*st->inputs.db, in, engine, std::nullopt, prev_id,
                                                        st->inputs.use_pii_removal, st->inputs.diarization_mode);
  if (!answer) {
    log::error(kTarget, "Error processing audio result: {}", answer.error().to_string());
    st->previous_transcripts.erase(key);
    st->previous_chunk_ids.erase(key);
    co_return;
  }
  m.record_db_insert(words);
  if (trimmed) log::debug(kTarget, "device {} inserted trimmed transcript ({} words)", key, words);
  if (!*answer) {
    // Declined: nothing stored, so there is nothing for the next transcript to be compared with.
    st->previous_transcripts.erase(key);
    st->previous_chunk_ids.erase(key);
    co_return;
  }
  st->previous_transcripts[key] = text;
  st->previous_chunk_ids[key] = (*answer)->audio_chunk_id;
  if (st->inputs.listener && *st->inputs.listener) {
    StoredTranscript out;
    out.transcription = text;
    out.device = key;
    out.is_input = device.device_type == DeviceType::Input;
    out.path = result.path;
    out.audio_chunk_id = (*answer)->audio_chunk_id;
    out.speaker_id = (*answer)->speaker_id;
    out.start_time = result.start_time;
    out.end_time = result.end_time;
    out.duration = result.end_time - result.start_time;
    out.timestamp = result.input.capture_timestamp;
    (*st->inputs.listener)(out);
  }
}

}  // namespace

boost::asio::awaitable<void> handle_new_transcript(TranscriptHandlerInputs inputs) {
  auto st = std::make_shared<HandlerState>(std::move(inputs));
  if (!st->inputs.results || !st->inputs.db || !st->inputs.metrics) co_return;
  while (true) {
    auto next = co_await st->inputs.results->recv();
    if (!next) co_return;
    auto one = runtime::spawn("transcript-store", handle_one(st, std::move(*next)));
    (void)co_await one.join();
  }
}

}  // namespace vistrel::audio
