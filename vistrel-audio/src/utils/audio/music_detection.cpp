#include "vistrel/audio/utils/audio/music_detection.hpp"

namespace vistrel::audio {

void detect_music_frames(std::span<float>) {}

}  // namespace vistrel::audio
