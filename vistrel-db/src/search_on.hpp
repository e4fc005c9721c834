#pragma once
// The content search, its count and their parts as plain calls on one connection, in order:
// what the manager runs in one blocking job when the queries are cheap.
#include <cstdint>
#include <vector>

#include "vistrel/db/queries.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/db/sqlite.hpp"

namespace vistrel::db::detail {

// A page of at most this many rows (offset included) searches the newest frames first and
// stays a few milliseconds; its queries then run on one connection, one after the other.
bool runs_on_one_connection(std::uint32_t limit, std::uint32_t offset);
// True when the search reads frame text (which takes a heavy-read permit).
bool reads_frame_text(const SearchParams& p);

// True when the search or the count has nothing to run: their answer is empty, or 0.
bool search_runs_nothing(const SearchParams& p);
bool count_runs_nothing(const CountParams& p);

DbResult<std::vector<SearchResult>> search_on(Connection& c, const SearchParams& p);
DbResult<std::int64_t> count_on(Connection& c, const CountParams& p);

// audio_search.cpp
DbResult<std::vector<AudioResult>> search_audio_on(Connection& c, const AudioSearchParams& p);
DbResult<std::vector<AudioResult>> search_meeting_segments_on(Connection& c, const AudioSearchParams& p);
// memories_query.cpp
DbResult<std::vector<MemoryRecord>> list_memories_on(Connection& c, const MemoryListArgs& a);
DbResult<std::int64_t> count_memories_on(Connection& c, const MemoryFilter& f);

}  // namespace vistrel::db::detail
