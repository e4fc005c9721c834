#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/routes/retranscribe.hpp"
#include "vistrel/engine/server/route_table.hpp"

#include "../common.hpp"
#include "../transcribe/transcriptions_route.hpp"

namespace vistrel::engine::routes::retranscribe {

namespace {

using server::Request;
using server::Response;

constexpr std::string_view kRetranscribeKey = "retranscribe_handler";
constexpr std::string_view kMeetingKey = "vistrel_engine::routes::retranscribe::retranscribe_meeting_handler";

boost::asio::awaitable<Response> retranscribe_route(std::shared_ptr<const RetranscribeBody> body, Request req) {
  auto request = co_await api::read_json_body<api::RetranscribeRequest>(req);
  if (!request) co_return request.error().into_response();
  if (!*body) co_return server::not_implemented_response(kRetranscribeKey);
  co_return co_await (*body)(req.state<server::AppState>(), std::move(*request));
}

boost::asio::awaitable<Response> meeting_route(std::shared_ptr<const MeetingRetranscribeBody> body, Request req) {
  auto id = path_i64(req, "id");
  if (!id) co_return std::move(id.error());
  auto request = co_await api::read_json_body<api::MeetingRetranscribeRequest>(req);
  if (!request) co_return request.error().into_response();
  if (!*body) co_return server::not_implemented_response(kMeetingKey);
  auto result = co_await (*body)(req.state<server::AppState>(), *id, std::move(*request));
  co_return api::record_into_response(result);
}

}  // namespace

void add_transcription_request_handlers(server::HandlerRegistry& handlers, TranscriptionBodies bodies) {
  auto retranscribe = std::make_shared<const RetranscribeBody>(std::move(bodies.retranscribe));
  handlers.add(std::string(kRetranscribeKey),
               [retranscribe](Request req) { return retranscribe_route(retranscribe, std::move(req)); });
  auto meeting = std::make_shared<const MeetingRetranscribeBody>(std::move(bodies.meeting));
  handlers.add(std::string(kMeetingKey), [meeting](Request req) { return meeting_route(meeting, std::move(req)); });
  handlers.add("audio_transcriptions_handler",
               transcribe::audio_transcriptions_handler(std::move(bodies.transcriptions)));
}

}  // namespace vistrel::engine::routes::retranscribe
