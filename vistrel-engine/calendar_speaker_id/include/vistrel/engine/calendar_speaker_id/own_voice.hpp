#pragma once
// Own-voice naming: the unnamed speaker heard most on input devices is most likely the user,
// so once it has enough transcriptions it gets the user's name from the settings.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/clock.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::engine::calendar_speaker_id {

inline constexpr runtime::Duration kOwnVoiceStartDelay = std::chrono::seconds(60);
inline constexpr runtime::Duration kOwnVoicePeriod = std::chrono::seconds(120);
inline constexpr std::int64_t kOwnVoiceMinTranscriptions = 10;

// One tick: names the dominant unnamed input speaker (at least 10 input transcriptions) after
// the user, unchanged (not trimmed), then folds it into a look-alike of the same name.
boost::asio::awaitable<void> identify_user_speaker_once(const db::DatabaseManager& db, const std::string& user_name);

// The task body: 60 s, then a tick every 120 s (the first at once), for the life of the process.
boost::asio::awaitable<void> auto_identify_user_speaker(std::shared_ptr<db::DatabaseManager> db, std::string user_name);

}  // namespace vistrel::engine::calendar_speaker_id
