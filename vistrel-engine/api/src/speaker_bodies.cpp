// The reply of a speaker reassignment.
#include "vistrel/engine/api/speaker_bodies.hpp"

namespace vistrel::engine::api {

void write_json(std::string& out, const ReassignSpeakerResponse& v) {
  auto w = json_write_object_begin(out);
  json_write_field_i64(w, "new_speaker_id", v.new_speaker_id);
  json_write_field_str(w, "new_speaker_name", v.new_speaker_name);
  json_write_field_u64(w, "transcriptions_updated", v.transcriptions_updated);
  json_write_field_u64(w, "embeddings_moved", v.embeddings_moved);
  json_write_key(w, "old_assignments");
  out += '[';
  for (std::size_t i = 0; i < v.old_assignments.size(); ++i) {
    if (i > 0) out += ',';
    auto a = json_write_object_begin(out);
    json_write_field_i64(a, "transcription_id", v.old_assignments[i].transcription_id);
    json_write_field_i64(a, "old_speaker_id", v.old_assignments[i].old_speaker_id);
    json_write_object_end(a);
  }
  out += ']';
  json_write_object_end(w);
}

}  // namespace vistrel::engine::api
