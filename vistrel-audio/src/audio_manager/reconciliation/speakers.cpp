#include "vistrel/audio/audio_manager/reconciliation/speakers.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <sys/stat.h>

#include "vistrel/audio/audio_manager/manager.hpp"
#include "vistrel/audio/speaker/segment.hpp"
#include "vistrel/audio/utils/decode_job.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/speakers.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/db/tx.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

#include "file_state.hpp"

namespace vistrel::audio::audio_manager::reconciliation {

namespace {

constexpr std::string_view kTarget = "vistrel_audio::audio_manager::reconciliation";
constexpr std::uint64_t kBackfillGapMs = 30'000;
constexpr std::int64_t kBackfillMaxChunks = 12;
constexpr double kDominantRatio = 0.85;
constexpr auto kMeetingWindow = std::chrono::seconds(15);
constexpr std::int64_t kMeetingSegmentLimit = 500;

std::atomic<std::uint64_t> g_backfill_last_start_ms{0};
std::atomic<bool> g_backfill_running{false};
std::mutex g_tried_mu;
std::set<std::int64_t> g_tried;  // chunks tried without a result, for this process

struct FlagGuard {
  std::atomic<bool>& flag;
  ~FlagGuard() { flag.store(false, std::memory_order_release); }
};

struct ModelHandles {
  std::filesystem::path model;
  speaker::EmbeddingExtractorHandle extractor;
};

// Copies of the two models; each lock is held only for its copy.
boost::asio::awaitable<std::optional<ModelHandles>> take_models(const SegmentationManager& s, std::string_view what) {
  std::optional<std::filesystem::path> model;
  {
    auto g = co_await const_cast<SegmentationManager&>(s).segmentation_model_path.read();
    model = *g;
  }
  if (!model) {
    log::debug(kTarget, "reconciliation: {} skipped (model unavailable)", what);
    co_return std::nullopt;
  }
  speaker::EmbeddingExtractorHandle extractor;
  {
    auto g = co_await const_cast<SegmentationManager&>(s).embedding_extractor.read();
    extractor = *g;
  }
  if (!extractor) {
    log::debug(kTarget, "reconciliation: {} skipped (extractor unavailable)", what);
    co_return std::nullopt;
  }
  co_return ModelHandles{std::move(*model), std::move(extractor)};
}

struct SegmentsRun {
  std::vector<SpeechSegment> segments;
  std::optional<std::string> error;  // get_segments itself failed
};

// Segmentation and embedding are model inference: the blocking pool, all segments at once.
boost::asio::awaitable<SegmentsRun> segments_of(std::span<const float> samples, std::uint32_t rate,
                                                const ModelHandles& m, const SegmentationManager& s,
                                                std::string_view failed_text) {
  auto job = [&]() -> SegmentsRun {
    SegmentsRun out;
    std::vector<float> copy(samples.begin(), samples.end());
    auto it = speaker::get_segments(copy, rate, m.model, m.extractor, s.embedding_manager);
    if (!it) {
      out.error = it.error().to_string();
      return out;
    }
    while (auto item = (*it)->next()) {
      if (!*item) {
        log::debug(kTarget, "reconciliation: segment extraction error: {}", item->error().to_string());
        continue;
      }
      out.segments.push_back(std::move(**item));
    }
    return out;
  };
  auto run = co_await runtime::spawn_blocking(job);
  if (run.error) log::debug(kTarget, "{}: {}", failed_text, *run.error);
  co_return run;
}

std::string join_words(std::span<const std::string_view> words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::uint64_t wall_ms(const boost::asio::any_io_executor& ex) {
  const auto t = runtime::clock_for(ex).system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

struct Candidate {
  std::int64_t id = 0;
  std::string file_path;
};

constexpr std::string_view kCandidatesSql =
    "SELECT ac.id, ac.file_path, MAX(at.timestamp) AS newest FROM audio_transcriptions at "
    "JOIN audio_chunks ac ON ac.id = at.audio_chunk_id "
    "WHERE at.speaker_id IS NULL AND at.timestamp >= ?1 AND ac.file_path NOT LIKE 'cloud://%' "
    "GROUP BY ac.id ORDER BY newest DESC LIMIT ?2";
constexpr std::string_view kBackfillUpdateSql =
    "UPDATE audio_transcriptions SET speaker_id = ?1 WHERE audio_chunk_id = ?2 AND speaker_id IS NULL";

constexpr std::string_view kMeetingSegmentsSql =
    "SELECT id, captured_at, device_type FROM meeting_transcript_segments "
    "WHERE speaker_id IS NULL AND julianday(captured_at) >= julianday(?1) ORDER BY captured_at DESC LIMIT ?2";
// A bound text range on the indexed timestamp first, then the exact distance.
constexpr std::string_view kNearestSql =
    "SELECT at.speaker_id FROM audio_transcriptions at "
    "WHERE at.timestamp >= ?2 AND at.timestamp <= ?3 AND at.speaker_id IS NOT NULL "
    "AND COALESCE(at.is_input_device, 1) = ?4 AND ABS(julianday(at.timestamp) - julianday(?1)) <= ?5 "
    "ORDER BY ABS(julianday(at.timestamp) - julianday(?1)) ASC LIMIT 1";
constexpr std::string_view kFillSql =
    "UPDATE meeting_transcript_segments SET speaker_id = ?1 WHERE id = ?2 AND speaker_id IS NULL";

struct LiveSegment {
  std::int64_t id = 0;
  std::optional<db::UtcTime> captured;
  bool is_input = false;
};

}  // namespace

TranscriptionDiarizationSegment local_diarization_piece(const SpeechSegment& segment,
                                                        std::optional<std::int64_t> speaker_id) {
  TranscriptionDiarizationSegment p;
  p.provider_speaker_label = segment.speaker.empty() ? "local:unknown" : "local:" + segment.speaker;
  p.speaker_id = speaker_id;
  p.start_time = segment.start;
  p.end_time = segment.end;
  return p;
}

boost::asio::awaitable<std::vector<TranscriptionDiarizationSegment>> run_local_diarization(
    const db::DatabaseManager& db, const SegmentationManager& speakers, std::span<const float> samples,
    std::uint32_t sample_rate) {
  std::vector<TranscriptionDiarizationSegment> pieces;
  auto models = co_await take_models(speakers, "local diarization");
  if (!models) co_return pieces;
  auto run = co_await segments_of(samples, sample_rate, *models, speakers, "reconciliation: local diarization failed");
  for (auto& seg : run.segments) {
    std::optional<std::int64_t> id;
    if (!seg.embedding.empty()) {
      auto matched = co_await db::resolve_speaker(db, seg.embedding);
      if (matched) {
        id = matched->id;
      } else {
        log::debug(kTarget, "reconciliation: speaker matching failed: {}", matched.error().to_string());
      }
    }
    pieces.push_back(local_diarization_piece(seg, id));
  }
  co_return pieces;
}

std::vector<TranscriptionDiarizationSegment> distribute_transcript_words(
    std::string_view text, std::vector<TranscriptionDiarizationSegment> pieces, double batch_duration) {
  if (pieces.empty()) return pieces;
  const auto words = db::split_words(text);
  if (words.empty()) return pieces;
  if (pieces.size() == 1) {
    pieces[0].transcription = std::string(db::trim_white_space(text));
    return pieces;
  }
  double total = 0;
  for (const auto& p : pieces) total += std::max(p.end_time - p.start_time, 0.0);
  const double denominator = std::max({total, batch_duration, 0.001});
  double cumulative = 0;
  std::size_t next = 0;
  const auto n = words.size();
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    cumulative += std::max(pieces[i].end_time - pieces[i].start_time, 0.0);
    const double k = std::max(0.0, std::round(cumulative / denominator * static_cast<double>(n)));
    const std::size_t end = std::max(next, std::min(static_cast<std::size_t>(k), n));
    pieces[i].transcription = join_words(std::span(words).subspan(next, end - next));
    next = end;
  }
  pieces.back().transcription = join_words(std::span(words).subspan(next));
  return pieces;
}

bool dominant_speaker_clear(const SegmentTally& t) {
  if (t.labels >= 2 && t.total > 0 && t.best / t.total < kDominantRatio) return false;
  return t.has_embedding;
}

boost::asio::awaitable<std::optional<std::int64_t>> assign_speaker_from_samples(std::span<const float> samples,
                                                                                std::uint32_t sample_rate,
                                                                                const db::DatabaseManager& db,
                                                                                const SegmentationManager& speakers) {
  auto models = co_await take_models(speakers, "speaker segmentation");
  if (!models) co_return std::nullopt;
  auto run =
      co_await segments_of(samples, sample_rate, *models, speakers, "reconciliation: speaker segmentation failed");
  std::set<std::string> labels;
  SegmentTally tally;
  const std::vector<float>* best = nullptr;
  for (const auto& seg : run.segments) {
    const double d = std::max(seg.end - seg.start, 0.0);
    if (d <= 0) continue;
    labels.insert(seg.speaker);
    tally.total += d;
    if (!seg.embedding.empty() && d > tally.best) {
      tally.best = d;
      best = &seg.embedding;
    }
  }
  tally.labels = labels.size();
  tally.has_embedding = best != nullptr;
  if (!dominant_speaker_clear(tally)) {
    if (tally.labels >= 2 && tally.total > 0 && tally.best / tally.total < kDominantRatio) {
      log::debug(kTarget,
                 "reconciliation: mixed-speaker batch skipped for speaker id assignment ({} speakers, dominant "
                 "ratio {:.2f})",
                 tally.labels, tally.best / tally.total);
    }
    co_return std::nullopt;
  }
  auto matched = co_await db::resolve_speaker(db, *best);
  if (!matched) {
    log::debug(kTarget, "reconciliation: speaker matching failed: {}", matched.error().to_string());
    co_return std::nullopt;
  }
  log::debug(kTarget, "reconciliation: matched speaker id={} for batch", matched->id);
  co_return matched->id;
}

void reset_backfill_state_for_tests() {
  g_backfill_last_start_ms.store(0);
  g_backfill_running.store(false);
  std::lock_guard lock(g_tried_mu);
  g_tried.clear();
}

boost::asio::awaitable<std::uint64_t> backfill_chunk_speakers(std::shared_ptr<db::DatabaseManager> db,
                                                              std::shared_ptr<SegmentationManager> speakers,
                                                              std::int64_t hours, std::int64_t limit) {
  const auto ex = co_await boost::asio::this_coro::executor;
  const std::uint64_t now_ms = wall_ms(ex);
  if (now_ms == 0) co_return 0;
  const std::uint64_t last = g_backfill_last_start_ms.load();
  if ((now_ms >= last ? now_ms - last : 0) < kBackfillGapMs) co_return 0;
  bool expected = false;
  if (!g_backfill_running.compare_exchange_strong(expected, true)) co_return 0;
  FlagGuard guard{g_backfill_running};
  if (!db || !speakers) co_return 0;
  {
    auto g = co_await speakers->segmentation_model_path.read();
    if (!*g) co_return 0;
  }
  {
    auto g = co_await speakers->embedding_extractor.read();
    if (!*g) co_return 0;
  }
  const auto since = db::UtcTime(std::chrono::milliseconds(now_ms)) - std::chrono::hours(hours);
  std::set<std::int64_t> tried;
  {
    std::lock_guard lock(g_tried_mu);
    tried = g_tried;
  }
  const std::int64_t want = std::min<std::int64_t>(std::max<std::int64_t>(limit, 0), kBackfillMaxChunks);
  const std::int64_t fetch = std::max<std::int64_t>(limit, 0) + static_cast<std::int64_t>(tried.size());
  auto query = [since, fetch](db::Connection& c) -> db::DbResult<std::vector<Candidate>> {
    VISTREL_TRY(auto st, c.cached(kCandidatesSql));
    st.bind(1, db::format_db_timestamp(since)).bind(2, fetch);
    std::vector<Candidate> out;
    for (;;) {
      VISTREL_TRY(auto row, st.step());
      if (!row) break;
      VISTREL_TRY(auto id, st.get<std::int64_t>(0));
      VISTREL_TRY(auto path, st.get<std::string>(1));
      out.push_back({id, std::move(path)});
    }
    return out;
  };
  auto rows = co_await db->read_pool()->with_connection(std::move(query));
  if (!rows) {
    log::warn(kTarget, "reconciliation: failed to query chunks without speaker: {}", rows.error().to_string());
    co_return 0;
  }
  std::vector<Candidate> taken;
  for (auto& r : *rows) {
    if (static_cast<std::int64_t>(taken.size()) >= want) break;
    if (!tried.contains(r.id)) taken.push_back(std::move(r));
  }
  if (taken.empty()) co_return 0;
  g_backfill_last_start_ms.store(now_ms);
  std::vector<std::int64_t> missing;
  std::uint64_t count = 0;
  auto remember = [](std::int64_t id) {
    std::lock_guard lock(g_tried_mu);
    g_tried.insert(id);
  };
  for (const auto& c : taken) {
    const auto state = chunk_file_state(c.file_path);
    if (state == FileState::missing) {
      missing.push_back(c.id);
      log::warn(kTarget,
                "reconciliation: missing audio file for transcription backfill candidate, scheduling deletion for "
                "chunk {}",
                c.id);
      continue;
    }
    if (state == FileState::unknown) {
      remember(c.id);
      continue;
    }
    auto audio = co_await decode_audio_file_blocking(c.file_path);
    if (!audio) {
      log::debug(kTarget, "reconciliation: failed to read audio for speaker backfill {}: {}", c.id,
                 audio.error().to_string());
      remember(c.id);
      continue;
    }
    auto speaker = co_await assign_speaker_from_samples(audio->samples, audio->sample_rate, *db, *speakers);
    if (!speaker) {
      remember(c.id);
      co_await runtime::yield_now();
      continue;
    }
    auto tx = co_await db::ImmediateTx::begin(*db);
    db::DbResult<std::int64_t> changed = std::unexpected(tx ? db::DbError{} : tx.error());
    if (tx) {
      const std::int64_t sid = *speaker, cid = c.id;
      changed =
          co_await tx->run([sid, cid](db::Connection& conn) { return conn.execute(kBackfillUpdateSql, sid, cid); });
      if (changed) {
        auto committed = co_await std::move(*tx).commit();
        if (!committed) changed = std::unexpected(committed.error());
      }
    }
    if (!changed) {
      log::warn(kTarget, "reconciliation: failed to backfill speaker for chunk {}: {}", c.id,
                changed.error().to_string());
    } else if (*changed > 0) {
      ++count;
      log::info(kTarget, "reconciliation: backfilled speaker_id={} for chunk {}", *speaker, c.id);
    }
    co_await runtime::yield_now();
  }
  if (!missing.empty()) {
    db::WriteOp op{db::DeleteAudioChunks{missing}};
    auto deleted = co_await db->submit(std::move(op));
    if (deleted) {
      count += missing.size();
      log::info(kTarget, "reconciliation: cleaned up {} transcription rows with missing audio files", missing.size());
    } else {
      log::warn(kTarget, "reconciliation: failed to clean up {} stale transcription rows after missing files: {}",
                missing.size(), deleted.error().to_string());
    }
  }
  co_return count;
}

std::string_view meeting_fill_nearest_sql() { return kNearestSql; }

boost::asio::awaitable<std::uint64_t> map_meeting_segment_speakers(const db::DatabaseManager& db) {
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(runtime::clock_for(ex).system_now());
  const db::UtcTime since = db::UtcTime(now.time_since_epoch()) - std::chrono::hours(24);
  auto select = [since](db::Connection& c) -> db::DbResult<std::vector<LiveSegment>> {
    VISTREL_TRY(auto st, c.cached(kMeetingSegmentsSql));
    st.bind(1, db::format_db_timestamp(since)).bind(2, kMeetingSegmentLimit);
    std::vector<LiveSegment> out;
    for (;;) {
      VISTREL_TRY(auto row, st.step());
      if (!row) break;
      LiveSegment s;
      auto id = st.get<std::int64_t>(0);
      if (!id) continue;  // unreadable rows are skipped
      s.id = *id;
      if (auto text = st.get<std::optional<std::string>>(1); text && *text) {
        s.captured = db::parse_utc_datetime_text(**text);
      }
      auto type = st.get<std::optional<std::string>>(2);
      s.is_input = type && *type && **type == "input";
      out.push_back(s);
    }
    return out;
  };
  auto segments = co_await db.read_pool()->with_connection(std::move(select));
  std::string error;
  std::uint64_t count = 0;
  if (!segments) {
    error = segments.error().to_string();
  } else if (segments->empty()) {
    co_return 0;
  } else {
    auto tx = co_await db::ImmediateTx::begin(db);
    if (!tx) {
      error = tx.error().to_string();
    } else {
      const auto& list = *segments;
      auto fill = [&list](db::Connection& c) -> db::DbResult<std::uint64_t> {
        std::uint64_t n = 0;
        const double window_days = 15.0 / 86400.0;
        for (const auto& s : list) {
          if (!s.captured) continue;
          VISTREL_TRY(auto st, c.cached(kNearestSql));
          st.bind(1, db::format_db_timestamp(*s.captured))
              .bind(2, db::format_db_timestamp(*s.captured - kMeetingWindow))
              .bind(3, db::format_db_timestamp(*s.captured + kMeetingWindow))
              .bind(4, s.is_input)
              .bind(5, window_days);
          VISTREL_TRY(auto row, st.step());
          if (!row) continue;
          VISTREL_TRY(auto speaker, st.get<std::int64_t>(0));
          st.reset();
          VISTREL_TRY(auto changed, c.execute(kFillSql, speaker, s.id));
          n += static_cast<std::uint64_t>(changed);
        }
        return n;
      };
      auto filled = co_await tx->run(fill);
      if (!filled) {
        error = filled.error().to_string();
      } else {
        auto committed = co_await std::move(*tx).commit();
        if (!committed) {
          error = committed.error().to_string();
        } else {
          count = *filled;
          if (count > 0)
            log::info(kTarget, "reconciliation: mapped {} live meeting segment(s) to global speaker ids", count);
        }
      }
    }
  }
  if (!error.empty()) log::warn(kTarget, "reconciliation: meeting-segment speaker mapping failed: {}", error);
  co_return count;
}

}  // namespace vistrel::audio::audio_manager::reconciliation
