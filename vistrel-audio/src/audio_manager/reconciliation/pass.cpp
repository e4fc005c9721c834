#include "vistrel/audio/audio_manager/reconciliation/pass.hpp"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <sys/stat.h>

#include "vistrel/audio/audio_manager/manager.hpp"
#include "vistrel/audio/audio_manager/merged_rewrite.hpp"
#include "vistrel/audio/audio_manager/reconciliation/speakers.hpp"
#include "vistrel/audio/audio_manager/reconciliation/store.hpp"
#include "vistrel/audio/transcription/stt.hpp"
#include "vistrel/audio/transcription/transcribe.hpp"
#include "vistrel/audio/utils/decode_job.hpp"
#include "vistrel/db/backlog.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/transcription.hpp"
#include "vistrel/db/write_ops.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

#include "file_state.hpp"

namespace vistrel::audio::audio_manager::reconciliation {

namespace {

constexpr std::string_view kTarget = "vistrel_audio::audio_manager::reconciliation";
constexpr std::uint32_t kMaxConsecutiveDbErrors = 2;

std::atomic<bool> g_running{false};

struct RunningGuard {
  ~RunningGuard() { g_running.store(false, std::memory_order_release); }
};

// The merged file being encoded for a batch; one not taken (a failed or silent batch, a pass
// that left early) is awaited in the background and its file removed.
struct MergedEncode {
  std::optional<runtime::JoinHandle<std::expected<std::filesystem::path, AudioError>>> job;
  ~MergedEncode() {
    if (!job) return;
    auto left = std::move(*job);
    auto drop =
        [](runtime::JoinHandle<std::expected<std::filesystem::path, AudioError>> h) -> boost::asio::awaitable<void> {
      auto done = co_await h.join();
      if (done && *done) {
        std::error_code ignored;
        std::filesystem::remove(**done, ignored);
      }
    };
    (void)runtime::spawn("merged-audio-discard", drop(std::move(left)));
  }
};

// Ends the decode jobs still running when the pass leaves a batch early (or is dropped).
struct AbortAll {
  std::vector<runtime::JoinHandle<std::expected<DecodedAudio, AudioError>>*> handles;
  ~AbortAll() {
    for (auto* h : handles) h->abort();
  }
};

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

db::TranscriptionOutcome failed(std::string reason) {
  return db::TranscriptionOutcome{db::TranscriptionOutcome::Failed{std::move(reason)}};
}

}  // namespace

bool reconciliation_running() noexcept { return g_running.load(std::memory_order_acquire); }

boost::asio::awaitable<std::uint64_t> reconcile_untranscribed_chunks(ReconcileInputs in) {
  if (!in.choice || *in.choice == AudioTranscriptionEngine::Disabled || !in.db || !in.engine) co_return 0;
  bool expected = false;
  if (!g_running.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    log::debug(kTarget, "reconciliation: skipping — another reconciliation is already running");
    co_return 0;
  }
  RunningGuard guard;
  auto& db = *in.db;
  StoreContext ctx{in.db, in.notifier, in.audio_folder, in.metrics};
  std::set<std::int64_t> held;
  if (in.audio_folder) held = co_await retry_pending_transcriptions(ctx);

  const auto ex = co_await boost::asio::this_coro::executor;
  const auto now = db::UtcTime(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(runtime::clock_for(ex).system_now()).time_since_epoch());
  const db::BacklogWindow window{now - kMaxAge, now - in.min_age, db::MAX_TRANSCRIPTION_ATTEMPTS};
  auto listed = co_await db::list_backlog_chunks(db, window, kPassChunkLimit + static_cast<std::int64_t>(held.size()));
  if (!listed) {
    log::error(kTarget, "reconciliation: failed to query untranscribed chunks: {}", listed.error().to_string());
    co_return 0;
  }
  // Chunks of a cached result still waiting for its store are not transcribed again.
  std::vector<PendingChunk> rows;
  for (auto& r : *listed) {
    if (held.contains(r.id) || static_cast<std::int64_t>(rows.size()) >= kPassChunkLimit) continue;
    rows.push_back(PendingChunk{r.id, std::move(r.file_path), r.timestamp});
  }
  if (rows.empty()) co_return 0;
  log::debug(kTarget, "reconciliation: found {} old untranscribed audio chunks (older_than={})", rows.size(),
             db::format_utc_millis(window.end));

  // Without the cache a merged batch whose store failed could not be recovered: no merging.
  const std::uint64_t max =
      in.audio_folder ? max_batch_seconds(*in.choice, in.batch_max_duration_secs) : std::uint64_t{30};
  const auto batches = group_chunks_into_batches(rows, max);
  log::debug(kTarget, "reconciliation: grouped into {} batches (max {}s each)", batches.size(), max);
  const std::string engine_name(core::display_name(transcription_engine_code(*in.engine)));

  std::uint64_t total = 0;
  std::uint32_t errors = 0;
  bool stop = false;
  for (const auto& batch : batches) {
    if (errors > kMaxConsecutiveDbErrors) {
      log::warn(kTarget, "reconciliation: aborting — {} consecutive DB errors, pool likely saturated", errors);
      break;
    }
    const auto label = device_label_from_chunk_path(rows[batch.front()].file_path);
    std::vector<float> buffer;
    std::uint32_t rate = 16000;
    std::vector<const PendingChunk*> read;
    std::vector<std::int64_t> orphans;
    // The read files' stream format while they all share one, else empty.
    std::optional<std::string> format;
    // The batch's files decode side by side (the ffmpeg gate bounds the children); their
    // outcomes are taken in batch order.
    struct Read {
      const PendingChunk* chunk;
      FileState state;
      std::string why;
      std::optional<runtime::JoinHandle<std::expected<DecodedAudio, AudioError>>> job;
    };
    std::vector<Read> reads;
    AbortAll pending_jobs;
    for (auto index : batch) {
      const auto& chunk = rows[index];
      Read r{&chunk, FileState::unknown, {}, std::nullopt};
      r.state = chunk_file_state(chunk.file_path, &r.why);
      if (r.state == FileState::present) {
        r.job = runtime::spawn(ex, "reconcile-decode", decode_audio_file_blocking(chunk.file_path));
      }
      reads.push_back(std::move(r));
    }
    for (auto& r : reads) {
      if (r.job) pending_jobs.handles.push_back(&*r.job);
    }
    for (auto& r : reads) {
      const auto& chunk = *r.chunk;
      if (r.state == FileState::missing) {
        log::warn(kTarget, "reconciliation: audio file missing, marking orphan chunk {} for deletion", chunk.id);
        orphans.push_back(chunk.id);
        continue;
      }
      if (r.state == FileState::unknown) {
        log::warn(kTarget, "reconciliation: audio file of chunk {} cannot be reached, leaving it: {}", chunk.id, r.why);
        continue;
      }
      auto joined = co_await r.job->join();
      std::expected<DecodedAudio, AudioError> audio =
          std::unexpected(audio_error(AudioErrorKind::io, "decode job failed"));
      if (joined) {
        audio = std::move(*joined);
      } else {
        audio = std::unexpected(audio_error(AudioErrorKind::io, "decode job failed: " + joined.error().to_string()));
      }
      if (!audio) {
        if (audio.error().kind == AudioErrorKind::ffmpeg_missing) {
          log::error(kTarget, "reconciliation: ffmpeg unavailable, stopping pass: {}", audio.error().to_string());
          stop = true;
          break;
        }
        log::error(kTarget, "reconciliation: failed to read audio for chunk {}, counting a failed attempt: {}",
                   chunk.id, audio.error().to_string());
        // Named first: an aggregate temporary inside co_await is destroyed twice by g++ 12.
        auto outcome = failed(fmt::format("decode failure: {}", audio.error().to_string()));
        auto marked = co_await db.update_transcription_result(chunk.id, std::move(outcome), engine_name, label.name,
                                                              label.is_input, chunk.timestamp);
        if (!marked) {
          log::warn(kTarget, "reconciliation: failed to record decode failure for chunk {}: {}", chunk.id,
                    marked.error().to_string());
        }
        continue;
      }
      buffer.insert(buffer.end(), audio->samples.begin(), audio->samples.end());
      rate = audio->sample_rate;
      read.push_back(&chunk);
      if (!format) {
        format = std::move(audio->stream_format);
      } else if (*format != audio->stream_format) {
        format->clear();
      }
    }
    if (stop) break;
    if (!orphans.empty()) {
      db::WriteOp op{db::DeleteAudioChunks{orphans}};
      auto deleted = co_await db.submit(std::move(op));
      if (deleted) {
        errors = 0;
      } else {
        log::warn(kTarget, "reconciliation: failed to batch-delete {} orphan chunks: {}", orphans.size(),
                  deleted.error().to_string());
        ++errors;
      }
    }
    if (read.empty() || buffer.empty() || rate == 0) continue;
    const double duration = static_cast<double>(buffer.size()) / rate;
    auto samples = std::make_shared<const std::vector<float>>(std::move(buffer));
    log::debug(kTarget, "reconciliation: transcribing batch of {} chunks ({:.0f}s) for {}", read.size(), duration,
               label.name);
    auto session = clone_transcription_engine(*in.engine);
    if (!session) {
      log::error(kTarget, "reconciliation: failed to create transcription session: {}", session.error().to_string());
      continue;
    }
    // The merged file is written while the engine works (the files joined as they are when they
    // share a format, else the samples encoded); it replaces the primary's audio only once the
    // result is cached.
    MergedEncode merged;
    if (read.size() > 1) {
      std::vector<std::filesystem::path> files;
      for (const auto* chunk : read) files.emplace_back(chunk->file_path);
      merged.job =
          merge_batch_temp_job(read.front()->file_path, std::move(files), format && !format->empty(), samples, rate);
    }
    auto result = co_await transcribe_segment(*session, *samples, label.name, rate);
    if (!result) {
      log::error(kTarget, "reconciliation: transcription failed for batch: {}", result.error().to_string());
      const std::string reason = fmt::format("stt batch failure: {}", result.error().to_string());
      for (const auto* chunk : read) {
        auto outcome = failed(reason);
        auto marked = co_await db.update_transcription_result(chunk->id, std::move(outcome), engine_name, label.name,
                                                              label.is_input, chunk->timestamp);
        if (!marked) {
          log::warn(kTarget, "reconciliation: failed to record batch failure for chunk {}: {}", chunk->id,
                    marked.error().to_string());
        }
      }
      continue;
    }
    if (blank(result->text)) {
      // Silence (or an engine that heard nothing): marked at any age; retention removes the files.
      for (const auto* chunk : read) {
        db::TranscriptionOutcome silent{db::TranscriptionOutcome::Silent{}};
        auto marked = co_await db.update_transcription_result(chunk->id, std::move(silent), engine_name, label.name,
                                                              label.is_input, chunk->timestamp);
        if (marked) {
          ++total;
          errors = 0;
        } else {
          log::warn(kTarget, "reconciliation: failed to mark silent chunk {} as silent: {}", chunk->id,
                    marked.error().to_string());
          ++errors;
        }
      }
      continue;
    }

    PendingTranscription record;
    record.audio_chunk_id = read.front()->id;
    record.transcription = result->text;
    record.engine = engine_name;
    record.device = label.name;
    record.is_input = label.is_input;
    record.timestamp = read.front()->timestamp;
    record.duration_secs = duration;
    if (!result->diarization_segments.empty()) {
      record.diarization_segments = std::move(result->diarization_segments);
      record.diarization_provider = result->provider.value_or("local");
    } else if (in.speakers) {
      auto pieces = co_await run_local_diarization(db, *in.speakers, *samples, rate);
      pieces = distribute_transcript_words(result->text, std::move(pieces), duration);
      if (pieces.size() == 1) record.speaker_id = pieces.front().speaker_id;
      if (!pieces.empty()) record.diarization_provider = "local";
      record.diarization_segments = std::move(pieces);
    }
    std::vector<std::string> secondary_paths;
    for (std::size_t i = 1; i < read.size(); ++i) {
      record.secondary_chunk_ids.push_back(read[i]->id);
      secondary_paths.push_back(read[i]->file_path);
    }

    if (in.audio_folder) {
      auto written = write_pending_transcription(*in.audio_folder, record);
      if (!written) {
        log::error(kTarget, "reconciliation: failed to write pending file for chunk {}: {}", record.audio_chunk_id,
                   written.error());
        // A merged file without its cached result could not be recovered after a failed store.
        if (read.size() > 1) continue;
      }
    }
    if (read.size() > 1) {
      auto encoded = co_await merged.job->join();
      merged.job.reset();
      std::optional<std::string> failure;
      if (!encoded) {
        failure = fmt::format("reconciliation: merged audio task panicked for primary chunk {}: {}",
                              record.audio_chunk_id, encoded.error().to_string());
      } else if (!*encoded) {
        failure = fmt::format("reconciliation: failed to write merged audio for primary chunk {}: {}",
                              record.audio_chunk_id, encoded->error().to_string());
      } else if (auto committed = commit_merged_temp(**encoded, read.front()->file_path); !committed) {
        failure = fmt::format("reconciliation: failed to write merged audio for primary chunk {}: {}",
                              record.audio_chunk_id, committed.error().to_string());
      }
      if (failure) {
        log::error(kTarget, "{}", *failure);
        // The primary kept its own audio: the cached result must not be stored over it.
        remove_pending_transcription(*in.audio_folder, record.audio_chunk_id);
        continue;
      }
    }
    auto stored = co_await store_background_transcription(ctx, record, secondary_paths);
    if (stored) {
      errors = 0;
      total += *stored;
      co_await runtime::yield_now();
    } else {
      log::warn(kTarget, "reconciliation: DB write failed for chunk {}, saved to pending cache: {}",
                record.audio_chunk_id, stored.error());
      ++errors;
    }
  }
  if (stop) co_return total;

  if (in.speakers) {
    const auto n = co_await backfill_chunk_speakers(in.db, in.speakers, 24, 50);
    if (n > 0) {
      total += n;
      log::info(kTarget, "reconciliation: backfilled {} rows with speaker ids", n);
    }
    co_await map_meeting_segment_speakers(db);
  }
  co_return total;
}

}  // namespace vistrel::audio::audio_manager::reconciliation
