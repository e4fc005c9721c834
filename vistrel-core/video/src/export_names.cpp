#include "vistrel/core/video/export_names.hpp"

#include <cctype>
#include <string_view>

#include "vistrel/core/utf8.hpp"

namespace vistrel::core::video {

namespace {

// "_YYYY-MM-DD_HH-MM-SS": '_' and '-' where the pattern has them, digits at every 'd'.
bool is_chunk_time_suffix(std::string_view s) {
  constexpr std::string_view kShape = "_dddd-dd-dd_dd-dd-dd";
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char want = kShape[i];
    if (want == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != want) return false;
  }
  return true;
}

}  // namespace

ChunkAudioDevice audio_device_from_chunk_path(const std::filesystem::path& path) {
  const std::string stem = path.stem().native();
  std::string name = (stem.empty() || !is_valid_utf8(stem)) ? utf8_lossy(path.native()) : stem;
  constexpr std::size_t kSuffix = 20;
  if (name.size() > kSuffix && is_chunk_time_suffix(std::string_view(name).substr(name.size() - kSuffix))) {
    name.resize(name.size() - kSuffix);
  }
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  bool output = false;
  for (std::string_view word : {"(output)", "system audio", "display", "speaker"}) {
    if (lower.find(word) != std::string::npos) output = true;
  }
  return {std::move(name), output};
}

std::pair<std::string, bool> export_audio_device_label(const std::filesystem::path& path) {
  auto device = audio_device_from_chunk_path(path);
  return {std::move(device.name), device.is_output};
}

std::string concat_list_quote(const std::filesystem::path& path) {
  const std::string text = utf8_lossy(path.native());
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vistrel::core::video
