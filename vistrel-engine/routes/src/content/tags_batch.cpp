// The tags of many frames in one query.
#include <map>

#include <fmt/format.h>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

#include "../frame_data/frame_data_impl.hpp"

namespace vistrel::engine::routes::content {

namespace {
constexpr std::string_view kTarget = "vistrel_engine::routes::content";
}

boost::asio::awaitable<Response> get_tags_batch(Request req) {
  auto state = req.state<server::AppState>();
  auto body = co_await api::read_json_body<api::GetTagsBatchRequest>(req);
  if (!body) co_return body.error().into_response();
  if (body->frame_ids.empty()) co_return Response::json(200, R"({"tags":{}})");
  using Tags = std::map<std::int64_t, std::vector<std::string>>;
  std::vector<std::int64_t> ids = std::move(body->frame_ids);
  auto job = [&ids](db::Connection& c) -> db::DbResult<Tags> {
    std::string marks;
    for (std::size_t i = 0; i < ids.size(); ++i) marks += i ? ",?" : "?";
    VISTREL_TRY(auto st,
                c.prepare(fmt::format("SELECT vt.vision_id, t.name FROM tags t JOIN vision_tags vt ON t.id = vt.tag_id "
                                      "WHERE vt.vision_id IN ({}) ORDER BY vt.vision_id, t.name",
                                      marks)));
    for (std::size_t i = 0; i < ids.size(); ++i) st.bind(static_cast<int>(i + 1), ids[i]);
    Tags out;
    for (;;) {
      VISTREL_TRY(auto row, st.step());
      if (!row) break;
      VISTREL_TRY(auto id, st.get<std::int64_t>(0));
      VISTREL_TRY(auto name, st.get<std::string>(1));
      out[id].push_back(std::move(name));
    }
    return out;
  };
  auto tags = co_await state->db->read_pool()->with_connection(std::move(job));
  if (!tags) {
    log::error(kTarget, "Failed to get tags batch: {}", tags.error().to_string());
    co_return api::error_json_with_status(500, tags.error().to_string());
  }
  std::string out;
  core::JsonWriter w(out);
  w.begin_object().key("tags").begin_object();
  for (const auto& [id, names] : *tags) w.member(std::to_string(id), names);
  w.end_object().end_object();
  co_return Response::json(200, std::move(out));
}

}  // namespace vistrel::engine::routes::content
