#pragma once
// The request bodies of the speaker edit, merge, reassignment and undo routes, read by the
// shared body reader, and the reassignment's reply.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/engine/api/body.hpp"

namespace vistrel::engine::api {

// POST /speakers/update; a member given as null counts as absent.
struct UpdateSpeakerRequest {
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> metadata;  // stored as given, JSON or not
};

// POST /speakers/delete.
struct DeleteSpeakerRequest {
  std::int64_t id = 0;
};

// POST /speakers/merge.
struct MergeSpeakersRequest {
  std::int64_t speaker_to_keep_id = 0;
  std::int64_t speaker_to_merge_id = 0;
};

// POST /speakers/hallucination.
struct MarkAsHallucinationRequest {
  std::int64_t speaker_id = 0;
};

// POST /speakers/reassign.
struct ReassignSpeakerRequest {
  std::int64_t audio_chunk_id = 0;
  std::string new_speaker_name;
  bool propagate_similar = true;  // when absent
};

// POST /speakers/undo-reassign; the list may be empty.
struct UndoSpeakerReassignRequest {
  std::vector<SpeakerOldAssignment> old_assignments;
};

struct ReassignSpeakerResponse {
  std::int64_t new_speaker_id = 0;
  std::string new_speaker_name;
  std::uint64_t transcriptions_updated = 0;
  std::uint64_t embeddings_moved = 0;
  std::vector<SpeakerOldAssignment> old_assignments;
};

template <>
const BodyTable<UpdateSpeakerRequest>& body_table<UpdateSpeakerRequest>();
template <>
const BodyTable<DeleteSpeakerRequest>& body_table<DeleteSpeakerRequest>();
template <>
const BodyTable<MergeSpeakersRequest>& body_table<MergeSpeakersRequest>();
template <>
const BodyTable<MarkAsHallucinationRequest>& body_table<MarkAsHallucinationRequest>();
template <>
const BodyTable<ReassignSpeakerRequest>& body_table<ReassignSpeakerRequest>();
template <>
const BodyTable<UndoSpeakerReassignRequest>& body_table<UndoSpeakerReassignRequest>();

// {"new_speaker_id", "new_speaker_name", "transcriptions_updated", "embeddings_moved",
// "old_assignments": [{"transcription_id", "old_speaker_id"}, ...]}.
void write_json(std::string& out, const ReassignSpeakerResponse& v);

}  // namespace vistrel::engine::api
