// GET /experimental/validate/media.
#include "vistrel/core/video/validate_media.hpp"

#include "vistrel/engine/api/query.hpp"

#include "common.hpp"
#include "handlers_impl.hpp"

namespace vistrel::engine::routes::content {

boost::asio::awaitable<Response> validate_media_handler(Request req) {
  auto q = api::read_query<api::ValidateMediaParams>(req);
  if (!q) co_return q.error().into_response();
  std::string path = q->file_path;
  auto r = co_await core::video::validate_media(path);
  std::string out;
  auto w = api::json_write_object_begin(out);
  api::json_write_field_str(w, "status", r ? std::string_view("valid media file") : std::string_view(r.error()));
  api::json_write_object_end(w);
  co_return Response::json(r ? 200 : 417, std::move(out));
}

}  // namespace vistrel::engine::routes::content
