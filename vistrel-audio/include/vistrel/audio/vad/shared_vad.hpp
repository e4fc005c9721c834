#pragma once
// The one voice-activity engine of an audio manager, shared behind an async lock that is held
// for one frame (or one threshold change) at a time.
#include <memory>

#include "vistrel/audio/vad/vad_engine.hpp"
#include "vistrel/runtime/semaphore.hpp"

namespace vistrel::audio {

struct SharedVadEngine {
  runtime::Semaphore lock{1};
  std::unique_ptr<VadEngine> engine;

  explicit SharedVadEngine(std::unique_ptr<VadEngine> e) : engine(std::move(e)) {}
};

}  // namespace vistrel::audio
