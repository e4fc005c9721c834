#include "vistrel/connect/ics_calendar/timezone.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <set>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "vistrel/runtime/log.hpp"

namespace vistrel::connect {

namespace {

constexpr std::string_view kTarget = "vistrel_connect::ics_calendar";

constexpr std::array<std::pair<std::string_view, std::string_view>, 70> kWindowsZones{{
    {"Afghanistan Standard Time", "Asia/Kabul"},
    {"Alaskan Standard Time", "America/Anchorage"},
    {"Arabian Standard Time", "Asia/Dubai"},
    {"Arabic Standard Time", "Asia/Baghdad"},
    {"Argentina Standard Time", "America/Buenos_Aires"},
    {"Atlantic Standard Time", "America/Halifax"},
    {"AUS Central Standard Time", "Australia/Darwin"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"Azerbaijan Standard Time", "Asia/Baku"},
    {"Bangladesh Standard Time", "Asia/Dhaka"},
    {"Canada Central Standard Time", "America/Regina"},
    {"Caucasus Standard Time", "Asia/Yerevan"},
    {"Cen. Australia Standard Time", "Australia/Adelaide"},
    {"Central Asia Standard Time", "Asia/Almaty"},
    {"Central Europe Standard Time", "Europe/Budapest"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"Central Standard Time", "America/Chicago"},
    {"China Standard Time", "Asia/Shanghai"},
    {"E. Australia Standard Time", "Australia/Brisbane"},
    {"E. Europe Standard Time", "Europe/Chisinau"},
    {"E. South America Standard Time", "America/Sao_Paulo"},
    {"Eastern Standard Time", "America/New_York"},
    {"Egypt Standard Time", "Africa/Cairo"},
    {"Ekaterinburg Standard Time", "Asia/Yekaterinburg"},
    {"Fiji Standard Time", "Pacific/Fiji"},
    {"FLE Standard Time", "Europe/Kiev"},
    {"Georgian Standard Time", "Asia/Tbilisi"},
    {"GMT Standard Time", "Europe/London"},
    {"Greenwich Standard Time", "Atlantic/Reykjavik"},
    {"GTB Standard Time", "Europe/Bucharest"},
    {"Hawaiian Standard Time", "Pacific/Honolulu"},
    {"India Standard Time", "Asia/Kolkata"},
    {"Iran Standard Time", "Asia/Tehran"},
    {"Israel Standard Time", "Asia/Jerusalem"},
    {"Korea Standard Time", "Asia/Seoul"},
    {"Magadan Standard Time", "Asia/Magadan"},
    {"Mountain Standard Time", "America/Denver"},
    {"Myanmar Standard Time", "Asia/Rangoon"},
    {"N. Central Asia Standard Time", "Asia/Novosibirsk"},
    {"Nepal Standard Time", "Asia/Kathmandu"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
    {"Newfoundland Standard Time", "America/St_Johns"},
    {"North Asia East Standard Time", "Asia/Irkutsk"},
    {"North Asia Standard Time", "Asia/Krasnoyarsk"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"Pakistan Standard Time", "Asia/Karachi"},
    {"Romance Standard Time", "Europe/Paris"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"SA Eastern Standard Time", "America/Cayenne"},
    {"SA Pacific Standard Time", "America/Bogota"},
    {"SA Western Standard Time", "America/La_Paz"},
    {"Samoa Standard Time", "Pacific/Apia"},
    {"SE Asia Standard Time", "Asia/Bangkok"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"South Africa Standard Time", "Africa/Johannesburg"},
    {"Sri Lanka Standard Time", "Asia/Colombo"},
    {"Taipei Standard Time", "Asia/Taipei"},
    {"Tasmania Standard Time", "Australia/Hobart"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"Tonga Standard Time", "Pacific/Tongatapu"},
    {"Turkey Standard Time", "Europe/Istanbul"},
    {"US Mountain Standard Time", "America/Phoenix"},
    {"UTC", "Etc/UTC"},
    {"Venezuela Standard Time", "America/Caracas"},
    {"Vladivostok Standard Time", "Asia/Vladivostok"},
    {"W. Australia Standard Time", "Australia/Perth"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"West Asia Standard Time", "Asia/Tashkent"},
    {"West Pacific Standard Time", "Pacific/Port_Moresby"},
    {"Yakutsk Standard Time", "Asia/Yakutsk"},
}};

const date::time_zone* find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

const date::time_zone* windows_zone(std::string_view name) {
  for (const auto& [windows, iana] : kWindowsZones) {
    if (windows == name) return find_zone(iana);
  }
  return nullptr;
}

// TZID texts already warned about; the lock is held for the whole fallback path.
struct ReportedZones {
  std::mutex mu;
  std::set<std::string, std::less<>> names;
};
ReportedZones& reported_zones() {
  static ReportedZones r;
  return r;
}

std::optional<date::local_seconds> to_local_seconds(const IcsLocalDateTime& v) {
  if (v.hour > 23 || v.minute > 59 || v.second > 60) return std::nullopt;
  const date::year_month_day ymd{date::year{v.year}, date::month{v.month}, date::day{v.day}};
  if (!ymd.ok()) return std::nullopt;
  // A leap second (":60") is the next second's instant.
  return date::local_days{ymd} + std::chrono::hours{v.hour} + std::chrono::minutes{v.minute} +
         std::chrono::seconds{v.second};
}

}  // namespace

std::span<const std::pair<std::string_view, std::string_view>> windows_zone_table() noexcept { return kWindowsZones; }

const date::time_zone* machine_time_zone() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    // Looked up again only when the variable's text changes (every event asks twice).
    thread_local std::string last_text;
    thread_local const date::time_zone* last_zone = nullptr;
    if (last_zone != nullptr && last_text == tz) return last_zone;
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    if (auto* zone = find_zone(name)) {
      last_text = tz;
      last_zone = zone;
      return zone;
    }
  }
  // The system's zone costs a readlink of /etc/localtime: asked again at most once a minute.
  thread_local const date::time_zone* system_zone = nullptr;
  thread_local std::chrono::steady_clock::time_point checked{};
  const auto now = std::chrono::steady_clock::now();
  if (system_zone == nullptr || now - checked > std::chrono::minutes{1}) {
    try {
      system_zone = date::current_zone();
    } catch (const std::exception&) {
      system_zone = find_zone("UTC");
    }
    checked = now;
  }
  return system_zone;
}

std::optional<IcsInstant> local_to_instant(const IcsLocalDateTime& local, const date::time_zone* zone) {
  const auto secs = to_local_seconds(local);
  if (!secs) return std::nullopt;
  if (zone == nullptr) return IcsInstant{secs->time_since_epoch()};
  try {
    const auto info = zone->get_info(*secs);
    // Unique: its offset. Repeated hour: the first (earlier) instant. Skipped hour: the offset
    // in force before the gap (RFC 5545 3.3.5), so the meeting moves forward, never vanishes.
    return IcsInstant{secs->time_since_epoch() - info.first.offset};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<IcsInstant> resolve_ics_datetime(const IcsDateTime& value) {
  switch (value.kind) {
    case IcsDateTimeKind::date: {
      IcsLocalDateTime midnight = value.value;
      midnight.hour = midnight.minute = midnight.second = 0;
      return local_to_instant(midnight, nullptr);
    }
    case IcsDateTimeKind::utc:
      return local_to_instant(value.value, nullptr);
    case IcsDateTimeKind::floating:
      return local_to_instant(value.value, machine_time_zone());
    case IcsDateTimeKind::zoned:
      break;
  }
  if (auto* zone = find_zone(value.tzid)) return local_to_instant(value.value, zone);
  if (auto* zone = windows_zone(value.tzid)) return local_to_instant(value.value, zone);
  auto& reported = reported_zones();
  std::lock_guard lock(reported.mu);
  if (reported.names.find(value.tzid) == reported.names.end()) {
    reported.names.insert(value.tzid);
    log::warn(kTarget, "ics_calendar: unknown timezone '{}', falling back to local", value.tzid);
  }
  return local_to_instant(value.value, machine_time_zone());
}

std::string format_local_clock(IcsInstant instant) {
  date::local_seconds local{instant.time_since_epoch()};
  if (const auto* zone = machine_time_zone()) {
    try {
      local = zone->to_local(instant);
    } catch (const std::exception&) {
    }
  }
  const auto day = date::floor<date::days>(local);
  const date::hh_mm_ss<std::chrono::seconds> tod{local - day};
  const auto h = tod.hours().count();
  const auto h12 = h % 12 == 0 ? 12 : h % 12;
  return fmt::format("{}:{:02} {}", h12, tod.minutes().count(), h < 12 ? "AM" : "PM");
}

}  // namespace vistrel::connect
