#include "vistrel/connect/ics_calendar/libical_read.hpp"

#include <cstring>

#include <libical/ical.h>

namespace vistrel::connect::ical {

namespace {

void init_once() {
  // Errors are values here: a malformed feed must never abort the process.
  static const bool done = [] {
    icalerror_set_errors_are_fatal(0);
    return true;
  }();
  (void)done;
}

bool marked_unreadable(icalproperty* prop) {
  for (auto* p = icalproperty_get_first_parameter(prop, ICAL_X_PARAMETER); p != nullptr;
       p = icalproperty_get_next_parameter(prop, ICAL_X_PARAMETER)) {
    const char* name = icalparameter_get_xname(p);
    if (name != nullptr && std::strcmp(name, "X-LIC-ERROR") == 0) return true;
  }
  return false;
}

}  // namespace

void ComponentDeleter::operator()(icalcomponent_impl* c) const { icalcomponent_free(c); }

Parsed parse(std::string_view unfolded) {
  init_once();
  // libical reads C strings: an embedded NUL ends the text as it would for a file.
  std::string text(unfolded.substr(0, unfolded.find('\0')));
  icalerror_clear_errno();
  Parsed out;
  out.root.reset(icalparser_parse_string(text.c_str()));
  if (!out.root) {
    const auto err = icalerrno;
    out.error = err == ICAL_NO_ERROR ? "no iCalendar component found" : icalerror_strerror(err);
  }
  return out;
}

std::vector<icalcomponent_impl*> events_of(icalcomponent_impl* root) {
  std::vector<icalcomponent*> out;
  if (root == nullptr) return out;
  icalcomponent* list = nullptr;
  if (icalcomponent_isa(root) == ICAL_VCALENDAR_COMPONENT) {
    list = root;
  } else if (icalcomponent_isa(root) == ICAL_XROOT_COMPONENT) {
    auto* first = icalcomponent_get_first_component(root, ICAL_ANY_COMPONENT);
    list = first != nullptr && icalcomponent_isa(first) == ICAL_VCALENDAR_COMPONENT ? first : root;
  } else {
    if (icalcomponent_isa(root) == ICAL_VEVENT_COMPONENT) out.push_back(root);
    return out;
  }
  for (auto* c = icalcomponent_get_first_component(list, ICAL_VEVENT_COMPONENT); c != nullptr;
       c = icalcomponent_get_next_component(list, ICAL_VEVENT_COMPONENT)) {
    out.push_back(c);
  }
  return out;
}

icalproperty_impl* first_property(icalcomponent_impl* comp, icalproperty_kind kind) {
  for (auto* p = icalcomponent_get_first_property(comp, kind); p != nullptr;
       p = icalcomponent_get_next_property(comp, kind)) {
    if (!marked_unreadable(p)) return p;
  }
  return nullptr;
}

std::optional<IcsDateTime> read_datetime(icalproperty_impl* prop) {
  if (prop == nullptr || marked_unreadable(prop)) return std::nullopt;
  icalvalue* value = icalproperty_get_value(prop);
  if (value == nullptr) return std::nullopt;
  icaltimetype t;
  switch (icalvalue_isa(value)) {
    case ICAL_DATE_VALUE:
      t = icalvalue_get_date(value);
      t.is_date = 1;
      break;
    case ICAL_DATETIME_VALUE:
    case ICAL_DATETIMEDATE_VALUE:
      t = icalvalue_get_datetime(value);
      break;
    default:
      return std::nullopt;
  }
  return from_icaltime(t, prop);
}

std::optional<IcsDateTime> from_icaltime(const icaltimetype& t, icalproperty_impl* prop) {
  if (icaltime_is_null_time(t) || t.year <= 0 || t.month <= 0 || t.day <= 0 || t.hour < 0 || t.minute < 0 ||
      t.second < 0) {
    return std::nullopt;
  }
  IcsDateTime out;
  out.value = {t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day), 0, 0, 0};
  if (t.is_date) {
    out.kind = IcsDateTimeKind::date;
    return out;
  }
  out.value.hour = static_cast<unsigned>(t.hour);
  out.value.minute = static_cast<unsigned>(t.minute);
  out.value.second = static_cast<unsigned>(t.second);
  // A trailing "Z" wins over a TZID: the value is UTC whatever the parameter says.
  if (icaltime_is_utc(t)) {
    out.kind = IcsDateTimeKind::utc;
  } else if (auto* tz = icalproperty_get_first_parameter(prop, ICAL_TZID_PARAMETER)) {
    const char* name = icalparameter_get_tzid(tz);
    out.kind = IcsDateTimeKind::zoned;
    out.tzid = name != nullptr ? name : "";
  } else {
    out.kind = IcsDateTimeKind::floating;
  }
  return out;
}

std::optional<std::string> text_value(icalproperty_impl* prop) {
  if (prop == nullptr) return std::nullopt;
  icalvalue* value = icalproperty_get_value(prop);
  if (value == nullptr) return std::nullopt;
  const char* s = nullptr;
  switch (icalvalue_isa(value)) {
    case ICAL_TEXT_VALUE:
      s = icalvalue_get_text(value);
      break;
    case ICAL_URI_VALUE:
      s = icalvalue_get_uri(value);
      break;
    case ICAL_CALADDRESS_VALUE:
      s = icalvalue_get_caladdress(value);
      break;
    case ICAL_X_VALUE:
      s = icalvalue_get_x(value);
      break;
    default: {
      char* owned = icalvalue_as_ical_string_r(value);
      if (owned == nullptr) return std::nullopt;
      std::string out(owned);
      icalmemory_free_buffer(owned);
      return out;
    }
  }
  if (s == nullptr) return std::string();
  return std::string(s);
}

}  // namespace vistrel::connect::ical

namespace vistrel::connect::ical {

std::optional<std::string> text_property(icalcomponent_impl* comp, icalproperty_kind kind) {
  if (auto* p = first_property(comp, kind)) return text_value(p);
  const char* name = icalproperty_kind_to_string(kind);
  if (name == nullptr) return std::nullopt;
  const std::string marker = std::string("No value for ") + name + " property";
  for (auto* p = icalcomponent_get_first_property(comp, ICAL_XLICERROR_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(comp, ICAL_XLICERROR_PROPERTY)) {
    const char* text = icalproperty_get_xlicerror(p);
    if (text != nullptr && std::string_view(text).starts_with(marker)) return std::string();
  }
  return std::nullopt;
}

}  // namespace vistrel::connect::ical
