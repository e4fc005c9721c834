#include "vistrel/audio/audio_manager/audio_handler.hpp"

#include <cmath>
#include <filesystem>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "vistrel/audio/audio_manager/reconciliation_worker.hpp"
#include "vistrel/audio/core/record_device.hpp"
#include "vistrel/audio/transcription/stt.hpp"
#include "vistrel/audio/utils/audio/resample.hpp"
#include "vistrel/audio/utils/ffmpeg.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/write_ops.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/mpsc.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::audio {

namespace {

constexpr std::string_view kTarget = "vistrel_audio::audio_manager::manager";

// One piece of work for the processing task: a segment to transcribe, or one batch run.
struct ProcessingJob {
  enum class Kind : std::uint8_t { segment, batch };
  Kind kind = Kind::segment;
  AudioInput input;
  std::optional<std::string> path;

  ProcessingJob(Kind k, AudioInput in, std::optional<std::string> p)
      : kind(k), input(std::move(in)), path(std::move(p)) {}
};

// What the processing task owns; the engines move here from the handler's inputs.
struct Processor {
  TranscriptionEngine batch_engine = DisabledEngine{};
  TranscriptionEngine session_engine = DisabledEngine{};
  SegmentationInputs segmentation;
  std::shared_ptr<SharedVadEngine> vad;
  std::string output_folder;
  std::shared_ptr<ResultsSender> results;
  std::shared_ptr<AudioMetrics> metrics;
  PendingChunksTranscriber transcribe_pending;
  bool filter_music = false;
};

using JobReceiver = runtime::mpsc::Receiver<ProcessingJob>;

boost::asio::awaitable<void> process_jobs(std::shared_ptr<Processor> p, std::shared_ptr<JobReceiver> jobs) {
  const auto ex = co_await boost::asio::this_coro::executor;
  const runtime::Clock& clock = runtime::clock_for(ex);
  while (auto job = co_await jobs->recv()) {
    if (job->kind == ProcessingJob::Kind::batch) {
      log::info(kTarget, "batch mode: audio session ended, transcribing accumulated audio");
      std::uint64_t n = 0;
      if (p->transcribe_pending) n = co_await p->transcribe_pending(p->batch_engine);
      p->metrics->segments_batch_processed.fetch_add(n, std::memory_order_relaxed);
      log::info(kTarget, "batch mode: transcribed {} chunks", n);
      continue;
    }
    AudioInputJob work;
    work.input = std::move(job->input);
    work.segmentation = p->segmentation;
    work.persisted_path = std::move(job->path);
    work.vad = p->vad;
    work.output_folder = p->output_folder;
    work.results = p->results;
    work.metrics = p->metrics;
    work.filter_music = p->filter_music;
    auto done = co_await process_audio_input(work, p->session_engine);
    if (!done) {
      p->metrics->process_errors.fetch_add(1, std::memory_order_relaxed);
      log_audio_error_rate_limited(done.error().to_string(), &clock);
    }
  }
}

// Holds a copy of the handle: join() empties the one it is called on.
struct AbortOnExit {
  runtime::JoinHandle<void> handle;
  ~AbortOnExit() { handle.abort(); }
};

float rms_of(std::span<const float> samples) {
  float sum = 0;
  for (float v : samples) sum += v * v;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

void feed_activity(MeetingDetector& detector, const AudioInput& input, const runtime::Clock& clock) {
  if (!input.data || input.data->empty()) return;
  const bool is_input = !input.device || input.device->device_type == DeviceType::Input;
  const float rms = rms_of(*input.data);
  if (!(is_input ? rms > kInputActivityRms : rms > kOutputActivityRms)) return;
  const std::uint64_t now = unix_time_millis(&clock);
  const std::uint64_t previous = detector.last_activity_ms.exchange(now);
  if (previous == 0 || (now >= previous && now - previous >= kActivityWakeAfterMs)) detector.activity.notify_one();
}

// The chunk file (16 kHz mono) and its pending row; the path when the file was written and kept.
// A segment resampled here goes on at 16 kHz: segment processing would only resample it again.
boost::asio::awaitable<std::optional<std::string>> persist(const AudioHandlerInputs& in, AudioInput& input) {
  const std::span<const float> raw = input.data ? std::span<const float>(*input.data) : std::span<const float>();
  std::shared_ptr<const std::vector<float>> samples = input.data;
  std::uint32_t rate = kTargetSampleRate;
  if (input.sample_rate != kTargetSampleRate) {
    auto resampled = resample_audio(raw, input.sample_rate);
    if (resampled) {
      samples = std::make_shared<const std::vector<float>>(std::move(*resampled));
      input.data = samples;
      input.sample_rate = kTargetSampleRate;
    } else {
      log::error(kTarget, "failed to resample for early persist: {}", resampled.error().to_string());
      // Written at their own rate: labelled 16 kHz they would play at the wrong speed.
      rate = input.sample_rate;
    }
  }
  if (!samples) samples = std::make_shared<const std::vector<float>>();
  const std::string device = input.device ? format_audio_device(*input.device) : std::string();
  const std::string path = audio_chunk_file_path(device, *in.output_path, chunk_capture_time(input.capture_timestamp));

  std::expected<void, AudioError> written;
  try {
    auto job = [&written, &samples, rate, &path] { written = encode_audio_chunk(*samples, rate, path); };
    co_await runtime::spawn_blocking(std::move(job));
  } catch (...) {
    if (runtime::is_cancellation(std::current_exception())) throw;
    log::error(kTarget, "audio persistence worker failed: {}", audio_manager::panic_message(std::current_exception()));
    co_return std::nullopt;
  }
  if (!written) {
    log::error(kTarget, "failed to persist audio before deferral: {}", written.error().to_string());
    co_return std::nullopt;
  }
  log::debug(kTarget, "audio persisted to disk: {}", path);

  std::optional<db::UtcTime> at;
  if (auto t = chunk_capture_time(input.capture_timestamp)) {
    at = db::UtcTime(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()));
  }
  for (int attempt = 1; attempt <= kChunkInsertAttempts; ++attempt) {
    db::WriteOp op = db::InsertAudioChunk{path, at};
    auto inserted = co_await in.db->submit(std::move(op));
    if (inserted) co_return path;
    log::warn(kTarget, "failed to insert audio chunk into db (attempt {}/{}): {}", attempt, kChunkInsertAttempts,
              inserted.error().to_string());
    if (attempt < kChunkInsertAttempts) co_await runtime::sleep_for(kChunkInsertWaits[attempt - 1]);
  }
  log::error(kTarget, log::Fields{{"audio_chunk_path", path}},
             "audio chunk DB insert failed after 3 retries, data may be missing from timeline");
  // A file no row points at would never be transcribed or cleaned up; segment processing writes
  // the chunk again (file and row) when the segment has speech.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  co_return std::nullopt;
}

}  // namespace

std::uint64_t deferral_cap_secs(core::AudioTranscriptionEngine engine, std::optional<std::uint64_t> batch_max) {
  switch (engine) {
    case core::AudioTranscriptionEngine::Deepgram:
      return 480;
    case core::AudioTranscriptionEngine::Parakeet:
      return 45;
    case core::AudioTranscriptionEngine::OpenAICompatible:
      return batch_max.value_or(3000);
    default:
      return 600;
  }
}

boost::asio::awaitable<void> run_audio_handler(AudioHandlerInputs in) {
  const auto ex = co_await boost::asio::this_coro::executor;
  const runtime::Clock& clock = runtime::clock_for(ex);
  const auto choice = in.engine_choice ? *in.engine_choice : core::AudioTranscriptionEngine::Disabled;
  const std::uint64_t cap = deferral_cap_secs(choice, in.batch_max_duration_secs);
  std::optional<runtime::Instant> deferral_start;
  bool deferred = false;
  if (!in.output_path) {
    log::error(kTarget, "audio handler has no output folder: segments are neither stored nor transcribed");
  }

  auto processor = std::make_shared<Processor>();
  processor->batch_engine = std::move(in.batch_engine);
  processor->session_engine = std::move(in.session_engine);
  processor->segmentation = in.segmentation;
  processor->vad = in.vad;
  processor->output_folder = in.output_path.value_or(std::string());
  processor->results = in.results;
  processor->metrics = in.metrics;
  processor->transcribe_pending = in.transcribe_pending;
  processor->filter_music = in.filter_music;
  auto [jobs_tx, jobs_rx] = runtime::mpsc::channel<ProcessingJob>(in.processing_queue_capacity);
  // Shared, and released here after the sender: when the runtime is torn down, dropping the sender
  // can destroy the processing task's frame inline, under the channel's lock, and the receiver's
  // destructor must not be the one that then takes that lock.
  auto receiver = std::make_shared<JobReceiver>(std::move(jobs_rx));
  std::optional<runtime::mpsc::Sender<ProcessingJob>> jobs(std::move(jobs_tx));
  auto worker = runtime::spawn("audio processing", process_jobs(std::move(processor), receiver));
  AbortOnExit guard{worker};

  // A persisted chunk that finds the queue full stays pending; one without a file waits for room,
  // since nothing else would ever transcribe it.
  auto enqueue = [&](ProcessingJob::Kind kind, AudioInput& input,
                     std::optional<std::string>& path) -> boost::asio::awaitable<bool> {
    if (!path) {
      ProcessingJob job(kind, std::move(input), std::nullopt);
      auto sent = co_await jobs->send(std::move(job));
      co_return sent.has_value();
    }
    ProcessingJob job(kind, input, path);
    if (jobs->try_send(std::move(job))) co_return true;
    log::warn(kTarget, "transcription backlog full; chunk {} left pending", *path);
    co_return false;
  };

  for (;;) {
    auto next = co_await in.segments->recv();
    if (!next) break;
    AudioInput input = std::move(*next);
    in.metrics->chunks_received.fetch_add(1, std::memory_order_relaxed);
    log::debug(kTarget, "received audio from device: {}", input.device ? input.device->name : std::string());
    if (in.meeting_detector) feed_activity(*in.meeting_detector, input, clock);
    if (!in.output_path) continue;

    std::optional<std::string> path = co_await persist(in, input);

    if (in.live_transcription_active && in.live_transcription_active->load()) {
      deferred = true;
      in.metrics->segments_deferred.fetch_add(1, std::memory_order_relaxed);
      log::debug(kTarget, "meeting live transcription active; skipping background transcription for this chunk");
      continue;
    }
    if (in.batch_mode && in.meeting_detector) {
      const bool in_session = co_await in.meeting_detector->in_audio_session();
      if (in_session) {
        const auto now = clock.now();
        if (!deferral_start) {
          deferral_start = now;
        } else if (static_cast<std::uint64_t>(
                       std::chrono::duration_cast<std::chrono::seconds>(now - *deferral_start).count()) >= cap) {
          log::debug(kTarget,
                     "batch mode: deferral cap ({}s) reached, continuing to defer until the active session ends", cap);
        }
        deferred = true;
        in.metrics->segments_deferred.fetch_add(1, std::memory_order_relaxed);
        log::debug(kTarget, "batch mode: in audio session, deferring transcription");
        continue;
      }
      if (deferred) {
        // This segment's chunk is pending and belongs to the batch.
        std::optional<std::string> batch_path = path;
        if (co_await enqueue(ProcessingJob::Kind::batch, input, batch_path)) {
          deferred = false;
          deferral_start.reset();
        }
        continue;
      }
    }
    (void)co_await enqueue(ProcessingJob::Kind::segment, input, path);
  }
  // Every sender is gone: what is queued is still transcribed.
  jobs.reset();
  (void)co_await worker.join();
}

}  // namespace vistrel::audio
