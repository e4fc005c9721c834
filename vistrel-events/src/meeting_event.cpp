#include "vistrel/events/meeting_event.hpp"

#include <cctype>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace vistrel::events {
namespace {

bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i])) == 0) return false;
  }
  return true;
}

// YYYY-MM-DD, then T, t or a space, HH:MM:SS, an optional fraction and Z, z or +hh:mm / -hh:mm.
bool rfc3339_shape(std::string_view s) {
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
    return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) != 0) ++i;
    if (i == start) return false;
  }
  if (i == s.size()) return false;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  return i + 6 == s.size() && digits(s, i + 1, 2) && s[i + 3] == ':' && digits(s, i + 4, 2);
}

template <class J>
std::string text_of(const J& v, const char* field) {
  if (!v.is_string()) throw std::invalid_argument(fmt::format("invalid type for `{}`, expected a string", field));
  return v.template get<std::string>();
}

template <class J>
std::optional<std::string> optional_text(const J& v, const char* field) {
  if (v.is_null()) return std::nullopt;
  return text_of(v, field);
}

template <class J>
std::optional<std::vector<std::string>> optional_list(const J& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) throw std::invalid_argument("invalid type for `calendar_attendees`, expected a sequence");
  std::vector<std::string> out;
  for (const auto& item : v) out.push_back(text_of(item, "calendar_attendees"));
  return out;
}

template <class J>
void decode(const J& j, MeetingEventData& out) {
  MeetingEventData d;
  if (j.is_object()) {
    const auto app = j.find("app");
    if (app == j.end()) throw std::invalid_argument("missing field `app`");
    const auto ts = j.find("timestamp");
    if (ts == j.end()) throw std::invalid_argument("missing field `timestamp`");
    d.app = text_of(*app, "app");
    d.timestamp = text_of(*ts, "timestamp");
    if (const auto t = j.find("calendar_title"); t != j.end()) d.calendar_title = optional_text(*t, "calendar_title");
    if (const auto a = j.find("calendar_attendees"); a != j.end()) d.calendar_attendees = optional_list(*a);
  } else if (j.is_array()) {
    if (j.size() != 4) {
      throw std::invalid_argument(
          fmt::format("invalid length {}, expected struct MeetingEventData with 4 elements", j.size()));
    }
    d.app = text_of(j[0], "app");
    d.timestamp = text_of(j[1], "timestamp");
    d.calendar_title = optional_text(j[2], "calendar_title");
    d.calendar_attendees = optional_list(j[3]);
  } else {
    throw std::invalid_argument("invalid type, expected struct MeetingEventData");
  }
  if (!rfc3339_shape(d.timestamp)) throw std::invalid_argument("invalid value for `timestamp`");
  out = std::move(d);
}

}  // namespace

void from_json(const nlohmann::ordered_json& j, MeetingEventData& out) { decode(j, out); }
void from_json(const nlohmann::json& j, MeetingEventData& out) { decode(j, out); }

void to_json(nlohmann::ordered_json& j, const MeetingEventData& data) {
  j = nlohmann::ordered_json::object();
  j["app"] = data.app;
  j["timestamp"] = data.timestamp;
  j["calendar_title"] = data.calendar_title ? nlohmann::ordered_json(*data.calendar_title) : nullptr;
  j["calendar_attendees"] = data.calendar_attendees ? nlohmann::ordered_json(*data.calendar_attendees) : nullptr;
}

}  // namespace vistrel::events
