#pragma once
// POST /v1/audio/transcriptions: the multipart reader, then the body given (501 without one).
#include "vistrel/engine/routes/retranscribe.hpp"

namespace vistrel::engine::routes::transcribe {

server::Handler audio_transcriptions_handler(retranscribe::TranscriptionsBody body);

}  // namespace vistrel::engine::routes::transcribe
