#pragma once
// The recording task and the central audio handler as the manager spawns them.
#include "vistrel/audio/audio_manager/manager.hpp"

namespace vistrel::audio {

void install_loop_hooks(AudioManagerHooks& hooks);

}  // namespace vistrel::audio
