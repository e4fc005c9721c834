#pragma once
// The subscribed ICS feeds, which the desktop application keeps in store.bin under
// "ics_calendars". Read afresh on every call; never written or repaired here.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "vistrel/core/json_reader.hpp"

namespace vistrel::connect {

struct IcsCalendarEntry {
  std::string name;
  std::string url;  // private to the user: never shown in listings
  bool enabled = false;
  friend bool operator==(const IcsCalendarEntry&, const IcsCalendarEntry&) = default;
};

struct IcsCalendarSettings {
  std::vector<IcsCalendarEntry> entries;
  friend bool operator==(const IcsCalendarSettings&, const IcsCalendarSettings&) = default;
};

// An array of entries, each an object {name, url, enabled} or the array [name, url, enabled].
std::expected<std::vector<IcsCalendarEntry>, core::JsonError> read_ics_calendar_entries(core::JsonReader& reader);
// The value of "ics_calendars": null (no entries), {"entries": [...]} or [[...]].
std::expected<IcsCalendarSettings, core::JsonError> read_ics_calendar_settings(core::JsonReader& reader);

// "<data_dir>/store.bin", plain or sealed. No file, an empty or blank document, or no (or a
// null) "ics_calendars": no entries. Errors are texts for the user.
std::expected<IcsCalendarSettings, std::string> load_ics_calendar_settings(const std::filesystem::path& data_dir);

}  // namespace vistrel::connect
