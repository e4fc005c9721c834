#pragma once
// Folding look-alike speakers that carry the same person's name into one. Merges delete a
// speaker for good, so they need names that match without the shared-first-name rule and
// voices closer than the voice matcher's own bound.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/speakers.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::engine::calendar_speaker_id {

// Cosine distance below which two stored voices may be merged: the bound of voice matching.
inline constexpr double kMergeDistance = db::SPEAKER_MATCH_THRESHOLD;
inline constexpr std::uint32_t kSimilarLimit = 10;

// Right after `speaker_id` was named `name`: merges it with the nearest look-alike whose name
// matches (the one with fewer stored samples goes; on a tie the newly named one). At most one
// merge; errors are logged, never returned.
boost::asio::awaitable<void> dedup_named_speaker(const db::DatabaseManager& db, std::int64_t speaker_id,
                                                 std::string name);

// One pass over the named speakers with a well-formed centroid: each absorbs its look-alikes
// whose names are aliases of its own, keeping the preferred name (a personal name over an
// address, an address without "+tag" over one with it). Errors are logged, never returned.
boost::asio::awaitable<void> cleanup_speaker_aliases(const db::DatabaseManager& db);

}  // namespace vistrel::engine::calendar_speaker_id
