#pragma once
// Pure parts of the meeting re-transcription: meeting times, a chunk's device key, the batch
// budget per engine and the grouping.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/core/transcription_engine.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/db/time.hpp"

namespace vistrel::engine::routes::retranscribe {

// RFC 3339; "<date time> UTC"; "%Y-%m-%d %H:%M:%S[.f]" as UTC. "invalid meeting timestamp: {}".
std::expected<db::UtcTime, std::string> parse_meeting_timestamp(std::string_view text);

struct MeetingDeviceKey {
  std::string name;
  bool is_input = false;
  bool operator==(const MeetingDeviceKey&) const = default;
};
// From the file name (the 20-byte time suffix or the first "_2" cut off), overridden by the
// row's device and direction columns.
MeetingDeviceKey meeting_chunk_device_key(const db::AudioWithTranscriptionRow& row);

// Parakeet 30, OpenAICompatible 3000, Deepgram 5000, every other engine 600.
std::uint64_t meeting_batch_seconds(core::AudioTranscriptionEngine engine);

// Batches of indexes into `rows` (time order): same device key as the batch's first row,
// n * 30 < budget, under 61 s from the batch's last row.
std::vector<std::vector<std::size_t>> group_meeting_chunks_into_batches(
    std::span<const db::AudioWithTranscriptionRow> rows, std::uint64_t budget);

// RFC 3339 in UTC with "+00:00" (fraction only when not zero).
std::string rfc3339_plus_zero(db::UtcTime t);

}  // namespace vistrel::engine::routes::retranscribe
