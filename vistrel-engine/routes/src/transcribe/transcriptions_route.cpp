#include "transcriptions_route.hpp"

#include "vistrel/engine/server/route_table.hpp"

namespace vistrel::engine::routes::transcribe {

namespace {

constexpr std::string_view kKey = "audio_transcriptions_handler";

// The request lives in this frame, so the form reading it does too.
boost::asio::awaitable<server::Response> serve(std::shared_ptr<const retranscribe::TranscriptionsBody> body,
                                               server::Request req) {
  auto form = api::open_multipart(req);
  if (!form) co_return std::move(form.error());
  if (!*body) co_return server::not_implemented_response(kKey);
  co_return co_await (*body)(req.state<server::AppState>(), *form);
}

}  // namespace

server::Handler audio_transcriptions_handler(retranscribe::TranscriptionsBody body) {
  auto shared = std::make_shared<const retranscribe::TranscriptionsBody>(std::move(body));
  return [shared](server::Request req) { return serve(shared, std::move(req)); };
}

}  // namespace vistrel::engine::routes::transcribe
