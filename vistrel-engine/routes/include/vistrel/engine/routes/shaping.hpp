#pragma once
// Search results as the API returns them: hits showing the engine's own window are left out,
// and each remaining hit becomes a ContentItem, its main text optionally shortened.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vistrel/db/record_types.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/vision/hot_frame_cache.hpp"

namespace vistrel::engine::routes {

// True when the lower-cased name contains "vistrel".
bool is_own_app_name(std::string_view app_name);
// False for OCR and UI hits of the engine's own app and for input hits naming it.
bool keep_search_hit(const db::SearchResult& hit);
// Head, "...(truncated N chars)...", tail: exactly `max` characters of the text are kept.
std::string truncate_middle(std::string_view text, std::size_t max);
// The hit as an API item; with `max_content_length` its main text goes through truncate_middle.
api::ContentItem search_hit_to_content_item(const db::SearchResult& hit, std::optional<std::size_t> max_content_length);

// The device frames of a timeline record for the frame stream, in order, without those of the
// engine's own app; each carries the record's frame id, machine id and `transcript`, and no audio.
std::vector<StreamDeviceFrame> frame_stream_device_frames(const db::FrameData& record, const std::string& transcript);
// A timeline record as the frame stream's backfill sends it: its device frames (the first one
// with the record's audio), or one "audio-only" frame when only audio is left, or no frame at
// all. The timestamp, offset index and fps pass through.
StreamFrame assemble_stream_chunk(db::FrameData record);

}  // namespace vistrel::engine::routes
