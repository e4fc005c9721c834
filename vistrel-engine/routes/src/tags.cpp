// POST and DELETE /tags/:content_type/:id.
#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

#include "common.hpp"
#include "handlers_impl.hpp"

namespace vistrel::engine::routes::content {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::content";

std::optional<db::TagContentType> content_type_of(const Request& req) {
  auto t = req.param("content_type").value_or("");
  if (t == "vision") return db::TagContentType::Vision;
  if (t == "audio") return db::TagContentType::Audio;
  return std::nullopt;
}

Response success() { return Response::json(200, R"({"success":true})"); }

}  // namespace

boost::asio::awaitable<Response> add_tags(Request req) {
  auto state = req.state<server::AppState>();
  auto id = path_i64(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = co_await api::read_json_body<api::AddTagsRequest>(req);
  if (!body) co_return body.error().into_response();
  auto type = content_type_of(req);
  if (!type) co_return error_response(400, "Invalid content type");
  auto r = co_await state->db->add_tags(*id, *type, std::move(body->tags));
  if (!r) {
    log::error(kTarget, "Failed to add tags: {}", r.error());
    co_return error_response(500, r.error().to_string());
  }
  co_return success();
}

boost::asio::awaitable<Response> remove_tags(Request req) {
  auto state = req.state<server::AppState>();
  auto id = path_i64(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = co_await api::read_json_body<api::RemoveTagsRequest>(req);
  if (!body) co_return body.error().into_response();
  auto type = content_type_of(req);
  if (!type) co_return error_response(400, "Invalid content type");
  auto tx = co_await db::ImmediateTx::begin(*state->db);
  if (!tx) {
    log::error(kTarget, "Failed to remove tag: {}", tx.error());
    co_return error_response(500, tx.error().to_string());
  }
  std::string_view sql =
      *type == db::TagContentType::Vision
          ? "DELETE FROM vision_tags WHERE vision_id = ? AND tag_id = (SELECT id FROM tags WHERE name = ?)"
          : "DELETE FROM audio_tags WHERE audio_chunk_id = ? AND tag_id = (SELECT id FROM tags WHERE "
            "name = ?)";
  std::int64_t item = *id;
  const auto& names = body->tags;
  auto job = [&](db::Connection& c) -> db::DbResult<void> {
    for (const auto& name : names) VISTREL_TRY_VOID(c.execute(sql, item, name));
    return {};
  };
  auto r = co_await tx->run(std::move(job));
  if (r) r = co_await std::move(*tx).commit();
  if (!r) {
    log::error(kTarget, "Failed to remove tag: {}", r.error());
    co_return error_response(500, r.error().to_string());
  }
  co_return success();
}

}  // namespace vistrel::engine::routes::content
