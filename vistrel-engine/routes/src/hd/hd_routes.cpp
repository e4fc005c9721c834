// HD capture routes: status, start, stop, extend and settings of the one HD session.
#include <fmt/format.h>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/routes/capture.hpp"
#include "vistrel/engine/vision/high_fps_controller.hpp"

#include "../frame_data/frame_data_impl.hpp"

namespace vistrel::engine::routes::capture {

namespace {

api::HdDefaultMode wire_mode(std::optional<bool> stored) {
  if (!stored) return api::HdDefaultMode::ask;
  return *stored ? api::HdDefaultMode::always : api::HdDefaultMode::never;
}

std::optional<bool> stored_mode(api::HdDefaultMode mode) {
  switch (mode) {
    case api::HdDefaultMode::always:
      return true;
    case api::HdDefaultMode::never:
      return false;
    case api::HdDefaultMode::ask:
      break;
  }
  return std::nullopt;
}

}  // namespace

api::HdCaptureStatus to_wire(const HdStatus& st) {
  api::HdCaptureStatus out;
  out.active = st.active;
  out.interval_ms = st.interval_ms;
  if (st.kind) {
    api::HdSessionKind k;
    switch (st.kind->tag) {
      case engine::HdSessionKind::Tag::Meeting:
        k.kind = api::HdSessionKind::Kind::meeting;
        k.meeting_id = st.kind->meeting_id;
        break;
      case engine::HdSessionKind::Tag::Timer:
        k.kind = api::HdSessionKind::Kind::timer;
        break;
      case engine::HdSessionKind::Tag::PrewarmPending:
        k.kind = api::HdSessionKind::Kind::prewarm_pending;
        break;
    }
    out.session = k;
  }
  out.elapsed_secs = st.elapsed_secs;
  out.remaining_secs = st.remaining_secs;
  out.default_mode = wire_mode(st.default_mode);
  out.meeting = st.meeting_in_progress;
  return out;
}

api::ErrorPair hd_bad_request(std::string_view message) { return bad_request(message); }

boost::asio::awaitable<Response> hd_status_handler(Request req) {
  auto state = req.state<server::AppState>();
  auto hd = require_hd_controller(*state);
  if (!hd) co_return api::hd_status_into_response(std::unexpected(hd.error()));
  co_return api::hd_status_into_response(to_wire((*hd)->current_session()));
}

boost::asio::awaitable<Response> hd_start_handler(Request req) {
  auto state = req.state<server::AppState>();
  auto body = co_await api::read_json_body<api::StartSessionRequest>(req);
  if (!body) co_return body.error().into_response();
  auto hd = require_hd_controller(*state);
  if (!hd) co_return api::hd_status_into_response(std::unexpected(hd.error()));
  const auto& b = *body;
  if (b.bound_to == "timer") {
    if (!b.duration_secs)
      co_return api::hd_status_into_response(
          std::unexpected(hd_bad_request("durationSecs required when boundTo=timer")));
    co_return api::hd_status_into_response(to_wire((*hd)->start_timer(*b.duration_secs)));
  }
  if (b.bound_to == "meeting") {
    if (!b.meeting_id)
      co_return api::hd_status_into_response(
          std::unexpected(hd_bad_request("meetingId required when boundTo=meeting")));
    co_return api::hd_status_into_response(to_wire((*hd)->start_meeting_bound(*b.meeting_id)));
  }
  if (b.bound_to == "prewarm_pending") co_return api::hd_status_into_response(to_wire((*hd)->start_prewarm_pending()));
  std::string quoted;
  core::json_append_string(quoted, b.bound_to);
  co_return api::hd_status_into_response(std::unexpected(hd_bad_request(
      fmt::format("unknown boundTo value: {} (expected \"meeting\" | \"timer\" | \"prewarm_pending\")", quoted))));
}

boost::asio::awaitable<Response> hd_stop_handler(Request req) {
  auto state = req.state<server::AppState>();
  auto hd = require_hd_controller(*state);
  if (!hd) co_return api::hd_status_into_response(std::unexpected(hd.error()));
  co_return api::hd_status_into_response(to_wire((*hd)->stop()));
}

boost::asio::awaitable<Response> hd_extend_handler(Request req) {
  auto state = req.state<server::AppState>();
  auto body = co_await api::read_json_body<api::ExtendSessionRequest>(req);
  if (!body) co_return body.error().into_response();
  auto hd = require_hd_controller(*state);
  if (!hd) co_return api::hd_status_into_response(std::unexpected(hd.error()));
  (*hd)->extend(body->additional_secs);
  // Read again so a deadline still in the past ends the session now.
  co_return api::hd_status_into_response(to_wire((*hd)->current_session()));
}

boost::asio::awaitable<Response> hd_settings_handler(Request req) {
  auto state = req.state<server::AppState>();
  auto body = co_await api::read_json_body<api::SettingsRequest>(req);
  if (!body) co_return body.error().into_response();
  auto hd = require_hd_controller(*state);
  if (!hd) co_return api::hd_status_into_response(std::unexpected(hd.error()));
  std::optional<std::optional<bool>> mode;
  if (body->default_mode) mode = stored_mode(*body->default_mode);
  (*hd)->apply_settings(body->interval_ms, mode);
  co_return api::hd_status_into_response(to_wire((*hd)->current_session()));
}

}  // namespace vistrel::engine::routes::capture
