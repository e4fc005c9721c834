#include "vistrel/audio/audio_manager/reconciliation/store.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/audio/audio_manager/transcript_rows.hpp"
#include "vistrel/audio/metrics.hpp"
#include "vistrel/audio/utils/decode_job.hpp"
#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/db/diarization.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/db/transcription.hpp"
#include "vistrel/db/write_ops.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::audio::audio_manager::reconciliation {

namespace {

constexpr std::string_view kTarget = "vistrel_audio::audio_manager::reconciliation";
// The merged primary's decoded length may differ from the record's by encoder padding.
constexpr double kMergedLengthTolerance = 1.0;

std::vector<db::DiarizationSegmentRecord> run_records(const PendingTranscription& r) {
  if (!r.diarization_segments.empty()) return diarization_segment_records(r.diarization_segments);
  db::DiarizationSegmentRecord one;
  one.provider_speaker_label = r.speaker_id ? fmt::format("speaker:{}", *r.speaker_id) : std::string("unknown");
  one.speaker_id = r.speaker_id;
  one.source = r.speaker_id ? "background_local_embedding" : "none";
  one.start_time = 0.0;
  one.end_time = r.duration_secs;
  return {std::move(one)};
}

std::filesystem::path pending_file(const std::filesystem::path& folder, std::int64_t id) {
  return folder / fmt::format("chunk-{}.json", id);
}

// A regular file of ours, not a link: anything else in the folder is not read.
bool is_own_regular_file(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

struct ChunkState {
  std::int64_t id = 0;
  std::string file_path;
  std::string status;
};

boost::asio::awaitable<db::DbResult<std::vector<ChunkState>>> chunk_states(const db::DatabaseManager& db,
                                                                           std::vector<std::int64_t> ids) {
  auto job = [ids = std::move(ids)](db::Connection& c) -> db::DbResult<std::vector<ChunkState>> {
    std::vector<ChunkState> out;
    for (auto id : ids) {
      VISTREL_TRY(auto st, c.cached("SELECT id, file_path, transcription_status FROM audio_chunks WHERE id = ?1"));
      st.bind(1, id);
      VISTREL_TRY(auto row, st.step());
      if (!row) continue;
      ChunkState s;
      VISTREL_TRY(auto cid, st.get<std::int64_t>(0));
      VISTREL_TRY(auto path, st.get<std::string>(1));
      VISTREL_TRY(auto status, st.get<std::string>(2));
      s.id = cid;
      s.file_path = std::move(path);
      s.status = std::move(status);
      out.push_back(std::move(s));
    }
    return out;
  };
  co_return co_await db.read_pool()->with_connection(std::move(job));
}

}  // namespace

std::expected<std::filesystem::path, std::string> pending_transcriptions_dir(
    const std::filesystem::path& audio_folder) {
  const auto folder = audio_folder / kPendingFolderName;
  std::error_code ec;
  std::filesystem::create_directories(audio_folder, ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create pending cache folder {}: {}", core::utf8_lossy(folder.string()),
                                       std::generic_category().message(errno)));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("pending cache folder {} is not private", core::utf8_lossy(folder.string())));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("pending cache folder {} is not private", core::utf8_lossy(folder.string())));
  }
  return folder;
}

std::expected<std::filesystem::path, std::string> write_pending_transcription(const std::filesystem::path& audio_folder,
                                                                              const PendingTranscription& record) {
  auto folder = pending_transcriptions_dir(audio_folder);
  if (!folder) return std::unexpected(folder.error());
  auto text = serialize_pending_transcription(record);
  if (!text) return std::unexpected(text.error().to_string());
  const auto path = pending_file(*folder, record.audio_chunk_id);
  if (auto err = core::write_file_atomic(path, *text)) return std::unexpected(err->to_string());
  log::debug(kTarget, "reconciliation: wrote pending transcription for chunk {} to {}", record.audio_chunk_id,
             core::utf8_lossy(path.string()));
  return path;
}

void remove_pending_transcription(const std::filesystem::path& audio_folder, std::int64_t chunk_id) {
  std::error_code ignored;
  std::filesystem::remove(pending_file(audio_folder / kPendingFolderName, chunk_id), ignored);
}

boost::asio::awaitable<std::expected<std::uint64_t, std::string>> store_background_transcription(
    const StoreContext& ctx, const PendingTranscription& record, std::span<const std::string> secondary_paths) {
  auto rows = transcript_rows_for_storage(record);
  bool any_text = false;
  for (const auto& r : rows) any_text = any_text || !db::trim_white_space(r.text).empty();
  db::TranscriptionOutcome outcome;
  if (any_text) {
    outcome.value = db::TranscriptionOutcome::Transcribed{std::move(rows)};
  } else {
    outcome.value = db::TranscriptionOutcome::Silent{};
  }
  auto stored = co_await ctx.db->update_transcription_result(record.audio_chunk_id, std::move(outcome), record.engine,
                                                             record.device, record.is_input, record.timestamp);
  if (!stored) co_return std::unexpected(stored.error().to_string());

  auto segments = run_records(record);
  auto run = co_await db::insert_diarization_run(*ctx.db, record.audio_chunk_id, "background",
                                                 record.diarization_provider.value_or("local"), record.engine,
                                                 std::nullopt, std::move(segments));
  if (!run) {
    log::warn(kTarget, "reconciliation: failed to insert diarization segment for chunk {}: {}", record.audio_chunk_id,
              run.error().to_string());
  }
  if (ctx.metrics) ctx.metrics->record_db_insert(db::split_words(record.transcription).size());
  if (ctx.audio_folder) remove_pending_transcription(*ctx.audio_folder, record.audio_chunk_id);
  if (ctx.notifier && *ctx.notifier) {
    TranscriptionNotice notice;
    notice.start_time = 0.0;
    notice.end_time = record.duration_secs;
    notice.speaker_id = record.speaker_id;
    notice.transcription = record.transcription;
    notice.device = record.device;
    notice.path = record.file_path;
    notice.audio_chunk_id = record.audio_chunk_id;
    notice.duration = record.duration_secs;
    notice.timestamp = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::floor<std::chrono::seconds>(record.timestamp).time_since_epoch().count()));
    notice.is_input = record.is_input;
    (*ctx.notifier)(notice);
  }
  std::uint64_t count = 1;
  if (!record.secondary_chunk_ids.empty()) {
    db::WriteOp op{db::DeleteAudioChunks{record.secondary_chunk_ids}};
    auto deleted = co_await ctx.db->submit(std::move(op));
    if (!deleted) {
      // The rows still name the files: removing them would leave rows without audio.
      log::warn(kTarget, "reconciliation: failed to batch-delete {} merged chunks: {}",
                record.secondary_chunk_ids.size(), deleted.error().to_string());
    } else {
      std::error_code ignored;
      for (const auto& p : secondary_paths) std::filesystem::remove(p, ignored);
      count += record.secondary_chunk_ids.size();
    }
  }
  co_return count;
}

boost::asio::awaitable<std::set<std::int64_t>> retry_pending_transcriptions(const StoreContext& ctx) {
  std::set<std::int64_t> remaining;
  if (!ctx.audio_folder) co_return remaining;
  auto folder = pending_transcriptions_dir(*ctx.audio_folder);
  if (!folder) {
    log::warn(kTarget, "reconciliation: {}", folder.error());
    co_return remaining;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(*folder, ec);
  if (ec) co_return remaining;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : it) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::uint64_t retried = 0;
  for (const auto& path : files) {
    const std::string shown = core::utf8_lossy(path.string());
    if (!is_own_regular_file(path)) {
      log::warn(kTarget, "reconciliation: failed to read pending file {}: not a regular file of this user", shown);
      continue;
    }
    auto read = core::read_whole_file(path);
    if (read.error) {
      log::warn(kTarget, "reconciliation: failed to read pending file {}: {}", shown, read.error.message());
      continue;
    }
    auto record = parse_pending_transcription(read.bytes);
    if (!record) {
      log::warn(kTarget, "reconciliation: failed to parse pending file {}: {}", shown, record.error().to_string());
      std::filesystem::remove(path, ec);
      continue;
    }
    std::vector<std::int64_t> ids{record->audio_chunk_id};
    ids.insert(ids.end(), record->secondary_chunk_ids.begin(), record->secondary_chunk_ids.end());
    auto states = co_await chunk_states(*ctx.db, ids);
    if (!states) {
      log::warn(kTarget, "reconciliation: failed to check chunk {} of pending file {}, keeping it: {}",
                record->audio_chunk_id, shown, states.error().to_string());
      remaining.insert(ids.begin(), ids.end());
      continue;
    }
    const ChunkState* primary = nullptr;
    std::vector<const ChunkState*> waiting;
    for (const auto& s : *states) {
      if (s.id == record->audio_chunk_id) {
        primary = &s;
      } else if (s.status == "pending") {
        waiting.push_back(&s);
      }
    }
    if (!primary) {
      log::info(kTarget, "reconciliation: dropping orphaned pending file for deleted chunk {}", record->audio_chunk_id);
      std::filesystem::remove(path, ec);
      continue;
    }
    if (primary->status != "pending") {
      log::info(kTarget, "reconciliation: dropping pending file for chunk {}: chunk is already {}",
                record->audio_chunk_id, primary->status);
      std::filesystem::remove(path, ec);
      continue;
    }
    // The merged-away chunks may go only when the primary's audio holds theirs.
    bool merged = false;
    if (!waiting.empty()) {
      auto decoded = co_await decode_audio_file_blocking(primary->file_path);
      merged = decoded && !decoded->samples.empty() &&
               std::abs(static_cast<double>(decoded->samples.size()) / decoded->sample_rate - record->duration_secs) <=
                   kMergedLengthTolerance;
    }
    PendingTranscription to_store = *record;
    to_store.secondary_chunk_ids.clear();
    std::vector<std::string> paths;
    if (merged) {
      for (const auto* s : waiting) {
        to_store.secondary_chunk_ids.push_back(s->id);
        paths.push_back(s->file_path);
      }
    }
    auto stored = co_await store_background_transcription(ctx, to_store, paths);
    if (!stored) {
      log::warn(kTarget, "reconciliation: retry still failing for chunk {}: {}", record->audio_chunk_id,
                stored.error());
      remaining.insert(ids.begin(), ids.end());
      continue;
    }
    if (!merged) {
      // Their audio stays (it is not in the primary's file), their words are in the primary's text.
      for (const auto* s : waiting) {
        db::TranscriptionOutcome mark{db::TranscriptionOutcome::MarkTranscribed{}};
        auto marked = co_await ctx.db->update_transcription_result(s->id, std::move(mark), record->engine,
                                                                   record->device, record->is_input, record->timestamp);
        if (!marked) {
          log::warn(kTarget, "reconciliation: failed to mark merged chunk {} transcribed: {}", s->id,
                    marked.error().to_string());
        }
      }
    }
    ++retried;
    log::debug(kTarget, "reconciliation: retried pending transcription for chunk {}", record->audio_chunk_id);
  }
  if (retried > 0) log::info(kTarget, "reconciliation: successfully retried {} pending transcriptions", retried);
  co_return remaining;
}

}  // namespace vistrel::audio::audio_manager::reconciliation
