#include "vistrel/audio/error.hpp"

namespace vistrel::audio {

std::string_view kind_name(AudioErrorKind kind) {
  switch (kind) {
    case AudioErrorKind::vad:
      return "vad";
    case AudioErrorKind::model:
      return "model";
    case AudioErrorKind::download:
      return "download";
    case AudioErrorKind::ffmpeg:
      return "ffmpeg";
    case AudioErrorKind::resample:
      return "resample";
    case AudioErrorKind::device:
      return "device";
    case AudioErrorKind::io:
      return "io";
    case AudioErrorKind::transcription:
      return "transcription";
    case AudioErrorKind::ffmpeg_missing:
      return "ffmpeg_missing";
    case AudioErrorKind::too_long:
      return "too_long";
  }
  return "device";
}

}  // namespace vistrel::audio
