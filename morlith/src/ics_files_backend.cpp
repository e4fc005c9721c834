// The desktop calendar's local store: one iCalendar file per calendar, read on every query and
// expanded into occurrences the way EventKit answers.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <date/date.h>
#include <fmt/format.h>

#include "vistrel/connect/ics_calendar/events.hpp"
#include "vistrel/connect/ics_calendar/libical_read.hpp"
#include "vistrel/connect/ics_calendar/timezone.hpp"
#include "vistrel/morlith/event_store.hpp"
#include "vistrel/runtime/log.hpp"

#include "overlap.hpp"

namespace vistrel::morlith {

namespace {

namespace fs = std::filesystem;
namespace ical = connect::ical;
using connect::IcsDateTime;
using connect::IcsDateTimeKind;

constexpr std::string_view kTarget = "vistrel_morlith::ics_files";

struct CalendarFile {
  fs::path path;
  std::string title;
  ical::ComponentPtr root;
};

std::vector<fs::path> calendar_paths(const core::EnvReader& env) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (auto dir = env("VISTREL_CALENDAR_DIR"); dir && !dir->empty()) {
    for (fs::recursive_directory_iterator it(*dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      if (it->path().extension() == ".ics" && it->is_regular_file(sec)) out.push_back(it->path());
    }
  } else {
    fs::path data;
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) {
      data = *xdg;
    } else if (auto home = env("HOME"); home && !home->empty()) {
      data = fs::path(*home) / ".local" / "share";
    } else {
      return out;
    }
    for (fs::directory_iterator it(data / "evolution" / "calendar", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      const auto file = it->path() / "calendar.ics";
      if (it->is_directory(sec) && fs::is_regular_file(file, sec)) out.push_back(file);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<CalendarFile, std::string> read_calendar(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot be opened"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::unexpected(std::string("read failed"));
  auto parsed = ical::parse(connect::unfold_ics(text));
  if (!parsed.root) return std::unexpected(parsed.error);
  CalendarFile cal;
  cal.path = path;
  cal.root = std::move(parsed.root);
  icalcomponent* vcal = cal.root.get();
  if (icalcomponent_isa(vcal) == ICAL_XROOT_COMPONENT)
    vcal = icalcomponent_get_first_component(vcal, ICAL_ANY_COMPONENT);
  for (auto* p = vcal ? icalcomponent_get_first_property(vcal, ICAL_X_PROPERTY) : nullptr; p != nullptr;
       p = icalcomponent_get_next_property(vcal, ICAL_X_PROPERTY)) {
    const char* name = icalproperty_get_x_name(p);
    if (name != nullptr && std::string_view(name) == "X-WR-CALNAME") {
      if (auto v = ical::text_value(p); v && !v->empty()) cal.title = *v;
      break;
    }
  }
  if (cal.title.empty()) {
    // The desktop store keeps "<folder>/calendar.ics"; a loose file is named by its stem.
    cal.title = path.filename() == "calendar.ics" ? path.parent_path().filename().string() : path.stem().string();
  }
  return cal;
}

std::optional<std::string> text_of(icalcomponent* ev, icalproperty_kind kind) { return ical::text_property(ev, kind); }

std::optional<LocalDateTime> date_of(icalcomponent* ev, icalproperty_kind kind) {
  auto v = ical::read_datetime(ical::first_property(ev, kind));
  if (!v) return std::nullopt;
  auto t = connect::resolve_ics_datetime(*v);
  if (!t) return std::nullopt;
  return LocalDateTime::from_unix(t->time_since_epoch().count());
}

ParticipantInfo participant_of(icalproperty* p) {
  ParticipantInfo out;
  if (auto* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER)) {
    if (const char* s = icalparameter_get_cn(cn)) out.name = s;
  }
  out.url = ical::text_value(p);
  if (auto* role = icalproperty_get_first_parameter(p, ICAL_ROLE_PARAMETER)) {
    switch (icalparameter_get_role(role)) {
      case ICAL_ROLE_REQPARTICIPANT:
        out.role = ParticipantRole::Required;
        break;
      case ICAL_ROLE_OPTPARTICIPANT:
        out.role = ParticipantRole::Optional;
        break;
      case ICAL_ROLE_CHAIR:
        out.role = ParticipantRole::Chair;
        break;
      case ICAL_ROLE_NONPARTICIPANT:
        out.role = ParticipantRole::NonParticipant;
        break;
      default:
        break;
    }
  }
  if (auto* st = icalproperty_get_first_parameter(p, ICAL_PARTSTAT_PARAMETER)) {
    switch (icalparameter_get_partstat(st)) {
      case ICAL_PARTSTAT_NEEDSACTION:
        out.status = ParticipantStatus::Pending;
        break;
      case ICAL_PARTSTAT_ACCEPTED:
        out.status = ParticipantStatus::Accepted;
        break;
      case ICAL_PARTSTAT_DECLINED:
        out.status = ParticipantStatus::Declined;
        break;
      case ICAL_PARTSTAT_TENTATIVE:
        out.status = ParticipantStatus::Tentative;
        break;
      case ICAL_PARTSTAT_DELEGATED:
        out.status = ParticipantStatus::Delegated;
        break;
      case ICAL_PARTSTAT_COMPLETED:
        out.status = ParticipantStatus::Completed;
        break;
      case ICAL_PARTSTAT_INPROCESS:
        out.status = ParticipantStatus::InProcess;
        break;
      case ICAL_PARTSTAT_X: {
        // libical spells RFC 5545's "IN-PROCESS" without the hyphen and keeps this one as an X value.
        const char* text = icalparameter_get_xvalue(st);
        if (text != nullptr && std::string_view(text) == "IN-PROCESS") out.status = ParticipantStatus::InProcess;
        break;
      }
      default:
        break;
    }
  }
  return out;
}

// The fields every occurrence of one VEVENT shares.
EventInfo base_info(icalcomponent* ev, const CalendarFile& cal, const IcsDateTime& dtstart) {
  EventInfo e;
  const auto uid = text_of(ev, ICAL_UID_PROPERTY);
  e.id = uid.value_or("");
  e.external_id = uid;
  e.title = text_of(ev, ICAL_SUMMARY_PROPERTY).value_or("");
  e.notes = text_of(ev, ICAL_DESCRIPTION_PROPERTY);
  e.location = text_of(ev, ICAL_LOCATION_PROPERTY);
  e.is_all_day = dtstart.kind == IcsDateTimeKind::date;
  e.calendar_title = cal.title;
  e.calendar_id = cal.path.string();
  e.url = text_of(ev, ICAL_URL_PROPERTY);
  e.availability = Availability::Busy;
  if (auto* p = ical::first_property(ev, ICAL_TRANSP_PROPERTY)) {
    const auto t = icalproperty_get_transp(p);
    if (t == ICAL_TRANSP_TRANSPARENT || t == ICAL_TRANSP_TRANSPARENTNOCONFLICT) e.availability = Availability::Free;
  }
  if (auto* p = ical::first_property(ev, ICAL_STATUS_PROPERTY)) {
    switch (icalproperty_get_status(p)) {
      case ICAL_STATUS_CONFIRMED:
        e.status = EventStatus::Confirmed;
        break;
      case ICAL_STATUS_TENTATIVE:
        e.status = EventStatus::Tentative;
        break;
      case ICAL_STATUS_CANCELLED:
        e.status = EventStatus::Canceled;
        break;
      default:
        break;
    }
  }
  if (auto* p = ical::first_property(ev, ICAL_GEO_PROPERTY)) {
    const auto geo = icalproperty_get_geo(p);
    e.structured_location = StructuredLocation{e.location.value_or(""), 0.0, geo.lat, geo.lon};
  }
  for (auto* p = icalcomponent_get_first_property(ev, ICAL_ATTENDEE_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(ev, ICAL_ATTENDEE_PROPERTY)) {
    e.attendees.push_back(participant_of(p));
  }
  if (auto* p = ical::first_property(ev, ICAL_ORGANIZER_PROPERTY)) e.organizer = participant_of(p);
  e.creation_date = date_of(ev, ICAL_CREATED_PROPERTY);
  e.last_modified_date = date_of(ev, ICAL_LASTMODIFIED_PROPERTY);
  if (dtstart.kind == IcsDateTimeKind::zoned) {
    e.time_zone = dtstart.tzid;
  } else if (dtstart.kind == IcsDateTimeKind::utc) {
    e.time_zone = "UTC";
  }
  for (auto* p = icalcomponent_get_first_property(ev, ICAL_ATTACH_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(ev, ICAL_ATTACH_PROPERTY)) {
    ++e.attachment_count;
  }
  return e;
}

using Seconds = std::chrono::seconds;

date::local_seconds local_of(const connect::IcsLocalDateTime& v) {
  return date::local_days{date::year{v.year} / date::month{v.month} / date::day{v.day}} + std::chrono::hours{v.hour} +
         std::chrono::minutes{v.minute} + Seconds{v.second};
}

connect::IcsLocalDateTime from_local(date::local_seconds t) {
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<Seconds> tod{t - day};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(tod.hours().count()),
          static_cast<unsigned>(tod.minutes().count()),
          static_cast<unsigned>(tod.seconds().count())};
}

icaltimetype to_icaltime(const IcsDateTime& v) {
  icaltimetype t = icaltime_null_time();
  t.year = v.value.year;
  t.month = static_cast<int>(v.value.month);
  t.day = static_cast<int>(v.value.day);
  t.is_date = v.kind == IcsDateTimeKind::date ? 1 : 0;
  if (!t.is_date) {
    t.hour = static_cast<int>(v.value.hour);
    t.minute = static_cast<int>(v.value.minute);
    t.second = static_cast<int>(v.value.second);
  }
  return t;
}

// How an event's end follows its start: a local span when DTEND is in the same zone as
// DTSTART (a 1-hour meeting stays 1 hour of wall clock across a clock change), else a fixed one.
struct Span {
  bool local = true;
  Seconds length{0};
};

std::optional<Span> span_of(icalcomponent* ev, const IcsDateTime& start, connect::IcsInstant start_at) {
  if (auto end = ical::read_datetime(ical::first_property(ev, ICAL_DTEND_PROPERTY))) {
    if (end->kind == start.kind && end->tzid == start.tzid)
      return Span{true, local_of(end->value) - local_of(start.value)};
    auto end_at = connect::resolve_ics_datetime(*end);
    if (!end_at) return std::nullopt;
    return Span{false, *end_at - start_at};
  }
  if (auto* p = ical::first_property(ev, ICAL_DURATION_PROPERTY)) {
    return Span{start.kind != IcsDateTimeKind::utc, Seconds{icaldurationtype_as_int(icalproperty_get_duration(p))}};
  }
  if (start.kind == IcsDateTimeKind::date) return Span{true, date::days{1}};
  return Span{true, Seconds{0}};
}

struct Occurrence {
  connect::IcsInstant start, end;
};

std::optional<Occurrence> occurrence_at(const IcsDateTime& start, const Span& span) {
  auto s = connect::resolve_ics_datetime(start);
  if (!s) return std::nullopt;
  if (!span.local || span.length.count() == 0) return Occurrence{*s, *s + span.length};
  IcsDateTime end = start;
  end.value = from_local(local_of(start.value) + span.length);
  auto e = connect::resolve_ics_datetime(end);
  if (!e) return std::nullopt;
  return Occurrence{*s, std::max(*e, *s)};
}

// A value of a list property (RDATE, EXDATE, RECURRENCE-ID) read with the property's own
// TZID, or the event's when it gives none.
std::optional<connect::IcsInstant> instant_of(const icaltimetype& t, icalproperty* p) {
  auto v = ical::from_icaltime(t, p);
  if (!v) return std::nullopt;
  return connect::resolve_ics_datetime(*v);
}

IcsDateTime same_kind_at(const IcsDateTime& like, const icaltimetype& t) {
  IcsDateTime out = like;
  out.value = {t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day), 0, 0, 0};
  if (like.kind != IcsDateTimeKind::date) {
    out.value.hour = static_cast<unsigned>(std::max(t.hour, 0));
    out.value.minute = static_cast<unsigned>(std::max(t.minute, 0));
    out.value.second = static_cast<unsigned>(std::max(t.second, 0));
  }
  return out;
}

class IcsFilesBackend : public CalendarBackend {
 public:
  explicit IcsFilesBackend(core::EnvReader env) : env_(std::move(env)) {}

  AuthorizationStatus authorization_status() override {
    for (const auto& path : calendar_paths(env_)) {
      if (read_calendar(path)) return AuthorizationStatus::FullAccess;
    }
    return AuthorizationStatus::NotDetermined;
  }

  AccessAnswer request_full_access() override {
    return AccessAnswer{authorization_status() == AuthorizationStatus::FullAccess, std::nullopt};
  }

  std::expected<std::vector<EventInfo>, EventStoreError> fetch(Instant ws, Instant we) override {
    std::vector<EventInfo> out;
    for (const auto& path : calendar_paths(env_)) {
      auto cal = read_calendar(path);
      if (!cal) {
        log::warn(kTarget, "calendar: skipping unreadable calendar file {}: {}", path.string(), cal.error());
        continue;
      }
      add_calendar(*cal, ws, we, out);
    }
    return out;
  }

 private:
  static void add_calendar(const CalendarFile& cal, Instant ws, Instant we, std::vector<EventInfo>& out) {
    const auto events = ical::events_of(cal.root.get());
    // Moved or changed instances, by series and the instant they replace.
    std::map<std::string, std::set<connect::IcsInstant>, std::less<>> replaced;
    for (auto* ev : events) {
      auto* rid = ical::first_property(ev, ICAL_RECURRENCEID_PROPERTY);
      if (rid == nullptr) continue;
      if (auto at = instant_of(icalproperty_get_recurrenceid(rid), rid)) {
        replaced[text_of(ev, ICAL_UID_PROPERTY).value_or("")].insert(*at);
      }
    }
    for (auto* ev : events) {
      const auto dtstart = ical::read_datetime(ical::first_property(ev, ICAL_DTSTART_PROPERTY));
      if (!dtstart) continue;
      const auto start_at = connect::resolve_ics_datetime(*dtstart);
      if (!start_at) continue;
      const auto span = span_of(ev, *dtstart, *start_at);
      if (!span) continue;
      const EventInfo base = base_info(ev, cal, *dtstart);
      auto emit = [&](const Occurrence& occ, bool detached, connect::IcsInstant occurrence_date) {
        if (!overlaps(occ.start, occ.end, ws, we)) return;
        EventInfo e = base;
        e.start = LocalDateTime::from_unix(occ.start.time_since_epoch().count());
        e.end = LocalDateTime::from_unix(occ.end.time_since_epoch().count());
        e.is_detached = detached;
        e.occurrence_date = LocalDateTime::from_unix(occurrence_date.time_since_epoch().count());
        out.push_back(std::move(e));
      };

      if (auto* rid = ical::first_property(ev, ICAL_RECURRENCEID_PROPERTY)) {
        const auto original = instant_of(icalproperty_get_recurrenceid(rid), rid);
        if (auto occ = occurrence_at(*dtstart, *span)) emit(*occ, true, original.value_or(occ->start));
        continue;
      }

      const auto uid = text_of(ev, ICAL_UID_PROPERTY).value_or("");
      std::set<connect::IcsInstant> skip;
      if (auto it = replaced.find(uid); it != replaced.end()) skip = it->second;
      for (auto* p = icalcomponent_get_first_property(ev, ICAL_EXDATE_PROPERTY); p != nullptr;
           p = icalcomponent_get_next_property(ev, ICAL_EXDATE_PROPERTY)) {
        if (auto at = instant_of(icalproperty_get_exdate(p), p)) skip.insert(*at);
      }

      std::vector<Occurrence> occurrences;
      auto add = [&](const IcsDateTime& at) {
        if (auto occ = occurrence_at(at, *span); occ && !skip.contains(occ->start)) occurrences.push_back(*occ);
      };
      auto* rrule = ical::first_property(ev, ICAL_RRULE_PROPERTY);
      if (rrule == nullptr) {
        add(*dtstart);
      } else {
        expand_rule(icalproperty_get_rrule(rrule), *dtstart, *span, ws, we, add);
      }
      for (auto* p = icalcomponent_get_first_property(ev, ICAL_RDATE_PROPERTY); p != nullptr;
           p = icalcomponent_get_next_property(ev, ICAL_RDATE_PROPERTY)) {
        const auto rd = icalproperty_get_rdate(p);
        const icaltimetype t = icaltime_is_null_time(rd.time) ? rd.period.start : rd.time;
        if (auto v = ical::from_icaltime(t, p)) {
          if (v->kind == IcsDateTimeKind::floating && dtstart->kind == IcsDateTimeKind::zoned) {
            v->kind = IcsDateTimeKind::zoned;
            v->tzid = dtstart->tzid;
          }
          add(*v);
        }
      }
      std::sort(occurrences.begin(), occurrences.end(),
                [](const Occurrence& a, const Occurrence& b) { return a.start < b.start; });
      occurrences.erase(std::unique(occurrences.begin(), occurrences.end(),
                                    [](const Occurrence& a, const Occurrence& b) { return a.start == b.start; }),
                        occurrences.end());
      for (const auto& occ : occurrences) emit(occ, false, occ.start);
    }
  }

  template <class Add>
  static void expand_rule(const icalrecurrencetype& rule, const IcsDateTime& dtstart, const Span& span, Instant ws,
                          Instant we, Add&& add) {
    const icaltimetype first = to_icaltime(dtstart);
    icalrecur_iterator* it = icalrecur_iterator_new(rule, first);
    if (it == nullptr) {
      add(dtstart);
      return;
    }
    // Skip a long past straight to the window (two days of slack for zone offsets), so the
    // occurrence limit is spent where it is looked at. Rules with COUNT must count from the start.
    if (rule.count == 0) {
      IcsDateTime from = dtstart;
      from.value = from_local(date::local_seconds{(ws - span.length - date::days{2}).time_since_epoch()});
      if (from.kind == IcsDateTimeKind::date) from.value.hour = from.value.minute = from.value.second = 0;
      if (local_of(from.value) > local_of(dtstart.value)) icalrecur_iterator_set_start(it, to_icaltime(from));
    }
    std::size_t produced = 0;
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t) && produced < kMaxOccurrencesPerEvent;
         t = icalrecur_iterator_next(it)) {
      const IcsDateTime at = same_kind_at(dtstart, t);
      ++produced;
      if (auto s = connect::resolve_ics_datetime(at)) {
        // A day of slack covers any zone offset between the local rule and the window.
        if (*s > we + date::days{1}) break;
      }
      add(at);
    }
    icalrecur_iterator_free(it);
  }

  core::EnvReader env_;
};

}  // namespace

std::shared_ptr<CalendarBackend> make_ics_files_backend(const core::EnvReader& env) {
  return std::make_shared<IcsFilesBackend>(env);
}

}  // namespace vistrel::morlith
