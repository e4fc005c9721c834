#include "entries.hpp"

namespace vistrel::engine::apidocs {

using namespace core::openapi;

namespace {

Schema get_unnamed_speakers_request() {
  return record({
      {"limit", integer()},
      {"offset", integer()},
      {"speaker_ids", nullable(array(integer()))},
  });
}

Schema update_speaker_request() {
  return record({
      {"id", integer()},
      {"name", nullable(string())},
      {"metadata", nullable(string())},
  });
}

Schema search_speakers_request() {
  return record({
      {"name", nullable(string())},
  });
}

Schema delete_speaker_request() {
  return record({
      {"id", integer()},
  });
}

Schema mark_as_hallucination_request() {
  return record({
      {"speaker_id", integer()},
  });
}

Schema merge_speakers_request() {
  return record({
      {"speaker_to_keep_id", integer()},
      {"speaker_to_merge_id", integer()},
  });
}

Schema get_similar_speakers_request() {
  return record({
      {"speaker_id", integer()},
      {"limit", integer()},
  });
}

Schema reassign_speaker_request() {
  return record({
      {"audio_chunk_id", integer()},
      {"new_speaker_name", string()},
      {"propagate_similar", boolean()},
  });
}

Schema reassign_speaker_response() {
  return record({
      {"new_speaker_id", integer()},
      {"new_speaker_name", string()},
      {"transcriptions_updated", integer()},
      {"embeddings_moved", integer()},
      {"old_assignments", array(ref("SpeakerOldAssignment"))},
  });
}

Schema speaker_old_assignment() {
  return record({
      {"transcription_id", integer()},
      {"old_speaker_id", integer()},
  });
}

Schema undo_speaker_reassign_request() {
  return record({
      {"old_assignments", array(ref("SpeakerOldAssignment"))},
  });
}

Schema undo_speaker_reassign_response() {
  return record({
      {"restored", integer()},
  });
}

}  // namespace

void register_speakers_schemas(core::SchemaRegistry& registry) {
  registry.add("GetUnnamedSpeakersRequest", get_unnamed_speakers_request);
  registry.add("UpdateSpeakerRequest", update_speaker_request);
  registry.add("SearchSpeakersRequest", search_speakers_request);
  registry.add("DeleteSpeakerRequest", delete_speaker_request);
  registry.add("MarkAsHallucinationRequest", mark_as_hallucination_request);
  registry.add("MergeSpeakersRequest", merge_speakers_request);
  registry.add("GetSimilarSpeakersRequest", get_similar_speakers_request);
  registry.add("ReassignSpeakerRequest", reassign_speaker_request);
  registry.add("ReassignSpeakerResponse", reassign_speaker_response);
  registry.add("SpeakerOldAssignment", speaker_old_assignment);
  registry.add("UndoSpeakerReassignRequest", undo_speaker_reassign_request);
  registry.add("UndoSpeakerReassignResponse", undo_speaker_reassign_response);
}

void register_speakers_operations(server::OperationRegistry& registry) {
  add_operation(registry, "vistrel_engine::routes::speakers::get_unnamed_speakers_handler",
                {.query = get_unnamed_speakers_request, .response = array(ref("Speaker"))});
  add_operation(registry, "vistrel_engine::routes::speakers::update_speaker_handler",
                {.body = "UpdateSpeakerRequest", .response = ref("Speaker")});
  add_operation(registry, "vistrel_engine::routes::speakers::search_speakers_handler",
                {.query = search_speakers_request, .response = array(ref("Speaker"))});
  add_operation(registry, "vistrel_engine::routes::speakers::delete_speaker_handler",
                {.body = "DeleteSpeakerRequest", .response = object()});
  add_operation(registry, "vistrel_engine::routes::speakers::mark_as_hallucination_handler",
                {.body = "MarkAsHallucinationRequest", .response = object()});
  add_operation(registry, "vistrel_engine::routes::speakers::merge_speakers_handler",
                {.body = "MergeSpeakersRequest", .response = object()});
  add_operation(registry, "vistrel_engine::routes::speakers::get_similar_speakers_handler",
                {.query = get_similar_speakers_request, .response = array(ref("Speaker"))});
  add_operation(registry, "vistrel_engine::routes::speakers::reassign_speaker_handler",
                {.body = "ReassignSpeakerRequest", .response = ref("ReassignSpeakerResponse")});
  add_operation(registry, "vistrel_engine::routes::speakers::undo_speaker_reassign_handler",
                {.body = "UndoSpeakerReassignRequest", .response = ref("UndoSpeakerReassignResponse")});
}

}  // namespace vistrel::engine::apidocs
