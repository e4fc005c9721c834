#include "vistrel/sync/blob_type.hpp"

#include <array>
#include <utility>

namespace vistrel::sync {
namespace {

constexpr std::array<std::pair<BlobType, std::string_view>, 9> kNames = {{
    {BlobType::frames, "frames"},
    {BlobType::audio, "audio"},
    {BlobType::transcripts, "transcripts"},
    {BlobType::ocr, "ocr"},
    {BlobType::accessibility, "accessibility"},
    {BlobType::input, "input"},
    {BlobType::pipe_config, "pipe_config"},
    {BlobType::connection_config, "connection_config"},
    {BlobType::memories, "memories"},
}};

}  // namespace

std::string_view blob_type_name(BlobType type) noexcept {
  for (const auto& [t, name] : kNames)
    if (t == type) return name;
  return "frames";
}

std::optional<BlobType> parse_blob_type(std::string_view name) noexcept {
  for (const auto& [t, n] : kNames)
    if (n == name) return t;
  return std::nullopt;
}

}  // namespace vistrel::sync
