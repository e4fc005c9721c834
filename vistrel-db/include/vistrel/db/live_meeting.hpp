#pragma once
// When a meeting's live transcription ends: the audio chunks its live segments already cover
// are marked transcribed (so the background transcription skips them), and the live segments
// are copied into audio_transcriptions beside the nearest chunk of their device.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/error.hpp"

namespace vistrel::db {

class DatabaseManager;

inline constexpr double kLiveCoverageToleranceSecs = 15.0;

// The part of a chunk file name that names a device: "<name> (input)" or "<name> (output)"
// with "/" and "\" as "_", fully lower-cased (the recorder names its files that way).
// `is_input` is true only for the device type "input", byte for byte.
std::string live_device_label(std::string_view device_name, bool is_input);

// Marks the meeting's pending chunks that a live segment of the same device, captured within
// `tolerance_secs` of the chunk, covers; segments without a device name cover nothing. The
// number of chunks changed.
boost::asio::awaitable<DbResult<std::uint64_t>> mark_live_covered_chunks_transcribed(const DatabaseManager& db,
                                                                                     std::int64_t meeting_id,
                                                                                     double tolerance_secs);

// Copies each non-blank live segment into audio_transcriptions (engine "live") on the chunk of
// its device nearest in time, within the span of the segments widened by `tolerance_secs`.
// All or nothing; the number of rows inserted (a text already stored for the chunk is skipped).
boost::asio::awaitable<DbResult<std::uint64_t>> mirror_live_segments_to_audio_transcriptions(const DatabaseManager& db,
                                                                                             std::int64_t meeting_id,
                                                                                             double tolerance_secs);

// Both of the above with the 15 s tolerance, in order; outcomes are logged, never returned.
boost::asio::awaitable<void> reconcile_live_meeting_transcripts(const DatabaseManager& db, std::int64_t meeting_id);

}  // namespace vistrel::db
