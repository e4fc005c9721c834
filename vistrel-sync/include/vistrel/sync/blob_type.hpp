#pragma once
// The kind of a synced blob, written on the wire by name.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vistrel::sync {

enum class BlobType : std::uint8_t {
  frames,
  audio,
  transcripts,
  ocr,
  accessibility,
  input,
  pipe_config,
  connection_config,
  memories,
};

// "frames", "audio", "transcripts", "ocr", "accessibility", "input", "pipe_config",
// "connection_config", "memories".
std::string_view blob_type_name(BlobType type) noexcept;
// The type of a wire name; nullopt for any other text (case-sensitive).
std::optional<BlobType> parse_blob_type(std::string_view name) noexcept;

}  // namespace vistrel::sync
