// The speaker lists and edits: each handler runs one store operation of the database manager
// (no write queue) and answers with JSON.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/window_pattern.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/db/speaker_edits.hpp"
#include "vistrel/db/speaker_queries.hpp"
#include "vistrel/engine/api/query.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/api/speaker_bodies.hpp"
#include "vistrel/engine/routes/speakers.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::engine::routes::speakers {

namespace {

namespace asio = boost::asio;
using server::Request;
using server::Response;

constexpr std::string_view kTarget = "vistrel_engine::routes::speakers";

api::ErrorPair error_pair(std::uint16_t status, std::string text) {
  api::JsonValue body = api::JsonValue::object();
  body["error"] = std::move(text);
  return {status, std::move(body)};
}

// Stored metadata that is no JSON reads as an empty object; the reply always carries compact JSON.
void normalize_metadata(std::vector<db::Speaker>& speakers) {
  for (auto& s : speakers) {
    auto parsed = nlohmann::ordered_json::parse(s.metadata, nullptr, false);
    s.metadata = parsed.is_discarded() ? std::string("{}") : parsed.dump();
  }
}

// ---- lists ----

asio::awaitable<Response> get_unnamed_speakers_handler(Request req) {
  auto query = api::read_query<api::GetUnnamedSpeakersRequest>(req);
  if (!query) co_return query.error().into_response();
  auto state = req.state<server::AppState>();
  auto found = co_await state->db->get_unnamed_speakers(query->limit, query->offset, std::move(query->speaker_ids));
  if (!found) co_return api::speakers_into_response(std::unexpected(error_pair(500, found.error().to_string())));
  normalize_metadata(*found);
  co_return api::speakers_into_response(std::move(*found));
}

asio::awaitable<Response> search_speakers_handler(Request req) {
  auto query = api::read_query<api::SearchSpeakersRequest>(req);
  if (!query) co_return query.error().into_response();
  auto state = req.state<server::AppState>();
  auto found = co_await state->db->search_speakers(query->name.value_or(std::string()));
  if (!found) {
    co_return api::speakers_into_response(
        std::unexpected(error_pair(500, fmt::format("failed to search speakers: {}", found.error().to_string()))));
  }
  co_return api::speakers_into_response(std::move(*found));
}

asio::awaitable<Response> get_similar_speakers_handler(Request req) {
  auto query = api::read_query<api::GetSimilarSpeakersRequest>(req);
  if (!query) co_return query.error().into_response();
  auto state = req.state<server::AppState>();
  const db::DatabaseManager& db = *state->db;
  auto found = co_await db::get_similar_speakers(db, query->speaker_id, query->limit);
  if (!found) co_return api::speakers_into_response(std::unexpected(error_pair(500, found.error().to_string())));
  co_return api::speakers_into_response(std::move(*found));
}

// ---- edits ----

asio::awaitable<Response> update_speaker_handler(Request req) {
  auto body = co_await api::read_json_body<api::UpdateSpeakerRequest>(req);
  if (!body) co_return body.error().into_response();
  auto state = req.state<server::AppState>();
  const db::DatabaseManager& db = *state->db;
  const std::int64_t id = body->id;
  if (body->name) {
    auto named = co_await db::update_speaker_name(db, id, std::move(*body->name));
    if (!named) co_return api::error_json_500(named.error().to_string());
  }
  if (body->metadata) {
    auto stored = co_await db::update_speaker_metadata(db, id, std::move(*body->metadata));
    if (!stored) co_return api::error_json_500(stored.error().to_string());
  }
  auto speaker = co_await state->db->get_speaker_by_id(id);
  if (!speaker)
    co_return api::error_json_500(fmt::format("failed to get speaker {}: {}", id, speaker.error().to_string()));
  co_return api::record_into_response(*speaker);
}

// Removes the files of the chunks the deletion took; one already gone counts as removed.
void remove_chunk_files(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    std::error_code ec;
    if (std::filesystem::remove(path, ec) || !ec || ec == std::errc::no_such_file_or_directory) continue;
    log::warn(kTarget, "failed to remove audio chunk file {}: {}", path, ec.message());
  }
}

asio::awaitable<Response> delete_speaker_handler(Request req) {
  auto body = co_await api::read_json_body<api::DeleteSpeakerRequest>(req);
  if (!body) co_return body.error().into_response();
  auto state = req.state<server::AppState>();
  auto deleted = co_await state->db->delete_speaker(body->id);
  if (!deleted) co_return api::error_json_500(deleted.error().to_string());
  // After the commit and outside any lock.
  auto remove = [&paths = deleted->file_paths] { remove_chunk_files(paths); };
  co_await runtime::spawn_blocking(std::move(remove));
  co_return api::handler_result_into_response(api::JsonValue{{"success", true}});
}

asio::awaitable<Response> merge_speakers_handler(Request req) {
  auto body = co_await api::read_json_body<api::MergeSpeakersRequest>(req);
  if (!body) co_return body.error().into_response();
  const std::int64_t keep = body->speaker_to_keep_id;
  const std::int64_t merge = body->speaker_to_merge_id;
  auto refused = [&](std::uint16_t status, std::string text) {
    api::ErrorPair pair = error_pair(status, std::move(text));
    pair.body["speaker_to_keep_id"] = keep;
    pair.body["speaker_to_merge_id"] = merge;
    return api::handler_result_into_response(std::unexpected(std::move(pair)));
  };
  // Checked before the store is asked: merging into itself would delete the only speaker.
  if (keep == merge) co_return refused(400, "cannot merge a speaker into itself");
  auto state = req.state<server::AppState>();
  const db::DatabaseManager& db = *state->db;
  auto merged = co_await db::merge_speakers(db, keep, merge);
  if (!merged) {
    if (merged.error().kind == db::DbErrorKind::row_not_found) {
      co_return refused(404, fmt::format("speaker {} not found", keep));
    }
    co_return refused(500, merged.error().to_string());
  }
  co_return api::handler_result_into_response(api::JsonValue{{"success", true}});
}

asio::awaitable<Response> mark_as_hallucination_handler(Request req) {
  auto body = co_await api::read_json_body<api::MarkAsHallucinationRequest>(req);
  if (!body) co_return body.error().into_response();
  auto state = req.state<server::AppState>();
  auto marked = co_await state->db->mark_speaker_as_hallucination(body->speaker_id);
  if (!marked) {
    co_return api::handler_result_into_response(
        std::unexpected(error_pair(500, fmt::format("failed to mark hallucination: {}", marked.error().to_string()))));
  }
  co_return api::handler_result_into_response(api::JsonValue{{"success", true}});
}

// ---- reassignment ----

asio::awaitable<Response> reassign_speaker_handler(Request req) {
  auto body = co_await api::read_json_body<api::ReassignSpeakerRequest>(req);
  if (!body) co_return body.error().into_response();
  if (core::trim_unicode_whitespace(body->new_speaker_name).empty()) {
    co_return api::error_json_400("new_speaker_name must not be empty");
  }
  auto state = req.state<server::AppState>();
  auto moved = co_await state->db->reassign_speaker(body->audio_chunk_id, std::move(body->new_speaker_name),
                                                    body->propagate_similar);
  if (!moved) co_return api::error_json_500(moved.error().to_string());
  api::ReassignSpeakerResponse out;
  out.new_speaker_id = moved->new_speaker_id;
  out.new_speaker_name = std::move(moved->new_speaker_name);
  out.transcriptions_updated = moved->transcriptions_updated;
  out.embeddings_moved = moved->embeddings_moved;
  out.old_assignments.reserve(moved->old_assignments.size());
  for (const auto& a : moved->old_assignments) out.old_assignments.push_back({a.transcription_id, a.old_speaker_id});
  co_return api::record_into_response(out);
}

asio::awaitable<Response> undo_speaker_reassign_handler(Request req) {
  auto body = co_await api::read_json_body<api::UndoSpeakerReassignRequest>(req);
  if (!body) co_return body.error().into_response();
  std::vector<db::SpeakerAssignment> assignments;
  assignments.reserve(body->old_assignments.size());
  for (const auto& a : body->old_assignments) assignments.push_back({a.transcription_id, a.old_speaker_id});
  auto state = req.state<server::AppState>();
  auto undone = co_await state->db->undo_speaker_reassign(std::move(assignments));
  if (!undone) co_return api::error_json_500(undone.error().to_string());
  if (undone->never_a_speaker_id) {
    co_return api::error_json_400(fmt::format("old_speaker_id {} was never a speaker id", *undone->never_a_speaker_id));
  }
  co_return api::write_json_response([&](std::string& out) {
    auto w = api::json_write_object_begin(out);
    api::json_write_field_u64(w, "restored", undone->restored);
    api::json_write_object_end(w);
  });
}

}  // namespace

void add_speaker_handlers(server::HandlerRegistry& handlers) {
  handlers.add("vistrel_engine::routes::speakers::get_unnamed_speakers_handler", get_unnamed_speakers_handler);
  handlers.add("vistrel_engine::routes::speakers::search_speakers_handler", search_speakers_handler);
  handlers.add("vistrel_engine::routes::speakers::get_similar_speakers_handler", get_similar_speakers_handler);
  handlers.add("vistrel_engine::routes::speakers::update_speaker_handler", update_speaker_handler);
  handlers.add("vistrel_engine::routes::speakers::delete_speaker_handler", delete_speaker_handler);
  handlers.add("vistrel_engine::routes::speakers::merge_speakers_handler", merge_speakers_handler);
  handlers.add("vistrel_engine::routes::speakers::mark_as_hallucination_handler", mark_as_hallucination_handler);
  handlers.add("vistrel_engine::routes::speakers::reassign_speaker_handler", reassign_speaker_handler);
  handlers.add("vistrel_engine::routes::speakers::undo_speaker_reassign_handler", undo_speaker_reassign_handler);
}

}  // namespace vistrel::engine::routes::speakers
