#pragma once
// Bookkeeping of audio transcription attempts: what one attempt of one chunk produced.
// Recorded by DatabaseManager::update_transcription_result.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vistrel::db {

// Attempts after which a retryable failure marks the chunk 'failed'.
inline constexpr std::int64_t MAX_TRANSCRIPTION_ATTEMPTS = 5;

struct TranscriptPiece {
  std::optional<std::int64_t> speaker_id;
  std::string text;
  double start_time = 0;
  double end_time = 0;
};

struct TranscriptionOutcome {
  // Replace the chunk's transcript rows; 'transcribed' ('silent' when every piece is blank).
  struct Transcribed {
    std::vector<TranscriptPiece> pieces;
  };
  struct Silent {};           // 'silent'; rows untouched
  struct MarkTranscribed {};  // 'transcribed'; rows untouched
  struct Failed {             // retryable: 'failed' once the attempts reach the maximum
    std::string reason;
  };
  struct FailedPermanently {
    std::string reason;
  };
  std::variant<Transcribed, Silent, MarkTranscribed, Failed, FailedPermanently> value;
};

}  // namespace vistrel::db
