#include "vistrel/engine/meetings/detector/scan.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vistrel/a11y/platform/platform.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/engine/server/http.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::meetings::detector {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::meeting_detector::scanner";

constexpr std::array<std::string_view, 12> kBrowsers = {"google chrome",  "arc",           "firefox",  "safari",
                                                        "microsoft edge", "brave browser", "chromium", "opera",
                                                        "vivaldi",        "zen browser",   "orion",    "floorp"};

constexpr std::array<std::string_view, 5> kWindowsBrowsers = {"chrome.exe", "firefox.exe", "msedge.exe", "brave.exe",
                                                              "opera.exe"};

constexpr std::array<std::string_view, 6> kLeafRoles = {"AXList",     "AXTable",     "AXOutline",
                                                        "AXTextArea", "AXTextField", "AXStaticText"};

constexpr float kAppTimeout = 0.5f;
constexpr float kWindowTimeout = 0.3f;
constexpr float kNodeTimeout = 0.1f;
constexpr float kBrowserAppTimeout = 0.3f;
constexpr float kBrowserWindowTimeout = 0.2f;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Full lower-casing; ASCII text (nearly every node) without a trip through ICU.
std::string lower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return db::lowercase_full(s);
}

std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

struct PreparedRule {
  const MeetingUiRule* rule = nullptr;
  std::string needle;
};

std::vector<PreparedRule> prepare(const MeetingAppProfile& p) {
  std::vector<PreparedRule> out;
  out.reserve(p.rules.size());
  for (const auto& r : p.rules) {
    PreparedRule pr;
    pr.rule = &r;
    switch (r.kind) {
      case RuleKind::automation_id:
      case RuleKind::menu_item_id:
        pr.needle = r.first;
        break;
      case RuleKind::role_match:
        pr.needle = lower(r.second);
        break;
      default:
        pr.needle = lower(r.first);
        break;
    }
    out.push_back(std::move(pr));
  }
  return out;
}

struct Needs {
  bool title = false, description = false, identifier = false;
};

Needs needs_of(const MeetingAppProfile& p) {
  Needs n;
  for (const auto& r : p.rules) {
    switch (r.kind) {
      case RuleKind::keyboard_shortcut:
      case RuleKind::role_match:
      case RuleKind::name_contains:
        n.title = n.description = true;
        break;
      case RuleKind::menu_bar_item:
      case RuleKind::window_title:
        n.title = true;
        break;
      case RuleKind::automation_id:
      case RuleKind::automation_id_contains:
      case RuleKind::menu_item_id:
        n.identifier = true;
        break;
    }
  }
  return n;
}

// One node's texts; the lower-cased forms are what rules compare.
struct NodeTexts {
  std::string role;
  std::optional<std::string> title, description, identifier;
  std::optional<std::string> title_l, description_l, identifier_l;
};

bool has(const std::optional<std::string>& s, std::string_view needle) { return s && contains(*s, needle); }

std::optional<std::string> signal_for(const PreparedRule& p, const NodeTexts& n) {
  const MeetingUiRule& r = *p.rule;
  auto label = [&] { return n.title ? *n.title : n.description ? *n.description : std::string("?"); };
  auto title_label = [&] { return n.title ? *n.title : std::string("?"); };
  switch (r.kind) {
    case RuleKind::automation_id:
      if (n.identifier && server::iequals(*n.identifier, r.first)) return fmt::format("automation_id={}", r.first);
      return std::nullopt;
    case RuleKind::automation_id_contains:
      if (has(n.identifier_l, p.needle)) return fmt::format("automation_id_contains={}", r.first);
      return std::nullopt;
    case RuleKind::keyboard_shortcut:
      if (has(n.description_l, p.needle) || has(n.title_l, p.needle)) return fmt::format("shortcut={}", r.first);
      return std::nullopt;
    case RuleKind::role_match:
      if (n.role == r.first && (has(n.title_l, p.needle) || has(n.description_l, p.needle)))
        return fmt::format("role_match={}:{} ({})", n.role, r.second, label());
      return std::nullopt;
    case RuleKind::menu_bar_item:
      if (n.role == "AXMenuBarItem" && has(n.title_l, p.needle))
        return fmt::format("menu_bar_item={} ({})", r.first, title_label());
      return std::nullopt;
    case RuleKind::menu_item_id:
      if (n.role == "AXMenuItem" && n.identifier_l && *n.identifier_l == p.needle)
        return fmt::format("menu_item_id={}", r.first);
      return std::nullopt;
    case RuleKind::name_contains:
      if (has(n.title_l, p.needle) || has(n.description_l, p.needle))
        return fmt::format("name_contains={} ({})", r.first, label());
      return std::nullopt;
    case RuleKind::window_title:
      if (has(n.title_l, p.needle)) return fmt::format("window_title={} ({})", r.first, title_label());
      return std::nullopt;
  }
  return std::nullopt;
}

class Walk {
 public:
  Walk(a11y::AxPlatform& ax, runtime::Clock& clock, const MeetingAppProfile& profile, const ScanLimits& limits,
       runtime::Instant started)
      : ax_(ax),
        clock_(clock),
        rules_(prepare(profile)),
        needs_(needs_of(profile)),
        threshold_(profile.signal_threshold),
        limits_(limits),
        started_(started) {}

  bool budget_used() const { return clock_.now() - started_ >= limits_.budget; }
  bool enough() const { return signals.size() >= threshold_; }
  std::chrono::nanoseconds elapsed() const { return clock_.now() - started_; }

  void node(const a11y::AxElement& e, std::uint32_t depth) {
    if (depth >= limits_.max_depth || budget_used() || enough()) return;
    ax_.set_messaging_timeout(e, kNodeTimeout);
    auto role = ax_.read_string(e, "AXRole");
    if (!role) return;
    NodeTexts t;
    t.role = std::move(*role);
    if (needs_.title) {
      t.title = ax_.read_string(e, "AXTitle");
      if (t.title) t.title_l = lower(*t.title);
    }
    if (needs_.description) {
      t.description = ax_.read_string(e, "AXDescription");
      if (t.description) t.description_l = lower(*t.description);
    }
    if (needs_.identifier) {
      t.identifier = non_empty(ax_.read_string(e, "AXIdentifier"));
      if (!t.identifier) t.identifier = non_empty(ax_.read_string(e, "AXDOMIdentifier"));
      if (t.identifier) t.identifier_l = lower(*t.identifier);
    }
    for (const auto& r : rules_) {
      if (auto s = signal_for(r, t); s && std::find(signals.begin(), signals.end(), *s) == signals.end())
        signals.push_back(std::move(*s));
    }
    if (enough() || std::find(kLeafRoles.begin(), kLeafRoles.end(), t.role) != kLeafRoles.end()) return;
    auto kids = ax_.read_list(e, "AXChildren");
    if (!kids) return;
    for (const auto& c : *kids) {
      if (budget_used() || enough()) break;
      node(c, depth + 1);
    }
  }

  std::vector<std::string> signals;

 private:
  a11y::AxPlatform& ax_;
  runtime::Clock& clock_;
  std::vector<PreparedRule> rules_;
  Needs needs_;
  std::size_t threshold_;
  const ScanLimits& limits_;
  runtime::Instant started_;
};

std::string ms_text(std::chrono::nanoseconds d) {
  return fmt::format("{:.1f}ms", std::chrono::duration<double, std::milli>(d).count());
}

std::vector<std::string> scan_one(a11y::AxPlatform& ax, runtime::Clock& clock, const MeetingScanTarget& target,
                                  const MeetingAppProfile& profile, const ScanLimits& limits,
                                  const std::string& display) {
  const runtime::Instant started = clock.now();
  const a11y::AxElement app = ax.application(target.pid);
  Walk walk(ax, clock, profile, limits, started);
  ax.set_messaging_timeout(app, kAppTimeout);
  auto windows = ax.read_list(app, "AXChildren");
  (void)display;
  if (!windows) {
    log::debug(kTarget, "meeting scanner: failed to get windows for pid {}: {}", target.pid,
               static_cast<std::int32_t>(a11y::AxStatus::CannotComplete));
    return {};
  }
  for (const auto& w : *windows) {
    if (walk.budget_used()) {
      log::debug(kTarget, "meeting scanner: timeout scanning pid {} after {}", target.pid, ms_text(walk.elapsed()));
      break;
    }
    ax.set_messaging_timeout(w, kWindowTimeout);
    walk.node(w, 0);
    if (walk.enough()) break;
  }
  return std::move(walk.signals);
}

// Whether one of the browser's windows shows a page of `profile`.
bool browser_window_matches(a11y::AxPlatform& ax, std::int32_t pid, const MeetingAppProfile& profile) {
  const a11y::AxElement app = ax.application(pid);
  ax.set_messaging_timeout(app, kBrowserAppTimeout);
  auto windows = ax.read_list(app, "AXChildren");
  if (!windows) return false;
  std::vector<std::string> patterns, dotted;
  for (const auto& p : profile.url_patterns) {
    patterns.push_back(lower(p));
    if (contains(p, ".")) dotted.push_back(patterns.back());
  }
  for (const auto& w : *windows) {
    ax.set_messaging_timeout(w, kBrowserWindowTimeout);
    if (auto doc = ax.read_string(w, "AXDocument")) {
      const std::string d = lower(*doc);
      if (std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return contains(d, p); }))
        return true;
    }
    if (auto title = ax.read_string(w, "AXTitle")) {
      const std::string t = lower(*title);
      if (std::any_of(dotted.begin(), dotted.end(), [&](const std::string& p) { return contains(t, p); })) return true;
    }
  }
  return false;
}

std::optional<db::UtcTime> parse_time(std::string_view s) {
  auto p = db::parse_rfc3339(s);
  if (!p) return std::nullopt;
  return p->instant;
}

}  // namespace

std::span<const std::string_view> browser_names() { return kBrowsers; }

std::string fold_app_name(std::string_view name) {
  std::string out = lower(name);
  std::replace(out.begin(), out.end(), '-', ' ');
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

bool is_browser_app(std::string_view app_name) {
  const std::string n = fold_app_name(app_name);
  if (std::any_of(kBrowsers.begin(), kBrowsers.end(), [&](std::string_view b) { return contains(n, b); })) return true;
  // Windows executable names keep their "-"/"_" as read.
  const std::string raw = lower(app_name);
  if (!raw.ends_with(".exe")) return false;
  return std::any_of(kWindowsBrowsers.begin(), kWindowsBrowsers.end(),
                     [&](std::string_view b) { return contains(raw, b); });
}

std::vector<MeetingScanTarget> discover_meeting_targets(a11y::AxPlatform& ax,
                                                        const std::vector<MeetingAppProfile>& profiles) {
  std::vector<MeetingScanTarget> out;
  for (const auto& app : ax.running_applications()) {
    if (!app.name) continue;
    const std::string name = fold_app_name(*app.name);
    const auto browser =
        std::find_if(kBrowsers.begin(), kBrowsers.end(), [&](std::string_view b) { return contains(name, b); });
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      const auto& p = profiles[i];
      if (std::find(p.app_names.begin(), p.app_names.end(), name) != p.app_names.end()) {
        out.emplace_back(*app.name, std::nullopt, i, app.pid);
        break;
      }
      if (!p.url_patterns.empty() && browser != kBrowsers.end() && browser_window_matches(ax, app.pid, p)) {
        out.emplace_back(*app.name, std::nullopt, i, app.pid);
        break;
      }
    }
  }
  return out;
}

bool is_ignored_meeting_app(std::string_view app_name, const MeetingAppProfile& profile,
                            const std::vector<std::string>& ignored_terms) {
  if (ignored_terms.empty()) return false;
  const std::string name = fold_app_name(app_name);
  const std::string plain = lower(app_name);
  for (const auto& raw : ignored_terms) {
    const std::string term = lower(db::trim_white_space(raw));
    if (term.empty()) continue;
    if (contains(plain, term) || contains(name, fold_app_name(term))) return true;
    for (const auto* list : {&profile.app_names, &profile.process_names, &profile.url_patterns, &profile.title_words}) {
      if (std::any_of(list->begin(), list->end(), [&](const std::string& e) { return contains(lower(e), term); }))
        return true;
    }
  }
  return false;
}

std::vector<MeetingScanEntry> scan_meeting_targets(a11y::AxPlatform& ax, runtime::Clock& clock,
                                                   const std::vector<MeetingScanTarget>& targets,
                                                   const std::vector<MeetingAppProfile>& profiles,
                                                   const ScanLimits& limits) {
  std::vector<MeetingScanEntry> out;
  out.reserve(targets.size());
  for (const auto& target : targets) {
    std::string display = fmt::format("pid:{}", target.pid);
    if (auto running = ax.running_application(target.pid); running && running->name) display = *running->name;
    MeetingScanEntry entry;
    entry.app_name = target.app_name;
    entry.profile_index = target.profile_index;
    std::uint32_t threshold = 1;
    if (target.profile_index < profiles.size()) {
      const auto& profile = profiles[target.profile_index];
      threshold = profile.signal_threshold;
      try {
        entry.signals = scan_one(ax, clock, target, profile, limits, display);
      } catch (const std::exception& e) {
        log::warn(kTarget, "meeting scanner: AX walk panicked for pid {} ({}): {}", target.pid, display, e.what());
        entry.signals.clear();
      } catch (...) {
        log::warn(kTarget, "meeting scanner: AX walk panicked for pid {} ({}): {}", target.pid, display,
                  "unknown panic");
        entry.signals.clear();
      }
    }
    entry.signal_count = entry.signals.size();
    entry.in_call = entry.signal_count >= threshold;
    std::vector<std::string> quoted;
    quoted.reserve(entry.signals.size());
    for (const auto& s : entry.signals) quoted.push_back(fmt::format("{:?}", s));
    log::debug(kTarget, "meeting scanner: pid={} app={} signals={} in_call={} matched=[{}]", target.pid, display,
               entry.signal_count, entry.in_call, fmt::join(quoted, ", "));
    out.push_back(std::move(entry));
  }
  return out;
}

const CalendarEventSignal* calendar_event_at(const std::vector<CalendarEventSignal>& events, db::UtcTime now) {
  for (const auto& ev : events) {
    if (ev.is_all_day) continue;
    auto start = parse_time(ev.start);
    auto end = parse_time(ev.end);
    if (start && end && *start <= now && now <= *end) return &ev;
  }
  return nullptr;
}

bool calendar_event_in_progress(const std::vector<CalendarEventSignal>& events, db::UtcTime now) {
  return calendar_event_at(events, now) != nullptr;
}

}  // namespace vistrel::engine::meetings::detector
