#pragma once
// Speech for the suites: espeak-ng says a sentence into a WAV file, read back at 16 kHz.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/audio/utils/ffmpeg.hpp"
#include "vistrel/core/process.hpp"

namespace vistrel::audio::test {

// The WAV espeak-ng wrote (22050 Hz mono), or none when it failed.
inline std::optional<std::filesystem::path> speak(const std::string& sentence, const std::filesystem::path& wav) {
  core::Command cmd("espeak-ng");
  cmd.arg("-w").arg(wav.string()).arg(sentence);
  auto out = core::run(cmd);
  if (!out || !out->status.success()) return std::nullopt;
  return wav;
}

inline std::optional<std::vector<float>> speak_16k(const std::string& sentence, const std::filesystem::path& wav) {
  if (!speak(sentence, wav)) return std::nullopt;
  auto audio = read_audio_file_16k(wav);
  if (!audio) return std::nullopt;
  return std::move(audio->samples);
}

}  // namespace vistrel::audio::test
