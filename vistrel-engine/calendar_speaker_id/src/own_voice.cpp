#include "vistrel/engine/calendar_speaker_id/own_voice.hpp"

#include "vistrel/db/manager.hpp"
#include "vistrel/db/speaker_queries.hpp"
#include "vistrel/engine/calendar_speaker_id/dedup.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine::calendar_speaker_id {
namespace {
constexpr std::string_view kTarget = "vistrel_engine::calendar_speaker_id";
}  // namespace

boost::asio::awaitable<void> identify_user_speaker_once(const db::DatabaseManager& db, const std::string& user_name) {
  auto found = co_await db::find_dominant_unnamed_input_speaker(db, kOwnVoiceMinTranscriptions);
  if (!found) {
    log::debug(kTarget, "auto speaker identification: DB query failed: {}", found.error());
    co_return;
  }
  if (!*found) {
    log::debug(kTarget, "auto speaker identification: no dominant unnamed input speaker yet");
    co_return;
  }
  const std::int64_t id = **found;
  auto named = co_await db::update_speaker_name(db, id, user_name);
  if (!named) {
    log::warn(kTarget, "auto speaker identification: failed to name speaker {}: {}", id, named.error());
    co_return;
  }
  log::info(kTarget, "auto speaker identification: named dominant input speaker {} as '{}'", id, user_name);
  co_await dedup_named_speaker(db, id, user_name);
}

boost::asio::awaitable<void> auto_identify_user_speaker(std::shared_ptr<db::DatabaseManager> db,
                                                        std::string user_name) {
  co_await runtime::sleep_for(kOwnVoiceStartDelay);
  runtime::Interval tick(kOwnVoicePeriod, runtime::Interval::MissedTick::burst);
  for (;;) {
    co_await tick.tick();
    co_await identify_user_speaker_once(*db, user_name);
  }
}

}  // namespace vistrel::engine::calendar_speaker_id
