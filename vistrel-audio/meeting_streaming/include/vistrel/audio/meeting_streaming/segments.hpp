#pragma once
// Final live transcript segments into meeting_transcript_segments.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/meeting_streaming/events.hpp"
#include "vistrel/db/error.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::audio::meeting_streaming {

inline constexpr int kPersistAttempts = 18;
inline constexpr std::chrono::seconds kPersistRetryDelay{5};

// One attempt: the new row's id, 0 when nothing was inserted (blank transcript, or the key
// exists), or the database error.
boost::asio::awaitable<db::DbResult<std::int64_t>> insert_meeting_transcript_segment(const db::DatabaseManager& db,
                                                                                     const MeetingTranscriptFinal& f);

// True for errors that may pass: busy, locked, pool time-out, a broken connection, a database
// suspended while the vault is locked. A constraint
// error (a deleted meeting) does not.
bool is_passing_db_error(const db::DbError& e);

// Stores the final, retrying passing errors up to 18 attempts 5 s apart (the runtime's clock);
// the outcome shows only in the table and the log.
boost::asio::awaitable<void> persist_live_final(std::shared_ptr<db::DatabaseManager> db, MeetingTranscriptFinal f);

}  // namespace vistrel::audio::meeting_streaming
