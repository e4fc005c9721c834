#include "vistrel/audio/meeting_streaming/segments.hpp"

#include <string>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/meetings.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::audio::meeting_streaming {

namespace log = vistrel::log;

boost::asio::awaitable<db::DbResult<std::int64_t>> insert_meeting_transcript_segment(const db::DatabaseManager& db,
                                                                                     const MeetingTranscriptFinal& f) {
  db::NewLiveSegment seg;
  seg.meeting_id = f.meeting_id;
  seg.provider = f.provider;
  seg.model = f.model;
  seg.item_id = f.item_id;
  seg.device_name = f.device_name;
  seg.device_type = f.device_type;
  seg.speaker_name = f.speaker_name;
  seg.transcript = f.transcript;
  seg.captured_at = f.captured_at;
  co_return co_await db.insert_meeting_transcript_segment(std::move(seg));
}

bool is_passing_db_error(const db::DbError& e) {
  using K = db::DbErrorKind;
  if (e.kind == K::pool_timed_out || e.kind == K::pool_closed || e.kind == K::io || e.kind == K::worker_crashed ||
      e.kind == K::suspended)
    return true;
  return db::is_busy_or_locked_error(e) || db::is_fatal_db_error(e);
}

boost::asio::awaitable<void> persist_live_final(std::shared_ptr<db::DatabaseManager> db, MeetingTranscriptFinal f) {
  for (int attempt = 1; attempt <= kPersistAttempts; ++attempt) {
    auto r = co_await insert_meeting_transcript_segment(*db, f);
    if (r) {
      if (*r > 0)
        log::info(kLogTarget, "meeting streaming: persisted live final (meeting_id={}, item_id={}, segment_id={})",
                  f.meeting_id, f.item_id, *r);
      co_return;
    }
    const std::string text = r.error().to_string();
    if (attempt == kPersistAttempts || !is_passing_db_error(r.error())) {
      log::warn(kLogTarget, "meeting streaming: failed to persist live final (meeting_id={}, item_id={}): {}",
                f.meeting_id, f.item_id, text);
      co_return;
    }
    log::debug(kLogTarget, "meeting streaming: live final persistence retry {}/{} failed: {}", attempt,
               kPersistAttempts, text);
    co_await runtime::sleep_for(kPersistRetryDelay);
  }
}

}  // namespace vistrel::audio::meeting_streaming
