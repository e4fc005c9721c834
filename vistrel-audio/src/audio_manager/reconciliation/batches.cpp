#include "vistrel/audio/audio_manager/reconciliation/batches.hpp"

#include <chrono>
#include <filesystem>

#include "vistrel/core/utf8.hpp"
#include "vistrel/db/text.hpp"

namespace vistrel::audio::audio_manager::reconciliation {

namespace {

void erase_all(std::string& text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

}  // namespace

std::uint64_t max_batch_seconds(core::AudioTranscriptionEngine engine, std::optional<std::uint64_t> configured) {
  using E = core::AudioTranscriptionEngine;
  switch (engine) {
    case E::OpenAICompatible:
      return configured.value_or(3000);
    case E::Deepgram:
      return 480;
    case E::Parakeet:
      return 45;
    default:
      return 600;
  }
}

ChunkDeviceLabel device_label_from_chunk_path(std::string_view file_path) {
  const std::filesystem::path p{std::string(file_path)};
  std::string stem = p.stem().string();
  if (stem.empty() || !core::is_valid_utf8(stem)) stem = "unknown";
  std::string label = stem.substr(0, stem.find("_2"));
  ChunkDeviceLabel out;
  out.is_input = label.find("(input)") != std::string::npos;
  erase_all(label, " (input)");
  erase_all(label, " (output)");
  out.name = std::string(db::trim_white_space(label));
  return out;
}

std::vector<std::vector<std::size_t>> group_chunks_into_batches(std::span<const PendingChunk> rows,
                                                                std::uint64_t max_seconds) {
  std::vector<std::vector<std::size_t>> batches;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!batches.empty()) {
      auto& last = batches.back();
      const auto& first = rows[last.front()];
      const auto& prev = rows[last.back()];
      const bool same_device =
          device_label_from_chunk_path(first.file_path).name == device_label_from_chunk_path(rows[i].file_path).name;
      const bool room = static_cast<std::uint64_t>(last.size()) * 30 < max_seconds;
      const auto gap = std::chrono::duration_cast<std::chrono::seconds>(rows[i].timestamp - prev.timestamp).count();
      if (same_device && room && gap >= -60 && gap <= 60) {
        last.push_back(i);
        continue;
      }
    }
    batches.push_back({i});
  }
  return batches;
}

}  // namespace vistrel::audio::audio_manager::reconciliation
