#include "vistrel/engine/meetings/detector/signals.hpp"

#include <array>

#include <fmt/format.h>

#include "vistrel/core/json_reader.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::engine::meetings::detector {

namespace {

using core::JsonError;
using core::JsonFieldPresence;
using core::JsonReader;
template <class T>
using JResult = std::expected<T, JsonError>;

// A required text: null counts as missing.
JResult<std::string> required_text(JsonReader& r, std::string_view field) {
  VISTREL_TRY(const bool null, r.read_if_null());
  if (null) return std::unexpected(r.data_error(fmt::format("missing field `{}`", field)));
  return r.read_string();
}

JResult<std::vector<std::string>> text_list(JsonReader& r) {
  std::vector<std::string> out;
  VISTREL_TRY(const bool null, r.read_if_null());
  if (null) return out;
  VISTREL_TRY_VOID(core::for_each_json_element(r, [&](JsonReader& r2, std::size_t) -> JResult<void> {
    VISTREL_TRY(auto s, r2.read_string());
    out.push_back(std::move(s));
    return {};
  }));
  return out;
}

JResult<std::int64_t> required_i64(JsonReader& r, std::string_view field) {
  VISTREL_TRY(const bool null, r.read_if_null());
  if (null) return std::unexpected(r.data_error(fmt::format("missing field `{}`", field)));
  return r.read_i64();
}

constexpr std::array<core::JsonFieldSpec, 5> kCalendarFields = {{{"title", JsonFieldPresence::required},
                                                                 {"start", JsonFieldPresence::required},
                                                                 {"end", JsonFieldPresence::required},
                                                                 {"attendees", JsonFieldPresence::defaulted},
                                                                 {"isAllDay", JsonFieldPresence::defaulted}}};
constexpr core::JsonRecordSpec kCalendarSpec{"CalendarEventSignal", kCalendarFields};

constexpr std::array<core::JsonFieldSpec, 2> kStopFields = {
    {{"meeting_id", JsonFieldPresence::required}, {"app", JsonFieldPresence::required}}};
constexpr core::JsonRecordSpec kStopSpec{"DetectorStopSignal", kStopFields};

constexpr std::array<core::JsonFieldSpec, 2> kAutoEndFields = {
    {{"meeting_id", JsonFieldPresence::required}, {"reason", JsonFieldPresence::optional}}};
constexpr core::JsonRecordSpec kAutoEndSpec{"MeetingAutoEndRequest", kAutoEndFields};

JResult<CalendarEventSignal> read_calendar_event(JsonReader& r) {
  CalendarEventSignal ev;
  VISTREL_TRY_VOID(core::read_json_record(r, kCalendarSpec, [&](JsonReader& rd, std::size_t i) -> JResult<void> {
    switch (i) {
      case 0: {
        VISTREL_TRY(auto s, required_text(rd, "title"));
        ev.title = std::move(s);
        return {};
      }
      case 1: {
        VISTREL_TRY(auto s, required_text(rd, "start"));
        ev.start = std::move(s);
        return {};
      }
      case 2: {
        VISTREL_TRY(auto s, required_text(rd, "end"));
        ev.end = std::move(s);
        return {};
      }
      case 3: {
        VISTREL_TRY(auto l, text_list(rd));
        ev.attendees = std::move(l);
        return {};
      }
      default: {
        VISTREL_TRY(const bool null, rd.read_if_null());
        if (null) return {};
        VISTREL_TRY(const bool b, rd.read_bool());
        ev.is_all_day = b;
        return {};
      }
    }
  }));
  return ev;
}

template <class T, class F>
JResult<T> whole(std::string_view json, F&& read) {
  JsonReader r(json);
  VISTREL_TRY(auto v, read(r));
  VISTREL_TRY_VOID(r.finish());
  return v;
}

}  // namespace

std::expected<CalendarEventSignal, JsonError> decode_calendar_event(std::string_view json) {
  return whole<CalendarEventSignal>(json, read_calendar_event);
}

std::expected<std::vector<CalendarEventSignal>, JsonError> decode_calendar_events(std::string_view json) {
  return whole<std::vector<CalendarEventSignal>>(json, [](JsonReader& r) -> JResult<std::vector<CalendarEventSignal>> {
    std::vector<CalendarEventSignal> out;
    VISTREL_TRY_VOID(core::for_each_json_element(r, [&](JsonReader& r2, std::size_t) -> JResult<void> {
      VISTREL_TRY(auto ev, read_calendar_event(r2));
      out.push_back(std::move(ev));
      return {};
    }));
    return out;
  });
}

std::expected<DetectorStopSignal, JsonError> decode_detector_stop(std::string_view json) {
  return whole<DetectorStopSignal>(json, [](JsonReader& r) -> JResult<DetectorStopSignal> {
    DetectorStopSignal s;
    VISTREL_TRY_VOID(core::read_json_record(r, kStopSpec, [&](JsonReader& rd, std::size_t i) -> JResult<void> {
      if (i == 0) {
        VISTREL_TRY(auto id, required_i64(rd, "meeting_id"));
        s.meeting_id = id;
        return {};
      }
      VISTREL_TRY(auto app, required_text(rd, "app"));
      s.app = std::move(app);
      return {};
    }));
    return s;
  });
}

std::expected<MeetingAutoEndRequest, JsonError> decode_auto_end_request(std::string_view json) {
  return whole<MeetingAutoEndRequest>(json, [](JsonReader& r) -> JResult<MeetingAutoEndRequest> {
    MeetingAutoEndRequest q;
    VISTREL_TRY_VOID(core::read_json_record(r, kAutoEndSpec, [&](JsonReader& rd, std::size_t i) -> JResult<void> {
      if (i == 0) {
        VISTREL_TRY(auto id, required_i64(rd, "meeting_id"));
        q.meeting_id = id;
        return {};
      }
      VISTREL_TRY(const bool null, rd.read_if_null());
      if (null) return {};
      VISTREL_TRY(auto reason, rd.read_string());
      q.reason = std::move(reason);
      return {};
    }));
    return q;
  });
}

}  // namespace vistrel::engine::meetings::detector
