#pragma once
// What the calendar readers take from libical: parsing an unfolded text into its top-level
// components and reading the four kinds of DTSTART/DTEND values.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libical/ical.h>

#include "vistrel/connect/ics_calendar/timezone.hpp"

namespace vistrel::connect::ical {

struct ComponentDeleter {
  void operator()(icalcomponent_impl* c) const;
};
using ComponentPtr = std::unique_ptr<icalcomponent_impl, ComponentDeleter>;

struct Parsed {
  ComponentPtr root;
  std::string error;  // libical's text when root is null
};

// Parses an already unfolded text. Null root: it did not parse.
Parsed parse(std::string_view unfolded);

// The VEVENTs to read: the sub-components of a leading VCALENDAR (later top-level components
// dropped), otherwise the top-level components themselves; VEVENTs only, in document order.
std::vector<icalcomponent_impl*> events_of(icalcomponent_impl* root);

// DTSTART/DTEND-like property to one of the four kinds; nullopt when absent or unreadable.
std::optional<IcsDateTime> read_datetime(icalproperty_impl* prop);

// A time libical delivered for `prop` (DTSTART, RDATE, RECURRENCE-ID, ...) as one of the four
// kinds, with the property's TZID; nullopt when it is no calendar time.
std::optional<IcsDateTime> from_icaltime(const icaltimetype& t, icalproperty_impl* prop);

// The first readable property of that kind, or null.
icalproperty_impl* first_property(icalcomponent_impl* comp, icalproperty_kind kind);

// The text of a property's value as libical delivers it (nullopt when it has none).
std::optional<std::string> text_value(icalproperty_impl* prop);

// The first property of that kind as text; a property written with an empty value, which
// libical drops (leaving an X-LIC-ERROR "No value for <NAME> property"), reads as "".
std::optional<std::string> text_property(icalcomponent_impl* comp, icalproperty_kind kind);

}  // namespace vistrel::connect::ical
