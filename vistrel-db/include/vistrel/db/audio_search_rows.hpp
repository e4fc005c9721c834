#pragma once
// The audio rows of the content search: one raw row of the audio search statement and its
// conversion into an AudioResult, which settles who spoke and how sure that is.
#include <cstdint>
#include <optional>
#include <string>

#include "vistrel/db/record_types.hpp"
#include "vistrel/db/time.hpp"

namespace vistrel::db {

struct AudioSearchRow {
  std::int64_t audio_chunk_id = 0;
  std::string transcription;
  UtcTime timestamp{};
  std::string file_path;
  std::int64_t offset_index = 0;
  std::string transcription_engine;
  std::optional<std::string> tags;  // tag names joined with ','
  std::string device_name;
  bool is_input_device = false;
  std::optional<std::int64_t> speaker_id;
  std::optional<double> start_time;
  std::optional<double> end_time;
  // From the newest diarization segment whose ends lie within 0.05 s of the transcription's.
  std::optional<std::string> diarization_mode;
  std::optional<std::string> diarization_speaker_label;
  std::optional<std::string> diarization_provider;
  std::optional<std::string> diarization_source;
  std::optional<double> diarization_confidence;
};

// `speaker` is the row's speaker when its id was looked up and found; none for no id, a deleted
// speaker or a failed look-up. A found speaker wins over the diarization label (its trimmed
// name, when not blank) and makes the attribution final ("speaker_id"); otherwise the label is
// provisional and its source is the segment's source or provider. `source` is the diarization
// mode, "background" without one. Cannot fail.
AudioResult build_audio_search_result(const AudioSearchRow& row, const std::optional<Speaker>& speaker);

}  // namespace vistrel::db
